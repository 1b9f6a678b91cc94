// The daemon's answers to admin requests, on a host of its own in a temporary folder: what is
// refused while the host starts and once the daemon stops, and the checks of relay switches,
// connector switches, settings updates and desktop resumes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_core/settings/JSONFileKeyValueStore.hpp"
#include "host_kit/daemon/Daemon.hpp"
#include "host_kit/daemon/FileCredentialStore.hpp"
#include "platform/SystemSupport.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using testing::TempDir;

class DaemonAdmin : public ::testing::Test {
protected:
  void make(Environment environment = {}, std::vector<ConnectorDescriptor> descriptors = {}) {
    auto dependencies = AgentHost::Dependencies::defaults(dir / "support", (dir / "home").string());
    dependencies.connectorDescriptors = std::move(descriptors);
    dependencies.clock = Clock::system();
    dependencies.saveCredentials = [store = credentials](const RelayCredentials &value) {
      store->save(value);
    };
    dependencies.deleteCredentials = [store = credentials] { store->remove(); };
    auto build = [&]() -> Awaitable<void> {
      auto settings = std::make_shared<AgentSettings>(
          std::make_shared<JSONFileKeyValueStore>(dir / "support" / "settings.json"),
          Clock::system(), (dir / "home").string());
      host = AgentHost::make(
          context.get_executor(), settings, [store = credentials] { return store->load(); },
          dependencies);
      co_return;
    };
    runMain(context, build());
    daemon = std::make_shared<Daemon>(HostPaths(environment, dir / "home", "0"), environment, host,
                                      Clock::system());
  }
  void start() { runMain(context, host->start()); }

  AdminResponse ask(AdminRequest request) { return runMain(context, daemon->handle(request)); }
  std::string refusal(AdminRequest request) {
    AdminResponse response = ask(std::move(request));
    EXPECT_FALSE(response.ok);
    return response.error.value_or("");
  }

  void TearDown() override {
    if (host && !daemon->isStopping()) {
      runMain(context, host->shutdown());
    }
  }

  boost::asio::io_context context;
  TempDir dir{"kestro-daemon-admin"};
  std::shared_ptr<CredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<Daemon> daemon;
};

TEST_F(DaemonAdmin, WhileTheHostStartsOnlyWhatNeedsNoReadyHostIsAnswered) {
  make();
  AdminResponse status = ask(AdminRequest::Status{});
  ASSERT_TRUE(status.ok);
  ASSERT_TRUE(status.status);
  EXPECT_FALSE(status.status->ready);
  EXPECT_EQ(status.status->version, "1.0.5");
  EXPECT_EQ(status.status->pairingStage, "idle");
  for (const AdminRequest &request :
       {AdminRequest(AdminRequest::SetRelay{"http://127.0.0.1:1", false}),
        AdminRequest(AdminRequest::RedetectAgents{}), AdminRequest(AdminRequest::Unpair{}),
        AdminRequest(AdminRequest::SetConnector{"codex", false})}) {
    EXPECT_EQ(refusal(request), "后台还在启动，稍后再试") << request.caseName();
  }
}

