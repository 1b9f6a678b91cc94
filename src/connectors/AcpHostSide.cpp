#include "connectors/AcpHostSide.hpp"

#include "connector_kit/system/AgentIdentity.hpp"
#include "connectors/AcpConnectorFactory.hpp"
#include "connectors/FolderWatcher.hpp"
#include "connectors/acp/AcpDiscovery.hpp"
#include "connectors/acp/AcpRegistrySnapshot.hpp"
#include "connectors/acp/AcpReverseServer.hpp"
#include "connectors/acp/AcpSessionArchive.hpp"
#include "connectors/opencode/OpenCodeSessionReader.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

using acp::AcpAgentSpec;

class AcpHostSide : public HostAcpSide {
public:
  AcpHostSide(AcpSideSettings settings, std::shared_ptr<Clock> clock)
      : settings_(std::move(settings)) {
    clock = Clock::required(std::move(clock), "AcpHostSide");
    auto archive = std::make_shared<acp::AcpSessionArchive>(settings_.sessionsURL, clock);
    acp::AcpConnectorFactory factory;
    factory.store = settings_.store;
    factory.archive = archive;
    factory.tools = settings_.tools;
    factory.registry = settings_.taskContexts;
    factory.clock = clock;
    factory.clientVersion = AgentIdentity::bundleVersion();
    // Where OpenCode writes its history: under XDG_DATA_HOME when that is set.
    factory.openCodeDatabase = opencode::OpenCodeSessionReader::databaseURL(settings_.home);
    factory.healthReported = settings_.healthChanged;
    hub_ = acp::AcpHub::make(settings_.executor, settings_.store, factory.make(settings_.executor),
                             clock);
    // A settled change in the manifest folder runs discovery again.
    watcher_ = FolderWatcher::make(settings_.executor, settings_.manifestDirectory,
                                   std::chrono::milliseconds(500), settings_.manifestsChanged,
                                   FolderWatcher::Options{.clock = clock});
    watcher_->start();
    // Running agents offer their sessions on the reverse link; without it, discovery, the hub
    // and direct starts work as before.
    if (settings_.socketPath) {
      auto server = acp::AcpReverseServer::make(settings_.executor, *settings_.socketPath, hub_,
                                                acp::AcpReverseServer::defaultHelloTimeout, clock);
      try {
        server->start();
        reverse_ = std::move(server);
      } catch (const std::exception &error) {
        PlatformLogger::agent("acp").error(LogMessage() << "acp socket failed: "
                                                        << logPublic(std::string(error.what())));
      }
    }
  }

  Awaitable<Discovery> discover() override {
    auto folder = settings_.manifestDirectory;
    auto home = settings_.home;
    auto job = [folder, home] {
      return acp::AcpDiscovery::discover(folder, acp::AcpRegistrySnapshot::entries(),
                                         acp::AcpDiscovery::defaultLocate, FileSystemAccess::live(),
                                         home);
    };
    acp::AcpDiscoveryResult result = co_await runBlocking(std::move(job));
    Discovery discovery;
    for (const auto &problem : result.problems) {
      discovery.problems.push_back(AcpManifestProblem{problem.file, problem.reason});
    }
    discovery.agents = std::make_shared<std::vector<AcpAgentSpec>>(std::move(result.agents));
    co_return discovery;
  }

  Awaitable<void> sync(Discovery discovery) override {
    std::vector<AcpAgentSpec> agents;
    if (discovery.agents) {
      agents = *std::static_pointer_cast<const std::vector<AcpAgentSpec>>(discovery.agents);
    }
    co_await hub_->sync(std::move(agents));
  }

  Awaitable<void> startRefreshing() override {
    hub_->startRefreshing();
    co_return;
  }
  Awaitable<void> applyEnabledState() override { co_await hub_->applyEnabledState(); }
  Awaitable<std::set<std::string>> runningAgentIds() override {
    co_return co_await hub_->runningAgentIds();
  }
  Awaitable<void> stopSubprocesses() override { co_await hub_->stopSubprocesses(); }
  std::shared_ptr<TaskConnector> connector() override { return hub_; }
  std::shared_ptr<MessageReader> reader() override { return hub_; }
  Awaitable<void> shutdown() override {
    co_await hub_->shutdown();
    if (reverse_) {
      reverse_->stop();
    }
    watcher_->stop();
  }

private:
  AcpSideSettings settings_;
  std::shared_ptr<acp::AcpHub> hub_;
  std::shared_ptr<FolderWatcher> watcher_;
  std::shared_ptr<acp::AcpReverseServer> reverse_;
};

} // namespace

std::shared_ptr<HostAcpSide> makeAcpHostSide(AcpSideSettings settings,
                                             std::shared_ptr<Clock> clock) {
  return std::make_shared<AcpHostSide>(std::move(settings), std::move(clock));
}

} // namespace kestro
