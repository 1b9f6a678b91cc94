// The supervision of the Claude Code and Codex connectors and the Codex desktop-bridge moves,
// in virtual time against recording connectors, a scripted bridge descriptor and probe. The
// Claude hook server is the real one on loopback.

#include "agent_core/host/HostFixture.hpp"

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <sstream>

#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connectors/claude/ClaudeHostConnector.hpp"
#include "support/fakes/FakeAgentProcess.hpp"
#include "support/fakes/FakeHostClaudeConnector.hpp"
#include "support/fakes/FakeHostCodexConnector.hpp"
#include "support/fakes/FakeTaskConnector.hpp"

namespace kestro::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A launcher that refuses every launch.
std::shared_ptr<const AgentProcessLauncher> refusingLauncher() {
  // The one queued exception together with keepFailing makes each launch throw, so a connector
  // built on this launcher can never reach a real process.
  auto launcher = std::make_shared<FakeAgentProcessLauncher>();
  launcher->failures.push_back(std::make_exception_ptr(std::runtime_error("not in this test")));
  launcher->keepFailing = true;
  return launcher;
}

// Two descriptors made with the default pid differ in the instance alone: port, token and pid are
// the same. A test brings the bridge to life by putting 4242 into `alive`.
DesktopBridgeDescriptor bridge(std::string instance, std::int32_t pid = 4242) {
  return DesktopBridgeDescriptor{43210, std::string(40, 't'), pid, 1, std::move(instance)};
}

