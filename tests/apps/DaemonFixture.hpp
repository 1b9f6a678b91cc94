// The daemon as a real process for end-to-end tests: `kestro` children with the test's home,
// kestro-relay-sim on loopback and kestro-phone-sim as the phone, and fixtures for the agents a
// test puts on the computer. Test files of the daemon's roads share these.
#pragma once

#include "agent_core/artifacts/MediaFixtures.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "support/LoopThread.hpp"
#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"
#include "support/TestAgents.hpp"
#include "support/fake-chat-provider/FakeChatProvider.hpp"
#include "support/fake-codex-provider/FakeCodexProvider.hpp"
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestro::daemon_e2e {

using nlohmann::json;
using testing::TempDir;

// A file under /proc read whole, or "" when it cannot be read: the process may end while it is
// read, and a stream reading it then throws.
inline std::string readProcessFile(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The process group of a child of `parent` whose command line holds `command`; none while there
// is no such child.
inline std::optional<int> childProcessGroup(int parent, const std::string &command) {
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A process may end while it is being read.
    std::string stat = readProcessFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) {
      continue;
    }
    // After the command: state, parent, group.
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    int parentId = 0;
    int group = 0;
    fields >> state >> parentId >> group;
    if (parentId != parent) {
      continue;
    }
    std::string line = readProcessFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(command) != std::string::npos) {
      return group;
    }
  }
  return std::nullopt;
}

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A child program (`kestro` by default) with the test's home and folders; its streams go to
// files.
class KestroChild {
public:
  // `program` is a path when it holds a "/", else the name of a program of this build.
  KestroChild(const std::vector<std::string> &words, const std::map<std::string, std::string> &env,
              const std::filesystem::path &streams, const std::string &program = "kestro") {
    static int serial = 0;
    ++serial;
    outPath_ = streams / ("out-" + std::to_string(serial));
    errPath_ = streams / ("err-" + std::to_string(serial));
    std::vector<std::string> arguments = {
        program.find('/') != std::string::npos ? program : testing::builtProgram(program).string()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    // Everything the child needs is prepared before the fork: the test process has threads (the
    // relay simulator's, the sanitizer's), and a child that allocates between fork and exec can
    // wait forever on a lock one of them held at the fork.
    std::map<std::string, std::string> variables;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) {
        variables.emplace(std::string(text.substr(0, equals)),
                          std::string(text.substr(equals + 1)));
      }
    }
    for (const char *name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "KESTRO_LOG_PRIVATE",
                             "RUST_BACKTRACE", "CLAUDECODE"}) {
      variables.erase(name);
    }
    // The caller's model settings would lead the agents the daemon runs elsewhere.
    std::erase_if(variables, [](const auto &variable) {
      return variable.first.starts_with("ANTHROPIC_") || variable.first.starts_with("OPENAI_");
    });
    for (const auto &[name, value] : env) {
      variables[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto &[name, value] : variables) {
      entries.push_back(name + "=" + value);
    }
    std::vector<char *> envp;
    for (auto &entry : entries) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (auto &argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const char *outPath = outPath_.c_str();
    const char *errPath = errPath_.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // What it printed so far.
  std::string output() const {
    std::error_code ec;
    return std::filesystem::exists(outPath_, ec) ? testing::readFile(outPath_) : std::string();
  }

  // What it wrote to its error stream so far (its log).
  std::string errors() const {
    std::error_code ec;
    return std::filesystem::exists(errPath_, ec) ? testing::readFile(errPath_) : std::string();
  }

  // Ends it (SIGTERM) and reaps it.
  Outcome stop() {
    ::kill(pid_, SIGTERM);
    return wait();
  }

  Outcome wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = testing::readFile(outPath_);
    outcome.err = testing::readFile(errPath_);
    return outcome;
  }

private:
  pid_t pid_ = -1;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

class DaemonEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "home");
    // A Claude Code session on this computer, as Claude Code writes its transcript.
    dir.write("home/.claude/projects/-tmp-demo/" + session + ".jsonl",
              R"({"type":"user","uuid":"a1","message":{"role":"user","content":"Fix the build"}})"
              "\n"
              R"({"type":"assistant","uuid":"a2","message":{"role":"assistant","content":)"
              R"([{"type":"text","text":"Done: the build passes."}]}})"
              "\n");
    environment = {
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"XDG_CACHE_HOME", (dir / "cache").string()},
        {"KESTRO_RELAY_URL", relay.url()},
        {"KESTRO_NO_SCHEDULED_TASK", "1"},
        {"KESTRO_NO_TRAY", "1"},
        {"KESTRO_NO_APP_ENTRY", "1"},
        // The update hint of `status` asks a download base that answers nothing.
        {"KESTRO_DOWNLOAD_BASE", "http://127.0.0.1:9"},
    };
  }

  void TearDown() override {
    // A daemon a failed test left behind is stopped, then killed.
    if (InstanceLock::probe(support / "daemon.lock").held) {
      kestro({"down"});
    }
    const auto state = InstanceLock::probe(support / "daemon.lock");
    if (state.held && state.pid && *state.pid > 0) {
      ::kill(*state.pid, SIGKILL);
    }
  }

  Outcome kestro(const std::vector<std::string> &words, const std::string &program = "kestro") {
    return KestroChild(words, environment, dir.path(), program).wait();
  }

  json status() {
    Outcome run = kestro({"status", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return json::parse(run.out);
  }

  // The connectors of the snapshot the relay holds for the phone, by kind; empty while there is
  // none.
  std::map<std::string, json> connectors() {
    auto snapshot = testing::runPhone({"snapshot", "--state", phone.string()});
    EXPECT_EQ(snapshot.exitCode, 0) << snapshot.err;
    std::map<std::string, json> byKind;
    const json opened = json::parse(snapshot.out);
    if (!opened.is_object() || !opened.contains("agents") || opened["agents"].empty()) {
      return byKind;
    }
    for (const auto &info : opened["agents"][0].value("connectors", json::array())) {
      byKind[info["kind"]] = info;
    }
    return byKind;
  }

  // Waits until the phone's connector list holds `kind` with `field` equal to `value` (a status of
  // "ok", `available` true…); on failure the message carries the last list seen.
  ::testing::AssertionResult
  connectorBecomes(const std::string &kind, const std::string &field, const json &value,
                   std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::map<std::string, json> listed;
    const bool reached = testing::eventually(
        [&] {
          listed = connectors();
          const auto found = listed.find(kind);
          return found != listed.end() && found->second.contains(field) &&
                 found->second[field] == value;
        },
        bound);
    if (reached) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << kind << "." << field << " never became " << value.dump()
                                         << "; connectors: " << json(listed).dump();
  }

  // The snapshot the relay holds for the phone; null while there is none.
  json snapshot() {
    auto run = testing::runPhone({"snapshot", "--state", phone.string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out.empty() ? json() : json::parse(run.out);
  }

  // The tasks of the snapshot the relay holds for the phone, by id; empty while there is none.
  std::map<std::string, json> tasks() {
    std::map<std::string, json> byId;
    const json opened = snapshot();
    if (!opened.is_object() || !opened.contains("tasks")) {
      return byId;
    }
    for (const auto &task : opened["tasks"]) {
      byId[task["id"]] = task;
    }
    return byId;
  }

  // The task as the phone's snapshot shows it; null while it is not there.
  json task(const std::string &id) {
    auto listed = tasks();
    auto found = listed.find(id);
    return found == listed.end() ? json() : found->second;
  }
  // One field of that task; `otherwise` while the task is not listed.
  template <typename T> T taskValue(const std::string &id, const char *key, T otherwise) {
    const json found = task(id);
    return found.is_object() ? found.value(key, otherwise) : otherwise;
  }

  // The task as the phone's snapshot lists it once the daemon started again after `down` or its
  // death: snapshots of the earlier daemon (the relay keeps its last) do not count. Null when it
  // is not listed.
  json listedAfterRestart(const std::string &taskId) {
    const json left = snapshot()["generatedAt"];
    EXPECT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
    json back;
    EXPECT_TRUE(testing::eventually([&] {
      const json fresh = snapshot();
      if (!fresh.is_object() || fresh["generatedAt"] == left) {
        return false;
      }
      for (const auto &listed : fresh.value("tasks", json::array())) {
        if (listed["id"] == taskId) {
          back = listed;
        }
      }
      return back.is_object();
    })) << snapshot().dump();
    return back;
  }

  // Sends one command as the phone and returns its result.
  json send(const std::string &command) {
    auto sent = testing::runPhone({"send", "--state", phone.string(), "--timeout", "60"}, command);
    EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    return sent.out.empty() ? json() : json::parse(sent.out);
  }
  json send(const json &command) { return send(command.dump()); }
  // Sends one command the daemon is to refuse (the simulator then ends with 1); its result.
  json sendRefused(const json &command) {
    auto sent =
        testing::runPhone({"send", "--state", phone.string(), "--timeout", "60"}, command.dump());
    EXPECT_EQ(sent.exitCode, 1) << sent.out << sent.err;
    return sent.out.empty() ? json() : json::parse(sent.out);
  }

  // `up`, then a phone claims the offer; returns once the daemon is connected.
  void upAndPair() {
    ASSERT_EQ(kestro({"up", "--no-pair"}).exitCode, 0);
    Outcome offer = kestro({"pair", "--json", "--no-wait"});
    ASSERT_EQ(offer.exitCode, 0) << offer.err;
    auto claim = testing::runPhone(
        {"claim", json::parse(offer.out)["link"], "--state", phone.string(), "--name", "Pixel"});
    ASSERT_EQ(claim.exitCode, 0) << claim.err;
    ASSERT_TRUE(testing::eventually([&] { return status()["connection"] == "connected"; }));
  }

  // Runs the pinned real Claude Code once in `project` (offline: its reply is the sign-in error)
  // with the test's home, and returns the id of the session it wrote.
  std::string runClaudeOffline(const std::filesystem::path &project, const std::string &prompt) {
    namespace fs = std::filesystem;
    fs::create_directories(project);
    fs::create_directories(dir / "tmp");
    std::set<std::string> before;
    const fs::path projects = dir / "home" / ".claude" / "projects";
    auto transcripts = [&] {
      std::set<std::string> ids;
      if (fs::exists(projects)) {
        for (const auto &entry : fs::recursive_directory_iterator(projects)) {
          if (entry.path().extension() == ".jsonl") {
            ids.insert(entry.path().stem().string());
          }
        }
      }
      return ids;
    };
    before = transcripts();
    auto claude = testing::runTool("/usr/bin/env",
                                   {"-u", "CLAUDE_CONFIG_DIR", "-u", "ANTHROPIC_API_KEY", "-u",
                                    "CLAUDECODE", "HOME=" + (dir / "home").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "TMPDIR=" + (dir / "tmp").string(), "DISABLE_AUTOUPDATER=1",
                                    "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project.string(),
                                    testing::testAgentProgram("claude"), "-p", prompt});
    EXPECT_TRUE(claude.exitCode == 0 || claude.exitCode == 1) << claude.out << claude.err;
    for (const auto &id : transcripts()) {
      if (!before.contains(id)) {
        return id;
      }
    }
    ADD_FAILURE() << "claude -p wrote no transcript";
    return {};
  }

  testing::RelaySimProcess relay;
  TempDir dir{"kestro-daemon-e2e"};
  std::filesystem::path support = dir / "data" / "Kestro";
  std::filesystem::path phone = dir / "phone";
  std::string session = "0b7c6a52-3f5e-4d3c-9a1e-2b4c6d8e0f12";
  std::map<std::string, std::string> environment;
};

// A computer with Pi installed (its agent folder and a `pi` program on PATH) and neither Codex
// nor Claude Code: the connector catalogue as the phone and the command line see it, the switch
// from the command line and a restart from the phone.
class DaemonConnectors : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    std::filesystem::remove_all(dir / "home" / ".claude");
    std::filesystem::create_directories(dir / "home" / ".pi" / "agent");
    const auto pi = dir.write("bin/pi", "#!/bin/sh\necho 0.73.1\n");
    std::filesystem::permissions(pi, std::filesystem::perms::owner_all);
    const char *path = std::getenv("PATH");
    environment["PATH"] = (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  // Whether the phone's snapshot shows Pi switched as given.
  bool piEnabled(bool enabled) {
    auto listed = connectors();
    return listed.contains("pi") && listed["pi"]["enabled"] == enabled;
  }
};

// An ACP agent named by a user manifest: the fake ACP agent, keeping its sessions in a folder so
// that a later process loads them, and listing one session started on the computer.
class DaemonAcp : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(dir / "agent-state");
    dir.write("agent-list.json", R"([{"sessionId":"desk-1","cwd":")" + project.string() +
                                     R"(","title":"From the desk"}])");
    const json manifest = {{"id", "fake"},
                           {"name", "Fake Agent"},
                           {"command", testing::builtProgram("fake_acp_agent").string()},
                           {"env",
                            {{"FAKE_ACP_STATE", (dir / "agent-state").string()},
                             {"FAKE_ACP_LIST", (dir / "agent-list.json").string()}}}};
    dir.write("home/.kestro/agents/fake.json", manifest.dump());
  }

  std::filesystem::path project = dir / "home" / "proj";
};

