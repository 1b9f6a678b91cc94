#include "support/TempDir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kestro::testing {

namespace {

// Git that a test starts in one of its temporary folders works on the repository the test made
// there and on nothing else: variables naming a repository (as a hook or a script running the
// tests may have set) are dropped, and git never looks above the temporary folder for one. A
// sandbox whose `git init` failed then fails its test instead of committing to whatever
// repository encloses the folder, such as the checkout the tests were built from.
struct GitStaysInTheTemporaryFolder {
  GitStaysInTheTemporaryFolder() {
    for (const char *name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                             "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"}) {
      ::unsetenv(name);
    }
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (!error) {
      ::setenv("GIT_CEILING_DIRECTORIES", temporary.string().c_str(), 1);
    }
  }
};
const GitStaysInTheTemporaryFolder gitStaysInTheTemporaryFolder;

} // namespace

TempDir::TempDir(const std::string &label) {
  std::string pattern = (std::filesystem::temp_directory_path() / (label + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make temporary folder " + pattern);
  }
  path_ = pattern;
}

namespace {
// Tests may leave folders without permissions behind; open each one up before removing it.
void openUp(const std::filesystem::path &folder) {
  std::error_code ignored;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  for (const auto &entry : std::filesystem::directory_iterator(folder, ignored)) {
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      openUp(entry.path());
    }
  }
}
} // namespace

TempDir::~TempDir() {
  openUp(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path &relative,
                                     const std::string &content) const {
  auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + target.string());
  }
  return target;
}

std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::filesystem::path builtProgram(const std::string &name) {
  return std::filesystem::path(KESTRO_BIN_DIR) / name;
}

} // namespace kestro::testing
