#pragma once

// Reads a window's QR code back the way a camera would: the window is grabbed as Qt draws it,
// saved as a picture, and zbarimg (zbar-tools) decodes it.

#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>

#include "support/SimHarness.hpp"
#include "support/TempDir.hpp"
#include "support/XSession.hpp"

namespace kestro::testing {

// The text of the one QR code zbarimg finds in the picture file, or nothing.
inline std::optional<std::string> decodeQRFile(const std::filesystem::path &file) {
  const auto run = runTool("/usr/bin/env", {"zbarimg", "--raw", "-q", file.string()});
  if (run.exitCode != 0) {
    return std::nullopt;
  }
  std::string text = run.out;
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// The text of the one QR code in the window's picture (saved as `<name>.png` among the test
// pictures), or nothing when zbarimg found none.
inline std::optional<std::string> decodeQR(QWidget &window, const std::string &name) {
  // The picture that is read is this process's own: copies of a test that run at once each
  // read their window, and the shared picture is only written for people to look at.
  const TempDir scratch("kestro-qr");
  const auto file = scratch.path() / (name + ".png");
  if (!window.grab().save(QString::fromStdString(file.string()))) {
    return std::nullopt;
  }
  std::error_code ignored;
  std::filesystem::create_directories(screenshotFolder(), ignored);
  std::filesystem::copy_file(file, screenshotFolder() / (name + ".png"),
                             std::filesystem::copy_options::overwrite_existing, ignored);
  return decodeQRFile(file);
}

} // namespace kestro::testing