TEST_F(DaemonAdmin, ChecksOfAReadyHost) {
  make();
  start();
  EXPECT_TRUE(ask(AdminRequest::Status{}).status->ready);
  EXPECT_EQ(refusal(AdminRequest::Unpair{}), "这台电脑还没有配对");
  const std::string kinds =
      "（可选：codex、claude、hermes、pi、openclaw、dsh，ACP agent 写 acp:<id>）";
  EXPECT_EQ(refusal(AdminRequest::SetConnector{"acp", true}), "没有这个 agent：acp" + kinds);
  EXPECT_EQ(refusal(AdminRequest::SetConnector{"Codex", true}), "没有这个 agent：Codex" + kinds);
  EXPECT_EQ(refusal(AdminRequest::SetConnector{"acp:nope", true}), "没有这个 ACP agent：nope");
  EXPECT_EQ(refusal(AdminRequest::SetRelay{"ftp://relay.example.com", false}),
            "这不是一个有效的 http(s) 地址");
  EXPECT_EQ(refusal(AdminRequest::ResumeCommand{"codex:gone"}), "这条会话已经不在了");

  // Refused updates change nothing; a poll interval is rounded.
  SettingsUpdate relative;
  relative.projectsRoot = "projects";
  relative.pollIntervalSeconds = 5;
  EXPECT_EQ(refusal(AdminRequest::UpdateSettings{relative}), "要写绝对路径：projects");
  for (double seconds : {0.0, 31.0, std::nan("")}) {
    SettingsUpdate poll;
    poll.pollIntervalSeconds = seconds;
    EXPECT_EQ(refusal(AdminRequest::UpdateSettings{poll}), "轮询间隔要在 1 到 30 秒之间");
  }
  EXPECT_EQ(host->settings()->pollInterval.get(), AgentSettings::defaultPollInterval);
  SettingsUpdate rounded;
  rounded.pollIntervalSeconds = 2.6;
  rounded.projectsRoot = (dir / "projects").string();
  AdminResponse updated = ask(AdminRequest::UpdateSettings{rounded});
  ASSERT_TRUE(updated.ok) << updated.error.value_or("");
  EXPECT_EQ(updated.settings->pollIntervalSeconds, 3);
  EXPECT_EQ(updated.settings->projectsRoot, (dir / "projects").string());
  // New projects are made in the new root from now on.
  EXPECT_EQ(host->store()->projectsRoot(), (dir / "projects").string());

  AdminResponse relay = ask(AdminRequest::SetRelay{"http://127.0.0.1:4000/", false});
  ASSERT_TRUE(relay.ok) << relay.error.value_or("");
  EXPECT_EQ(relay.status->relayURL, "http://127.0.0.1:4000/");
}

TEST_F(DaemonAdmin, ARelayFromTheEnvironmentIsLocked) {
  make({{"KESTRO_RELAY_URL", "http://127.0.0.1:5000"}});
  start();
  EXPECT_TRUE(ask(AdminRequest::Status{}).status->relayLocked);
  EXPECT_EQ(refusal(AdminRequest::SetRelay{"http://127.0.0.1:6000", true}),
            "Relay 地址由环境变量 KESTRO_RELAY_URL 指定，先去掉它");
  EXPECT_EQ(Daemon::relayOverride({{"KESTRO_RELAY_URL", ""}}), std::nullopt);
}

// The relay of the pairing, written with other letters or a trailing "/", needs no --unpair:
// the pairing stays, under the address it was made with. Another relay needs the consent.
TEST_F(DaemonAdmin, TheSameRelayWrittenOtherwiseKeepsThePairing) {
  credentials->save(RelayCredentials{"https://relay.example.com/base", "agent-1", "token-1",
                                     std::nullopt, std::nullopt, std::nullopt});
  make();
  start();
  ASSERT_TRUE(host->isPaired());
  for (const std::string url :
       {"HTTPS://Relay.Example.com/base/", "https://relay.example.com/base"}) {
    AdminResponse same = ask(AdminRequest::SetRelay{url, false});
    ASSERT_TRUE(same.ok) << same.error.value_or("");
    EXPECT_TRUE(same.status->paired) << url;
    EXPECT_EQ(same.status->agentId, "agent-1") << url;
    EXPECT_EQ(same.status->relayURL, "https://relay.example.com/base") << url;
  }
  EXPECT_EQ(host->settings()->relayURLString.get(), "https://relay.example.com/base");
  EXPECT_TRUE(credentials->load().credentials().has_value());
  EXPECT_EQ(refusal(AdminRequest::SetRelay{"https://relay.example.com/other", false}),
            "已配对：切换 Relay 会解散当前配对，加 --unpair 确认");
  EXPECT_TRUE(host->isPaired());
}

