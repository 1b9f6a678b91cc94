// The one place where this computer's platform layer is wired into the agent host.

#include "host_kit/daemon/Daemon.hpp"

#include "agent_core/previews/PreviewManager.hpp"
#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "agent_core/tool_api/LocalToolAPI.hpp"
#include "agent_core/workspace/WorkspaceService.hpp"
#include "agent_core/workspace/files/WorkspaceFiles.hpp"
#include "agent_core/workspace/files/WorkspaceGitMarks.hpp"
#include "agent_core/workspace/files/WorkspaceUploads.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/net/BeastPreviewTunnelTransport.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connectors/AcpHostSide.hpp"
#include "connectors/ConnectorCatalogue.hpp"
#include "connectors/ConnectorProbeWatch.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudeHostConnector.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/codex/CodexHostConnector.hpp"
#include "connectors/codex/CodexMessageReader.hpp"
#include "connectors/dsh/DshHostConnector.hpp"
#include "connectors/dsh/DshPaths.hpp"
#include "connectors/hermes/HermesHostConnector.hpp"
#include "connectors/hermes/HermesMessageReader.hpp"
#include "connectors/openclaw/OpenClawHostConnector.hpp"
#include "connectors/pi/PiHostConnector.hpp"
#include "connectors/pi/PiMessageReader.hpp"
#include "host_kit/daemon/FileCredentialStore.hpp"
#include "host_kit/daemon/UploadServices.hpp"
#include "host_kit/paths/RunningProgram.hpp"

namespace kestro {

namespace {

// The catalogue's inputs for this computer: Codex in the host's Codex home, the Claude hooks as
// installed for this support folder; the rest at their defaults.
ConnectorCatalogue::Inputs catalogueInputs(const std::filesystem::path &support,
                                           std::shared_ptr<CodexHomeBox> codexHome,
                                           std::shared_ptr<Clock> clock) {
  ConnectorCatalogue::Inputs inputs = ConnectorCatalogue::Inputs::defaults(std::move(clock));
  inputs.codexPaths = [codexHome] { return codex::CodexPaths{codexHome->get()}; };
  inputs.claudeHooksInstalled = [support] {
    return ClaudeHookInstaller::isInstalled(ClaudePaths(ClaudePaths::defaultClaudeHome()), support);
  };
  return inputs;
}

} // namespace

std::shared_ptr<ConnectorProbeWatch> Daemon::makeProbeWatch(Executor executor,
                                                            std::shared_ptr<AgentHost> host,
                                                            const HostPaths &paths,
                                                            std::shared_ptr<Clock> clock) {
  std::weak_ptr<AgentHost> weak = host;
  auto redetect = [weak] {
    if (auto held = weak.lock()) {
      held->connectors()->redetectConnectorsLater();
    }
  };
  return ConnectorProbeWatch::make(executor,
                                   ConnectorProbeWatch::catalogue(catalogueInputs(
                                       paths.dataDirectory, host->connectors()->codex().home(), clock)),
                                   std::move(redetect),
                                   ConnectorProbeWatch::Options{.clock = clock});
}

std::optional<std::string> Daemon::relayOverride(const Environment &environment) {
  auto found = environment.find("KESTRO_RELAY_URL");
  if (found == environment.end() || found->second.empty()) {
    return std::nullopt;
  }
  return found->second;
}

std::shared_ptr<AgentHost> Daemon::makeHost(Executor executor, const HostPaths &paths,
                                            const Environment &environment,
                                            std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "Daemon::makeHost");
  const std::string home = paths.home.string();
  auto defaults = std::make_shared<JSONFileKeyValueStore>(paths.settingsURL());
  auto settings = std::make_shared<AgentSettings>(defaults, clock, home);
  if (auto relay = relayOverride(environment)) {
    // The override is never written into settings.json: later saves keep the stored relay.
    settings->persistsRelayURL.set(false);
    settings->relayURLString.set(*relay);
  }

  auto credentials = std::make_shared<FileCredentialStore>(
      paths.credentialsURL(), FileCredentialStore::defaultKeyFile(environment, paths.home));

