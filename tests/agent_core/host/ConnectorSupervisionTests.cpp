// The host's published connector state, its connector controls and switches, and its ACP side,
// in virtual time against a scripted ACP side.

#include "agent_core/host/HostFixture.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>

#include "agent_core/host/HostConnectorRestarter.hpp"

namespace kestro::testing {
namespace {

using Control = ConnectorSupervisor::Control;
using std::chrono::seconds;

// An ACP side whose answers and delays the test scripts; every delay is a sleep on the virtual
// clock, so the test decides when each call ends.
class ScriptedAcpSide : public HostAcpSide {
public:
  explicit ScriptedAcpSide(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // One scripted discovery. The tag is carried as the discovery's agents, so when it turns up
  // again in `synced` a test can tell whose result reached the hub.
  struct Answer {
    Duration delay{};
    std::vector<AcpManifestProblem> problems;
    std::string tag;
  };
  // Both queues are used front to back, one answer per call. A call that finds its queue empty
  // gets a default answer: no delay, no problems, an empty tag or an empty set of agents.
  std::deque<Answer> discoveries;
  std::deque<std::pair<Duration, std::set<std::string>>> running;
  Duration applyDelay{};
  std::vector<std::string> synced;
  // Raised after the sleep in applyEnabledState, so it counts the calls that have ended, not those
  // still waiting on the clock.
  int applied = 0;
  int registrations = 0;
  int stops = 0;
  int refreshing = 0;

  Awaitable<Discovery> discover() override {
    Answer answer;
    // The answer is taken before the sleep, so overlapping calls get their answers in the order
    // they were made, whichever ends first. Taking it after the sleep would hand the first answer
    // to the call with the shortest wait and undo the script.
    if (!discoveries.empty()) {
      answer = discoveries.front();
      discoveries.pop_front();
    }
    co_await clock_->sleepFor(answer.delay);
    co_return Discovery{answer.problems, std::make_shared<std::string>(answer.tag)};
  }
  Awaitable<void> sync(Discovery discovery) override {
    // The cast holds only because discover put a std::string behind this pointer; the two must
    // change together.
    synced.push_back(*std::static_pointer_cast<const std::string>(discovery.agents));
    co_return;
  }
  Awaitable<void> startRefreshing() override {
    ++refreshing;
    co_return;
  }
  Awaitable<void> applyEnabledState() override {
    co_await clock_->sleepFor(applyDelay);
    ++applied;
  }
  Awaitable<std::set<std::string>> runningAgentIds() override {
    std::pair<Duration, std::set<std::string>> answer;
    // Taken before the sleep for the same reason as in discover: the first caller owns the first
    // answer even if it is the last to return.
    if (!running.empty()) {
      answer = running.front();
      running.pop_front();
    }
    co_await clock_->sleepFor(answer.first);
    co_return answer.second;
  }
  Awaitable<void> stopSubprocesses() override {
    ++stops;
    co_return;
  }
  std::shared_ptr<TaskConnector> connector() override {
    // Counts how often the hub is asked for its connector. The null result is enough here, as the
    // tests look at the count and at what the supervisor says of itself.
    ++registrations;
    return nullptr;
  }
  std::shared_ptr<MessageReader> reader() override { return nullptr; }
  Awaitable<void> shutdown() override { co_return; }

private:
  std::shared_ptr<Clock> clock_;
};

// How a spawned call ended. The completion handler and the test share it, so it stays valid
// whichever of them lets go first. `failure` means something only once `done` is true.
struct StartedControl {
  bool done = false;
  std::exception_ptr failure;
};

// Starts a call without waiting for its end. The ready work is run before returning, so the call
// has gone as far as its first wait: one refused at once is already done, and one that sleeps on
// the virtual clock stays open until the test moves the time.
std::shared_ptr<StartedControl> begin(boost::asio::io_context &context, Awaitable<void> task) {
  auto started = std::make_shared<StartedControl>();
  boost::asio::co_spawn(context, std::move(task), [started](std::exception_ptr failure) {
    started->failure = failure;
    started->done = true;
  });
  runReady(context);
  return started;
}

// Gives the reason a call was refused. An ended call without a failure and one still running both
// give nullopt, so a test checks `done` first. An exception of another type also gives nullopt,
// but fails the test as well.
std::optional<ConnectorControlRefusal::Reason>
refusal(const std::shared_ptr<StartedControl> &started) {
  if (!started->failure) {
    return std::nullopt;
  }
  try {
    std::rethrow_exception(started->failure);
  } catch (const ConnectorControlRefusal &refused) {
    return refused.reason();
  } catch (...) {
    ADD_FAILURE() << "not a refusal";
  }
  return std::nullopt;
}

class ConnectorSupervision : public HostFixture {
protected:
  void SetUp() override {
    // The dependencies are set before any host is made, because the host takes them at its making.
    // The ACP factory keeps both the settings it was given and the side it returned, so `side` and
    // `made` stay empty until a host asks for its ACP side.
    dependencies.connectorDescriptors = ConnectorDescriptor::placeholders();
    dependencies.families.acp.side = [this](AcpSideSettings settings) {
      made = settings;
      side = std::make_shared<ScriptedAcpSide>(clock);
      return side;
    };
  }

