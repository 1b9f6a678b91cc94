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
      : outPath_(folder / "watch.jsonl"),
        program_("kestro-phone-sim",
                 {"watch", "--state", phone.string(), "--count", "1000000", "--timeout", "600"},
                 environment, outPath_) {}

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
  BackgroundProgram program_;
};

} // namespace kestro::daemon_e2e
