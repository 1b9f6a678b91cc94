// The Codex connector's construction, start and stop, its hand-off flag and what it shows of its
// live threads.

#include "connectors/codex/CodexConnector.hpp"

#include "async/Async.hpp"

namespace kestro::codex {

std::shared_ptr<CodexConnector> CodexConnector::make(Executor executor,
                                                     Configuration configuration) {
  return std::make_shared<CodexConnector>(std::move(executor), std::move(configuration));
}

// The parts are built from the members, not from `configuration`, whose pointers have been moved
// out by then. This relies on the header declaring `server_`, `store_` and `clock_` before
// `threads_`, `requests_` and `link_`.
CodexConnector::CodexConnector(Executor executor, Configuration configuration)
    : executor_(std::move(executor)), server_(std::move(configuration.server)),
      store_(std::move(configuration.store)),
      clock_(Clock::required(std::move(configuration.clock), "CodexConnector")),
      tools_(std::move(configuration.tools)), registry_(std::move(configuration.registry)),
      sharedDesktop_(configuration.sharedDesktop),
      directoryProbe_(std::move(configuration.directoryProbe)),
      threads_(std::make_shared<CodexLiveThreads>(store_, clock_)),
      requests_(std::make_shared<CodexPendingRequests>(server_, store_, threads_, sharedDesktop_)),
      link_(std::make_shared<CodexAppServerLink>(CodexAppServerLink::Configuration{
          executor_, server_, store_, threads_, requests_, std::move(configuration.statusObserver),
          sharedDesktop_})) {
  // Weak because the link is itself given `threads_`; a strong pointer in the observer could keep
  // both alive for good.
  std::weak_ptr<CodexAppServerLink> link = link_;
  threads_->observeOwnership([link] {
    if (auto linked = link.lock()) {
      linked->recountLiveTasks();
    }
  });
}

// ---- lifecycle --------------------------------------------------------------------------------

void CodexConnector::start() { link_->start(); }

Awaitable<void> CodexConnector::stop() {
  // Keeps the connector alive across the wait, even if the caller lets go of it meanwhile.
  auto self = shared_from_this();
  co_await link_->stop();
}

// Check and set run without a wait between them, so no operation can start in the gap. On refusal
// nothing changes; on success the flag stays until `cancelDesktopHandoff`.
bool CodexConnector::prepareForDesktopHandoff(Handoff reason) {
  if (activeCommands_ != 0 || link_->status().liveTaskCount != 0) {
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

// Compares generations instead of keeping a flag: a thread loaded in generation 2 stops counting
// as loaded once the server reports 3, with no update to the thread.
bool CodexConnector::isLoaded(const std::string &threadId) const {
  const LiveThread *thread = threads_->find(threadId);
  return thread != nullptr && thread->loadedGeneration &&
         *thread->loadedGeneration == server_->processGeneration();
}

// Returns a copy, so the result stays usable after the thread is no longer followed.
std::optional<CodexConnector::LiveThread>
CodexConnector::liveThread(const std::string &threadId) const {
  const LiveThread *thread = threads_->find(threadId);
  return thread ? std::optional<LiveThread>(*thread) : std::nullopt;
}

// ---- live threads -----------------------------------------------------------------------------

void CodexConnector::release(const std::string &threadId, bool relinquishControl) {
  // Control is handed back only if the first call reports true, so the order of the two operands
  // matters.
  if (threads_->release(threadId) && relinquishControl) {
    server_->releaseControl(threadId);
  }
}

void CodexConnector::checkHandoff() const {
  // Does nothing while the flag is clear; otherwise the refusal's text depends on the reason
  // stored with it.
  if (handoffRequested_) {
    throw ConnectorError::refusal(handoffReason_ == Handoff::homeMove
                                      ? "Codex 正在换到新的配置目录（CODEX_HOME），请稍后重试"
                                      : "Codex 桌面正在连接，请稍后重试");
  }
}

} // namespace kestro::codex