  // The service files lie in the support folder, which is the configuration folder here.
  auto dependencies = AgentHost::Dependencies::defaults(paths.dataDirectory, home);
  // The host's relay calls and the uploads share the one relay client filled in on this clock
  // (installUploadServices, below).
  dependencies.clock = clock;
  dependencies.transport = [clock] {
    auto settings = BeastWebSocketTransport::relay();
    settings.clock = clock;
    return std::make_shared<BeastWebSocketTransport>(std::move(settings));
  };
  dependencies.localWebSocketTransport = [clock] {
    auto settings = BeastWebSocketTransport::local();
    settings.clock = clock;
    return std::make_shared<BeastWebSocketTransport>(std::move(settings));
  };
  dependencies.previewTunnelTransport = [clock] {
    return std::make_shared<BeastPreviewTunnelTransport>(clock);
  };
  dependencies.previewManager =
      [executor, http = std::make_shared<BeastHTTPClient>(clock)](PreviewManagerSettings settings) {
        return PreviewManager::fromSettings(executor, std::move(settings), http);
      };
  // The phone's workspace channel over this computer's files, uploads, git marks and (from the
  // host's pseudo-terminals) terminals.
  dependencies.workspace = [executor, clock,
                            uploadRecord = paths.dataDirectory /
                                           "uploads-in-progress"](WorkspaceSettings settings) {
    WorkspaceService::Roles roles;
    roles.files = std::make_shared<WorkspaceFiles>();
    roles.uploads = WorkspaceUploads::create(clock, executor,
                                             WorkspaceUploads::defaultSweepInterval, uploadRecord);
    roles.git =
        std::make_shared<WorkspaceGitMarks>(WorkspaceGitMarks::defaultRunner(settings.clock),
                                            settings.home, WorkspaceGitMarks::sharedLimiter());
    return WorkspaceService::fromSettings(executor, std::move(settings), std::move(roles));
  };
  dependencies.saveCredentials = [credentials](const RelayCredentials &value) {
    credentials->save(value);
  };
  dependencies.deleteCredentials = [credentials] { credentials->remove(); };
  dependencies.toolsCLIPath = RunningProgram::executablePath();
  // The phone's terminals run on this system's pseudo-terminals, when they open here.
  dependencies.terminalFactory =
      PseudoTerminals::defaultFactory(executor, clock).value_or(PseudoTerminalFactory{});
  // Shared files, transcript images, phone images and file fetches.
  installUploadServices(dependencies, executor);
  // The task tools' requests, answered over the artifact service and the preview service.
  dependencies.toolAPI = LocalToolAPI::fromSettings;
  // The built-in catalogue: Codex in the host's Codex home, the Claude hooks as installed for
  // this support folder, the harness in its home; the rest at their defaults.
  const auto support = paths.dataDirectory;
  const auto dshHome = dependencies.families.sessions.dshHome.value_or(dsh::DshPaths::defaultHome());
  dependencies.families.catalogue = [support, dshHome,
                                     clock](std::shared_ptr<CodexHomeBox> codexHome) {
    ConnectorCatalogue::Inputs inputs = catalogueInputs(support, std::move(codexHome), clock);
    inputs.dshPaths = [dshHome] { return dsh::DshPaths{dshHome}; };
    return ConnectorCatalogue::all(std::move(inputs));
  };
  dependencies.families.acp.side = [clock](AcpSideSettings side) {
    return makeAcpHostSide(std::move(side), clock);
  };
  // Claude Code and Codex, started and stopped by the host's supervision while it is paired, and
  // the Codex observer over the host's Codex home.
  dependencies.families.claude.connector = makeClaudeHostConnector;
  dependencies.families.claude.hooks = makeClaudeHostHooks;
  dependencies.families.codex.connector = makeCodexHostConnector;
  dependencies.families.codex.launcher = makeCodexLauncher;
  dependencies.families.codex.observer = makeCodexHostObserver;
  // Pi and Hermes over the programs found on this computer, and what their session observers
  // read (dated by the daemon's clock); no other source has either.
  dependencies.families.sessions.connector =
      [](TaskSource source,
         SessionConnectorSettings settings) -> std::shared_ptr<HostSessionConnector> {
    if (source == TaskSource::pi) {
      return makePiHostConnector(std::move(settings));
    }
    if (source == TaskSource::hermes) {
      return makeHermesHostConnector(std::move(settings));
    }
    return nullptr;
  };
  dependencies.families.sessions.source = [clock](TaskSource source,
                                                  std::string home) -> SessionObserver::Provider {
    if (source == TaskSource::pi) {
      return makePiHostSource(std::move(home), clock);
    }
    if (source == TaskSource::hermes) {
      return makeHermesHostSource(std::move(home), clock);
    }
    return {};
  };
  // The OpenClaw gateway connector and the DeepSeek harness connector, made with the host.
  dependencies.families.sessions.openClaw = makeOpenClawHostConnector;
  dependencies.families.sessions.dsh = makeDshHostConnector;

  auto host = AgentHost::make(
      std::move(executor), std::move(settings), [credentials] { return credentials->load(); },
      std::move(dependencies));

  // Readers of the agents' own session files, so the phone can page through their history.
  // The connectors themselves (and their start, stop and re-sync) join through connector
  // supervision, which registers them with the registry and the dispatcher. Codex transcripts are
  // read from the Codex home the settings name (with "~" expanded), the same folder the Codex
  // history is listed from, so a task listed from a moved home opens.
  host->dispatcher()->registerReader(std::make_shared<codex::CodexMessageReader>(
      [codexHome = host->connectors()->codex().home()] { return codex::CodexPaths{codexHome->get()}; }, home));
  host->dispatcher()->registerReader(std::make_shared<ClaudeMessageReader>(
      [] { return ClaudePaths(ClaudePaths::defaultClaudeHome()); }));
  host->dispatcher()->registerReader(
      std::make_shared<pi::PiMessageReader>([home] { return piHostPaths(home); }));
  host->dispatcher()->registerReader(
      std::make_shared<hermes::HermesMessageReader>([home] { return hermesHostPaths(home); }));
  return host;
}

} // namespace kestro