// A file that cannot be opened gives an empty string, so comparisons on the result also notice a
// missing file.
std::string readFile(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Shared between the test and the completion handler, because the task may end after the test has
// let go of its pointer.
struct StartedControl {
  bool done = false;
};

// Starts `task` on the context and runs what is ready.
std::shared_ptr<StartedControl> begin(boost::asio::io_context &context, Awaitable<void> task) {
  auto started = std::make_shared<StartedControl>();
  // The handler ignores the exception it is given, so `done` means that the task ended, by
  // returning or by throwing. Tests have to check the outcome through the host's state.
  boost::asio::co_spawn(context, std::move(task),
                        [started](std::exception_ptr) { started->done = true; });
  runReady(context);
  return started;
}

// Replaces the host's connector factories with recording ones. The lambdas capture `this` and read
// the fixture's fields when they are called, so a test can change `published`, `alive`,
// `codexMissing` or `probeAnswer` in the middle of a run and the next call sees the new value.
class ClaudeCodexSupervision : public HostFixture {
protected:
  // Only fills in the dependencies. The host is built later by make(), so a test can still set its
  // starting conditions before it calls startPaired().
  void SetUp() override {
    dependencies.connectorDescriptors = ConnectorDescriptor::placeholders();
    dependencies.families.claude.home = home / ".claude";
    // Claude Code's real hook entries in the test's Claude folder.
    dependencies.families.claude.hooks = makeClaudeHostHooks;
    // `claude` holds the newest connector only; `claudeMade` is what reveals a second one.
    dependencies.families.claude.connector = [this](ClaudeConnectorSettings) {
      claude = std::make_shared<FakeHostClaudeConnector>(clock);
      claude->onEvent = [this](std::string_view event) { events.emplace_back(event); };
      ++claudeMade;
      return claude;
    };
    // Readiness is fixed when the connector is made: changing `bridgesBecomeReady` later affects
    // just the connectors made afterwards. A connector on its own app-server does not report ready
    // through this flag.
    dependencies.families.codex.connector = [this](CodexConnectorSettings settings) {
      auto made = std::make_shared<FakeHostCodexConnector>(std::move(settings));
      made->reportsReady = made->settings.sharedDesktop && bridgesBecomeReady;
      codex.push_back(made);
      return made;
    };
    // The request is recorded before the answer is chosen, so lookups that find no codex are in
    // `launcherAsks` too. A null launcher stands for a missing executable.
    dependencies.families.codex.launcher = [this](std::optional<DesktopBridgeDescriptor> bridge,
                                        std::filesystem::path codexHome, std::shared_ptr<Clock>) {
      launcherAsks.emplace_back(bridge, codexHome);
      return codexMissing ? nullptr : refusingLauncher();
    };
    // A published descriptor counts only while its pid is in `alive`, so tests can let the
    // bridge's process die without withdrawing the descriptor.
    dependencies.families.codex.bridgeDescriptor = [this] { return published; };
    dependencies.families.codex.processExists = [this](std::int32_t pid) { return alive.contains(pid); };
    dependencies.families.codex.bridgeReady = [this](DesktopBridgeDescriptor,
                                           std::shared_ptr<Clock>) -> Awaitable<bool> {
      ++probes;
      co_return probeAnswer;
    };
  }

  // A failed ASSERT leaves this helper but not the test that called it. That is why tests check
  // again, for example that codex.size() is 1, before they index into the vector.
  void startPaired() {
    make([] { return CredentialLoad::loaded(sampleCredentials()); });
    startAndSettle();
    ASSERT_TRUE(host->isPaired());
  }

  // The sync directly after the switch requests the start or stop at once, without waiting for the
  // upkeep. A test that needs the switch changed but not yet acted on writes to the registry
  // itself.
  void setEnabled(ConnectorKind kind, bool enabled) {
    host->registry()->setEnabled(enabled, kind);
    host->connectors()->syncConnectors();
  }

  // Runs `task` to its end, moving the clock on by the wait loop's pause while it sleeps.
  void drive(Awaitable<void> task) {
    // begin() already runs what is ready, so a task that needs no waiting ends without the clock
    // moving. Otherwise up to 200 pauses of 200 ms give it 40 virtual seconds, enough for a full
    // bridge wait of 100 passes, which takes 20.
    auto started = begin(context, std::move(task));
    for (int pause = 0; pause < 200 && !started->done; ++pause) {
      clock->advance(milliseconds(200));
      runReady(context);
    }
    ASSERT_TRUE(started->done);
  }

  // These two files exist while the hook server is in use: one is compared between starts, and
  // both have to be gone after a stop.
  std::filesystem::path portFile() const { return support / "agent.json"; }
  std::filesystem::path secretFile() const { return support / "agent-secret.curlrc"; }

  std::shared_ptr<FakeHostCodexConnector> currentCodex() const {
    for (const auto &made : codex) {
      if (made == host->connectors()->codex().connector()) {
        return made;
      }
    }
    return nullptr;
  }

  // Filled by the Claude connector's onEvent only. Tests clear it after startPaired() so that the
  // first start's entries do not mix with the sequence they check.
  std::vector<std::string> events;
  std::shared_ptr<FakeHostClaudeConnector> claude;
  int claudeMade = 0;
  // Every Codex connector made, in order and kept alive here, so a test can still read the
  // counters of one that the host has already dropped.
  std::vector<std::shared_ptr<FakeHostCodexConnector>> codex;
  std::vector<std::pair<std::optional<DesktopBridgeDescriptor>, std::filesystem::path>> launcherAsks;
  bool codexMissing = false;
  bool bridgesBecomeReady = true;
  std::optional<DesktopBridgeDescriptor> published;
  // Empty at first, so a published bridge counts as dead until a test inserts its pid.
  std::set<std::int32_t> alive;
  int probes = 0;
  bool probeAnswer = false;
};

// ---- Claude Code --------------------------------------------------------------------------------

TEST_F(ClaudeCodexSupervision, StartStopStartKeepsOneClaudeConnectorWithANewHookServer) {
  // Three switches are queued without running the context in between, so the test sees how stop
  // and start line up when they overlap.
  startPaired();
  ASSERT_EQ(claudeMade, 1);
  // Holding the pointer keeps the first server object alive, so its address cannot be reused and
  // the later comparison with the second server is reliable.
  auto first = host->connectors()->claude().hookServer();
  ASSERT_TRUE(first && first->port());
  EXPECT_EQ(claude->registrations, 1);
  const std::string firstPort = readFile(portFile());
  const std::string firstSecret = readFile(secretFile());
  struct stat info {};
  ASSERT_EQ(::stat(secretFile().c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. The secret must be readable and
  // writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The stop waits for the first start's restore; the second start waits for the stop.
  claude->restoreDelay = seconds(1);
  // With one second for the stop and one for the restore, the whole sequence needs two separate
  // advances of the clock below.
  claude->stopDelay = seconds(1);
  events.clear();
  setEnabled(ConnectorKind::claude, false);
  setEnabled(ConnectorKind::claude, true);
  setEnabled(ConnectorKind::claude, true); // a second start returns at once
  runReady(context);
  auto second = host->connectors()->claude().hookServer();
  // The new server object is there as soon as the start is requested, but it has no port until the
  // old stop has ended. Were it to listen earlier, the old stop could remove the files the new
  // server had just written.
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->port()) << "listening before the stop ended";
  clock->advance(seconds(1));
  runReady(context);
  clock->advance(seconds(1));
  runReady(context);

  EXPECT_EQ(claudeMade, 1);
  // "claude restore" comes after "claude stopped", which proves that the second start waited. A
  // single restore also shows that the repeated enable added no start of its own.
  EXPECT_EQ(events, (std::vector<std::string>{"claude stop", "claude stopped", "claude restore",
                                              "claude restored"}));
  EXPECT_FALSE(first->port());
  ASSERT_TRUE(second->port());
  // Each start draws a new secret, so one read from the file before the restart is no longer the
  // current one.
  EXPECT_NE(readFile(secretFile()), firstSecret);
  EXPECT_NE(readFile(portFile()), "");
  EXPECT_EQ(claude->registrations, 2);
  (void)firstPort;

  // A stop removes both files; the connector stays registered for its tasks' commands.
  setEnabled(ConnectorKind::claude, false);
  runReady(context);
  // stopDelay is still one second, so the stop ends only after the clock has moved.
  clock->advance(seconds(1));
  runReady(context);
  EXPECT_FALSE(std::filesystem::exists(portFile()));
  EXPECT_FALSE(std::filesystem::exists(secretFile()));
  EXPECT_EQ(claude->registrations, 2);
}

// A start that is still waiting for the previous stop has to notice that it was cancelled.
// Otherwise it would open a hook server for a connector that is switched off.
TEST_F(ClaudeCodexSupervision, AStopWhileTheStartWaitsRegistersAndStartsNothing) {
  startPaired();
  claude->stopDelay = seconds(1);
  events.clear();
  setEnabled(ConnectorKind::claude, false);
  setEnabled(ConnectorKind::claude, true);
  // Taken between the enable and the second disable, because this is the server the cancelled
  // start would have opened.
  auto waiting = host->connectors()->claude().hookServer();
  setEnabled(ConnectorKind::claude, false);
  runReady(context);
  clock->advance(seconds(1));
  runReady(context);
  clock->advance(seconds(1));
  runReady(context);

  // The one registration is from startPaired(); the cancelled start added none.
  EXPECT_EQ(claude->registrations, 1);
  EXPECT_FALSE(waiting->port());
  EXPECT_FALSE(std::filesystem::exists(portFile()));
  // Both stops run, one after the other, each taking its second of delay. No restore appears
  // between them, so the start never got past its wait.
  EXPECT_EQ(events, (std::vector<std::string>{"claude stop", "claude stopped", "claude stop",
                                              "claude stopped"}));
}

TEST_F(ClaudeCodexSupervision, OnlyTheExactHookPathReachesTheConnector) {
  startPaired();
  auto server = host->connectors()->claude().hookServer();
  // The requests below dereference both the port and the secret, so the test must end here if
  // either is empty.
  ASSERT_TRUE(server && server->port() && server->activeSecret());
  // The request goes over a real loopback socket, so the client uses the system clock and not the
  // virtual one, which stands still unless a test advances it.
  BeastHTTPClient session(Clock::system());
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/hooks/claude", 200}, {"/hooks/Claude", 204}, {"/hooks/claude/", 204}, {"/other", 204}};
  for (const auto &one : cases) {
    SCOPED_TRACE(one.path);
    HTTPRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(*server->port()) + one.path;
    // Each case sends the valid secret, so the path is the only thing that can change the answer.
    // A different letter case or a trailing slash gives 204, not an error.
    request.headers = {{"X-Kestro-Hook-Secret", *server->activeSecret()},
                       {"Content-Type", "application/json"}};
    request.body = "{}";
    HTTPResponse response = awaitHere(context, session.send(request));
    EXPECT_EQ(response.status, one.status);
  }
  // One entry after four requests: the 204 answers were given without calling the connector.
  EXPECT_EQ(claude->hookPaths, (std::vector<std::string>{"/hooks/claude"}));
}

TEST_F(ClaudeCodexSupervision, NeitherConnectorRunsUnpairedOrReplaced) {
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  // The factories are the evidence: with no credentials loaded, neither was asked for a connector.
  EXPECT_EQ(claudeMade, 0);
  EXPECT_TRUE(codex.empty());
  EXPECT_FALSE(host->connectors()->codex().shouldRun());
}

TEST_F(ClaudeCodexSupervision, TheHookSwitchReportsItsFailureAndASuccessClearsIt) {
  // The host stays unpaired throughout, which shows that the hook switch needs a started host but
  // no pairing.
  make([] { return CredentialLoad::unpaired(); });
  // Before the host is ready the switch does nothing.
  host->connectors()->claude().setHooksInstalled(true);
  EXPECT_FALSE(host->connectors()->claude().hooksInstalled());
  startAndSettle();

  // Settings that are not a JSON object are left alone, and the user is told.
  std::filesystem::create_directories(home / ".claude");
  // An array is valid JSON but has no place for hook entries, so it exercises the check for an
  // object and not just the parser.
  const auto settingsFile = home / ".claude" / "settings.json";
  { std::ofstream(settingsFile) << "[1, 2]"; }
  host->connectors()->claude().setHooksInstalled(true);
  ASSERT_TRUE(host->lastError().get().has_value());
  // rfind with position 0 tests for a prefix: it gives 0 only if the message starts with this
  // text. The reason that follows may vary.
  EXPECT_EQ(host->lastError().get()->rfind("安装 Claude hooks 失败：", 0), 0u)
      << *host->lastError().get();
  EXPECT_EQ(readFile(settingsFile), "[1, 2]");

  { std::ofstream(settingsFile) << "{}"; }
  host->connectors()->claude().setHooksInstalled(true);
  // The successful install clears the earlier message, so the user is not left with an error that
  // no longer holds.
  EXPECT_FALSE(host->lastError().get().has_value());
  EXPECT_TRUE(host->connectors()->claude().hooksInstalled());
  host->connectors()->claude().setHooksInstalled(false);
  EXPECT_FALSE(host->connectors()->claude().hooksInstalled());
}

// ---- Codex -------------------------------------------------------------------------------------

TEST_F(ClaudeCodexSupervision, TwoCodexStartsMakeOneConnectorAndAStopKeepsIt) {
  // startPaired() has already made and started the connector, so the two extra syncs must find it
  // running and leave it: one object, one start, one registration.
  startPaired();
  host->connectors()->syncConnectors();
  host->connectors()->syncConnectors();
  runReady(context);
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0]->starts, 1);
  EXPECT_FALSE(codex[0]->settings.sharedDesktop);
  EXPECT_EQ(codex[0]->registrations, 1);
  EXPECT_EQ(launcherAsks.at(0).second, host->connectors()->codex().home()->get());

  // Stopped and started again: the same object, whatever bridge is live now.
  setEnabled(ConnectorKind::codex, false);
  // The bridge appears while the connector is stopped. A plain start reuses the existing object on
  // its own app-server; moving onto a bridge is left to reconcileDesktopBridge(), so
  // bridgeDescriptor() stays empty.
  published = bridge("desk");
  alive.insert(4242);
  setEnabled(ConnectorKind::codex, true);
  runReady(context);
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0]->stops, 1);
  EXPECT_EQ(codex[0]->starts, 2);
  EXPECT_FALSE(host->connectors()->codex().bridgeDescriptor().has_value());
}