// Stored credentials that cannot be deleted would pair every later start again: the unpairing,
// and a relay switch that needs it, fail with the reason and change nothing; once the file can
// go, the unpairing works.
TEST_F(DaemonAdmin, AnUnpairingThatCannotDeleteTheStoredCredentialsChangesNothing) {
  const auto folder = dir / "credentials";
  const auto file = folder / "credentials.dat";
  credentials = std::make_shared<FileCredentialStore>(file, folder / "credentials.key");
  credentials->save(RelayCredentials{"https://relay.example.com/base", "agent-1", "token-1",
                                     std::nullopt, std::nullopt, std::nullopt});
  make();
  start();
  ASSERT_TRUE(host->isPaired());
  const std::string address = host->settings()->relayURLString.get();
  const std::string refused = "删不掉 " + file.string() + "：" + System::errorMessage(EACCES) +
                              "。删掉它之前，重启后仍会用这次的配对连回去";
  System::simulateWriteFailure(folder, EACCES);
  EXPECT_EQ(refusal(AdminRequest::Unpair{}), refused);
  EXPECT_EQ(refusal(AdminRequest::SetRelay{"https://relay.example.com/other", true}), refused);
  System::endSimulatedWriteFailure();
  EXPECT_TRUE(host->isPaired());
  EXPECT_EQ(ask(AdminRequest::Status{}).status->relayURL, "https://relay.example.com/base");
  EXPECT_EQ(host->settings()->relayURLString.get(), address);
  EXPECT_TRUE(credentials->load().credentials().has_value());

  AdminResponse unpaired = ask(AdminRequest::Unpair{});
  ASSERT_TRUE(unpaired.ok) << unpaired.error.value_or("");
  EXPECT_FALSE(unpaired.status->paired);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A settings change that cannot be stored (a full disk) is answered with the failure and is
// not taken either: the settings shown, and those the host runs on, stay what the file keeps.
TEST_F(DaemonAdmin, ASettingsUpdateThatCannotBeStoredChangesNothing) {
  make();
  start();
  const HostSettings before = *ask(AdminRequest::Settings{}).settings;
  const std::filesystem::path codexHome = host->connectors()->codex().home()->get();
  const auto projectsRoot = host->store()->projectsRoot();
  SettingsUpdate projects, codex, poll, developer;
  projects.projectsRoot = (dir / "elsewhere").string();
  codex.codexHome = (dir / "codex").string();
  poll.pollIntervalSeconds = 7;
  developer.developerMode = !before.developerMode;
  System::simulateWriteFailure(dir / "support", ENOSPC);
  for (const SettingsUpdate &update : {projects, codex, poll, developer}) {
    EXPECT_FALSE(refusal(AdminRequest::UpdateSettings{update}).empty());
    EXPECT_EQ(*ask(AdminRequest::Settings{}).settings, before);
  }
  System::endSimulatedWriteFailure();
  EXPECT_EQ(host->settings()->pollInterval.get(), AgentSettings::defaultPollInterval);
  EXPECT_EQ(host->connectors()->codex().home()->get(), codexHome);
  EXPECT_EQ(host->store()->projectsRoot(), projectsRoot);

  // Once it can be stored, the same change is taken.
  AdminResponse stored = ask(AdminRequest::UpdateSettings{poll});
  ASSERT_TRUE(stored.ok) << stored.error.value_or("");
  EXPECT_EQ(stored.settings->pollIntervalSeconds, 7);
}

// The console's and the phone's connector switches take one road: with the settings unwritable
// neither changes the switch, removes the connector's tasks or shows it switched off, and each
// answers the disk's failure; once they can be stored, each switch is stored and published.
TEST_F(DaemonAdmin, AConnectorSwitchThatCannotBeStoredChangesAndShowsNothingOnEitherRoad) {
  make({}, ConnectorDescriptor::placeholders());
  start();
  const std::string agentId = host->store()->identity().agentId;
  TaskRecord task;
  task.id = "codex:t1";
  task.source = TaskSource::codex;
  task.agentId = agentId;
  task.title = "Fix";
  task.projectPath = (dir / "home").string();
  task.status = TaskStatus::idle;
  task.updatedAt = "2024-05-01T09:00:00Z";
  host->store()->upsert(task, false);
  auto stream = std::make_shared<TaskEventStream>(host->store()->events());
  std::vector<Event> published;
  auto collect = [stream, &published]() -> Awaitable<void> {
    while (auto event = co_await stream->next()) {
      published.push_back(std::move(*event));
    }
  };
  boost::asio::co_spawn(context, collect(), boost::asio::detached);
  // Whether the phone was shown Codex switched to `enabled`, or its task removed.
  auto shownSwitched = [&](bool enabled) {
    context.poll();
    context.restart();
    return std::any_of(published.begin(), published.end(), [enabled](const Event &event) {
      if (event.kind == Event::Kind::taskRemoved) {
        return !enabled;
      }
      if (event.kind != Event::Kind::snapshot || !event.snapshot) {
        return false;
      }
      for (const AgentInfo &agent : event.snapshot->agents) {
        for (const ConnectorInfo &info : agent.connectors) {
          if (info.kind == ConnectorKind::codex && info.enabled == enabled) {
            return true;
          }
        }
      }
      return false;
    });
  };
  auto phone = [&](const std::string &id, bool enabled) {
    return runMain(context, host->dispatcher()->handle(Command::makeSetConnectorEnabled(
                                {ConnectorKind::codex, enabled, std::nullopt},
                                "2024-05-01T09:30:00Z", id, agentId)));
  };
  const std::string full =
      "设置没能保存到 " + (dir / "support" / "settings.json").string() + "：磁盘已满，没能写入";

  System::simulateWriteFailure(dir / "support", ENOSPC);
  EXPECT_EQ(refusal(AdminRequest::SetConnector{"codex", false}), full);
  const CommandResult refused = phone("c1", false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, full);
  System::endSimulatedWriteFailure();
  EXPECT_FALSE(shownSwitched(false));
  EXPECT_TRUE(host->registry()->isEnabled(ConnectorKind::codex));
  EXPECT_TRUE(host->store()->task("codex:t1"));
  EXPECT_FALSE(
      JSONFileKeyValueStore(dir / "support" / "settings.json").dictionary("connectorEnabled"));

  // Stored, switched and shown.
  const CommandResult off = phone("c2", false);
  EXPECT_TRUE(off.ok) << off.error.value_or("");
  EXPECT_TRUE(shownSwitched(false));
  EXPECT_FALSE(host->store()->task("codex:t1"));
  published.clear();
  AdminResponse on = ask(AdminRequest::SetConnector{"codex", true});
  ASSERT_TRUE(on.ok) << on.error.value_or("");
  EXPECT_TRUE(shownSwitched(true));
  const auto stored =
      JSONFileKeyValueStore(dir / "support" / "settings.json").dictionary("connectorEnabled");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("codex"), KeyValue(true));

  // The phone's own texts for what this computer does not have.
  EXPECT_EQ(runMain(context,
                    host->dispatcher()->handle(Command::makeSetConnectorEnabled(
                        {ConnectorKind::acp, true, "zeta"}, "2024-05-01T09:30:00Z", "c3", agentId)))
                .error,
            "本机没有这个 ACP agent：zeta");
  stream->cancel();
  context.poll();
}

