#include "connectors/openclaw/OpenClawConnector.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/openclaw/OpenClawGateway.hpp"
#include "connectors/openclaw/OpenClawMessageReader.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro::openclaw {

namespace {

const PlatformLogger &log() {
  static const PlatformLogger logger = PlatformLogger::agent("openclaw");
  return logger;
}

using Kind = OpenClawGatewayError::Kind;

bool failedWith(const std::exception_ptr &error, Kind kind) {
  try {
    std::rethrow_exception(error);
  } catch (const OpenClawGatewayError &failure) {
    return failure.kind() == kind;
  } catch (...) {
    return false;
  }
}

Json listParams() {
  return Json{{"limit", 200}, {"includeLastMessage", true}, {"includeDerivedTitles", true}};
}

using LaxJSON::member;

} // namespace

std::shared_ptr<OpenClawConnector> OpenClawConnector::make(Executor executor,
                                                           Dependencies dependencies) {
  return std::shared_ptr<OpenClawConnector>(
      new OpenClawConnector(std::move(executor), std::move(dependencies)));
}

OpenClawConnector::OpenClawConnector(Executor executor, Dependencies dependencies)
    : executor_(std::move(executor)), deps_(std::move(dependencies)) {
  deps_.clock = Clock::required(std::move(deps_.clock), "OpenClawConnector");
  workspace_ = OpenClawConfig::defaultWorkspace(std::filesystem::path(deps_.home) / ".openclaw");
}

OpenClawConnector::~OpenClawConnector() {
  loop_.cancel();
  refreshTask_.cancel();
  for (const auto &cleanup : cleanups_) {
    cleanup.cancel();
  }
  if (gateway_) {
    gateway_->close();
  }
}

// ---- lifecycle -------------------------------------------------------------------------------

void OpenClawConnector::start() {
  if (loop_) {
    return;
  }
  std::weak_ptr<OpenClawConnector> weak = weak_from_this();
  auto body = [weak]() -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await runLoop(std::move(self));
    }
  };
  loop_ = spawnTask(executor_, std::move(body), "openclaw run loop");
}

void OpenClawConnector::stop() {
  loop_.cancel();
  loop_ = TaskHandle();
  refreshTask_.cancel();
  refreshTask_ = TaskHandle();
  auto taken = std::exchange(gateway_, nullptr);
  std::erase_if(cleanups_, [](const TaskHandle &task) { return task.isFinished(); });
  std::weak_ptr<OpenClawConnector> weak = weak_from_this();
  auto body = [weak, taken]() -> Awaitable<void> {
    if (taken) {
      taken->close();
    }
    if (auto self = weak.lock()) {
      self->publish(false);
    }
    co_return;
  };
  cleanups_.push_back(spawnTask(executor_, std::move(body), "openclaw stop"));
}

Awaitable<void> OpenClawConnector::shutdown() {
  auto self = shared_from_this();
  auto loop = loop_;
  stop();
  std::vector<TaskHandle> waiting = cleanups_;
  waiting.push_back(loop);
  for (const TaskHandle &task : waiting) {
    co_await task.join();
  }
  auto refresh = refreshTask_;
  refresh.cancel();
  co_await refresh.join();
}

Awaitable<void> OpenClawConnector::report(ConnectorInfo::Status status,
                                          std::optional<std::string> message) {
  if (lastHealth_ && lastHealth_->status == status && lastHealth_->error == message) {
    co_return;
  }
  lastHealth_ = Health{status, message};
  if (deps_.onHealth) {
    auto onHealth = deps_.onHealth;
    co_await onHealth(status, std::move(message));
  }
}

Awaitable<void> OpenClawConnector::reannounceHealth() {
  auto self = shared_from_this();
  if (lastHealth_ && deps_.onHealth) {
    auto onHealth = deps_.onHealth;
    Health health = *lastHealth_;
    co_await onHealth(health.status, health.error);
  }
}

Awaitable<Json> OpenClawConnector::chatHistory(std::string sessionKey, int limit) {
  auto self = shared_from_this();
  auto gateway = gateway_;
  if (!gateway) {
    throw ConnectorError::refusal("OpenClaw Gateway 没有连上");
  }
  Json params = {{"sessionKey", sessionKey}, {"limit", limit}};
  co_return co_await gateway->request("chat.history", std::move(params));
}

// ---- run loop --------------------------------------------------------------------------------

