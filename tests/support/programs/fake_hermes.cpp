// A stand-in for the `hermes` program, for the Hermes connector's tests.
//
// Command line, read the way Hermes' own parser reads it: `chat` followed by
//   -q/--query TEXT, --query-file PATH, --format {text,stream-json}, -r/--resume ID, --in DIR,
//   -Q/--quiet, -h/--help
// where a value may be attached ("--query=-v") or follow as the next argument, which must then not
// begin with "-" (else: exit 2, as the real parser does). An unknown option also exits 2.
//
// What it does is chosen by FAKE_HERMES_SCRIPT:
//   reply (default)   system/init with the session id (the resumed one, else a new one), two
//                     "text" lines, a tool_use line, a "text" line and a result line; exit 0
//   new-session       the same, always with a new session id
//   keep-running      system/init, then start a grandchild (same group), and wait
//   grandchild        system/init and a result line, then start a grandchild that keeps standard
//                     output open, and exit 0
//   exit              no output, exit with FAKE_HERMES_EXIT (default 2)
//   result-no-session a result line without failure marks or session id; exit 0
//   result-error      a result line with an error object "bad key" and no session id; exit 1
//   fail              system/init, a result line with the error "model exploded"; exit 1
//   silent            no output, wait
// Waits end after 60 s at the latest.
//
// With FAKE_HERMES_RECORD it appends one JSON line per run to that file: "argv" (without the
// program), "query", "resume", "in", "cwd", "pid", "grandchild" (when one was started) and "env"
// (every variable whose name begins with KESTRO_ or HERMES_).
// With FAKE_HERMES_DB it records the turn in that state database the way Hermes keeps it: a
// `sessions` row and, in `messages`, the user's row, an assistant row with a terminal call and
// the assistant's answer (as marked JSON).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

extern char **environ;

namespace {

using Json = nlohmann::json;

struct Options {
  std::optional<std::string> query;
  std::optional<std::string> format;
  std::optional<std::string> resume;
  std::optional<std::string> in;
};

[[noreturn]] void usageError(const std::string &message) {
  std::fprintf(stderr, "usage: hermes chat [options]\nhermes chat: error: %s\n", message.c_str());
  std::exit(2);
}

Options parse(int argc, char **argv) {
  if (argc < 2 || std::strcmp(argv[1], "chat") != 0) {
    usageError("the command must be chat");
  }
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    std::optional<std::string> attached;
    if (auto equals = argument.find('=');
        argument.starts_with("--") && equals != std::string::npos) {
      attached = argument.substr(equals + 1);
      argument.resize(equals);
    }
    auto value = [&]() -> std::string {
      if (attached) {
        return *attached;
      }
      if (i + 1 >= argc || argv[i + 1][0] == '-') {
        usageError("argument " + argument + ": expected one argument");
      }
      return argv[++i];
    };
    if (argument == "-q" || argument == "--query") {
      options.query = value();
    } else if (argument == "--query-file") {
      std::ifstream file(value());
      options.query = std::string(std::istreambuf_iterator<char>(file), {});
    } else if (argument == "--format") {
      options.format = value();
      if (*options.format != "text" && *options.format != "stream-json") {
        usageError("argument --format: invalid choice");
      }
    } else if (argument == "-r" || argument == "--resume") {
      options.resume = value();
    } else if (argument == "--in") {
      options.in = value();
    } else if (argument == "-Q" || argument == "--quiet") {
    } else if (argument == "-h" || argument == "--help") {
      std::printf("usage: hermes chat [options]\n");
      std::exit(0);
    } else {
      usageError("unrecognized arguments: " + argument);
    }
  }
  return options;
}

void emit(const Json &line) {
  std::string text = line.dump() + "\n";
  if (::write(1, text.data(), text.size()) < 0) {
    std::exit(3);
  }
}

void waitAWhile() {
  for (int second = 0; second < 60; ++second) {
    ::sleep(1);
  }
}

// A grandchild in the same process group that keeps standard output open and waits.
pid_t startGrandchild() {
  pid_t child = ::fork();
  if (child == 0) {
    waitAWhile();
    std::_Exit(0);
  }
  return child;
}

std::string newSessionId() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return "sess-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() %
                        1000000);
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void record(const char *file, int argc, char **argv, const Options &options, pid_t grandchild) {
  Json line;
  line["argv"] = Json::array();
  for (int i = 1; i < argc; ++i) {
    line["argv"].push_back(argv[i]);
  }
  line["query"] = options.query ? Json(*options.query) : Json();
  line["resume"] = options.resume ? Json(*options.resume) : Json();
  line["in"] = options.in ? Json(*options.in) : Json();
  char folder[4096];
  line["cwd"] = ::getcwd(folder, sizeof folder) ? folder : "";
  line["pid"] = ::getpid();
  if (grandchild > 0) {
    line["grandchild"] = grandchild;
  }
  line["env"] = Json::object();
  for (char **variable = environ; *variable != nullptr; ++variable) {
    std::string entry = *variable;
    auto equals = entry.find('=');
    std::string name = entry.substr(0, equals);
    if (name.starts_with("KESTRO_") || name.starts_with("HERMES_")) {
      line["env"][name] = entry.substr(equals + 1);
    }
  }
  std::ofstream(file, std::ios::app) << line.dump() << "\n";
}

