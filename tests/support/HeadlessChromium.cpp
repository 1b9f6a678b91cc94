/*
 * Finds a Chromium program and runs it on one URL, with its files and output kept in the caller's
 * work folder. The constructor builds the argument and environment lists, then spawns the browser
 * as leader of a new process group. The destructor relies on that group to end the browser
 * together with its helper processes. The log is a plain file, so it can be read while the browser
 * still runs.
 */
#include "support/HeadlessChromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char **environ;

namespace kestro::testing {

std::optional<std::filesystem::path> HeadlessChromium::find() {
  const char *path = std::getenv("PATH");
  // Without a PATH the two usual system folders are searched.
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // Both names are tried in a folder before the next one, so the order of PATH outweighs the
    // order of names.
    for (const char *name : {"chromium", "chromium-browser"}) {
      auto candidate = std::filesystem::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

HeadlessChromium::HeadlessChromium(const std::filesystem::path &program, const std::string &url,
                                   const std::filesystem::path &workFolder)
    : logFile_(workFolder / "chromium.log") {
  const std::string profile = "--user-data-dir=" + (workFolder / "profile").string();
  std::vector<std::string> arguments{program.string(),
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--window-size=400,800",
                                     profile,
                                     url};
  std::vector<char *> argv;
  // The pointers lead into the strings of `arguments`, which must stay unchanged until the spawn.
  for (auto &argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  // The profile and anything else the browser writes stay inside the work folder.
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The inherited values are dropped, not just followed by new ones, since a name listed twice
    // leaves open which value a program sees. The "=" keeps longer names such as "HOMEPAGE" from
    // matching.
    if (!text.starts_with("HOME=") && !text.starts_with("XDG_CONFIG_HOME=") &&
        !text.starts_with("XDG_CACHE_HOME=")) {
      environment.emplace_back(text);
    }
  }
  environment.push_back("HOME=" + workFolder.string());
  environment.push_back("XDG_CONFIG_HOME=" + (workFolder / "config").string());
  environment.push_back("XDG_CACHE_HOME=" + (workFolder / "cache").string());
  // Built only after the last push_back: growth of `environment` could move its strings and leave
  // these pointers dangling.
  std::vector<char *> envp;
  for (auto &entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The actions run in the order added, so standard error joins the log only because descriptor 1
  // was opened on it first.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's own process ID the group ID, which is what lets the destructor signal
  // the group as -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno.
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program.string());
  }
}

HeadlessChromium::~HeadlessChromium() {
  // Negating -1 would signal process 1, and 0 would signal the test's own group.
  if (pid_ <= 0) {
    return;
  }
  // The profile is thrown away, so there is nothing for the browser to save on the way out.
  ::kill(-pid_, SIGKILL);
  // Waiting reaps the browser, which would otherwise stay a zombie until the test process ends.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// Opens the file anew on each call; a missing file gives an empty string.
std::string HeadlessChromium::log() const {
  std::ifstream in(logFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace kestro::testing
