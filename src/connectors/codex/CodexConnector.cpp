// The Codex connector's construction, start and stop, its event loop, its status and the change
// rule of its live threads.

#include "connectors/codex/CodexConnector.hpp"

#include <algorithm>

#include "async/Async.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::codex {

namespace {
const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("codexconnector");
  return log;
}
} // namespace

std::shared_ptr<CodexConnector> CodexConnector::make(Executor executor,
                                                     Configuration configuration) {
  return std::make_shared<CodexConnector>(std::move(executor), std::move(configuration));
}

CodexConnector::CodexConnector(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), server_(std::move(configuration.server)),
      store_(std::move(configuration.store)),
      clock_(Clock::required(std::move(configuration.clock), "CodexConnector")),
      statusObserver_(std::move(configuration.statusObserver)),
      tools_(std::move(configuration.tools)), registry_(std::move(configuration.registry)),
      sharedDesktop_(configuration.sharedDesktop),
      directoryProbe_(std::move(configuration.directoryProbe)),
      threads_(std::make_shared<CodexLiveThreads>(store_, clock_,
                                                  [this] { updateStatus([](Status &) {}); })),
      requests_(std::make_shared<CodexPendingRequests>(server_, store_, threads_, sharedDesktop_)) {
}

// ---- lifecycle --------------------------------------------------------------------------------

void CodexConnector::start() {
  if (eventLoop_) {
    return;
  }
  CodexAppServer::EventStream stream = server_->events();
  std::weak_ptr<CodexConnector> weak = weak_from_this();
  eventLoop_ = spawnTask(executor_, runEventLoop(weak, std::move(stream)), "codex events");
  updateStatus([](Status &status) { status.phase = Status::Starting{}; });
  server_->start();
}

Awaitable<void> CodexConnector::stop() {
  auto self = shared_from_this();
  if (eventLoop_) {
    TaskHandle loop = *std::exchange(eventLoop_, std::nullopt);
    loop.cancel();
  }
  server_->stop();
  const std::vector<std::string> ids = threads_->ids();
  for (const auto &id : ids) {
    threads_->release(id);
  }
  threads_->clear();
  requests_->clear();
  updateStatus([](Status &status) {
    status.phase = Status::Stopped{};
    status.detail.reset();
  });
  co_await tasks_.shutdown();
  tasks_ = TaskScope();
}

bool CodexConnector::prepareForDesktopHandoff(Handoff reason) {
  if (activeCommands_ != 0 || status_.liveTaskCount != 0) {
    return false;
  }
  handoffRequested_ = true;
  handoffReason_ = reason;
  return true;
}

std::optional<std::string> CodexConnector::currentTurnId(const std::string &threadId) const {
  const LiveThread *thread = threads_->find(threadId);
  return thread ? thread->currentTurnId : std::nullopt;
}

bool CodexConnector::isLoaded(const std::string &threadId) const {
  const LiveThread *thread = threads_->find(threadId);
  return thread != nullptr && thread->loadedGeneration &&
         *thread->loadedGeneration == server_->processGeneration();
}

std::optional<CodexConnector::LiveThread>
CodexConnector::liveThread(const std::string &threadId) const {
  const LiveThread *thread = threads_->find(threadId);
  return thread ? std::optional<LiveThread>(*thread) : std::nullopt;
}

// ---- events -----------------------------------------------------------------------------------

Awaitable<void> CodexConnector::runEventLoop(std::weak_ptr<CodexConnector> weak,
                                             CodexAppServer::EventStream stream) {
  for (;;) {
    auto next = stream.next();
    std::optional<CodexAppServerEvent> event = co_await std::move(next);
    if (!event) {
      co_return;
    }
    auto connector = weak.lock();
    if (!connector) {
      continue;
    }
    try {
      co_await connector->handle(std::move(*event));
    } catch (const std::exception &error) {
      rethrowIfCancelled(error);
      logger().error(LogMessage() << "事件处理失败：" << logPublic(std::string(error.what())));
    }
  }
}

Awaitable<void> CodexConnector::handle(CodexAppServerEvent event) {
  auto self = shared_from_this();
  if (auto *started = std::get_if<CodexAppServerEvent::Started>(&event.value)) {
    const std::int64_t generation = started->generation;
    logger().info(LogMessage() << "app-server 第 " << logPublic(generation) << " 代起来了");
    updateStatus([generation](Status &status) {
      status.phase = Status::Starting{};
      status.generation = generation;
      status.detail.reset();
    });
  } else if (auto *ready = std::get_if<CodexAppServerEvent::Ready>(&event.value)) {
    const std::int64_t generation = ready->generation;
    updateStatus([generation](Status &status) {
      status.phase = Status::Ready{};
      status.generation = generation;
      status.detail.reset();
    });
    std::weak_ptr<CodexConnector> weak = weak_from_this();
    auto refresh = [weak]() -> Awaitable<void> {
      if (auto connector = weak.lock()) {
        co_await connector->refreshModels();
      }
    };
    tasks_.spawn(executor_, std::move(refresh), "codex models");
  } else if (auto *notification = std::get_if<CodexAppServerEvent::Notification>(&event.value)) {
    co_await apply(std::move(notification->notification));
  } else if (auto *request = std::get_if<CodexAppServerEvent::ServerRequest>(&event.value)) {
    co_await requests_->apply(std::move(request->request));
  } else if (auto *exited = std::get_if<CodexAppServerEvent::Exited>(&event.value)) {
    const AgentProcessExit exit = exited->exit;
    const std::optional<Duration> restartingIn = exited->restartingIn;
    co_await handleProcessExit();
    updateStatus([&](Status &status) {
      if (restartingIn) {
        status.phase = Status::Restarting{std::chrono::duration<double>(*restartingIn).count()};
      } else {
        status.phase = Status::Stopped{};
      }
      status.detail = exitDetail(exit);
    });
  } else if (auto *resuming =
                 std::get_if<CodexAppServerEvent::ResumingAfterRestart>(&event.value)) {
    logger().info(LogMessage() << "app-server 重启后正在 resume "
                               << logPublic(static_cast<std::int64_t>(resuming->threadIds.size()))
                               << " 个线程");
  }
}

void CodexConnector::updateStatus(const std::function<void(Status &)> &change) {
  Status next = status_;
  change(next);
  next.liveTaskCount = threads_->ownedCount();
  if (next == status_) {
    return;
  }
  status_ = next;
  if (statusObserver_) {
    statusObserver_(status_);
  }
}

// ---- live threads -----------------------------------------------------------------------------

void CodexConnector::release(const std::string &threadId, bool relinquishControl) {
  if (threads_->release(threadId) && relinquishControl) {
    server_->releaseControl(threadId);
  }
}

void CodexConnector::checkHandoff() const {
  if (handoffRequested_) {
    throw ConnectorError::refusal(handoffReason_ == Handoff::homeMove
                                      ? "Codex 正在换到新的配置目录（CODEX_HOME），请稍后重试"
                                      : "Codex 桌面正在连接，请稍后重试");
  }
}

Awaitable<JSONValue> CodexConnector::request(std::string_view method, JSONValue::Object params) {
  auto server = server_;
  std::string name(method);
  std::optional<JSONValue> body = JSONValue(std::move(params));
  JSONValue result = co_await server->request(std::move(name), std::move(body));
  co_return result;
}

} // namespace kestro::codex