void execute(sqlite3 *database, const std::string &statement,
             const std::vector<std::optional<std::string>> &texts, std::vector<double> reals = {}) {
  sqlite3_stmt *prepared = nullptr;
  if (sqlite3_prepare_v2(database, statement.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(database));
    std::exit(4);
  }
  int index = 1;
  for (const auto &text : texts) {
    if (text) {
      sqlite3_bind_text(prepared, index, text->data(), static_cast<int>(text->size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(prepared, index);
    }
    ++index;
  }
  for (double real : reals) {
    sqlite3_bind_double(prepared, index++, real);
  }
  sqlite3_step(prepared);
  sqlite3_finalize(prepared);
}

void recordTurn(const char *path, const std::string &sessionId, const Options &options,
                const std::string &answer) {
  sqlite3 *database = nullptr;
  if (sqlite3_open(path, &database) != SQLITE_OK) {
    std::exit(4);
  }
  sqlite3_busy_timeout(database, 5000);
  sqlite3_exec(database,
               "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, cwd TEXT, title TEXT, "
               "started_at REAL, ended_at REAL, last_activity_at REAL, end_reason TEXT, "
               "archived INTEGER, hidden INTEGER);"
               "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
               "session_id TEXT, role TEXT, content TEXT, tool_calls TEXT, finish_reason TEXT, "
               "timestamp REAL, active INTEGER)",
               nullptr, nullptr, nullptr);
  const double now = nowSeconds();
  execute(database,
          "INSERT INTO sessions (id, cwd, started_at, last_activity_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET last_activity_at = excluded.last_activity_at",
          {sessionId, options.in}, {now, now});
  execute(database,
          "INSERT INTO messages (session_id, role, content, timestamp) VALUES (?, 'user', "
          "?, ?)",
          {sessionId, options.query.value_or("")}, {now});
  execute(database,
          "INSERT INTO messages (session_id, role, content, tool_calls, finish_reason, timestamp) "
          "VALUES (?, 'assistant', NULL, ?, 'tool_calls', ?)",
          {sessionId, R"([{"function":{"name":"terminal","arguments":"{\"command\":\"ls\"}"}}])"},
          {now + 0.001});
  Json content = Json::array({{{"type", "output_text"}, {"text", answer}}});
  execute(database,
          "INSERT INTO messages (session_id, role, content, finish_reason, timestamp) "
          "VALUES (?, 'assistant', ?, 'stop', ?)",
          {sessionId, std::string("\0json:", 6) + content.dump()}, {now + 0.002});
  sqlite3_close(database);
}

} // namespace

int main(int argc, char **argv) {
  Options options = parse(argc, argv);
  const char *scriptVariable = std::getenv("FAKE_HERMES_SCRIPT");
  const std::string script = scriptVariable ? scriptVariable : "reply";
  const char *recordFile = std::getenv("FAKE_HERMES_RECORD");
  auto recordRun = [&](pid_t grandchild) {
    if (recordFile) {
      record(recordFile, argc, argv, options, grandchild);
    }
  };

  if (script == "exit") {
    recordRun(0);
    const char *code = std::getenv("FAKE_HERMES_EXIT");
    return code ? std::atoi(code) : 2;
  }
  if (script == "silent") {
    recordRun(0);
    waitAWhile();
    return 0;
  }
  if (script == "result-no-session") {
    recordRun(0);
    emit({{"type", "result"}, {"text", "done"}});
    return 0;
  }
  if (script == "result-error") {
    recordRun(0);
    emit({{"type", "result"}, {"error", {{"message", "bad key"}}}});
    return 1;
  }

  const std::string sessionId =
      options.resume && script != "new-session" ? *options.resume : newSessionId();
  emit({{"type", "system"}, {"subtype", "init"}, {"session_id", sessionId}});
  if (script == "keep-running") {
    recordRun(startGrandchild());
    waitAWhile();
    return 0;
  }
  if (script == "fail") {
    recordRun(0);
    emit({{"type", "result"}, {"error", "model exploded"}, {"session_id", sessionId}});
    return 1;
  }
  if (script == "grandchild") {
    emit({{"type", "result"}, {"text", "left a helper running"}, {"session_id", sessionId}});
    recordRun(startGrandchild());
    return 0;
  }
  recordRun(0);
  const std::string answer = "answer to: " + options.query.value_or("");
  emit({{"type", "text"}, {"text", "Looking "}});
  emit({{"type", "text"}, {"text", "around"}});
  emit({{"type", "tool_use"}, {"name", "terminal"}});
  emit({{"type", "text"}, {"text", answer}});
  emit({{"type", "result"}, {"session_id", sessionId}, {"exit_code", 0}});
  if (const char *database = std::getenv("FAKE_HERMES_DB")) {
    recordTurn(database, sessionId, options, answer);
  }
  return 0;
}
