#pragma once

// A value behind a plain lock: small state that the main context writes and other executors
// read (the pool, a connector's own context).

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

} // namespace kestro
