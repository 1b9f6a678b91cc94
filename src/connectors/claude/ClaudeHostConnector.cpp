#include "connectors/claude/ClaudeHostConnector.hpp"

#include <chrono>
#include <utility>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"

namespace kestro {

namespace {

// The connector as the supervision holds it: one object for the host's life, whose stop answers
// the held requests and ends the runs at once.
class ClaudeHostConnector final : public HostClaudeConnector {
public:
  explicit ClaudeHostConnector(ClaudeConnectorSettings settings) {
    ClaudeConnector::Configuration configuration;
    configuration.store = settings.store;
    configuration.paths =
        ClaudePaths(settings.claudeHome.value_or(ClaudePaths::defaultClaudeHome()));
    configuration.clock = Clock::required(settings.clock, "ClaudeHostConnector");
    configuration.tools = settings.tools;
    configuration.registry = settings.taskContexts;
    configuration.directoryProbe =
        DirectoryProbe::live(settings.home, configuration.clock, std::chrono::seconds(2));
    connector_ = std::make_shared<ClaudeConnector>(settings.executor, std::move(configuration));
  }

  std::shared_ptr<TaskConnector> connector() override { return connector_; }

  Awaitable<LocalHookServer::Reply> handleHook(LocalHookServer::Request request) override {
    co_return co_await connector_->handleHook(std::move(request));
  }

  Awaitable<void> restoreRecentSessions() override {
    // The program's effort levels are read once, before the first sessions are shown.
    if (!offerLoaded_) {
      offerLoaded_ = true;
      co_await connector_->modelOffer()->load();
    }
    co_await connector_->restoreRecentSessions();
  }

  Awaitable<void> stop() override {
    connector_->stop();
    co_return;
  }

  Awaitable<void> shutdown() override { co_await connector_->shutdown(); }

private:
  std::shared_ptr<ClaudeConnector> connector_;
  bool offerLoaded_ = false;
};

class ClaudeHostHooks final : public HostClaudeHooks {
public:
  ClaudeHostHooks(ClaudePaths paths, std::filesystem::path supportDirectory)
      : paths_(std::move(paths)), supportDirectory_(std::move(supportDirectory)) {}

  bool isInstalled() const override {
    return ClaudeHookInstaller::isInstalled(paths_, supportDirectory_);
  }
  void install() override { ClaudeHookInstaller::install(paths_, supportDirectory_); }
  void uninstall() override { ClaudeHookInstaller::uninstall(paths_, supportDirectory_); }
  bool upgradeIfNeeded() override {
    return ClaudeHookInstaller::upgradeIfNeeded(paths_, supportDirectory_);
  }

private:
  ClaudePaths paths_;
  std::filesystem::path supportDirectory_;
};

} // namespace

std::shared_ptr<HostClaudeConnector> makeClaudeHostConnector(ClaudeConnectorSettings settings) {
  return std::make_shared<ClaudeHostConnector>(std::move(settings));
}

std::shared_ptr<HostClaudeHooks>
makeClaudeHostHooks(std::optional<std::filesystem::path> claudeHome,
                    std::filesystem::path supportDirectory) {
  return std::make_shared<ClaudeHostHooks>(
      ClaudePaths(claudeHome.value_or(ClaudePaths::defaultClaudeHome())),
      std::move(supportDirectory));
}

} // namespace kestro
