// The Codex connector's link to its app-server: start and stop, the event loop, the status line,
// the model list, and the pure translations of exits and model lists.

#include "connectors/codex/CodexAppServerLink.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::codex {

namespace {
const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("codexconnector");
  return log;
}
} // namespace

CodexAppServerLink::CodexAppServerLink(Configuration configuration)
    : executor_(std::move(configuration.executor)), server_(std::move(configuration.server)),
      store_(std::move(configuration.store)), threads_(std::move(configuration.threads)),
      requests_(std::move(configuration.requests)),
      statusObserver_(std::move(configuration.statusObserver)),
      sharedDesktop_(configuration.sharedDesktop) {}

// ---- pure translations ------------------------------------------------------------------------

std::string CodexAppServerLink::Status::text() const {
  if (const auto *restarting = std::get_if<Restarting>(&phase)) {
    std::string seconds;
    if (restarting->after < 1) {
      // The shortest decimal text that reads back as the same number.
      char buffer[32];
      // 0.5 is settled at one digit; 0.25 first prints as 0.2, which reads back differently, so it
      // takes a second digit. Seventeen significant digits are enough for any finite double, which
      // bounds the loop.
      for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, restarting->after);
        if (std::strtod(buffer, nullptr) == restarting->after) {
          break;
        }
      }
      seconds = buffer;
    } else {
      // Halves round away from zero, so 2.5 is shown as 3.
      seconds = std::to_string(static_cast<long long>(std::round(restarting->after)));
    }
    std::string line = "app-server：已退出，" + seconds + " 秒后重启";
    if (detail && !detail->empty()) {
      line += "（" + *detail + "）";
    }
    return line;
  }
  if (std::holds_alternative<Starting>(phase)) {
    return "app-server：正在启动…";
  }
  if (std::holds_alternative<Ready>(phase)) {
    if (liveTaskCount <= 0) {
      return "app-server：运行中";
    }
    return "app-server：运行中 · 正在驱动 " + std::to_string(liveTaskCount) + " 个任务";
  }
  return "app-server：未运行";
}

// The exit's own reason wins over its status. A blank reason counts as none, and status 0 without
// a reason gives no detail at all. The length limit is applied after `oneLine`, so it counts the
// text that is really shown.
std::optional<std::string> CodexAppServerLink::exitDetail(const AgentProcessExit &exit) {
  if (exit.reason && !text::isBlank(*exit.reason)) {
    return text::prefix(CodexLiveThreads::oneLine(*exit.reason), Status::detailLimit);
  }
  if (exit.status != 0) {
    return "退出码 " + std::to_string(exit.status);
  }
  return std::nullopt;
}

// Tolerates an answer of the wrong shape: without a `data` array the list is empty, and an element
// without a text `id` is skipped while the rest are kept.
std::vector<ModelOption> CodexAppServerLink::modelOptions(const JSONValue &result) {
  std::vector<ModelOption> options;
  const JSONValue *data = result["data"];
  if (data == nullptr || data->arrayValue() == nullptr) {
    return options;
  }
  for (const auto &element : *data->arrayValue()) {
    // Only a value of true hides a model; a missing or non-boolean `hidden` leaves it listed.
    if (const JSONValue *hidden = element["hidden"]; hidden && hidden->boolValue() == true) {
      continue;
    }
    const JSONValue *id = element["id"];
    if (id == nullptr || id->stringValue() == nullptr) {
      continue;
    }
    ModelOption option;
    option.id = *id->stringValue();
    std::vector<std::string> efforts;
    if (const JSONValue *supported = element["supportedReasoningEfforts"];
        supported && supported->arrayValue()) {
      for (const auto &entry : *supported->arrayValue()) {
        if (const JSONValue *effort = entry["reasoningEffort"]; effort && effort->stringValue()) {
          efforts.push_back(*effort->stringValue());
        }
      }
    }
    // With no usable effort the option keeps its default `efforts` instead of being given an empty
    // list.
    if (!efforts.empty()) {
      option.efforts = std::move(efforts);
    }
    const JSONValue *name = element["displayName"];
    option.displayName = name && name->stringValue() ? *name->stringValue() : option.id;
    if (const JSONValue *effort = element["defaultReasoningEffort"];
        effort && effort->stringValue()) {
      option.defaultEffort = *effort->stringValue();
    }
    options.push_back(std::move(option));
  }
  return options;
}

// ---- lifecycle --------------------------------------------------------------------------------

