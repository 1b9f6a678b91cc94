/*
 * The line builders return single JSON lines without a newline, and the folder class ends each
 * with one, saves them below its own temporary root and then sets the file's time.
 */
#pragma once

// Pi session files in a temporary agent folder: a header and message lines, written where Pi
// puts them, with a chosen modification time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "support/TempDir.hpp"

namespace kestro::pi::harness {

// The values go in unescaped, so a quote or backslash in an id or folder would break the JSON.
inline std::string headerLine(const std::string &id, const std::string &cwd,
                              const std::string &timestamp = "2026-12-17T01:49:08.571Z") {
  return R"({"type":"session","version":3,"id":")" + id + R"(","timestamp":")" + timestamp +
         R"(","cwd":")" + cwd + "\"}";
}

// A "message" line; `content` and `extra` are raw JSON.
inline std::string messageLine(const std::string &id, const std::optional<std::string> &parent,
                               const std::string &role, const std::string &content,
                               const std::string &extra = "") {
  std::string line = R"({"type":"message","id":")" + id + "\"";
  if (parent) {
    line += R"(,"parentId":")" + *parent + "\"";
  }
  return line + R"(,"message":{"role":")" + role + R"(","content":)" + content + extra + "}}";
}

class PiFolder {
public:
  // These only name paths: until the first write there is no sessions folder, which a test of the
  // missing folder relies on.
  std::filesystem::path agentDirectory() const { return root.path() / ".pi" / "agent"; }
  std::filesystem::path sessions() const { return agentDirectory() / "sessions"; }

  // Writes `sessions/<project>/<time>_<id>.jsonl` and sets its modification time.
  std::filesystem::path write(const std::string &project, const std::string &id,
                              const std::vector<std::string> &lines, WallTime modifiedAt) const {
    std::string content;
    for (const auto &line : lines) {
      content += line + "\n";
    }
    // The time in the file name is fixed, so the project and the id alone keep two files apart.
    auto path = root.write(std::filesystem::relative(sessions(), root.path()) / project /
                               ("2026-12-17T01-49-08-571Z_" + id + ".jsonl"),
                           content);
    // This comes after the write, which would set the time to the present again.
    touch(path, modifiedAt);
    return path;
  }

  static void touch(const std::filesystem::path &path, WallTime modifiedAt) {
    // The file clock may count from another epoch and in another unit than the wall clock, so the
    // time is converted and then cast.
    std::filesystem::last_write_time(
        path, std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(
                  std::chrono::file_clock::from_sys(modifiedAt)));
  }

  ::kestro::testing::TempDir root{"kestro-pi-home"};
};

} // namespace kestro::pi::harness
