// What the daemon does for each admin request and which values it puts into the answer.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "connectors/ConnectorProbeWatch.hpp"
#include "connectors/DesktopResume.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "host_kit/console/InternetTime.hpp"
#include "host_kit/daemon/Daemon.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

std::string connectionText(const RelayConnectionState &state) {
  using Kind = RelayConnectionState::Kind;
  switch (state.kind()) {
  case Kind::incompatible:
    return "incompatible";
  case Kind::disconnected:
    return "disconnected";
  case Kind::connecting:
    return "connecting";
  case Kind::connected:
    return "connected";
  case Kind::awaitingClaim:
    return "waitingForClaim";
  case Kind::replaced:
    return "replaced";
  case Kind::revoked:
    return "revoked";
  }
  return "disconnected";
}

bool isActive(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::waitingApproval ||
         status == TaskStatus::waitingInput;
}

// The relay's host for the log, never the whole address (it may carry a user or a query); the
// text itself when it has no host.
std::string relayLogName(const std::string &url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
    return std::string(parsed->encoded_host());
  }
  return url;
}

// A text that may come from the relay (an error it answered, a time or code it sent), as the
// console, the tray and the windows may show it.
void makeShown(std::string &text) { text = text::withControlsReplaced(text); }
void makeShown(std::optional<std::string> &text) {
  if (text) {
    makeShown(*text);
  }
}

// The answer's texts of outside origin, as shown.
AdminResponse shownAnswer(AdminResponse response) {
  makeShown(response.error);
  if (response.status) {
    makeShown(response.status->lastError);
  }
  if (response.pairing) {
    makeShown(response.pairing->code);
    makeShown(response.pairing->expiresAt);
  }
  if (response.phones) {
    for (auto &phone : *response.phones) {
      makeShown(phone.name);
      makeShown(phone.addedAt);
      makeShown(phone.lastSeenAt);
    }
  }
  return response;
}

// Sets one setting and stores it with `persist`: a value that cannot be stored (a full disk)
// goes back to the one before, so that what is shown and in force is what the file keeps.
template <typename T, typename Persist>
void storeSetting(const Observable<T> &setting, T value, Persist persist) {
  T before = setting.get();
  setting.set(std::move(value));
  try {
    persist();
  } catch (const SettingsSaveError &) {
    setting.set(std::move(before));
    throw;
  }
}

} // namespace

std::pair<std::vector<PhoneTaskInfo>, std::map<std::string, std::int64_t>>
Daemon::phoneTaskList(std::vector<TaskRecord> tasks) {
  std::stable_sort(tasks.begin(), tasks.end(), [](const TaskRecord &a, const TaskRecord &b) {
    return a.updatedAt > b.updatedAt;
  });
  std::vector<PhoneTaskInfo> listed;
  std::map<std::string, std::int64_t> counts;
  for (const auto &task : tasks) {
    const std::string key = task.connectorRef().description();
    if (++counts[key] > 30) {
      continue;
    }
    PhoneTaskInfo info;
    info.id = task.id;
    info.connector = key;
    info.title = text::prefix(task.title, 80);
    info.projectName = task.projectName;
    info.updatedAt = task.updatedAt;
    info.status = std::string(toWire(task.status));
    info.canContinue =
        task.source != TaskSource::acp && task.source != TaskSource::dsh && !isActive(task.status);
    listed.push_back(std::move(info));
  }
  return {std::move(listed), std::move(counts)};
}

std::optional<std::string> Daemon::resumeRefusal(const TaskRecord &task) {
  if (task.source == TaskSource::acp || task.source == TaskSource::dsh) {
    return "这个 Agent 没有在命令行里接着聊的方式";
  }
  if (isActive(task.status)) {
    return "这一轮还没结束，等它停下再在电脑上继续";
  }
  return std::nullopt;
}

