// Stands in for `systemctl --user` where a test must not reach the real user manager. Each call
// is appended as one line (its arguments joined by blanks) to the file named by
// KESTRO_FAKE_SYSTEMCTL_LOG. A unit counts as enabled while its link in
// $XDG_CONFIG_HOME/systemd/user/default.target.wants exists:
//   --user is-enabled [--quiet] <unit>   0 when enabled, else 1
//   --user disable <unit>                removes that link, 0
//   --user stop <unit>                   0
//   anything else                        "Failed to connect to bus" on standard error, 1
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
  std::fputs("Failed to connect to bus: No medium found\n", stderr);
  return 1;
}
