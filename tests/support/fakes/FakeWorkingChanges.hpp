#pragma once

// The working-changes uploader for dispatcher tests: records each upload and answers a scripted
// artifact id (absent: nothing uploaded) or failure; an upload can be held at a gate.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector_kit/dispatch/services/WorkingChangesUploading.hpp"
#include "support/TestGate.hpp"

namespace kestro::testing {

class FakeWorkingChanges : public WorkingChangesUploading {
public:
  struct Upload {
    std::string directory;
    std::optional<ManagedWorktree> worktree;
  };

  std::optional<std::string> artifactId = "changes-1";
  std::exception_ptr failure;
  std::vector<Upload> uploads;
  std::shared_ptr<TestGate> gate;

  Awaitable<std::optional<std::string>> upload(std::string directory,
                                               std::optional<ManagedWorktree> worktree) override {
    uploads.push_back({directory, worktree});
    if (auto held = gate) {
      co_await held->wait();
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return artifactId;
  }
};

} // namespace kestro::testing
