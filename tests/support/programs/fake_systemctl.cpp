// Stands in for `systemctl --user` where a test must not reach the real user manager. Each call
// is appended as one line (its arguments joined by blanks) to the file named by
// KESTRO_FAKE_SYSTEMCTL_LOG. A unit counts as enabled while its link in
// $XDG_CONFIG_HOME/systemd/user/default.target.wants exists:
//   --user is-enabled [--quiet] <unit>   0 when enabled, else 1
//   --user disable <unit>                removes that link, 0
//   --user stop <unit>                   0
//   anything else                        "Failed to connect to bus" on standard error, 1
// With KESTRO_FAKE_SYSTEMCTL_MANAGER set it also plays a running user manager:
//   --user show-environment, daemon-reload   0
//   --user enable <unit>                 makes that link, 0
//   --user start <unit>                  runs the unit's ExecStart detached, as the manager would:
//                                        in an environment of HOME, PATH and the variables named
//                                        (colon-separated) by KESTRO_FAKE_SYSTEMCTL_KEEP, plus the
//                                        unit's EnvironmentFile; 0
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The words of an ExecStart line: blanks apart, "quoted" words with backslash escapes, "%%" and
// "$$" as one character.
std::vector<std::string> commandWords(const std::string &line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    std::string word;
    const bool quoted = line[at] == '"';
    at += quoted ? 1 : 0;
    while (at < line.size() && (quoted ? line[at] != '"' : line[at] != ' ')) {
      char c = line[at++];
      if (quoted && c == '\\' && at < line.size()) {
        c = line[at++];
        c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      } else if ((c == '%' || c == '$') && at < line.size() && line[at] == c) {
        ++at;
      }
      word += c;
    }
    at += quoted ? 1 : 0;
    words.push_back(word);
  }
  return words;
}

// NAME="value" lines with backslash escapes inside the quotes.
void readEnvironmentFile(const std::string &path, std::vector<std::string> &environment) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || line.size() < equals + 3 || line[equals + 1] != '"') {
      continue;
    }
    std::string value;
    for (std::size_t at = equals + 2; at + 1 < line.size(); ++at) {
      if (line[at] == '\\' && at + 2 < line.size()) {
        ++at;
      }
      value += line[at];
    }
    environment.push_back(line.substr(0, equals) + "=" + value);
  }
}

int startUnit(const std::filesystem::path &unitFile) {
  std::ifstream in(unitFile);
  std::string line;
  std::vector<std::string> words;
  std::vector<std::string> environment;
  for (const char *name : {"HOME", "PATH"}) {
    if (const char *value = std::getenv(name)) {
      environment.push_back(std::string(name) + "=" + value);
    }
  }
  if (const char *keep = std::getenv("KESTRO_FAKE_SYSTEMCTL_KEEP")) {
    std::stringstream names(keep);
    std::string name;
    while (std::getline(names, name, ':')) {
      if (const char *value = std::getenv(name.c_str())) {
        environment.push_back(name + "=" + value);
      }
    }
  }
  while (std::getline(in, line)) {
    if (line.starts_with("ExecStart=")) {
      words = commandWords(line.substr(10));
    } else if (line.starts_with("EnvironmentFile=-")) {
      readEnvironmentFile(line.substr(17), environment);
    }
  }
  if (words.empty()) {
    std::fputs("Unit has no ExecStart\n", stderr);
    return 1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) {
      ::_exit(0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char *> argv;
    for (auto &word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (const char *log = std::getenv("KESTRO_FAKE_SYSTEMCTL_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (std::size_t i = 0; i < words.size(); ++i) {
      out << (i ? " " : "") << words[i];
    }
    out << "\n";
  }
  const char *config = std::getenv("XDG_CONFIG_HOME");
  const std::string unit = words.empty() ? "" : words.back();
  const std::filesystem::path wants = std::filesystem::path(config ? config : "/nonexistent") /
                                      "systemd" / "user" / "default.target.wants" / unit;
  std::error_code error;
  const std::string verb = words.size() >= 2 && words[0] == "--user" ? words[1] : "";
  if (verb == "is-enabled") {
    return std::filesystem::exists(std::filesystem::symlink_status(wants, error)) ? 0 : 1;
  }
  if (verb == "disable") {
    std::filesystem::remove(wants, error);
    return 0;
  }
  if (verb == "stop") {
    return 0;
  }
  if (std::getenv("KESTRO_FAKE_SYSTEMCTL_MANAGER") != nullptr) {
    if (verb == "show-environment" || verb == "daemon-reload") {
      return 0;
    }
    const std::filesystem::path unitFile = wants.parent_path().parent_path() / unit;
    if (verb == "enable") {
      std::filesystem::create_directories(wants.parent_path(), error);
      std::filesystem::create_symlink(unitFile, wants, error);
      return 0;
    }
    if (verb == "start") {
      return startUnit(unitFile);
    }
  }
  std::fputs("Failed to connect to bus: No medium found\n", stderr);
  return 1;
}