TEST_F(ClaudeCodexSupervision, AStatusReportAfterAResetIsDropped) {
  startPaired();
  ASSERT_EQ(codex.size(), 1u);
  // A copy of the first connector's observer, kept so that the test can report through it after
  // the host has let that connector go.
  auto report = codex[0]->settings.statusObserver;
  report({CodexServerStatus::Phase::starting, "starting"});
  runReady(context);
  ASSERT_TRUE(host->connectors()->codex().serverStatus().get().has_value());
  EXPECT_EQ(host->connectors()->codex().serverStatus().get()->text, "starting");

  // The reset stops the connector and also invalidates its observer. Without that, a late report
  // would show the status of a connector that is no longer in use.
  awaitHere(context, host->connectors()->codex().resetConnector());
  EXPECT_EQ(codex[0]->stops, 1);
  report({CodexServerStatus::Phase::ready, "late"});
  runReady(context);
  // Empty, not "starting": the reset cleared the old status, and the late "ready" did not bring
  // one back.
  EXPECT_FALSE(host->connectors()->codex().serverStatus().get().has_value());

  // The connector made next reports again.
  host->connectors()->syncConnectors();
  runReady(context);
  ASSERT_EQ(codex.size(), 2u);
  codex[1]->settings.statusObserver({CodexServerStatus::Phase::ready, "fresh"});
  runReady(context);
  ASSERT_TRUE(host->connectors()->codex().serverStatus().get().has_value());
  EXPECT_EQ(host->connectors()->codex().serverStatus().get()->text, "fresh");
}

