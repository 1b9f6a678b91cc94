#pragma once

// A session history that answers from a script: each read takes the next step (a snapshot, a
// failure or an unavailable answer) and an empty snapshot once the script ran out. The tasks of
// a snapshot come stamped with the agent id asked for. Reads may be held at a gate to see them
// overlap or not; they run on the blocking pool, so everything here is locked.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "connector_kit/store/SessionSnapshotSource.hpp"

namespace kestro::testing {

class FakeSessionSnapshotSource : public SessionSnapshotSource {
public:
  struct Fail {
    std::string text;
  };
  struct Unavailable {
    std::string text;
  };
  using Step = std::variant<SessionSnapshot, Fail, Unavailable>;

  void script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    steps_.insert(steps_.end(), steps.begin(), steps.end());
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

  SessionSnapshot read(const std::string &agentId) override {
    std::unique_lock lock(mutex_);
    const int running = ++running_;
    maxRunning_ = std::max(maxRunning_, running);
    changed_.wait(lock, [&] { return !held_; });
    --running_;
    ++reads_;
    Step step = steps_.empty() ? Step(SessionSnapshot{}) : steps_.front();
    if (!steps_.empty()) {
      steps_.pop_front();
    }
    if (auto *failure = std::get_if<Fail>(&step)) {
      throw std::runtime_error(failure->text);
    }
    if (auto *missing = std::get_if<Unavailable>(&step)) {
      throw SessionSourceUnavailable(missing->text);
    }
    SessionSnapshot snapshot = std::get<SessionSnapshot>(std::move(step));
    for (auto &task : snapshot.tasks) {
      task.agentId = agentId;
    }
    return snapshot;
  }

  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // The most reads that ran at once.
  int maxRunning() {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;
  bool held_ = false;
  int running_ = 0, maxRunning_ = 0, reads_ = 0;
};

} // namespace kestro::testing