// Main-loop work: once `asked` appears, makes `go`.
Awaitable<void> answerOnceAsked(std::filesystem::path asked, std::filesystem::path go) {
  auto clock = Clock::system();
  while (!std::filesystem::exists(asked)) {
    co_await clock->sleepFor(std::chrono::milliseconds(10));
  }
  std::ofstream(go) << "go";
}

// The settings answer names the Claude Code program to run, which may mean running each copy
// for its version: that runs off the main loop, which goes on serving meanwhile. Here the
// copy on the search path answers its version only once the main loop has done something
// else while it waits; otherwise it gives none and the desktop app's older copy is named.
TEST_F(DaemonAdmin, TheSettingsAnswerAsksTheProgramsForTheirVersionsOffTheMainLoop) {
  make();
  start();
  const auto home = dir / "programs-home";
  const auto bin = home / ".local" / "bin";
  const auto desktop = dir / "config" / "Claude" / "claude-code" / "1.0.0";
  const auto go = dir / "go";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(desktop);
  const auto writeProgram = [](const std::filesystem::path &path, const std::string &body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  writeProgram(bin / "claude", "touch '" + (dir / "asked").string() +
                                   "'\nfor i in $(seq 40); do\n  if [ -e '" + go.string() +
                                   "' ]; then echo '9.9.9 (Claude Code)'; exit 0; fi\n"
                                   "  sleep 0.05\ndone\nexit 1\n");
  writeProgram(desktop / "claude", "echo '1.0.0 (Claude Code)'\n");

  // The process's own environment is where the programs are looked for.
  struct Variable {
    std::string name;
    std::optional<std::string> before;
    Variable(std::string n, const std::string &value) : name(std::move(n)) {
      if (const char *held = std::getenv(name.c_str())) {
        before = held;
      }
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Variable() { before ? ::setenv(name.c_str(), before->c_str(), 1) : ::unsetenv(name.c_str()); }
  };
  const Variable homeVariable("HOME", home.string());
  const Variable configVariable("XDG_CONFIG_HOME", (dir / "config").string());
  const Variable pathVariable("PATH", "/usr/bin:/bin");

  spawnDetached(context.get_executor(), answerOnceAsked(dir / "asked", go), "answer the program");
  AdminResponse response = ask(AdminRequest::Settings{});
  ASSERT_TRUE(response.ok) << response.error.value_or("");
  ASSERT_TRUE(response.settings);
  EXPECT_EQ(response.settings->claudeBinary, (bin / "claude").string());
}

TEST_F(DaemonAdmin, EveryRequestAfterTheStopIsRefused) {
  make();
  start();
  daemon->stop("test");
  daemon->stop("again");
  context.restart();
  context.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(host->isShuttingDown().get());
  EXPECT_EQ(refusal(AdminRequest::Status{}), "后台正在退出");
  EXPECT_EQ(refusal(AdminRequest::Pair{}), "后台正在退出");
}

// A task the phone started, stored under its connector.
TaskRecord storedPhoneTask(std::string id, TaskSource source, TaskStatus status,
                           std::string updatedAt,
                           std::optional<std::string> connectorId = std::nullopt) {
  TaskRecord task;
  task.id = std::move(id);
  task.source = source;
  task.status = status;
  task.updatedAt = std::move(updatedAt);
  task.title = "task " + task.id;
  task.projectName = "demo";
  task.projectPath = "/tmp/demo";
  task.origin = TaskOrigin::watch;
  task.connectorId = std::move(connectorId);
  return task;
}

TEST(DaemonPhoneTasks, ResumeIsRefusedForTasksWithoutACommandLineAndForUnfinishedTurns) {
  const std::string noCommandLine = "这个 Agent 没有在命令行里接着聊的方式";
  const std::string turnRunning = "这一轮还没结束，等它停下再在电脑上继续";
  struct Case {
    TaskSource source;
    TaskStatus status;
    std::optional<std::string> refusal;
  } cases[] = {
      {TaskSource::codex, TaskStatus::running, turnRunning},
      {TaskSource::claude, TaskStatus::waitingApproval, turnRunning},
      {TaskSource::pi, TaskStatus::waitingInput, turnRunning},
      {TaskSource::acp, TaskStatus::completed, noCommandLine},
      {TaskSource::dsh, TaskStatus::idle, noCommandLine},
      // The harness is refused for what it is before its turn is looked at.
      {TaskSource::dsh, TaskStatus::running, noCommandLine},
      {TaskSource::acp, TaskStatus::waitingInput, noCommandLine},
      {TaskSource::codex, TaskStatus::completed, std::nullopt},
      {TaskSource::hermes, TaskStatus::failed, std::nullopt},
      {TaskSource::openclaw, TaskStatus::interrupted, std::nullopt},
  };
  for (const auto &c : cases) {
    const TaskRecord task = storedPhoneTask("t", c.source, c.status, "2026-01-01T00:00:00Z");
    EXPECT_EQ(Daemon::resumeRefusal(task), c.refusal)
        << toWire(c.source) << " " << toWire(c.status);
    // The phone task list offers to go on exactly where no refusal stands.
    EXPECT_EQ(Daemon::phoneTaskList({task}).first.at(0).canContinue, !c.refusal.has_value());
  }
}

TEST(DaemonPhoneTasks, NewestFirstAtMostThirtyPerConnectorWithFullCounts) {
  std::vector<TaskRecord> tasks;
  // 40 Codex tasks, oldest first, mixed with tasks of other connectors.
  for (int i = 0; i < 40; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02dZ", i);
    tasks.push_back(storedPhoneTask("codex:" + std::to_string(i), TaskSource::codex,
                                    TaskStatus::completed, stamp));
  }
  tasks.push_back(storedPhoneTask("acp:a", TaskSource::acp, TaskStatus::idle,
                                  "2026-01-02T00:00:00Z", "gemini"));
  tasks.push_back(storedPhoneTask("claude:old", TaskSource::claude, TaskStatus::failed,
                                  "2025-12-31T00:00:00Z"));
  // Equal times keep their order.
  tasks.push_back(
      storedPhoneTask("claude:tie1", TaskSource::claude, TaskStatus::idle, "2026-01-01T00:00:20Z"));
  tasks.push_back(
      storedPhoneTask("claude:tie2", TaskSource::claude, TaskStatus::idle, "2026-01-01T00:00:20Z"));

  const auto [listed, counts] = Daemon::phoneTaskList(tasks);
  EXPECT_EQ(counts,
            (std::map<std::string, std::int64_t>{{"codex", 40}, {"claude", 3}, {"acp:gemini", 1}}));
  std::vector<std::string> ids;
  for (const auto &info : listed) {
    ids.push_back(info.id);
  }
  std::vector<std::string> expected = {"acp:a"};
  for (int i = 39; i >= 10; --i) {
    expected.push_back("codex:" + std::to_string(i));
    if (i == 20) {
      expected.push_back("claude:tie1");
      expected.push_back("claude:tie2");
    }
  }
  expected.push_back("claude:old");
  EXPECT_EQ(ids, expected);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0].connector, "acp:gemini");
  EXPECT_EQ(listed[0].status, "idle");
  EXPECT_EQ(listed[0].projectName, "demo");
  EXPECT_EQ(listed[0].updatedAt, "2026-01-02T00:00:00Z");
}

