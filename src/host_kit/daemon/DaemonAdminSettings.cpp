// The admin requests on the agents and the settings: the settings and their changes, a connector
// switched, the agents detected again, the phone-started tasks and the command line that
// continues one of them on this computer.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/ConnectorProbeWatch.hpp"
#include "connectors/DesktopResume.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "connectors/codex/CodexPaths.hpp"
#include "host_kit/daemon/Daemon.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

bool isActive(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::waitingApproval ||
         status == TaskStatus::waitingInput;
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

Awaitable<AdminResponse> Daemon::handleSetConnector(AdminRequest admin) {
  const AdminRequest::SetConnector request = *admin.as<AdminRequest::SetConnector>();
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

Awaitable<AdminResponse> Daemon::handleUpdateSettings(AdminRequest request) {
  const SettingsUpdate update = request.as<AdminRequest::UpdateSettings>()->update;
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

Awaitable<AdminResponse> Daemon::handleResumeCommand(AdminRequest request) {
  const std::string taskId = request.as<AdminRequest::ResumeCommand>()->taskId;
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
