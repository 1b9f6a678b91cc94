// kestro-phone-sim watching the phone's events for as long as a test needs them, for daemon
// roads that look for one event among the many a daemon sends.
#pragma once

#include "DaemonFixture.hpp"

namespace kestro::daemon_e2e {

// kestro-phone-sim watching the phone's events until the test ends.
class PhoneWatch {
public:
  PhoneWatch(const std::map<std::string, std::string> &environment,
             const std::filesystem::path &phone, const std::filesystem::path &folder)
      : outPath_(folder / "watch.jsonl") {
    std::vector<std::string> arguments = {testing::builtProgram("kestro-phone-sim").string(),
                                          "watch",
                                          "--state",
                                          phone.string(),
                                          "--count",
                                          "1000000",
                                          "--timeout",
                                          "600"};
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = ::open("/dev/null", O_RDWR);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(in, 2);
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
  ~PhoneWatch() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // The events printed so far, the snapshot greeting first.
  std::vector<json> events() const {
    std::vector<json> events;
    std::error_code ec;
    if (!std::filesystem::exists(outPath_, ec)) {
      return events;
    }
    std::istringstream lines(testing::readFile(outPath_));
    for (std::string line; std::getline(lines, line);) {
      const json event = json::parse(line, nullptr, false);
      if (event.is_object()) {
        events.push_back(event);
      }
    }
    return events;
  }

  // The messages of the task's transcript pages received so far, page after page.
  std::vector<std::vector<json>> pages(const std::string &taskId) const {
    std::vector<std::vector<json>> found;
    for (const auto &event : events()) {
      if (event.value("kind", "") == "taskMessages" &&
          event["taskMessages"].value("taskId", "") == taskId) {
        found.push_back(event["taskMessages"].value("messages", json::array()));
      }
    }
    return found;
  }

private:
  std::filesystem::path outPath_;
  pid_t pid_ = -1;
};

} // namespace kestro::daemon_e2e