Awaitable<void> OpenClawConnector::runLoop(std::shared_ptr<OpenClawConnector> self) {
  Duration backoff = self->deps_.timing.initialBackoff;
  for (;;) {
    const OpenClawConfig config = self->deps_.config();
    self->address_ = config.displayAddress();
    self->workspace_ = config.workspaceDirectory;
    self->deps_.store->setAgentWorkspace(self->workspace_, TaskSource::openclaw);

    auto configuration = OpenClawGateway::Configuration::from(config, self->deps_.clientVersion);
    configuration.requestTimeout = self->deps_.timing.requestTimeout;
    configuration.challengeTimeout = self->deps_.timing.challengeTimeout;
    configuration.pingInterval = self->deps_.timing.pingInterval;
    auto gateway = OpenClawGateway::make(self->executor_, self->deps_.transport,
                                         std::move(configuration), self->deps_.clock);
    const std::string unreachable = "连不上 OpenClaw Gateway（" + self->address_ + "）";

    std::string healthMessage = unreachable;
    Duration delay = backoff;
    std::exception_ptr failure;
    bool bootstrapped = false;
    try {
      co_await gateway->connect();
      self->gateway_ = gateway;
      co_await self->bootstrap(gateway);
      bootstrapped = true;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && isCancellation(failure)) {
      gateway->close();
      if (self->gateway_ == gateway) {
        self->gateway_ = nullptr;
      }
      co_return;
    }
    if (bootstrapped) {
      co_await self->report(ConnectorInfo::Status::ok, std::nullopt);
      self->publish(true);
      try {
        for (;;) {
          auto event = co_await gateway->nextEvent();
          if (!event || event->disconnected) {
            break;
          }
          self->handle(event->name, event->payload);
        }
      } catch (...) {
        if (isCancellation(std::current_exception())) {
          gateway->close();
          if (self->gateway_ == gateway) {
            self->gateway_ = nullptr;
          }
          co_return;
        }
      }
      healthMessage = unreachable;
      delay = self->deps_.timing.initialBackoff;
    } else {
      std::string detail;
      try {
        std::rethrow_exception(failure);
      } catch (const OpenClawGatewayError &error) {
        detail = error.message();
        switch (error.kind()) {
        case Kind::rejected:
        case Kind::protocolMismatch:
          healthMessage = error.message();
          break;
        case Kind::requestFailed:
          healthMessage = "OpenClaw Gateway 拒绝了请求：" + error.message();
          break;
        default:
          healthMessage = unreachable;
        }
      } catch (const std::exception &error) {
        detail = error.what();
      } catch (...) {
        detail = "unknown error";
      }
      log().error(LogMessage() << "OpenClaw Gateway 连接失败：" << logPublic(detail));
    }
    gateway->close();
    if (self->gateway_ == gateway) {
      self->gateway_ = nullptr;
    }
    co_await self->report(ConnectorInfo::Status::degraded, healthMessage);
    self->publish(true);
    co_await self->deps_.clock->sleepFor(delay);
    backoff = std::min(delay * 2, self->deps_.timing.maxBackoff);
  }
}

Awaitable<void> OpenClawConnector::bootstrap(std::shared_ptr<OpenClawGateway> gateway) {
  auto self = shared_from_this();
  Json subscribed;
  bool carriesList = true;
  std::exception_ptr refused;
  try {
    subscribed = co_await gateway->request("sessions.subscribe", listParams());
  } catch (...) {
    refused = std::current_exception();
    if (!failedWith(refused, Kind::requestFailed)) {
      throw;
    }
  }
  if (refused) {
    // A gateway that takes no list parameters is asked once more without them.
    subscribed = co_await gateway->request("sessions.subscribe", Json::object());
    carriesList = false;
  }
  const Json *list = carriesList ? member(&subscribed, "list") : nullptr;
  if (list != nullptr && !list->is_null()) {
    applyList(*list);
  } else {
    Json answer = co_await gateway->request("sessions.list", listParams());
    applyList(answer);
  }
  try {
    Json answer = co_await gateway->request("exec.approval.list", Json::object());
    approvals_.clear();
    const Json *items = nullptr;
    if (answer.is_array()) {
      items = &answer;
    } else if (const Json *inner = member(&answer, "approvals");
               inner != nullptr && inner->is_array()) {
      items = inner;
    }
    if (items != nullptr) {
      for (const Json &item : *items) {
        if (auto parsed = approval(item, now())) {
          std::string id = parsed->id;
          approvals_[id] = std::move(*parsed);
        }
      }
    }
  } catch (const OpenClawGatewayError &error) {
    if (error.kind() != Kind::requestFailed) {
      throw;
    }
    log().error(LogMessage() << "exec.approval.list 失败：" << logPublic(error.message()));
  }
}

