/*
 * Polls a thread source in a loop and passes what it reads to the task store. `start` spawns the
 * loop, each pass runs `pollOnce`, and a finished poll goes through `publish`, which keeps the
 * status and tells the callback. The failure count and the last status carry over between polls.
 * The object must already be owned by a shared pointer when `start` or `pollOnce` is called, since
 * both take a pointer to the object itself.
 */
#include "connectors/codex/CodexObserver.hpp"

#include "async/Async.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::codex {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("codexobserver");
  return log;
}

} // namespace

std::shared_ptr<CodexObserver> CodexObserver::make(Executor executor,
                                                   std::shared_ptr<TaskStore> store,
                                                   AvailabilityFunction availability,
                                                   Interval interval, StatusObserver statusObserver,
                                                   std::shared_ptr<Clock> clock) {
  return std::make_shared<CodexObserver>(std::move(executor), std::move(store),
                                         std::move(availability), std::move(interval),
                                         std::move(statusObserver), std::move(clock));
}

CodexObserver::CodexObserver(Executor executor, std::shared_ptr<TaskStore> store,
                             AvailabilityFunction availability, Interval interval,
                             StatusObserver statusObserver, std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), store_(std::move(store)),
      availability_(std::move(availability)), interval_(std::move(interval)),
      statusObserver_(std::move(statusObserver)),
      clock_(Clock::required(std::move(clock), "CodexObserver")) {}

CodexObserver::Availability CodexObserver::availability(const std::filesystem::path &codexHome,
                                                        std::shared_ptr<Clock> clock) {
  if (auto reader = CodexThreadReader::make(CodexPaths{codexHome}, std::move(clock))) {
    return std::make_shared<CodexThreadReaderSource>(std::move(*reader));
  }
  return Unavailable{"未找到 Codex 数据库：" + codexHome.string()};
}

void CodexObserver::start() {
  if (loop_) {
    return;
  }
  // The coroutine gets a weak pointer, because a strong one would keep the observer alive for as
  // long as the loop runs.
  loop_ = spawnTask(executor_, runLoop(weak_from_this(), clock_), "codex observer");
}

void CodexObserver::stop() {
  if (loop_) {
    loop_->cancel();
    loop_.reset();
  }
}

Awaitable<void> CodexObserver::runLoop(std::weak_ptr<CodexObserver> weak,
                                       std::shared_ptr<Clock> clock) {
  for (;;) {
    Duration pause = defaultInterval;
    {
      // The strong pointer lasts only for this block, so the observer can be destroyed during the
      // sleep; the next pass then finds it gone and ends.
      auto observer = weak.lock();
      if (!observer) {
        co_return;
      }
      co_await observer->pollOnce();
      if (observer->interval_) {
        // The copy keeps the callable and its captures alive while its coroutine is suspended.
        auto interval = observer->interval_;
        pause = co_await interval();
      }
    }
    co_await clock->sleepFor(pause);
  }
}

Awaitable<void> CodexObserver::pollOnce() {
  auto self = shared_from_this();
  Availability available = availability_();
  if (auto *unavailable = std::get_if<Unavailable>(&available)) {
    // Having no source is not a failure: the count starts over and the tasks in the store stay as
    // they are.
    consecutiveFailures_ = 0;
    publish({unavailable->text, static_cast<std::int64_t>(store_->pendingCount()), 0});
    co_return;
  }
  std::shared_ptr<CodexThreadSource> source =
      std::get<std::shared_ptr<CodexThreadSource>>(std::move(available));
  const std::string agentId = store_->identity().agentId;
  auto read = [source, agentId] { return source->readSnapshot(agentId); };
  std::optional<CodexSnapshot> snapshot;
  std::exception_ptr failure;
  try {
    snapshot = co_await runBlocking(std::move(read));
  } catch (...) {
    failure = std::current_exception();
    // Cancellation must end the loop, so it is rethrown instead of being counted as a failed read.
    if (isCancellation(failure)) {
      throw;
    }
  }
  // With a threshold of 3, the first two failures republish the earlier text with counts 1 and 2,
  // and the third replaces the text. A success in between puts the count back to 0.
  std::string text = status_.text;
  if (snapshot) {
    store_->reconcile(TaskSource::codex, snapshot->tasks, snapshot->projects);
    consecutiveFailures_ = 0;
    text = "Codex：" + std::to_string(snapshot->tasks.size()) + " 个任务（7 天内）";
  } else {
    ++consecutiveFailures_;
    const std::string why = describeForUserOrLog(failure);
    logger().error(LogMessage() << "codex poll failed (" << logAuto(consecutiveFailures_)
                                << "): " << logAuto(why));
    if (consecutiveFailures_ >= failureThreshold) {
      text = "读取 Codex 失败：" + why;
    }
  }
  publish({text, static_cast<std::int64_t>(store_->pendingCount()), consecutiveFailures_});
}

void CodexObserver::publish(Status status) {
  // Stored first, so a callback that reads `status()` sees the value it was given.
  status_ = std::move(status);
  if (statusObserver_) {
    statusObserver_(status_);
  }
}

} // namespace kestro::codex
