/*
 * Runs a loop that reads one source's history, hands a successful snapshot to the task store and
 * turns the outcome into a status text. Loop and owner both go through pollOnce(), which chains
 * each poll behind the one in tail_, so performPoll() never overlaps itself. loop_ holds the
 * running loop, and shutdown() ends it before waiting for the last poll.
 */
#include "connector_kit/store/SessionObserver.hpp"

#include <exception>
#include <utility>

#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

const PlatformLogger &observerLog() {
  static const PlatformLogger log = PlatformLogger::agent("sessionobserver");
  return log;
}

} // namespace

std::string SessionObserver::displayName(TaskSource source) { return notificationLabel(source); }

// The constructor is private, so objects come from here already owned by a shared_ptr, which
// weak_from_this() and shared_from_this() need.
std::shared_ptr<SessionObserver> SessionObserver::make(Executor executor, TaskSource source,
                                                       std::shared_ptr<TaskStore> store,
                                                       Provider provider, Interval interval,
                                                       StatusObserver statusObserver,
                                                       std::shared_ptr<Clock> clock) {
  if (!interval) {
    interval = []() -> Awaitable<Duration> { co_return defaultInterval; };
  }
  return std::shared_ptr<SessionObserver>(
      new SessionObserver(std::move(executor), source, std::move(store), std::move(provider),
                          std::move(interval), std::move(statusObserver), std::move(clock)));
}

SessionObserver::SessionObserver(Executor executor, TaskSource source,
                                 std::shared_ptr<TaskStore> store, Provider provider,
                                 Interval interval, StatusObserver statusObserver,
                                 std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), source_(source), store_(std::move(store)),
      provider_(std::move(provider)), interval_(std::move(interval)),
      statusObserver_(std::move(statusObserver)),
      clock_(Clock::required(std::move(clock), "SessionObserver")),
      statusText_("尚未读取 " + displayName(source)) {}

void SessionObserver::start() {
  if (loop_) {
    return;
  }
  std::weak_ptr<SessionObserver> weak = weak_from_this();
  // The loop has its own hold on the clock, as it sleeps while the observer may already be gone.
  auto clock = clock_;
  auto body = [weak, clock]() -> Awaitable<void> {
    while (true) {
      // Declared outside the block because the sleep needs it after the strong reference has been
      // dropped.
      Duration pause = Duration::zero();
      {
        auto self = weak.lock();
        if (!self) {
          co_return;
        }
        co_await self->pollOnce();
        auto interval = self->interval_;
        pause = co_await interval();
      } // between cycles the loop holds the observer weakly
      // Cancelled: the loop ends here.
      co_await clock->sleepFor(pause);
    }
  };
  loop_ = spawnTask(executor_, std::move(body), "session observer loop");
}

// Clearing the handle lets start() spawn a new loop. The poll runs as a separate task, whose
// handle in tail_ is not cancelled.
void SessionObserver::stop() {
  if (loop_) {
    loop_->cancel();
    loop_.reset();
  }
}

// Each call waits for the task that was last when it was made: with A running, B joins A and a
// later C joins B.
Awaitable<void> SessionObserver::pollOnce() {
  std::optional<TaskHandle> previous = tail_;
  std::weak_ptr<SessionObserver> weak = weak_from_this();
  auto poll = [weak, previous]() -> Awaitable<void> {
    if (previous) {
      co_await previous->join();
    }
    // If the observer went away while this poll was queued, the poll ends without reading.
    if (auto self = weak.lock()) {
      co_await self->performPoll();
    }
  };
  TaskHandle handle = spawnTask(executor_, std::move(poll), "session observer poll");
  // Set before the first suspension, so the next caller queues behind this poll and not beside it.
  tail_ = handle;
  co_await handle.join();
}

Awaitable<void> SessionObserver::shutdown() {
  // Keeps the observer alive across the waits below.
  auto self = shared_from_this();
  // Copied first because stop() clears loop_. The loop is joined before tail_ is read, as it may
  // still have queued a poll.
  std::optional<TaskHandle> loop = loop_;
  stop();
  if (loop) {
    co_await loop->join();
  }
  if (tail_) {
    co_await tail_->join();
  }
}

void SessionObserver::setStatus(std::string text) {
  statusText_ = std::move(text);
  if (statusObserver_) {
    statusObserver_(statusText_);
  }
}

Awaitable<void> SessionObserver::performPoll() {
  const std::string agentId = store_->identity().agentId;
  std::shared_ptr<SessionSnapshotSource> reader = provider_ ? provider_() : nullptr;
  // Captures the reader and id by value, so the blocking thread touches no member of the observer.
  // A missing reader throws here and takes the same path as a failed read.
  auto read = [reader, agentId]() -> SessionSnapshot {
    if (!reader) {
      throw std::runtime_error("no history source");
    }
    return reader->read(agentId);
  };
  std::optional<SessionSnapshot> snapshot;
  std::optional<std::string> unavailable;
  std::optional<std::string> failure;
  try {
    snapshot = co_await runBlocking(std::move(read));
  } catch (const SessionSourceUnavailable &error) {
    unavailable = error.message();
  } catch (const std::exception &error) {
    failure = describeForUserOrLog(error);
  } catch (...) {
    failure = "unknown error";
  }
  const std::string name = displayName(source_);
  if (snapshot) {
    // Only a complete snapshot reaches the store; after a failed or unavailable read its tasks
    // stay as they were.
    store_->reconcile(source_, snapshot->tasks, snapshot->projects);
    consecutiveFailures_ = 0;
    setStatus(name + "：" + std::to_string(snapshot->tasks.size()) + " 个任务（7 天内）");
  } else if (unavailable) {
    consecutiveFailures_ = 0;
    setStatus(*unavailable);
  } else {
    ++consecutiveFailures_;
    observerLog().error(LogMessage() << logPublic(name) << " poll failed (" << consecutiveFailures_
                                     << "): " << logPrivate(*failure));
    // Failures one and two are only logged and leave the earlier status standing. The third and
    // each further one set the text, until a success or an unavailable history returns the count
    // to 0.
    if (consecutiveFailures_ >= failureThreshold) {
      setStatus("读取 " + name + " 失败：" + *failure);
    }
  }
}

} // namespace kestro