// The fake ACP agent in its linking mode, as a process of the test: it connects to the daemon's
// socket, takes commands on its input and reports what it hears on its output.
class LinkedAgentProcess {
public:
  LinkedAgentProcess(const std::map<std::string, std::string> &environment,
                     const std::map<std::string, std::string> &extra) {
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    const std::string program = testing::builtProgram("fake_acp_agent").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      for (const auto &[name, value] : environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      for (const auto &[name, value] : extra) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~LinkedAgentProcess() {
    kill();
    ::close(in_);
    ::close(out_);
  }

  void tell(const std::string &line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Whether the agent has printed a line starting so; reads what it printed meanwhile.
  bool saw(const std::string &prefix) {
    pollfd ready{out_, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof(chunk));
      if (n <= 0) {
        break;
      }
      printed_.append(chunk, static_cast<std::size_t>(n));
    }
    return printed_.starts_with(prefix) || printed_.find("\n" + prefix) != std::string::npos;
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string printed_;
};

// The pinned `claude` and `codex` programs on PATH, no account: pairing brings the Claude hook
// server's files and a `codex app-server` child, the switches and unpairing take them away.
class DaemonClaudeCodex : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    const auto bin = std::filesystem::path(testing::testAgentProgram("codex")).parent_path();
    environment["PATH"] = bin.string() + ":/usr/bin:/bin";
  }

  std::filesystem::path portFile() const { return support / "agent.json"; }
  std::filesystem::path secretFile() const { return support / "agent-secret.curlrc"; }
  bool hookFilesExist() const {
    return std::filesystem::exists(portFile()) && std::filesystem::exists(secretFile());
  }

  // The process group of the daemon's `app-server` child; none while there is no such child.
  std::optional<int> appServerGroup() {
    const auto daemon = InstanceLock::probe(support / "daemon.lock").pid;
    return daemon ? childProcessGroup(*daemon, "app-server") : std::nullopt;
  }

  static bool groupIsGone(int group) { return ::kill(-group, 0) != 0; }
};

// The pinned real `codex` through the daemon, its model the loopback Responses stand-in, and a
// project folder for the phone's tasks.
class DaemonRealCodex : public DaemonClaudeCodex {
protected:
  // A real turn of codex on a loaded machine with two cores.
  static constexpr std::chrono::seconds codexTurnBound{120};

