#pragma once

// Real git in a temporary folder: a private HOME without system configuration and with a
// committer, repositories made and changed with the git program itself, and coroutines run to
// their end on a context of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "async/Async.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {

// Sets process environment variables for its lifetime and restores them afterwards.
class EnvironmentPatch {
public:
  void set(const std::string &name, const std::optional<std::string> &value) {
    if (!saved_.contains(name)) {
      const char *old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvironmentPatch() {
    for (const auto &[name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class GitSandbox {
public:
  GitSandbox() : root_("kestro-git") {
    std::filesystem::create_directories(root_ / "home");
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "home/.config").string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_AUTHOR_NAME", "Tester");
    env_.set("GIT_AUTHOR_EMAIL", "tester@example.invalid");
    env_.set("GIT_COMMITTER_NAME", "Tester");
    env_.set("GIT_COMMITTER_EMAIL", "tester@example.invalid");
  }

  const std::filesystem::path &root() const { return root_.path(); }
  std::filesystem::path operator/(const std::filesystem::path &child) const {
    return root_ / child;
  }
  EnvironmentPatch &environment() { return env_; }

  // Runs git in the folder; the test fails unless it exits 0. Its output, trimmed at the end.
  std::string git(const std::filesystem::path &folder, std::vector<std::string> arguments) const {
    auto result = tryGit(folder, std::move(arguments));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }
  ProgramResult tryGit(const std::filesystem::path &folder,
                       std::vector<std::string> arguments) const {
    std::vector<std::string> full{"/usr/bin/git", "-C", folder.string()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    auto result = runProgram(full);
    while (!result.output.empty() &&
           (result.output.back() == '\n' || result.output.back() == ' ')) {
      result.output.pop_back();
    }
    return result;
  }

  // A repository on branch "main" holding the files given, in one commit.
  std::filesystem::path repository(const std::string &name,
                                   const std::map<std::string, std::string> &files = {
                                       {"README.md", "hello\n"}}) const {
    auto folder = root_ / name;
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    if (!files.empty()) {
      for (const auto &[path, content] : files) {
        write(folder / path, content);
      }
      git(folder, {"add", "-A"});
      git(folder, {"commit", "-q", "-m", "first"});
    }
    return folder;
  }

  static void write(const std::filesystem::path &file, const std::string &content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string read(const std::filesystem::path &file) { return readFile(file); }

private:
  TempDir root_;
  EnvironmentPatch env_;
};

// Runs a coroutine on a fresh context until it ends.
template <typename T> T run(Awaitable<T> task) {
  boost::asio::io_context context;
  return runMain(context, std::move(task));
}

} // namespace kestro::testing
