#pragma once

// Structure goldens: JSON files kept beside the tests. With KESTRO_UPDATE_GOLDENS=1 a test
// rewrites its golden from what it saw instead of comparing.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace kestro::testing {

// The golden's JSON (null when missing), after writing `actual` first when updating.
inline nlohmann::json golden(const std::string &relative, const nlohmann::json &actual) {
  const std::filesystem::path file = std::filesystem::path(KESTRO_SOURCE_DIR) / "tests" / relative;
  const char *update = std::getenv("KESTRO_UPDATE_GOLDENS");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << actual.dump(2) << "\n";
  }
  std::ifstream in(file);
  if (!in) {
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

} // namespace kestro::testing