void CodexAppServerLink::start() {
  if (eventLoop_) {
    return;
  }
  // The stream is taken and the loop spawned before the server starts, so a consumer is in place
  // for the first launch's events. The loop gets only a weak pointer and so does not keep the link
  // alive.
  CodexAppServer::EventStream stream = server_->events();
  std::weak_ptr<CodexAppServerLink> weak = weak_from_this();
  eventLoop_ = spawnTask(executor_, runEventLoop(weak, std::move(stream)), "codex events");
  updateStatus([](Status &status) { status.phase = Status::Starting{}; });
  server_->start();
}

Awaitable<void> CodexAppServerLink::stop() {
  // Holds the link until the wait for `tasks_` below is over, even if the caller lets go of it.
  auto self = shared_from_this();
  if (eventLoop_) {
    // Emptying `eventLoop_` is what lets a later `start` run again. The loop is cancelled before
    // the server stops, and the Stopped status is set below without waiting for an Exited event.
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
  // Comes after the releases and `clear`, because `updateStatus` takes the live count from
  // `threads_`.
  updateStatus([](Status &status) {
    status.phase = Status::Stopped{};
    status.detail.reset();
  });
  co_await tasks_.shutdown();
  // A fresh scope replaces the one shut down, for the model reads of a later start.
  tasks_ = TaskScope();
}

void CodexAppServerLink::recountLiveTasks() {
  // The empty change is enough: `updateStatus` recounts whatever the change does, and tells the
  // observer only if the number differs.
  updateStatus([](Status &) {});
}

Awaitable<void> CodexAppServerLink::refreshModels() {
  auto self = shared_from_this();
  try {
    JSONValue::Object params{{"limit", 50}};
    JSONValue result = co_await request("model/list", std::move(params));
    const std::vector<ModelOption> options = modelOptions(result);
    const auto &registry = store_->connectors();
    // The snapshot goes out only when `setModels` returns true.
    if (registry && registry->setModels(options, ConnectorKind::codex)) {
      store_->broadcastSnapshot();
    }
  } catch (...) {
    // Cancellation has to travel on; other failures are only logged, and a failed request leaves
    // the registry's models as they were.
    rethrowIfCancelled(std::current_exception());
    logger().error(LogMessage() << "model/list 失败："
                                << logPublic(describeForUserOrLog(std::current_exception())));
  }
}

// ---- events -----------------------------------------------------------------------------------

Awaitable<void> CodexAppServerLink::runEventLoop(std::weak_ptr<CodexAppServerLink> weak,
                                                 CodexAppServer::EventStream stream) {
  for (;;) {
    auto next = stream.next();
    std::optional<CodexAppServerEvent> event = co_await std::move(next);
    if (!event) {
      co_return;
    }
    // Locked only after the wait, so an idle loop holds no strong reference, while a link being
    // used lives until its event is handled. Once the link is gone, the loop goes on draining
    // events until the stream ends.
    auto link = weak.lock();
    if (!link) {
      continue;
    }
    try {
      co_await link->handle(std::move(*event));
    } catch (const std::exception &error) {
      // Without this, cancelling the loop during an event would be logged as a failure and the
      // loop would carry on. Other exceptions cost only the event that raised them.
      rethrowIfCancelled(error);
      logger().error(LogMessage() << "事件处理失败：" << logPublic(std::string(error.what())));
    }
  }
}

Awaitable<void> CodexAppServerLink::handle(CodexAppServerEvent event) {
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
    std::weak_ptr<CodexAppServerLink> weak = weak_from_this();
    // Spawned rather than awaited: the event loop handles one event at a time, and waiting here
    // for the model list would hold up the events behind it.
    auto refresh = [weak]() -> Awaitable<void> {
      if (auto link = weak.lock()) {
        co_await link->refreshModels();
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
    // Runs before the status change, so the live count published with the new phase already
    // reflects the released threads.
    co_await handleProcessExit();
    updateStatus([&](Status &status) {
      if (restartingIn) {
        // Converts to fractional seconds: a delay of 500 ms becomes 0.5, which `text` prints as
        // such.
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

// Edits a copy and compares it with the current status, so the observer hears only of real
// differences. `liveTaskCount` is overwritten after the change runs, so setting it inside a change
// has no effect. `status_` is assigned before the observer is called, so `status()` already
// returns the new value there.
void CodexAppServerLink::updateStatus(const std::function<void(Status &)> &change) {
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

// Taking the pointer by value keeps the client alive until the answer arrives. The method name is
// copied into a string before the wait, so the caller's view is not needed after that.
Awaitable<JSONValue> requestWithObject(std::shared_ptr<CodexAppServer> server,
                                       std::string_view method, JSONValue::Object params) {
  std::string name(method);
  std::optional<JSONValue> body = JSONValue(std::move(params));
  JSONValue result = co_await server->request(std::move(name), std::move(body));
  co_return result;
}

} // namespace kestro::codex