HostStatus Daemon::status(const AgentHost &host, bool relayLocked) {
  HostStatus status;
  status.version = std::string(build::version);
  status.ready = host.isReady().get();
  status.paired = host.isPaired();
  status.connection = connectionText(host.connectionState().get());
  status.summary = host.statusText();
  status.lastError = host.lastError().get();
  for (const auto &info : host.connectors()->connectorInfos().get()) {
    ConnectorStatus line;
    line.kind = std::string(toWire(info.kind));
    line.connectorId = info.connectorId;
    line.name = info.displayName;
    line.available = info.available;
    line.enabled = info.enabled;
    line.summary = ConnectorSupervisor::connectorSummary(info);
    line.health = std::string(toWire(info.status));
    line.taskCount = info.taskCount;
    status.connectors.push_back(std::move(line));
  }
  status.phones = static_cast<std::int64_t>(host.phonePairing()->pairedClients().get().size());
  // Not from a snapshot, whose connector list waits for the connectors' first probe.
  status.runningTasks = static_cast<std::int64_t>(host.store()->runningCount());
  status.pendingCount = host.connectors()->pendingCount().get();
  status.terminalSessions = host.sharing()->terminalSessionCount().get();
  status.pairingStage = std::string(toWire(host.phonePairing()->pairingStage()));
  const auto credentials = host.credentials().get();
  if (credentials) {
    status.agentId = credentials->agentId;
    status.relayURL = credentials->relayURL;
  } else {
    status.relayURL = host.settings()->relayURLString.get();
  }
  status.keyFingerprint = host.phonePairing()->keyFingerprint();
  status.relayLocked = relayLocked;
  status.codexServer = host.connectors()->codex().serverSummary();
  return status;
}

AdminResponse Daemon::withStatus(AdminResponse response) const {
  response.status = status(*host_, relayLocked());
  return response;
}

Awaitable<HostSettings> Daemon::settings() const {
  const std::shared_ptr<AgentSettings> settings = host_->settings();
  HostSettings value;
  value.relayURL = settings->relayURLString.get();
  value.projectsRoot = settings->projectsRootPath.get();
  value.defaultProjectsRoot = AgentSettings::defaultProjectsRootPath(settings->home());
  value.codexHome = settings->codexHomePath.get();
  value.pollIntervalSeconds = durationSeconds(settings->pollInterval.get());
  // Choosing among several Claude Code copies runs each for its version, for up to seconds:
  // the main loop serves the phone and the relay meanwhile.
  auto lookup = [clock = clock_] {
    return std::make_pair(codex::CodexPaths::detectCodexBinary(),
                          ClaudePaths::detectClaudeBinary({.clock = clock}));
  };
  auto programs = co_await runBlocking(std::move(lookup));
  value.codexBinary = std::move(programs.first);
  value.claudeBinary = std::move(programs.second);
  const ClaudePaths claude(ClaudePaths::defaultClaudeHome());
  value.claudeHooksInstalled = ClaudeHookInstaller::isInstalled(claude, paths_.dataDirectory);
  value.claudeSettingsFile = claude.settingsFile().string();
  value.developerMode = settings->developerMode.get();
  co_return value;
}

Awaitable<AdminResponse> Daemon::handle(AdminRequest request) {
  auto self = shared_from_this();
  if (!host_ || stopping_) {
    co_return AdminResponse::failure(std::string(stoppingText));
  }
  std::optional<AdminResponse> response;
  try {
    AdminResponse answered = co_await handleRequest(std::move(request));
    response = std::move(answered);
  } catch (...) {
    response = AdminResponse::failure(describeForUser(std::current_exception()));
  }
  co_return shownAnswer(std::move(*response));
}

// One handler per admin kind, looked up by the request's case name; a kind without one is
// answered as an unknown request.
const Daemon::AdminHandlerTable &Daemon::adminHandlers() {
  static const AdminHandlerTable table{{
      {"status", &Daemon::handleStatus},
      {"pair", &Daemon::handlePair},
      {"phones", &Daemon::handlePhones},
      {"removePhone", &Daemon::handleRemovePhone},
      {"unpair", &Daemon::handleUnpair},
      {"setConnector", &Daemon::handleSetConnector},
      {"shutdown", &Daemon::handleShutdown},
      {"settings", &Daemon::handleSettings},
      {"updateSettings", &Daemon::handleUpdateSettings},
      {"phoneTasks", &Daemon::handlePhoneTasks},
      {"resumeCommand", &Daemon::handleResumeCommand},
      {"redetectAgents", &Daemon::handleRedetectAgents},
      {"setRelay", &Daemon::handleSetRelay},
      {"endTerminals", &Daemon::handleEndTerminals},
  }};
  return table;
}