TEST_F(ClaudeCodexSupervision, AMissingCodexIsLoggedOncePerChange) {
  // Set before the start, so the very first lookup already fails.
  codexMissing = true;
  ::testing::internal::CaptureStderr();
  startPaired();
  // These syncs find codex missing again, but nothing has changed since the first lookup, so they
  // must not add log lines.
  host->connectors()->syncConnectors();
  host->connectors()->syncConnectors();
  EXPECT_TRUE(host->connectors()->codex().binaryMissing().get());
  EXPECT_EQ(host->connectors()->codex().serverSummary(),
            std::optional<std::string>("app-server：未找到 codex 可执行文件，只能只读展示"));
  codexMissing = false;
  // Codex is found here, which makes the single connector counted at the end and arms the log for
  // the next time it goes missing.
  host->connectors()->syncConnectors();
  EXPECT_FALSE(host->connectors()->codex().binaryMissing().get());
  // Missing again before the reset ends: a re-sync while it runs finds no way either.
  codexMissing = true;
  awaitHere(context, host->connectors()->codex().resetConnector());
  host->connectors()->syncConnectors();
  runReady(context);
  // Ends the capture as well, so it has to come after the last step that may log.
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (auto at = log.find(CodexFamily::binaryMissingText); at != std::string::npos;
       at = log.find(CodexFamily::binaryMissingText, at + 1)) {
    ++lines;
  }
  // One line for the first disappearance and one for the second, although several lookups failed.
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(codex.size(), 1u);
}