  void SetUp() override {
    DaemonClaudeCodex::SetUp();
    std::filesystem::create_directories(project);
    loop.run([&] { return provider->start(); });
    provider->writeConfig(dir / "home" / ".codex");
  }
  void TearDown() override {
    DaemonClaudeCodex::TearDown();
    loop.run([&] { provider->stop(); });
  }

  testing::LoopThread loop;
  std::shared_ptr<testing::FakeCodexProvider> provider =
      std::make_shared<testing::FakeCodexProvider>(loop.executor());
  std::filesystem::path project = dir / "home" / "proj";
};

// Pi and Hermes as the daemon supervises them: the connectors made once the computer is paired,
// phone turns on the programs found on PATH, and the transcripts read back from the agents' own
// files. Pi is the real pinned program against the fake chat provider; Hermes is the fake
// `hermes`, which records its turns in a state database as Hermes does.
class DaemonSessionConnectors : public DaemonAcp {
protected:
  void SetUp() override {
    DaemonAcp::SetUp();
    std::filesystem::remove_all(dir / "home" / ".claude");
    std::filesystem::remove_all(dir / "home" / ".kestro");
    std::filesystem::create_directories(dir / "bin");
    const char *path = std::getenv("PATH");
    environment["PATH"] = (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  }

  // The phone's command `kind` with the payload `body`.
  json command(const std::string &kind, json body) {
    return send(json({{"kind", kind}, {kind, body}}).dump());
  }

  // The transcript texts of a task as the phone receives them after asking for them.
  std::string transcript(const std::string &taskId, const std::string &awaited) {
    KestroChild watch({"watch", "--state", phone.string(), "--count", "3", "--timeout", "30"},
                      environment, dir.path(), "kestro-phone-sim");
    EXPECT_TRUE(testing::eventually([&] { return !watch.output().empty(); }));
    const json history = command("fetchMessages", {{"taskId", taskId}});
    EXPECT_EQ(history["ok"], true) << history.dump();
    testing::eventually([&] { return watch.output().find(awaited) != std::string::npos; });
    watch.wait();
    return watch.output();
  }
};

// A program running in the background for the whole test, in a process group of its own that
// is killed at the end. `program` is a path when it holds a "/", else a program of this build;
// its output goes to `log` when one is given.
class BackgroundProgram {
public:
  BackgroundProgram(const std::string &program, const std::vector<std::string> &words,
                    const std::map<std::string, std::string> &environment = {},
                    const std::filesystem::path &log = {}) {
    std::vector<std::string> arguments = {
        program.find('/') != std::string::npos ? program : testing::builtProgram(program).string()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      if (!log.empty()) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      for (const auto &[name, value] : environment) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<char *> argv;
      for (auto &argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~BackgroundProgram() {
    ::kill(-pid_, SIGKILL);
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // False once the program has ended.
  bool running() {
    if (!exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      exited_ = true;
    }
    return !exited_;
  }

private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

} // namespace kestro::daemon_e2e
