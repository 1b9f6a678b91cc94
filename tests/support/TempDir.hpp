#pragma once

#include <filesystem>
#include <string>

namespace kestro::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
public:
  explicit TempDir(const std::string &label = "kestro-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path &child) const { return path_ / child; }

  // Writes a file (creating its parent folders) and returns its path.
  std::filesystem::path write(const std::filesystem::path &relative, const std::string &content) const;

private:
  std::filesystem::path path_;
};

// Reads a whole file; throws when it cannot be opened.
std::string readFile(const std::filesystem::path &path);

// Path of a program built by this project (fixtures, simulators, kestro itself).
std::filesystem::path builtProgram(const std::string &name);

} // namespace kestro::testing
