// A stand-in for `claude -p --input-format stream-json --output-format stream-json`: it writes
// the stream-JSON lines a script tells it to, reads what the connector writes on its standard
// input, and records both.
//
// Environment:
//   FAKE_CLAUDE_DIR  a folder holding "steps": line k (counted from 0) is the script of the k-th
//                    run (the last line serves every later run); "runs" counts the runs; "log"
//                    receives one JSON line per event: {"run":k,"argv":[...]},
//                    {"run":k,"stdin":"<line>"}, {"run":k,"eof":true}, {"run":k,"child":<pid>},
//                    {"run":k,"pid":<pid>}.
//
// A script is a list of steps separated by blanks:
//   init[=<id>]         the "system" "init" line; the id is the one given, else the value of
//                       "--resume=", else a UUID made from the run number
//   system              a "system" "hook_started" line with a session id, before init
//   read                read one line of standard input (the prompt)
//   ask=<req>[,<tool use id>]       a "can_use_tool" request for Bash {"command":"ls"}, then read
//                                   the answer line
//   question=<req>[,<tool use id>]  the same for AskUserQuestion with one question "Which?"
//   request=<req>[,<tool use id>]  the Bash request without reading an answer
//   cancel=<req>        a "control_cancel_request"
//   other=<req>         a control request of subtype "interrupt", then read the answer line
//   say=<text>          an "assistant" line with the text ("_" stands for a blank)
//   result              a "result" line "success" with the last text
//   error=<text>        a "result" line with "is_error" true and the text ("_" for a blank)
//   eof                 read standard input until it closes
//   child               start a grandchild (`sleep 300`) in the same group; logs its pid
//   holdterm            hold SIGTERM back until the hang step, so an answer written just before
//                       the connector ends the run is still read and recorded
//   hang                sleep until ended
//   no-init-with-name   end at once, printing nothing, when the command line has "--name="
//   exit=<code>         end with that status
// With the one argument "--help" it prints a help text listing the effort levels low, medium and
// high, and counts no run.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string dir() {
  const char *value = std::getenv("FAKE_CLAUDE_DIR");
  return value ? value : ".";
}

int runNumber = 0;

void log(nlohmann::json entry) {
  entry["run"] = runNumber;
  std::ofstream out(dir() + "/log", std::ios::app);
  out << entry.dump() << "\n";
}

void emit(const nlohmann::json &line) {
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string decoded(std::string text) {
  for (char &c : text) {
    if (c == '_') {
      c = ' ';
    }
  }
  return text;
}

bool readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    log({{"eof", true}});
    return false;
  }
  log({{"stdin", line}});
  return true;
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> pieces;
  std::stringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, separator)) {
    if (!piece.empty()) {
      pieces.push_back(piece);
    }
  }
  return pieces;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::printf("Usage: claude [options]\n  --effort <level>  Effort level for the session "
                "(low, medium, high)\n  --model <model>   Model\n");
    return 0;
  }
  {
    std::fstream counter(dir() + "/runs", std::ios::in);
    if (counter) {
      counter >> runNumber;
    }
  }
  {
    std::ofstream counter(dir() + "/runs", std::ios::trunc);
    counter << runNumber + 1;
  }
  nlohmann::json arguments = nlohmann::json::array();
  std::string resumed;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    arguments.push_back(argument);
    if (argument.rfind("--resume=", 0) == 0) {
      resumed = argument.substr(9);
    }
    if (argument.rfind("--name=", 0) == 0) {
      named = true;
    }
  }
  log({{"argv", arguments}, {"pid", static_cast<int>(::getpid())}});

  std::vector<std::string> scripts;
  {
    std::ifstream steps(dir() + "/steps");
    std::string line;
    while (std::getline(steps, line)) {
      scripts.push_back(line);
    }
  }
  if (scripts.empty()) {
    return 2;
  }
  const std::string script =
      scripts[static_cast<std::size_t>(runNumber) < scripts.size() ? runNumber
                                                                   : scripts.size() - 1];
  char made[40];
  std::snprintf(made, sizeof made, "00000000-0000-4000-8000-%012d", runNumber + 1);
  std::string session = resumed.empty() ? made : resumed;
  std::string lastText;

  for (const auto &step : split(script, ' ')) {
    auto equals = step.find('=');
    std::string name = step.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : step.substr(equals + 1);
    if (name == "init") {
      if (!value.empty()) {
        session = value;
      }
      emit({{"type", "system"}, {"subtype", "init"}, {"session_id", session}});
    } else if (name == "system") {
      emit({{"type", "system"}, {"subtype", "hook_started"}, {"session_id", "not-this-one"}});
    } else if (name == "read") {
      readLine();
    } else if (name == "ask" || name == "question" || name == "request") {
      auto parts = split(value, ',');
      nlohmann::json request = {{"subtype", "can_use_tool"}};
      if (name != "question") {
        request["tool_name"] = "Bash";
        request["input"] = {{"command", "ls"}};
      } else {
        request["tool_name"] = "AskUserQuestion";
        request["input"] = {{"questions",
                             {{{"question", "Which?"},
                               {"header", "Pick"},
                               {"multiSelect", false},
                               {"options", {{{"label", "A"}}, {{"label", "B"}}}}}}}};
      }
      if (parts.size() > 1) {
        request["tool_use_id"] = parts[1];
      }
      emit({{"type", "control_request"}, {"request_id", parts.at(0)}, {"request", request}});
      if (name != "request") {
        readLine();
      }
    } else if (name == "cancel") {
      emit({{"type", "control_cancel_request"}, {"request_id", value}});
    } else if (name == "other") {
      emit({{"type", "control_request"},
            {"request_id", value},
            {"request", {{"subtype", "interrupt"}}}});
      readLine();
    } else if (name == "say") {
      lastText = decoded(value);
      emit({{"type", "assistant"},
            {"session_id", session},
            {"message", {{"content", {{{"type", "text"}, {"text", lastText}}}}}}});
    } else if (name == "result") {
      emit({{"type", "result"},
            {"subtype", "success"},
            {"is_error", false},
            {"result", lastText},
            {"session_id", session}});
    } else if (name == "error") {
      emit({{"type", "result"},
            {"subtype", "success"},
            {"is_error", true},
            {"result", decoded(value)},
            {"session_id", session}});
    } else if (name == "eof") {
      while (readLine()) {
      }
    } else if (name == "child") {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execlp("sleep", "sleep", "300", static_cast<char *>(nullptr));
        std::_Exit(127);
      }
      log({{"child", static_cast<int>(pid)}});
    } else if (name == "holdterm") {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &term, nullptr);
    } else if (name == "hang") {
      sigset_t none;
      sigemptyset(&none);
      while (true) {
        ::sigsuspend(&none);
      }
    } else if (name == "no-init-with-name") {
      if (named) {
        return 0;
      }
    } else if (name == "exit") {
      return std::atoi(value.c_str());
    }
  }
  return 0;
}
