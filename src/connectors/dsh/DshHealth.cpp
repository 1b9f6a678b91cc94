#include "connectors/dsh/DshHealth.hpp"

#include <utility>

namespace kestro::dsh {

std::shared_ptr<DshHealth> DshHealth::make(Configuration configuration) {
  return std::make_shared<DshHealth>(std::move(configuration));
}

DshHealth::DshHealth(Configuration configuration)
    : link_(std::move(configuration.link)), isInstalled_(std::move(configuration.isInstalled)),
      onHealth_(std::move(configuration.onHealth)) {}

Awaitable<void> DshHealth::reannounce() {
  auto self = shared_from_this();
  if (lastHealth_ && onHealth_) {
    const Report report = *lastHealth_;
    co_await onHealth_(report.status, report.message);
  }
}

Awaitable<void> DshHealth::acpChanged(ConnectorInfo::Status status,
                                      std::optional<std::string> message) {
  auto self = shared_from_this();
  if (status == ConnectorInfo::Status::ok) {
    acpHealth_.reset();
  } else {
    acpHealth_ = Report{status, std::move(message)};
  }
  co_await update();
}

Awaitable<void> DshHealth::update() {
  auto self = shared_from_this();
  Report chosen;
  const bool installed = isInstalled_();
  if (link_->authProblem()) {
    chosen = {ConnectorInfo::Status::degraded, link_->authProblem()};
  } else if (acpHealth_) {
    chosen = *acpHealth_;
  } else if (!installed && link_->link()) {
    chosen = {ConnectorInfo::Status::degraded,
              "没找到 dsh 可执行文件：电脑上的会话能看能续聊，但不能从手机新建任务"};
  } else if (!installed) {
    chosen = {ConnectorInfo::Status::degraded, "没找到 dsh 可执行文件，只能看电脑上的会话"};
  }
  if (lastHealth_ == chosen) {
    co_return;
  }
  lastHealth_ = chosen;
  if (onHealth_) {
    co_await onHealth_(chosen.status, chosen.message);
  }
}

} // namespace kestro::dsh