TEST(DaemonPhoneTasks, TitlesAreCutAndOnlyFinishedCommandLineTasksCanContinue) {
  // 81 characters, each a letter with a combining accent (two code points).
  std::string accented;
  for (int i = 0; i < 81; ++i) {
    accented += "e\u0301";
  }
  struct Case {
    TaskSource source;
    TaskStatus status;
    bool canContinue;
  } cases[] = {
      {TaskSource::codex, TaskStatus::completed, true},
      {TaskSource::claude, TaskStatus::failed, true},
      {TaskSource::pi, TaskStatus::interrupted, true},
      {TaskSource::hermes, TaskStatus::idle, true},
      {TaskSource::openclaw, TaskStatus::completed, true},
      {TaskSource::codex, TaskStatus::running, false},
      {TaskSource::claude, TaskStatus::waitingApproval, false},
      {TaskSource::pi, TaskStatus::waitingInput, false},
      {TaskSource::acp, TaskStatus::completed, false},
      {TaskSource::dsh, TaskStatus::idle, false},
  };
  for (const auto &c : cases) {
    TaskRecord task = storedPhoneTask("t", c.source, c.status, "2026-01-01T00:00:00Z",
                                      c.source == TaskSource::acp ? std::optional<std::string>("x")
                                                                  : std::nullopt);
    task.title = accented;
    const auto [listed, counts] = Daemon::phoneTaskList({task});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].canContinue, c.canContinue) << toWire(c.source) << " " << toWire(c.status);
    EXPECT_EQ(listed[0].title, accented.substr(0, accented.size() - 3));
  }
  TaskRecord shortTitle = storedPhoneTask("t", TaskSource::codex, TaskStatus::idle, "x");
  shortTitle.title = "修复构建";
  EXPECT_EQ(Daemon::phoneTaskList({shortTitle}).first.at(0).title, "修复构建");
}

