#pragma once

// Debian's chromium run headless on one URL, in a process group of its own, with a fresh profile
// and its output in a log file; ended with the group when the object goes away.

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::testing {

class HeadlessChromium {
public:
  // The chromium program on PATH, if it is installed.
  static std::optional<std::filesystem::path> find();

  HeadlessChromium(const std::filesystem::path &program, const std::string &url,
                   const std::filesystem::path &workFolder);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium &) = delete;
  HeadlessChromium &operator=(const HeadlessChromium &) = delete;

  // The browser's own output so far, for failure messages.
  std::string log() const;

private:
  int pid_ = -1;
  std::filesystem::path logFile_;
};

} // namespace kestro::testing