Awaitable<AdminResponse> Daemon::handleRequest(AdminRequest request) {
  const auto &table = adminHandlers();
  const auto found = std::find_if(table.begin(), table.end(), [&](const auto &entry) {
    return entry.first == request.caseName();
  });
  if (found == table.end()) {
    co_return AdminResponse::unknownRequest(request.caseName());
  }
  const AdminHandler handler = found->second;
  AdminResponse response = co_await (this->*handler)(std::move(request));
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleStatus(AdminRequest) {
  auto host = host_;
  if (host->isReady().get()) {
    co_await host->connectors()->refreshConnectorInfos();
  }
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::handlePair(AdminRequest) {
  AdminResponse response = co_await pair();
  co_return response;
}

Awaitable<AdminResponse> Daemon::handlePhones(AdminRequest) {
  auto host = host_;
  co_await host->phonePairing()->refreshDevices();
  AdminResponse response = withStatus(AdminResponse::success());
  std::vector<PhoneInfo> phones;
  for (const auto &phone : host->phonePairing()->pairedPhones()) {
    PhoneInfo info;
    info.id = phone.client.id;
    info.name = phone.client.name;
    info.addedAt = phone.client.addedAt;
    info.lastSeenAt = phone.lastSeenAt();
    info.watches = static_cast<std::int64_t>(phone.watches().size());
    phones.push_back(std::move(info));
  }
  response.phones = std::move(phones);
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleRemovePhone(AdminRequest request) {
  auto host = host_;
  const std::string id = request.as<AdminRequest::RemovePhone>()->id;
  auto error = co_await host->phonePairing()->removeClient(id);
  if (!error) {
    co_return withStatus(AdminResponse::success());
  }
  const auto clients = host->phonePairing()->pairedClients().get();
  const bool last = clients.size() <= 1 &&
                    std::any_of(clients.begin(), clients.end(),
                                [&](const PairedClient &client) { return client.id == id; });
  co_return AdminResponse::failure(last ? *error + "要解散整个配对组，运行 kestro unpair" : *error);
}

Awaitable<AdminResponse> Daemon::handleUnpair(AdminRequest) {
  auto host = host_;
  if (!host->isReady().get()) {
    co_return AdminResponse::failure(std::string(startingText));
  }
  if (!host->isPaired()) {
    co_return AdminResponse::failure("这台电脑还没有配对");
  }
  host->phonePairing()->unpair();
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::handleSetRelay(AdminRequest request) {
  AdminResponse response = co_await setRelay(*request.as<AdminRequest::SetRelay>());
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleSetConnector(AdminRequest request) {
  AdminResponse response = co_await setConnector(*request.as<AdminRequest::SetConnector>());
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleRedetectAgents(AdminRequest) {
  auto host = host_;
  if (!host->isReady().get()) {
    co_return AdminResponse::failure(std::string(startingText));
  }
  co_await host->connectors()->redetectConnectors();
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::handleSettings(AdminRequest) {
  HostSettings values = co_await settings();
  AdminResponse response = withStatus(AdminResponse::success());
  response.settings = std::move(values);
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleUpdateSettings(AdminRequest request) {
  AdminResponse response =
      co_await updateSettings(request.as<AdminRequest::UpdateSettings>()->update);
  co_return response;
}

Awaitable<AdminResponse> Daemon::handlePhoneTasks(AdminRequest) {
  auto host = host_;
  if (host->isReady().get()) {
    co_await host->connectors()->refreshConnectorInfos();
  }
  auto [tasks, counts] = phoneTaskList(host->store()->phoneStartedTasks());
  AdminResponse response = withStatus(AdminResponse::success());
  response.phoneTasks = std::move(tasks);
  response.phoneTaskCounts = std::move(counts);
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleResumeCommand(AdminRequest request) {
  AdminResponse response =
      co_await resumeCommand(request.as<AdminRequest::ResumeCommand>()->taskId);
  co_return response;
}

Awaitable<AdminResponse> Daemon::handleEndTerminals(AdminRequest) {
  auto host = host_;
  // Every phone terminal ends, and is gone, before the answer.
  co_await host->sharing()->endAllTerminalsAndWait();
  log("电脑上结束了手机开的全部终端");
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::handleShutdown(AdminRequest) {
  auto self = shared_from_this();
  boost::asio::post(host_->executor(), [self] { self->stop("收到 kestro down"); });
  co_return AdminResponse::success();
}

Awaitable<AdminResponse> Daemon::pair() {
  auto host = host_;
  const auto current = host->phonePairing()->offer().get();
  bool reuse = false;
  if (current && current->kind == PairingOffer::Kind::newPair &&
      !host->phonePairing()->hasBeenClaimed().get()) {
    const auto expiry = InternetTime::parse(current->expiresAt);
    reuse = expiry && *expiry > clock_->wallNow();
  }
  if (!reuse) {
    co_await host->phonePairing()->beginPairing();
    // A pairing that another request (the tray, a second `kestro pair`) began is still under
    // way: its offer is the answer to this request too.
    const auto clock = clock_;
    const SteadyTime deadline = clock->now() + std::chrono::seconds(60);
    while (host->phonePairing()->isPairing().get() && !stopping_ && clock->now() < deadline) {
      co_await clock->sleepFor(std::chrono::milliseconds(100));
    }
  }
  const auto offer = host->phonePairing()->offer().get();
  // A pairing that failed (the relay refused the invite, the credentials could not be stored)
  // leaves the offer before it in place, an expired code or one a phone already claimed, and
  // its reason in the last error: that offer is no answer to this request.
  const auto error = host->lastError().get();
  if (!offer || (!reuse && offer == current && error)) {
    co_return AdminResponse::failure(error.value_or("没能生成配对码"));
  }
  PairingInfo info;
  info.kind = offer->kind == PairingOffer::Kind::joinExisting ? "joinExisting" : "newPair";
  info.code = offer->code;
  info.expiresAt = offer->expiresAt;
  info.link = host->phonePairing()->pairingPayload(*offer);
  AdminResponse response = withStatus(AdminResponse::success());
  response.pairing = std::move(info);
  co_return response;
}

bool Daemon::sameRelay(std::string_view a, std::string_view b) {
  const RelayEnvironment first = RelayEnvironment::fromURL(a);
  const RelayEnvironment second = RelayEnvironment::fromURL(b);
  if (first.kind() != second.kind()) {
    return false;
  }
  if (first.kind() != RelayEnvironment::Kind::custom) {
    return true;
  }
  // scheme://host[:port]/path, scheme and host lower-cased, trailing "/" of the path dropped.
  auto normalize = [](std::string_view url) {
    std::string text(url);
    std::string scheme;
    if (auto colon = text.find("://"); colon != std::string::npos) {
      scheme = text::asciiLowercased(text.substr(0, colon));
      text = text.substr(colon + 3);
    }
    const auto slash = text.find('/');
    std::string authority = text.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : text.substr(slash);
    if (auto query = path.find_first_of("?#"); query != std::string::npos) {
      path.resize(query);
    }
    while (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      authority = authority.substr(at + 1);
    }
    return scheme + "://" + text::asciiLowercased(authority) + path;
  };
  return normalize(first.url()) == normalize(second.url());
}

Awaitable<AdminResponse> Daemon::setRelay(const AdminRequest::SetRelay &request) {
  auto host = host_;
  if (!host->isReady().get()) {
    co_return AdminResponse::failure(std::string(startingText));
  }
  if (relayLocked()) {
    co_return AdminResponse::failure("Relay 地址由环境变量 KESTRO_RELAY_URL 指定，先去掉它");
  }
  const auto environment = RelayEnvironment::fromURLString(request.url);
  if (!environment) {
    co_return AdminResponse::failure(
        RelayEnvironment::refusal(request.url).value_or("这不是一个有效的 http(s) 地址"));
  }
  const auto credentials = host->credentials().get();
  if (credentials && !sameRelay(credentials->relayURL, environment->url()) && !request.unpair) {
    co_return AdminResponse::failure("已配对：切换 Relay 会解散当前配对，加 --unpair 确认");
  }
  // The relay of the pairing, however it is written here, keeps the pairing: the host is given
  // the address the pairing was made with, which it compares as text and would otherwise take
  // for another relay and unpair without the consent asked for above.
  const std::string url = credentials && sameRelay(credentials->relayURL, environment->url())
                              ? credentials->relayURL
                              : environment->url();
  host->phonePairing()->switchRelay(url);
  log("Relay 换成 " + relayLogName(url));
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::setConnector(const AdminRequest::SetConnector &request) {
  auto host = host_;
  const auto unknownKind = [&request] {
    std::string choices;
    for (ConnectorKind each : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::hermes,
                               ConnectorKind::pi, ConnectorKind::openclaw, ConnectorKind::dsh}) {
      choices += (choices.empty() ? "" : "、") + std::string(toWire(each));
    }
    return AdminResponse::failure("没有这个 agent：" + request.kind + "（可选：" + choices +
                                  "，ACP agent 写 acp:<id>）");
  };
  std::optional<ConnectorRef> ref;
  if (request.kind.starts_with("acp:")) {
    ref = ConnectorRef(ConnectorKind::acp, request.kind.substr(4));
  } else if (const auto kind = fromWire<ConnectorKind>(request.kind);
             kind && *kind != ConnectorKind::acp) {
    ref = ConnectorRef(*kind);
  } else {
    co_return unknownKind();
  }
  const ConnectorSwitchOutcome outcome =
      co_await host->connectors()->applyConnectorEnabled(*ref, request.enabled);
  switch (outcome) {
  case ConnectorSwitchOutcome::switched:
    break;
  case ConnectorSwitchOutcome::unknownConnector:
    if (ref->id()) {
      co_return AdminResponse::failure("没有这个 ACP agent：" + *ref->id());
    }
    co_return unknownKind();
  case ConnectorSwitchOutcome::unavailable:
    // A switch the host drops (not ready yet, or stopping) is refused, never answered ok.
    co_return AdminResponse::failure(std::string(startingText));
  }
  co_return withStatus(AdminResponse::success());
}

Awaitable<AdminResponse> Daemon::updateSettings(const SettingsUpdate &update) {
  auto host = host_;
  const auto &settings = host->settings();
  for (const auto *path : {&update.projectsRoot, &update.codexHome}) {
    if (*path && !std::filesystem::path(**path).is_absolute()) {
      co_return AdminResponse::failure("要写绝对路径：" + **path);
    }
  }
  if (update.pollIntervalSeconds &&
      !(*update.pollIntervalSeconds >= 1 && *update.pollIntervalSeconds <= 30)) {
    co_return AdminResponse::failure("轮询间隔要在 1 到 30 秒之间");
  }
  const auto persist = [&settings] { settings->persist(); };
  if (update.projectsRoot) {
    storeSetting(settings->projectsRootPath, *update.projectsRoot,
                 [&host] { host->projectsRootChanged(); });
  }
  if (update.codexHome) {
    storeSetting(settings->codexHomePath, *update.codexHome, persist);
    host->connectors()->codex().home()->set(settings->codexHomeURL());
    // The probes may run the agents' programs: off the main context.
    auto registry = host->registry();
    auto probe = [registry] { registry->refresh(); };
    co_await runBlocking(std::move(probe));
    co_await host->connectors()->refreshConnectorInfos();
    // The Codex history is read again and a Codex connector on its own app-server restarts in
    // the new home, which is watched from now on.
    host->connectors()->codex().homeChanged();
    if (probeWatch_) {
      probeWatch_->rewatch();
    }
  }
  if (update.pollIntervalSeconds) {
    storeSetting(settings->pollInterval, secondsDuration(std::round(*update.pollIntervalSeconds)),
                 persist);
  }
  if (update.developerMode && *update.developerMode != settings->developerMode.get()) {
    storeSetting(settings->developerMode, *update.developerMode, persist);
  }
  if (update.claudeHooksInstalled) {
    const bool wanted = *update.claudeHooksInstalled;
    if (host->connectors()->claude().hooksInstalled() != wanted) {
      // The host rewrites the entries and re-reads the probes, so the phone and the status see
      // the change; a failure lands in its last error.
      host->connectors()->claude().setHooksInstalled(wanted);
      if (host->connectors()->claude().hooksInstalled() != wanted) {
        co_return AdminResponse::failure(host->lastError().get().value_or(
            std::string("没能") + (wanted ? "安装" : "卸载") + " Claude hooks"));
      }
    }
  }
  co_await host->connectors()->refreshConnectorInfos();
  HostSettings values = co_await this->settings();
  AdminResponse response = withStatus(AdminResponse::success());
  response.settings = std::move(values);
  co_return response;
}

Awaitable<AdminResponse> Daemon::resumeCommand(std::string taskId) {
  auto host = host_;
  const auto tasks = host->connectors()->phoneTasks().get();
  auto task = std::find_if(tasks.begin(), tasks.end(),
                           [&](const TaskRecord &each) { return each.id == taskId; });
  if (task == tasks.end()) {
    co_return AdminResponse::failure("这条会话已经不在了");
  }
  if (auto refusal = resumeRefusal(*task)) {
    co_return AdminResponse::failure(*refusal);
  }
  // Finding the program may run it to learn its version: off the main context.
  auto lookup = [record = *task, clock = clock_] {
    return DesktopResume::resolve(record, DesktopResume::Lookup::live(clock));
  };
  const auto command = co_await runBlocking(std::move(lookup));
  if (!command) {
    co_return AdminResponse::failure("没找到这个 Agent 的命令行工具或会话记录。");
  }
  ResumeInfo info;
  info.executable = command->executable;
  info.arguments = command->arguments;
  info.workingDirectory = command->workingDirectory;
  info.pathDirectories = command->pathDirectories;
  AdminResponse response = AdminResponse::success();
  response.resume = std::move(info);
  co_return response;
}

} // namespace kestro