TEST_F(ClaudeCodexSupervision, ACodexHomeChangeRestartsAConnectorOnItsOwnAppServer) {
  startPaired();
  ASSERT_EQ(codex.size(), 1u);
  // The setting has to be written before homeChanged(), which tells the host that the path is
  // different but does not carry the new value.
  host->settings()->codexHomePath.set((home / "elsewhere").string());
  host->connectors()->codex().homeChanged();
  // The probes run off the context.
  ASSERT_TRUE(runUntil(context, [&] { return codex.size() == 2 && codex[1]->starts == 1; }));
  // The old connector is stopped and replaced by a new object, because a connector is tied to the
  // launcher it was made with, and the launcher to its home folder.
  EXPECT_EQ(codex[0]->stops, 1);
  EXPECT_EQ(host->connectors()->codex().connector(), codex[1]);
  EXPECT_EQ(codex[1]->starts, 1);
  EXPECT_EQ(launcherAsks.back().second, home / "elsewhere");
  EXPECT_FALSE(host->connectors()->codex().homeMovePending());
}

TEST_F(ClaudeCodexSupervision, ACodexHomeChangeWaitsForTheLiveTurnToFinish) {
  startPaired();
  ASSERT_EQ(codex.size(), 1u);
  auto turn = codex[0];
  // A phone turn runs: the connector refuses to be handed over.
  turn->busy = true;
  turn->settings.statusObserver(
      {CodexServerStatus::Phase::ready, "app-server：运行中 · 正在驱动 1 个任务"});
  runReady(context);
  host->settings()->codexHomePath.set((home / "elsewhere").string());
  host->connectors()->codex().homeChanged();
  // Waits until the hand-off has been asked for, then runs the context so that the refusal is
  // handled as well. Checking earlier would pass even if no move had been tried.
  ASSERT_TRUE(runUntil(context, [&] { return turn->handoffs >= 1; }));
  runReady(context);
  EXPECT_TRUE(host->connectors()->codex().homeMovePending());
  EXPECT_EQ(turn->stops, 0) << "the live turn is not cut off";
  EXPECT_EQ(codex.size(), 1u);
  EXPECT_EQ(host->connectors()->codex().connector(), turn);

  // The upkeep finds it still busy; the turn's own reports still reach the host.
  drive(host->sharing()->refreshSharing());
  turn->settings.statusObserver(
      {CodexServerStatus::Phase::ready, "app-server：运行中 · 正在驱动 2 个任务"});
  runReady(context);
  EXPECT_EQ(host->connectors()->codex().serverStatus().get()->text,
            "app-server：运行中 · 正在驱动 2 个任务");
  EXPECT_EQ(turn->stops, 0);

  // The turn ends: its status report lets the connector move to the new home.
  turn->busy = false;
  turn->settings.statusObserver({CodexServerStatus::Phase::ready, "app-server：运行中"});
  ASSERT_TRUE(runUntil(context, [&] { return codex.size() == 2 && codex[1]->starts == 1; }));
  EXPECT_EQ(turn->stops, 1);
  EXPECT_EQ(host->connectors()->codex().connector(), codex[1]);
  EXPECT_EQ(launcherAsks.back().second, home / "elsewhere");
  EXPECT_FALSE(host->connectors()->codex().homeMovePending());
}

