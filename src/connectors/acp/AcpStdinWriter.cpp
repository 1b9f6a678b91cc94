/*
 * Drains a queue of lines into the agent process, one awaited write at a time, and counts each
 * finished write in a shared progress object. Other coroutines wait there for a count to be
 * reached. The writing loop wakes them with true once it is, or with false when the loop stops
 * first.
 */
#include "connectors/acp/AcpStdinWriter.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "connectors/acp/AcpConnector.hpp"

namespace kestro::acp {

// Wakes and removes the waiters whose count is now reached: a waiter for 3 stays at 2 written and
// resumes at 3.
void AcpStdinProgress::wrote() {
  ++written;
  std::erase_if(waiters, [&](const auto &waiter) {
    if (waiter.first > written) {
      return false;
    }
    waiter.second.resume(true);
    return true;
  });
}

void AcpStdinProgress::end() {
  ended = true;
  for (const auto &waiter : waiters) {
    waiter.second.resume(false);
  }
  waiters.clear();
}

Awaitable<bool> AcpStdinProgress::writtenUpTo(std::uint64_t count) {
  // Checked before `ended`, so lines written before the end still answer true.
  if (written >= count) {
    co_return true;
  }
  if (ended) {
    co_return false;
  }
  OneShot<bool> box;
  waiters.emplace_back(count, box);
  co_return co_await box.value();
}

Awaitable<void> writeAgentStdin(AsyncQueue<std::string> outgoing,
                                std::shared_ptr<AgentProcess> handle,
                                std::weak_ptr<JSONRPCPeer> peer, const PlatformLogger *log,
                                std::shared_ptr<AcpStdinProgress> progress) {
  constexpr std::string_view failurePrefix = "无法写入 agent 的标准输入：";
  // A destructor ends the progress, so no way out of the coroutine leaves a waiter hanging.
  struct Ended {
    std::shared_ptr<AcpStdinProgress> progress;
    ~Ended() {
      if (progress) {
        progress->end();
      }
    }
  } ended{progress};
  for (;;) {
    std::optional<std::string> line = co_await outgoing.next();
    if (!line) {
      co_return;
    }
    std::string bytes = std::move(*line);
    bytes += '\n';
    std::exception_ptr failed;
    try {
      co_await handle->writeStdin(std::move(bytes));
    } catch (...) {
      failed = std::current_exception();
    }
    if (!failed) {
      if (progress) {
        progress->wrote();
      }
      continue;
    }
    // Cancellation is no write failure: peer and process stay untouched.
    if (isCancellation(failed)) {
      co_return;
    }
    const std::string reason = std::string(failurePrefix) + AcpConnector::describe(failed);
    if (log) {
      log->error(LogMessage() << "acp agent stdin write failed: " << logPrivate(reason));
    }
    if (auto open = peer.lock()) {
      open->close(reason);
    }
    handle->terminate();
    outgoing.cancel();
    co_return;
  }
}

} // namespace kestro::acp