  // A started, ready host whose first discovery has run; the ACP agents "alpha" and "beta".
  void startReady() {
    make([] { return CredentialLoad::unpaired(); });
    startAndSettle();
    // The entries are set directly in the registry, since the unscripted first discovery has an
    // empty tag and names no agents.
    host->registry()->setAcpEntries({{"alpha", "Alpha"}, {"beta", "Beta"}});
    settle();
  }

  // Lets every scripted delay (10 s at most) run out; the host's own upkeep loops keep
  // sleeping, so the clock is moved by a fixed span rather than to its last deadline.
  void settle() {
    // A restart with a 5 s apply delay sleeps twice in a row, 10 s in all, which fits in these 12
    // s. A test with longer delays needs a longer span here, or its calls are still open after
    // settle.
    clock->advance(seconds(12));
    runReady(context);
  }

  std::shared_ptr<ScriptedAcpSide> side;
  std::optional<AcpSideSettings> made;
};

TEST_F(ConnectorSupervision, OnlyTheNewerOfTwoRefreshesPublishes) {
  startReady();
  for (bool laterEndsFirst : {true, false}) {
    // With `true` the first call would bring alpha after 5 s and the second beta after 1 s; with
    // `false` the times are swapped. Beta must win both ways: a late older answer may not
    // overwrite it, and an early older answer may not be shown before it.
    SCOPED_TRACE(laterEndsFirst);
    side->running.push_back({seconds(laterEndsFirst ? 5 : 1), {"alpha"}});
    side->running.push_back({seconds(laterEndsFirst ? 1 : 5), {"beta"}});
    int notified = 0;
    // The subscription does not report the value already held, so exactly one call means that the
    // older refresh published nothing at all, not even for a moment.
    auto watch =
        host->connectors()->runningAcpConnectors().observe([&](const auto &) { ++notified; });
    auto first = begin(context, host->connectors()->refreshConnectorInfos());
    auto second = begin(context, host->connectors()->refreshConnectorInfos());
    settle();
    ASSERT_TRUE(first->done && second->done);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(host->connectors()->runningAcpConnectors().get(),
              (std::set<ConnectorRef>{ConnectorRef(ConnectorKind::acp, "beta")}));
    // The same store read again notifies nobody.
    side->running.push_back({seconds(0), {"beta"}});
    awaitHere(context, host->connectors()->refreshConnectorInfos());
    EXPECT_EQ(notified, 1);
    // Publishes an empty set, so that beta is a change again in the second round. Without it that
    // round would start with beta already shown and count no notification.
    side->running.push_back({seconds(0), {}});
    awaitHere(context, host->connectors()->refreshConnectorInfos());
  }
}

TEST_F(ConnectorSupervision, PendingTasksCountsAndTheActivityTotals) {
  make([] { return CredentialLoad::unpaired(); });
  enableAgentTasks();
  // Finished before the host looked: never counted.
  host->store()->upsert(agentTask("done", TaskStatus::completed), false);
  host->store()->upsert(agentTask("work", TaskStatus::running), false);
  auto question = agentTask("ask", TaskStatus::waitingInput);
  question.pendingRequest = PendingRequest{"q1", PendingRequest::Kind::input, "Which?"};
  question.updatedAt = "2024-05-01T09:31:00Z";
  host->store()->upsert(question, false);
  // A task that waits for input but carries no request. It is among the three pending tasks, yet
  // the input count below stays at 1, which is the one with a question.
  host->store()->upsert(agentTask("idle", TaskStatus::waitingInput), false);
  host->store()->upsert(agentTask("approve", TaskStatus::waitingApproval), false);
  awaitHere(context, host->connectors()->refreshConnectorInfos());

  EXPECT_EQ(host->connectors()->completedTaskCount().get(), 0);
  EXPECT_EQ(host->connectors()->runningTaskCount().get(), 1);
  EXPECT_EQ(host->connectors()->approvalTaskCount().get(), 1);
  EXPECT_EQ(host->connectors()->inputTaskCount().get(), 1);
  std::vector<std::string> pending;
  for (const auto &task : host->connectors()->pendingTasks().get()) {
    pending.push_back(task.id);
  }
  // Newest first; equal times keep the store's order.
  ASSERT_EQ(pending.size(), 3u);
  // "ask" was given a later update time than the others, so it leads although it was stored after
  // "work".
  EXPECT_EQ(pending[0], "acp:alpha:ask");
  EXPECT_EQ(host->connectors()->pendingCount().get(), 3);

  host->store()->upsert(agentTask("work", TaskStatus::completed), false);
  // The first refresh saw "work" running, so this one counts its completion. The refresh after it
  // finds the same completed task and adds nothing: the count follows the change of state, not the
  // number of completed tasks in the store.
  awaitHere(context, host->connectors()->refreshConnectorInfos());
  EXPECT_EQ(host->connectors()->completedTaskCount().get(), 1);
  awaitHere(context, host->connectors()->refreshConnectorInfos());
  EXPECT_EQ(host->connectors()->completedTaskCount().get(), 1);
  EXPECT_EQ(host->connectors()->runningTaskCount().get(), 0);
}

TEST_F(ConnectorSupervision, AConnectorErrorCountsOnlyWhenAvailableAndEnabled) {
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  host->registry()->reportRuntime(ConnectorInfo::Status::error, "崩了", ConnectorKind::codex);
  awaitHere(context, host->connectors()->refreshConnectorInfos());
  EXPECT_TRUE(host->connectors()->hasConnectorError().get());
  // Stop does more than end the connector: it switches it off in the registry and stores that
  // choice. The at() below throws when nothing was stored, so a missing entry cannot pass for
  // false.
  awaitHere(context, host->connectors()->performConnectorControl(ConnectorRef(ConnectorKind::codex),
                                                                 Control::stop));
  EXPECT_FALSE(host->connectors()->hasConnectorError().get());
  EXPECT_FALSE(host->registry()->isEnabled(ConnectorKind::codex));
  EXPECT_FALSE(host->settings()->connectorStates.get().at(ConnectorKind::codex));
}

TEST_F(ConnectorSupervision, BeforeReadyEveryControlAndSwitchIsRefusedAndChangesNothing) {
  make([] { return CredentialLoad::unpaired(); });
  // The host is made but not started. A control reports the refusal by throwing, while
  // applyConnectorEnabled returns it as an outcome, so the two are checked in different ways.
  auto control = begin(context, host->connectors()->performConnectorControl(
                                    ConnectorRef(ConnectorKind::pi), Control::restart));
  ASSERT_TRUE(control->done);
  EXPECT_EQ(refusal(control), ConnectorControlRefusal::Reason::unavailable);
  EXPECT_TRUE(host->connectors()->connectorControlsInProgress().get().empty());
  EXPECT_EQ(awaitHere(context, host->connectors()->applyConnectorEnabled(
                                   ConnectorRef(ConnectorKind::pi), false)),
            ConnectorSwitchOutcome::unavailable);
  EXPECT_EQ(awaitHere(context, host->connectors()->applyConnectorEnabled(
                                   ConnectorRef(ConnectorKind::acp, "alpha"), false)),
            ConnectorSwitchOutcome::unavailable);
  EXPECT_TRUE(host->registry()->isEnabled(ConnectorKind::pi));
  EXPECT_TRUE(host->settings()->connectorStates.get().empty());
  EXPECT_TRUE(host->settings()->acpEnabledOverrides.get().empty());
  // The phone's restart reaches the same refusal through the dispatcher's service.
  HostConnectorRestarter restarter(std::make_shared<WeakHostRef>(WeakHostRef{host}));
  auto phone = begin(context, restarter.restartConnector(ConnectorRef(ConnectorKind::pi)));
  EXPECT_EQ(refusal(phone), ConnectorControlRefusal::Reason::unavailable);
  // A reference that holds no host gives the same refusal as a host that is not ready, so the
  // caller has one case to handle.
  HostConnectorRestarter orphan(std::make_shared<WeakHostRef>());
  auto gone = begin(context, orphan.restartConnector(ConnectorRef(ConnectorKind::pi)));
  EXPECT_EQ(refusal(gone), ConnectorControlRefusal::Reason::unavailable);
}

TEST_F(ConnectorSupervision, ASecondControlOfOneConnectorIsBusyWhileAnotherRunsAlongside) {
  startReady();
  side->applyDelay = seconds(5);
  const ConnectorRef alpha(ConnectorKind::acp, "alpha");
  const ConnectorRef beta(ConnectorKind::acp, "beta");
  // The restart is now asleep in its first apply. The second control of alpha is turned away
  // before it waits for anything, while beta goes ahead although it is of the same kind: the mark
  // is kept per connector, not per kind.
  auto first = begin(context, host->connectors()->performConnectorControl(alpha, Control::restart));
  auto second =
      begin(context, host->connectors()->performConnectorControl(alpha, Control::restart));
  auto other = begin(context, host->connectors()->performConnectorControl(beta, Control::restart));
  ASSERT_TRUE(second->done);
  EXPECT_EQ(refusal(second), ConnectorControlRefusal::Reason::busy);
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(other->done);
  EXPECT_EQ(host->connectors()->connectorControlsInProgress().get(),
            (std::set<ConnectorRef>{alpha, beta}));
  HostConnectorRestarter restarter(std::make_shared<WeakHostRef>(WeakHostRef{host}));
  EXPECT_TRUE(awaitHere(context, restarter.isControllingConnector(alpha)));
  settle();
  ASSERT_TRUE(first->done && other->done);
  EXPECT_FALSE(first->failure);
  EXPECT_FALSE(other->failure);
  // Switched off and on again through the hub: twice per agent.
  EXPECT_EQ(side->applied, 4);
  EXPECT_TRUE(host->registry()->isAcpEnabled("alpha"));
  EXPECT_TRUE(host->connectors()->connectorControlsInProgress().get().empty());
  // The mark is taken away when a control ends, so alpha can be controlled again.
  auto again = begin(context, host->connectors()->performConnectorControl(alpha, Control::restart));
  settle();
  EXPECT_TRUE(again->done && !again->failure);
}

TEST_F(ConnectorSupervision, ARestartWaitsForTheStopWorkOfItsKind) {
  startReady();
  // Makes a task that does nothing but sleep, to be put where the supervisor keeps its own stop
  // work. It holds its own copy of the clock pointer and does not reach back into the fixture.
  auto stopWork = [this](int secondsLong) {
    auto clockRef = clock;
    return spawnTask(
        context.get_executor(),
        [clockRef, secondsLong]() -> Awaitable<void> {
          co_await clockRef->sleepFor(seconds(secondsLong));
        },
        "stop work");
  };
  host->connectors()->claude().transitions().stopTask = stopWork(10);
  auto restart = begin(context, host->connectors()->performConnectorControl(
                                    ConnectorRef(ConnectorKind::claude), Control::restart));
  // At 9 of 10 s the connector is already off and the restart is still waiting: it switches off,
  // waits for the stop work, and only then switches on. Switching on earlier would let the new run
  // meet the old one's cleanup.
  clock->advance(seconds(9));
  EXPECT_FALSE(restart->done);
  EXPECT_FALSE(host->registry()->isEnabled(ConnectorKind::claude));
  clock->advance(seconds(1));
  runReady(context);
  ASSERT_TRUE(restart->done);
  EXPECT_TRUE(host->registry()->isEnabled(ConnectorKind::claude));

  // Hermes: the connector's stop first, then its observer's transition.
  host->connectors()->sessions().transitions().sessionStopTasks[TaskSource::hermes] = stopWork(3);
  host->connectors()->sessions().transitions().sessionObserverTransitions[TaskSource::hermes] = stopWork(6);
  auto stop = begin(context, host->connectors()->performConnectorControl(
                                 ConnectorRef(ConnectorKind::hermes), Control::stop));
  // Both sleeps run from the same moment, so the control ends at 6 s and not at 9. At 5 s the 3 s
  // stop is over, and the observer's transition alone holds it back.
  clock->advance(seconds(5));
  EXPECT_FALSE(stop->done);
  clock->advance(seconds(1));
  runReady(context);
  EXPECT_TRUE(stop->done);
  EXPECT_FALSE(host->registry()->isEnabled(ConnectorKind::hermes));
}

TEST_F(ConnectorSupervision, ShutdownDuringARestartLeavesTheConnectorOff) {
  startReady();
  side->applyDelay = seconds(5);
  const ConnectorRef alpha(ConnectorKind::acp, "alpha");
  auto restart =
      begin(context, host->connectors()->performConnectorControl(alpha, Control::restart));
  // The shutdown begins while the restart sleeps between off and on. When the sleep ends, the
  // restart finds the host shutting down and is refused instead of switching on, so the off state
  // remains in both the registry and the stored overrides.
  auto down = begin(context, host->shutdown());
  settle();
  ASSERT_TRUE(restart->done);
  EXPECT_EQ(refusal(restart), ConnectorControlRefusal::Reason::unavailable);
  EXPECT_TRUE(host->connectors()->connectorControlsInProgress().get().empty());
  EXPECT_FALSE(host->registry()->isAcpEnabled("alpha"));
  EXPECT_EQ(host->settings()->acpEnabledOverrides.get().at("alpha"), false);
  runUntil(context, [&] { return down->done; });
  // controlConnector swallows the refusal.
  awaitHere(context, host->connectors()->controlConnector(alpha, Control::start));
}

TEST_F(ConnectorSupervision, TheNewerOfTwoDiscoveriesReachesTheHub) {
  startReady();
  EXPECT_EQ(side->refreshing, 1);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->manifestDirectory, home / ".kestro" / "agents");
  // Drops what the host's first discovery recorded, so that only the two calls below are compared.
  side->synced.clear();
  // The newer call ends at 1 s and the older at 3 s. The older result is dropped whole: neither
  // its agents nor its manifest problems are passed on.
  side->discoveries.push_back({seconds(3), {{"old.json", "bad"}}, "old"});
  side->discoveries.push_back({seconds(1), {{"new.json", "worse"}}, "new"});
  auto first = begin(context, host->connectors()->acp().refreshAgents());
  auto second = begin(context, host->connectors()->acp().refreshAgents());
  settle();
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(side->synced, std::vector<std::string>{"new"});
  EXPECT_EQ(host->connectors()->acp().problems().get(),
            (std::vector<AcpManifestProblem>{{"new.json", "worse"}}));
}

TEST_F(ConnectorSupervision, TheHubIsRegisteredOnceAndItsAgentsStopOnceWhenThePhoneGoes) {
  startReady();
  // Never paired: the hub exists but the dispatcher never got it.
  EXPECT_EQ(side->registrations, 0);
  EXPECT_FALSE(host->connectors()->acp().commandsActive());
  // Repeating the same value must change nothing: one registration after two calls with true, one
  // stop after two with false. Going inactive stops the agents' processes but does not undo the
  // registration.
  host->connectors()->acp().syncCommands(true);
  host->connectors()->acp().syncCommands(true);
  settle();
  EXPECT_EQ(side->registrations, 1);
  EXPECT_TRUE(host->connectors()->acp().registered());
  host->connectors()->acp().syncCommands(false);
  host->connectors()->acp().syncCommands(false);
  settle();
  EXPECT_EQ(side->stops, 1);
  EXPECT_TRUE(host->connectors()->acp().registered());
}

TEST_F(ConnectorSupervision, WithoutAManifestFolderThereIsNoAcpSide) {
  // Without the folder the factory is never called, which is why `side` is still null. Refreshing
  // and syncing commands must then do nothing rather than reach for a hub.
  dependencies.families.acp.manifestDirectory.reset();
  make([] { return CredentialLoad::unpaired(); });
  startAndSettle();
  EXPECT_FALSE(side);
  EXPECT_FALSE(host->connectors()->acp().hub());
  awaitHere(context, host->connectors()->acp().refreshAgents());
  host->connectors()->acp().syncCommands(true);
  EXPECT_FALSE(host->connectors()->acp().registered());
  EXPECT_TRUE(host->connectors()->runningAcpConnectors().get().empty());
}

TEST(ConnectorSummary, TheOneLineOfEachState) {
  auto info = [](bool enabled, bool available, ConnectorInfo::Status status,
                 std::optional<std::string> lastError, std::int64_t tasks) {
    ConnectorInfo made;
    made.enabled = enabled;
    made.available = available;
    made.status = status;
    made.lastError = std::move(lastError);
    made.taskCount = tasks;
    return made;
  };
  using S = ConnectorInfo::Status;
  // The checks have an order. Off comes first and hides the error and the tasks; then a connector
  // that is not available shows its error, or a general text, without a count. Otherwise the line
  // is the error or the state's own text, followed by the count, even when it is 0.
  EXPECT_EQ(ConnectorSupervisor::connectorSummary(info(false, true, S::ok, "x", 3)), "已停用");
  EXPECT_EQ(ConnectorSupervisor::connectorSummary(info(true, false, S::ok, std::nullopt, 0)),
            "本机未检测到");
  EXPECT_EQ(
      ConnectorSupervisor::connectorSummary(info(true, false, S::degraded, "本机未检测到 Pi", 0)),
      "本机未检测到 Pi");
  EXPECT_EQ(ConnectorSupervisor::connectorSummary(info(true, true, S::ok, std::nullopt, 0)),
            "可用 · 0 个任务");
  EXPECT_EQ(ConnectorSupervisor::connectorSummary(info(true, true, S::degraded, std::nullopt, 3)),
            "状态异常 · 3 个任务");
  EXPECT_EQ(ConnectorSupervisor::connectorSummary(info(true, true, S::error, "崩了", 12)),
            "崩了 · 12 个任务");
}

} // namespace
} // namespace kestro::testing