TEST_F(ClaudeCodexSupervision, ACodexHomeChangeLeavesADesktopBridgeAlone) {
  // Published and alive before the start, so the first connector is made on the bridge straight
  // away.
  published = bridge("desk");
  alive.insert(4242);
  startPaired();
  ASSERT_TRUE(host->connectors()->codex().usingDesktopBridge());
  host->settings()->codexHomePath.set((home / "elsewhere").string());
  host->connectors()->codex().homeChanged();
  // A false pending flag means that the change has been dealt with, so the counters below describe
  // a decision already taken, not one still to come.
  ASSERT_TRUE(runUntil(context, [&] { return !host->connectors()->codex().homeMovePending(); }));
  runReady(context);
  EXPECT_EQ(codex.size(), 1u);
  // Zero hand-offs: the connector was not even asked to move, since the home setting matters only
  // to an app-server of its own.
  EXPECT_EQ(codex[0]->handoffs, 0);
  EXPECT_EQ(codex[0]->stops, 0);
}

// ---- the desktop bridge
// ---------------------------------------------------------------------------

TEST_F(ClaudeCodexSupervision, ADescriptorWhoseProcessIsGoneIsNoDescriptor) {
  // The pid is left out of `alive`, so the descriptor is published but its process is gone.
  published = bridge("desk");
  startPaired();
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_FALSE(codex[0]->settings.sharedDesktop);
  // The launcher was asked without a descriptor, so the dead bridge was dropped before the choice
  // of launcher.
  EXPECT_FALSE(launcherAsks.at(0).first.has_value());
  drive(host->connectors()->codex().reconcileDesktopBridge());
  EXPECT_EQ(codex.size(), 1u);

  // Live now: the connector moves onto it.
  alive.insert(4242);
  drive(host->connectors()->codex().reconcileDesktopBridge());
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_TRUE(host->connectors()->codex().usingDesktopBridge());
  EXPECT_EQ(host->connectors()->codex().bridgeDescriptor(), published);
  EXPECT_TRUE(host->connectors()->codex().desktopBridgeReady());
  EXPECT_FALSE(host->connectors()->codex().bridgeLaunching());
}

TEST_F(ClaudeCodexSupervision, AnInstanceChangeAloneMovesAndAVanishedBridgeMovesBack) {
  published = bridge("first");
  alive.insert(4242);
  startPaired();
  ASSERT_EQ(codex.size(), 1u);
  ASSERT_TRUE(host->connectors()->codex().usingDesktopBridge());
  // Nothing has changed here, so the reconcile must be free of side effects; the upkeep repeats it
  // regularly.
  drive(host->connectors()->codex().reconcileDesktopBridge());
  EXPECT_EQ(codex.size(), 1u) << "an equal descriptor moved";

  // Port, token and pid are the same as before. Only the instance tells that this is another
  // bridge, and that has to be enough to move.
  published = bridge("second");
  drive(host->connectors()->codex().reconcileDesktopBridge());
  ASSERT_EQ(codex.size(), 2u);
  // A move asks the old connector to hand over first and then stops it, each exactly once.
  EXPECT_EQ(codex[0]->handoffs, 1);
  EXPECT_EQ(codex[0]->stops, 1);
  EXPECT_EQ(host->connectors()->codex().bridgeDescriptor(), published);

  // Gone while Codex is switched off: the connector still leaves it, and nothing starts.
  host->registry()->setEnabled(false, ConnectorKind::codex);
  alive.clear();
  drive(host->connectors()->codex().reconcileDesktopBridge());
  // Codex is off, so after leaving the bridge there is no fallback connector and the host holds
  // none.
  EXPECT_EQ(host->connectors()->codex().connector(), nullptr);
  EXPECT_FALSE(host->connectors()->codex().usingDesktopBridge());
  EXPECT_FALSE(host->connectors()->codex().bridgeLaunching());
  EXPECT_FALSE(host->connectors()->codex().bridgeAwaitingDesktop());
  EXPECT_EQ(codex.size(), 2u);
}