// ---- events ----------------------------------------------------------------------------------

void OpenClawConnector::handle(const std::string &event, const std::optional<Json> &payload) {
  const Json *body = payload ? &*payload : nullptr;
  if (event == "sessions.changed") {
    const Json *row = member(body, "session");
    const Json *key = member(row, "key");
    if (row == nullptr || !row->is_object() || key == nullptr || !key->is_string()) {
      scheduleRefresh(std::nullopt);
      return;
    }
    if (auto session = parse(*row, now(), workspace_)) {
      merge(std::move(*session));
    } else {
      sessions_.erase(key->get<std::string>());
    }
    publish(false);
    return;
  }
  if (event == "chat") {
    const Json *keyValue = member(body, "sessionKey");
    if (keyValue == nullptr || !keyValue->is_string()) {
      return;
    }
    const std::string key = keyValue->get<std::string>();
    auto found = sessions_.find(key);
    if (found == sessions_.end()) {
      scheduleRefresh(std::nullopt);
      return;
    }
    const Json *state = member(body, "state");
    if (state == nullptr || !state->is_string()) {
      return;
    }
    Session copy = found->second;
    const std::string &name = state->get_ref<const std::string &>();
    if (name == "delta" || name == "status") {
      copy.runStatus = TaskStatus::running;
      copy.finalAnswer = false;
    } else if (name == "final") {
      copy.runStatus = TaskStatus::completed;
      if (auto text = OpenClawTranscript::text(member(body, "message"))) {
        copy.lastMessage = SessionFormatting::truncate(*text, SessionFormatting::lastMessageLimit);
        copy.finalAnswer = true;
      }
    } else if (name == "aborted") {
      copy.runStatus = TaskStatus::interrupted;
    } else if (name == "error") {
      copy.runStatus = TaskStatus::failed;
      copy.finalAnswer = false;
      const Json *error = member(body, "errorMessage");
      if (error != nullptr && error->is_string() &&
          !text::isBlank(error->get_ref<const std::string &>())) {
        copy.lastMessage = SessionFormatting::truncate(error->get<std::string>(),
                                                       SessionFormatting::lastMessageLimit);
      }
    } else {
      return;
    }
    if (copy == found->second) {
      return;
    }
    copy.updatedAt = now();
    found->second = std::move(copy);
    publish(false);
    return;
  }
  if (event == "exec.approval.requested") {
    if (body == nullptr) {
      return;
    }
    auto parsed = approval(*body, now());
    if (!parsed) {
      return;
    }
    const bool knownSession = sessions_.contains(parsed->sessionKey);
    std::string id = parsed->id;
    approvals_[id] = std::move(*parsed);
    if (!knownSession) {
      scheduleRefresh(std::nullopt);
    }
    publish(false);
    return;
  }
  if (event == "exec.approval.resolved") {
    const Json *id = member(body, "id");
    if (id == nullptr || !id->is_string()) {
      return;
    }
    if (approvals_.erase(id->get<std::string>()) > 0) {
      publish(false);
    }
  }
}

void OpenClawConnector::scheduleRefresh(std::optional<Duration> delay) {
  if (refreshTask_) {
    return;
  }
  const Duration wait = delay.value_or(deps_.timing.refreshDelay);
  std::weak_ptr<OpenClawConnector> weak = weak_from_this();
  auto clock = deps_.clock;
  auto body = [weak, clock, wait]() -> Awaitable<void> {
    co_await clock->sleepFor(wait);
    if (auto self = weak.lock()) {
      co_await self->refresh();
    }
  };
  refreshTask_ = spawnTask(executor_, std::move(body), "openclaw refresh");
}

Awaitable<void> OpenClawConnector::refresh() {
  auto self = shared_from_this();
  refreshTask_ = TaskHandle();
  auto gateway = gateway_;
  if (!gateway) {
    co_return;
  }
  std::string failure;
  try {
    Json answer = co_await gateway->request("sessions.list", listParams());
    applyList(answer);
    publish(false);
    co_return;
  } catch (const OpenClawGatewayError &error) {
    failure = error.message();
  }
  log().error(LogMessage() << "sessions.list 刷新失败：" << logPublic(failure));
  if (gateway_) {
    scheduleRefresh(deps_.timing.refreshRetryDelay);
  }
}

} // namespace kestro::openclaw
