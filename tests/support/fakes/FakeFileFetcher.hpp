#pragma once

// The file-fetch uploader for dispatcher tests: reads what it is handed through the open
// descriptor, answers "file-<n>", and remembers fetched paths for `artifactId`.

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "connector_kit/dispatch/services/FileFetching.hpp"

namespace kestro::testing {

class FakeFileFetcher : public FileFetching {
public:
  struct Upload {
    std::string path;
    std::string content;
  };

  std::exception_ptr failure;
  std::vector<Upload> uploads;
  std::map<std::string, std::string> fetched;

  Awaitable<std::string> fetch(CheckedFile file) override {
    if (failure) {
      std::rethrow_exception(failure);
    }
    std::string content;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(file.file.descriptor.get(), buffer, sizeof buffer)) > 0) {
      content.append(buffer, static_cast<std::size_t>(count));
    }
    uploads.push_back({file.path, content});
    std::string id = "file-" + std::to_string(uploads.size());
    fetched[file.path] = id;
    co_return id;
  }

  Awaitable<std::optional<std::string>> artifactId(std::string path) override {
    auto found = fetched.find(path);
    co_return found == fetched.end() ? std::nullopt : std::optional(found->second);
  }
};

} // namespace kestro::testing