TEST_F(ClaudeCodexSupervision, ARefusedHandOffEndsTheWaitAndAwaitsTheDesktop) {
  bridgesBecomeReady = false;
  startPaired();
  ASSERT_EQ(codex.size(), 1u);
  published = bridge("first");
  alive.insert(4242);
  // begin() and not drive(), because the move has to be left hanging in its wait: the new
  // connector sits on the bridge but does not report ready.
  auto move = begin(context, host->connectors()->codex().reconcileDesktopBridge());
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_TRUE(host->connectors()->codex().bridgeLaunching());
  // The connector on the unready bridge gets busy, and the desktop publishes another bridge.
  codex[1]->busy = true;
  published = bridge("second");
  // One pause of the wait loop, enough for it to wake, see the changed descriptor and try to hand
  // over the connector that is now busy.
  clock->advance(milliseconds(200));
  runReady(context);
  ASSERT_TRUE(move->done);
  EXPECT_FALSE(host->connectors()->codex().bridgeLaunching());
  EXPECT_TRUE(host->connectors()->codex().bridgeAwaitingDesktop());
  // The bridge recorded as failed is the one the connector was waiting on, not the newer one that
  // was published during the wait.
  EXPECT_EQ(host->connectors()->codex().failedBridgeDescriptor(), bridge("first"));
  // The busy connector keeps running; starting it again did nothing.
  EXPECT_EQ(host->connectors()->codex().connector(), codex[1]);
  EXPECT_EQ(codex[1]->starts, 1);
  EXPECT_EQ(codex.size(), 2u);
}

TEST_F(ClaudeCodexSupervision, AFailedBridgeIsProbedEveryReconcileAndUsedOnlyWhenReady) {
  bridgesBecomeReady = false;
  startPaired();
  published = bridge("desk");
  alive.insert(4242);
  // The upkeep's next refresh moves; the bridge never gets ready within the 100 passes.
  clock->advance(seconds(15));
  runReady(context);
  EXPECT_TRUE(host->connectors()->codex().bridgeLaunching());
  // 100 passes of 200 ms are 20 seconds, so 21 seconds go past the end of the wait.
  clock->advance(seconds(21));
  runReady(context);
  EXPECT_FALSE(host->connectors()->codex().bridgeLaunching());
  EXPECT_TRUE(host->connectors()->codex().bridgeAwaitingDesktop());
  EXPECT_EQ(host->connectors()->codex().failedBridgeDescriptor(), published);
  // After the failure the host falls back to a connector on its own app-server, so Codex stays
  // usable while the bridge is not.
  ASSERT_TRUE(host->connectors()->codex().connector());
  EXPECT_FALSE(host->connectors()->codex().usingDesktopBridge());
  // Counted after the fallback connector was made, so any later growth means another move.
  const std::size_t made = codex.size();

  for (int round = 1; round <= 3; ++round) {
    clock->advance(seconds(15));
    runReady(context);
    // Each refresh, 15 seconds apart, asks the probe once. A false answer ends the attempt there,
    // without making a connector.
    EXPECT_EQ(probes, round);
  }
  EXPECT_EQ(codex.size(), made) << "moved onto a bridge that is not ready";

  // Both are needed: the probe's answer lets the move begin, and the second flag lets the
  // connector made for it report ready, so that the move also succeeds.
  probeAnswer = true;
  bridgesBecomeReady = true;
  clock->advance(seconds(15));
  runReady(context);
  EXPECT_EQ(probes, 4);
  EXPECT_TRUE(host->connectors()->codex().usingDesktopBridge());
  EXPECT_TRUE(host->connectors()->codex().desktopBridgeReady());
  EXPECT_FALSE(host->connectors()->codex().failedBridgeDescriptor().has_value());
  EXPECT_FALSE(host->connectors()->codex().bridgeAwaitingDesktop());
}

