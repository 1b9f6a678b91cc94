#include "connectors/dsh/DshDesktopHandoff.hpp"

#include <utility>

#include "connectors/dsh/DshTaskMapping.hpp"
#include "connectors/dsh/DshWebClient.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::dsh {

namespace {

const PlatformLogger &handoffLog() {
  static const PlatformLogger log = PlatformLogger::agent("dsh");
  return log;
}

} // namespace

std::shared_ptr<DshDesktopHandoff> DshDesktopHandoff::make(Configuration configuration) {
  return std::make_shared<DshDesktopHandoff>(std::move(configuration));
}

DshDesktopHandoff::DshDesktopHandoff(Configuration configuration)
    : store_(std::move(configuration.store)), acp_(std::move(configuration.acp)),
      link_(std::move(configuration.link)), live_(std::move(configuration.live)),
      clock_(Clock::required(std::move(configuration.clock), "DshDesktopHandoff")),
      retry_(configuration.retry), isRunning_(std::move(configuration.isRunning)) {}

void DshDesktopHandoff::queue(const std::string &sessionId, std::string cwd) {
  queued_[sessionId] = Entry{std::move(cwd), WallTime::min()};
}

Awaitable<void> DshDesktopHandoff::run() {
  auto self = shared_from_this();
  if (!link_->link() || !link_->link()->isDesktopHost || !isRunning()) {
    co_return;
  }
  const DshWebConnection::Link link = *link_->link();
  const auto queued = queued_;
  for (const auto &[session, entry] : queued) {
    if (handingOff_.contains(session) || now() < entry.nextAttempt) {
      continue;
    }
    const std::string taskId = DshTaskMapping::taskId(session);
    if (acp_->isInProcess(taskId)) {
      continue;
    }
    if (!store_->task(taskId)) {
      queued_.erase(session);
      continue;
    }
    if (!link_->isCurrent(link.generation) || !isRunning()) {
      co_return;
    }
    if (!handingOff_.insert(session).second) {
      continue;
    }
    if (auto found = queued_.find(session); found != queued_.end()) {
      found->second.nextAttempt = now() + retry_;
    }
    try {
      auto client = link.client;
      co_await client->adoptSession(session, entry.cwd);
      queued_.erase(session);
      if (link_->isCurrent(link.generation)) {
        auto live = live_;
        co_await live->refreshList();
      }
    } catch (...) {
      if (isCancellation(std::current_exception())) {
        handingOff_.erase(session);
        throw;
      }
      std::string category = "transport";
      try {
        throw;
      } catch (const DshWebError &error) {
        category = error.logCategory();
      } catch (...) {
      }
      handoffLog().debug(LogMessage() << "desktop handoff failed: " << logPublic(category));
    }
    handingOff_.erase(session);
  }
}

} // namespace kestro::dsh