TEST_F(DaemonAdmin, TheLogNamesTheRelaysHostAndTheEndOfThePhonesTerminals) {
  make();
  start();
  ::testing::internal::CaptureStderr();
  AdminResponse relay =
      ask(AdminRequest::SetRelay{"http://user:secret@127.0.0.1:4000/base?token=abc", false});
  AdminResponse ended = ask(AdminRequest::EndTerminals{});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(relay.ok) << relay.error.value_or("");
  ASSERT_TRUE(ended.ok) << ended.error.value_or("");
  EXPECT_NE(log.find(" kestro: Relay 换成 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("token"), std::string::npos) << log;
  EXPECT_NE(log.find(" kestro: 电脑上结束了手机开的全部终端\n"), std::string::npos) << log;
}

TEST(DaemonRelays, SameRelay) {
  EXPECT_TRUE(
      Daemon::sameRelay("HTTPS://Relay.Example.com/base/", "https://relay.example.com/base"));
  EXPECT_TRUE(Daemon::sameRelay("http://127.0.0.1:8787", "http://127.0.0.1:8787/"));
  EXPECT_FALSE(Daemon::sameRelay("http://127.0.0.1:8787", "http://127.0.0.1:8788"));
  EXPECT_FALSE(Daemon::sameRelay("https://relay.example.com/a", "https://relay.example.com/b"));
  EXPECT_FALSE(Daemon::sameRelay(RelayEndpoint::defaultURLString, RelayEndpoint::testURLString));
  EXPECT_TRUE(Daemon::sameRelay(RelayEndpoint::defaultURLString,
                                std::string(RelayEndpoint::defaultURLString) + "/"));
}

} // namespace
} // namespace kestro