TEST_F(ClaudeCodexSupervision, ShutdownInTheMiddleOfAMoveLeavesBothFlagsFalse) {
  bridgesBecomeReady = false;
  startPaired();
  published = bridge("desk");
  alive.insert(4242);
  clock->advance(seconds(15));
  runReady(context);
  // Two seconds into a wait of 20, so the shutdown meets a move that is still under way.
  clock->advance(seconds(2));
  runReady(context);
  ASSERT_TRUE(host->connectors()->codex().bridgeLaunching());
  awaitHere(context, host->shutdown());
  runReady(context);
  EXPECT_FALSE(host->connectors()->codex().bridgeLaunching());
  EXPECT_FALSE(host->connectors()->codex().bridgeAwaitingDesktop());
  // A move ended by shutdown is not a failed bridge, so no descriptor is recorded as failed.
  EXPECT_FALSE(host->connectors()->codex().failedBridgeDescriptor().has_value());
}

// ---- the bridge probe, against a loopback stand-in of the bridge's status route ---------------

TEST(CodexBridgeProbe, ReadyOnlyForA200WithReadyTrueAndTheSameInstance) {
  boost::asio::io_context context;
  // The token and the instance are fixed here: the first must come back as the bearer header, the
  // second must equal the instance in the reply.
  const auto descriptorFor = [](std::uint16_t port) {
    return DesktopBridgeDescriptor{port, std::string(40, 'k'), 1, 1, "desk"};
  };
  // Each negative case breaks one condition. The text "true" is not accepted for the boolean, and
  // a 200 status alone is not enough.
  const struct {
    const char *name;
    int status;
    std::string body;
    bool ready;
  } cases[] = {
      {"ready", 200, R"({"ready":true,"instance":"desk"})", true},
      {"another instance", 200, R"({"ready":true,"instance":"other"})", false},
      {"not ready", 200, R"({"ready":false,"instance":"desk"})", false},
      {"ready as text", 200, R"({"ready":"true","instance":"desk"})", false},
      {"no content", 204, "", false},
      {"refused", 401, "", false},
      {"not JSON", 200, "ready", false},
  };
  for (const auto &one : cases) {
    SCOPED_TRACE(one.name);
    // Fresh for each case, so a request recorded by an earlier case cannot satisfy the checks on
    // path and header.
    std::optional<std::string> authorization;
    std::string path;
    LocalHookServer::Options options;
    options.clock = Clock::system();
    options.supportDirectory = std::filesystem::temp_directory_path();
    auto server = std::make_shared<LocalHookServer>(
        context.get_executor(), options,
        [&](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
          authorization = request.header("authorization");
          path = request.path;
          co_return LocalHookServer::Reply(
              LocalHookServer::Response{one.status, "application/json", one.body});
        });
    const std::uint16_t port = server->start();
    EXPECT_EQ(awaitHere(context, CodexFamily::probeBridge(descriptorFor(port),
                                                                       Clock::system())),
              one.ready);
    // Proves that the probe reached the server, so a false result comes from the reply and not
    // from a failed connection.
    EXPECT_EQ(path, "/status");
    EXPECT_EQ(authorization, "Bearer " + std::string(40, 'k'));
    // The handler refers to this iteration's locals, so the server has to be down before they go
    // out of scope.
    awaitHere(context, server->shutdown());
  }
  // Nothing listens on the port of a stopped server; a port out of range is not even tried.
  LocalHookServer::Options options;
  options.clock = Clock::system();
  options.supportDirectory = std::filesystem::temp_directory_path();
  auto closed = std::make_shared<LocalHookServer>(
      context.get_executor(), options,
      [](LocalHookServer::Request) -> Awaitable<LocalHookServer::Reply> {
        co_return LocalHookServer::Reply(LocalHookServer::Response::noContent());
      });
  // Starting and then stopping a server yields a port number that was just in use and now has no
  // listener, without guessing a fixed one.
  const std::uint16_t port = closed->start();
  awaitHere(context, closed->shutdown());
  EXPECT_FALSE(awaitHere(
      context, CodexFamily::probeBridge(descriptorFor(port), Clock::system())));
  auto outOfRange = descriptorFor(1);
  // Set on the finished descriptor, because descriptorFor takes a 16-bit port and 70000 would wrap
  // to 70000 - 65536 = 4464, a valid port.
  outOfRange.port = 70000;
  EXPECT_FALSE(
      awaitHere(context, CodexFamily::probeBridge(outOfRange, Clock::system())));
}

} // namespace
} // namespace kestro::testing
