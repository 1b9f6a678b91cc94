#pragma once

// Dispatcher tests that read the transcript pages the store publishes.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {

class TranscriptTest : public DispatcherTest {
protected:
  // The transcript pages published since the last call.
  std::vector<TaskMessages> pages() {
    std::vector<TaskMessages> out;
    for (const auto &event : delivered(Event::Kind::taskMessages)) {
      out.push_back(*event.taskMessages);
    }
    return out;
  }

  static std::vector<std::string> ids(const TaskMessages &page) {
    std::vector<std::string> out;
    for (const auto &message : page.messages) {
      out.push_back(message.id);
    }
    return out;
  }

  // A file in the project folder, by its path relative to it.
  std::string projectFile(const std::string &relative, const std::string &content = "png") {
    const std::filesystem::path path = std::filesystem::path(repo()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }

  static TranscriptEntry withImage(TranscriptEntry entry) {
    entry.images.push_back(ImageSource::file("/pictures/a.png"));
    return entry;
  }
};

} // namespace kestro::testing
