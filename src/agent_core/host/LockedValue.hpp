#pragma once

// A value behind a plain lock, for the few pieces of host state that services read from their
// own executors: the task-tools settings agents are started with, and the Codex home folder.

#include <filesystem>
#include <mutex>
#include <utility>

namespace kestro {

template <typename T> class LockedValue {
public:
  explicit LockedValue(T initial = T{}) : stored_(std::move(initial)) {}
  LockedValue(const LockedValue &) = delete;
  LockedValue &operator=(const LockedValue &) = delete;

  T get() const {
    std::lock_guard guard(lock_);
    return stored_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    stored_ = std::move(value);
  }

private:
  mutable std::mutex lock_;
  T stored_;
};

// The Codex home folder the connector catalogue probes; replaced when the setting changes.
using CodexHomeBox = LockedValue<std::filesystem::path>;

} // namespace kestro
