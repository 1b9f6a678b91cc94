/*
 * Checks what reaches the store's single event stream and what its snapshots contain. Events come
 * from emit() or from store changes, pass a filter for removed projects and wait in a bounded
 * buffer until a reader takes them. Several store calls also return their events, so tests compare
 * the returned list with what delivered() collects. The later tests cover snapshot contents,
 * settings that republish a snapshot, and folder inspection of failed turns, which depends on when
 * a turn is marked relative to its end.
 */
#include <gtest/gtest.h>

#include "connector_kit/store/TaskStoreFixture.hpp"

using namespace std::chrono_literals;

namespace kestro::testing {
namespace {

// The number goes into the task id, so equality tells one event from another and shows exactly
// which ones arrived.
Event notifyEvent(int n) {
  return Event::makeNotify(Notify::done("codex:" + std::to_string(n), "t", "b"));
}

using TaskStoreEvents = TaskStoreTest;

TEST_F(TaskStoreEvents, NewSubscriptionFinishesThePreviousOneWhoseLateEndLeavesItIntact) {
  open();
  TaskEventStream first = store->events();
  // A second call to events() takes over the subscription. The first stream then ends, which a
  // reader sees as an empty optional, and it gets none of the later events.
  TaskEventStream second = store->events();
  store->emit(notifyEvent(1));
  EXPECT_EQ(runMain(context, first.next()), std::nullopt) << "the first stream has ended";
  EXPECT_EQ(runMain(context, second.next()), notifyEvent(1));

  first.cancel(); // its end is processed late, after the second subscription
  // Runs the handling of the first stream's end. Were that to clear the current subscription
  // without checking whose it is, event 2 would never reach the second stream.
  runReady(context);
  store->emit(notifyEvent(2));
  EXPECT_EQ(runMain(context, second.next()), notifyEvent(2));

  second.cancel();
  runReady(context);
  EXPECT_EQ(store->broadcastSnapshot().size(), 1u) << "no subscriber: returned all the same";
}

TEST_F(TaskStoreEvents, EventsBeforeSubscribingAreDroppedAndOnlyLaterOnesArrive) {
  open();
  store->emit(notifyEvent(1));
  store->upsert(record("codex:a"), false);
  subscribe();
  EXPECT_TRUE(delivered().empty());
  store->emit(notifyEvent(2));
  EXPECT_EQ(delivered(), std::vector<Event>{notifyEvent(2)});
}

TEST_F(TaskStoreEvents, UpdatesOfTasksInARemovedProjectAreNeverDeliveredOtherKindsAre) {
  open();
  store->upsert(record("codex:a"), false);
  store->removeProject(repo);
  subscribe();
  // Removing the project hides the task but does not delete it, so the record can still be read
  // and emitted below.
  const TaskRecord stored = *store->task("codex:a");
  // Several of these name the same hidden task and still pass: the filter looks at task updates
  // only.
  const std::vector<Event> others{Event::makeTaskRemoved("codex:a"),
                                  Event::makeSnapshot(Snapshot{}), notifyEvent(1),
                                  Event::makeCommandResult(CommandResult{"c1", true}),
                                  Event::makeTaskMessages(TaskMessages{"codex:a", agentId})};
  store->emit(Event::makeTaskUpdated(stored));
  for (const auto &event : others) {
    store->emit(event);
  }
  EXPECT_EQ(delivered(), others);

  // The same for the store's own updates: a new artifact restamps the task.
  auto change = store->addArtifact("codex:a", Artifact{"art", ArtifactKind::link, "l", "x"}, {});
  // The caller still gets the update in the returned change; only the stream leaves it out.
  EXPECT_EQ(kinds(change.events), std::vector{Event::Kind::taskUpdated});
  EXPECT_TRUE(delivered().empty());

  // A task outside every project is not hidden by a project's removal.
  TaskRecord outside = record("codex:home", TaskStatus::running, "2024-05-01T09:00:00Z", home);
  store->upsert(outside, false);
  EXPECT_EQ(kinds(delivered()), std::vector{Event::Kind::taskUpdated});
}

TEST_F(TaskStoreEvents, StalledSubscriberGetsTheNewest256ThenOneFreshSnapshot) {
  open();
  store->upsert(record("codex:ghost"), false);
  stream = std::make_shared<TaskEventStream>(store->events()); // nobody reads yet
  // The subscription already exists, so this removal is the oldest event in the buffer and the
  // first to be pushed out.
  store->remove("codex:ghost");                                // dropped for overflow below
  for (int n = 0; n < 300; ++n) {
    store->emit(notifyEvent(n));
  }
  // Start reading now.
  auto events = stream;
  auto *sink = &received;
  auto reader = [events, sink]() mutable -> Awaitable<void> {
    while (auto event = co_await events->next()) {
      sink->push_back(std::move(*event));
    }
  };
  // Held in `subscriber` so that the fixture's destructor cancels the reader before it shuts the
  // store down.
  subscriber = spawnTask(context.get_executor(), std::move(reader), "subscriber");
  auto got = delivered();
  // 301 events met a buffer of 256, so the oldest 45 went: the removal and numbers 0 to 43.
  // Numbers 44 to 299 remain, and the snapshot is the 257th event.
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got.front(), notifyEvent(44));
  EXPECT_EQ(got[255], notifyEvent(299));
  ASSERT_EQ(got.back().kind, Event::Kind::snapshot);
  // The snapshot reflects the state after the removal, so a subscriber that replaces its list with
  // it drops codex:ghost too.
  EXPECT_TRUE(got.back().snapshot->tasks.empty()) << "the lost removal is made good";

  // Caught up: the next event comes alone.
  store->emit(notifyEvent(300));
  EXPECT_EQ(delivered(), std::vector<Event>{notifyEvent(300)});
}

TEST_F(TaskStoreEvents, SnapshotDescribesThisComputerAndListsVisibleTasksNewestFirst) {
  open();
  Snapshot empty = store->snapshot();
  ASSERT_EQ(empty.agents.size(), 1u);
  const AgentInfo &agent = empty.agents[0];
  EXPECT_EQ(agent.agentId, agentId);
  EXPECT_EQ(agent.name, "Desk");
  EXPECT_EQ(agent.appVersion, "1.0");
  EXPECT_TRUE(agent.online);
  EXPECT_EQ(agent.canRemoveProjects, true);
  // Capabilities that are not configured are left out of the report, not sent as false.
  EXPECT_EQ(agent.worktrees, std::nullopt);
  EXPECT_EQ(agent.workspace, std::nullopt);
  EXPECT_EQ(agent.canRestartConnectors, std::nullopt);
  EXPECT_EQ(agent.canChooseProjectParent, std::nullopt);
  EXPECT_EQ(agent.lastSeenAt, "2024-05-01T09:30:00Z");
  // Both times come from the same reading of the virtual clock.
  EXPECT_EQ(empty.generatedAt, agent.lastSeenAt);
  EXPECT_EQ(agent.platform, HostIdentity::linux().platform);
  EXPECT_EQ(agent.connectors.size(), 8u) << "six kinds and two ACP agents";
  EXPECT_TRUE(empty.tasks.empty());
  EXPECT_TRUE(empty.projects.empty());
  EXPECT_TRUE(empty.recentResults.empty());
  EXPECT_TRUE(empty.recentMessages.empty());
  EXPECT_EQ(empty.seq, 0);

  // codex:b is stored before codex:a with the same time, and the list below has them the other way
  // round: the tie does not keep the order of insertion.
  store->upsert(record("codex:b", TaskStatus::running, "2024-05-01T09:00:00Z"), false);
  store->upsert(record("codex:a", TaskStatus::running, "2024-05-01T09:00:00Z"), false);
  store->upsert(record("claude:new", TaskStatus::running, "2024-05-01T09:10:00Z"), false);
  store->upsert(record("acp:alpha:s1", TaskStatus::running, "2024-05-01T09:20:00Z"), false);
  store->upsert(record("acp:beta:s1", TaskStatus::running, "2024-05-01T09:25:00Z"), false);
  // The beta task has the newest time, 09:25, so it would head the list if it were still visible.
  registry->setAcpEntries({{"alpha", "Alpha Agent"}}); // beta is gone: its task is not shown
  Snapshot full = store->snapshot();
  std::vector<std::string> ids;
  for (const auto &task : full.tasks) {
    ids.push_back(task.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"acp:alpha:s1", "claude:new", "codex:a", "codex:b"}));
  std::map<std::string, std::int64_t> counts;
  for (const auto &connector : full.agents[0].connectors) {
    counts[connector.ref().description()] = connector.taskCount;
  }
  EXPECT_EQ(counts["codex"], 2);
  EXPECT_EQ(counts["claude"], 1);
  EXPECT_EQ(counts["acp:alpha"], 1);
  // All tasks so far are running; a task counts as pending once it waits for the user, as codex:a
  // does next.
  EXPECT_EQ(store->pendingCount(), 0u);
  store->upsert(record("codex:a", TaskStatus::waitingInput, "2024-05-01T09:00:00Z"), false);
  EXPECT_EQ(store->pendingCount(), 1u);
}

TEST_F(TaskStoreEvents, CapabilityFlagsAreReportedWhenSupported) {
  configuration.supportsWorktrees = true;
  configuration.supportsWorkspace = true;
  configuration.supportsConnectorRestart = true;
  configuration.supportsProjectParent = true;
  configuration.outsideProjects.projectsRoot = "/home/user/KestroProjects";
  open();
  // Copied on purpose: the snapshot is a temporary that ends with this statement, and a reference
  // into its agents would dangle.
  const AgentInfo agent = store->snapshot().agents[0];
  EXPECT_EQ(agent.worktrees, true);
  EXPECT_EQ(agent.workspace, true);
  EXPECT_EQ(agent.canRestartConnectors, true);
  EXPECT_EQ(agent.canChooseProjectParent, true);
  EXPECT_EQ(agent.projectsRoot, "/home/user/KestroProjects");
  EXPECT_TRUE(store->supportsProjectParent());
}

TEST_F(TaskStoreEvents, ProjectsRootAndAgentWorkspacesSnapshotOnlyWhenTheyMatter) {
  open();
  store->upsert(record("codex:a", TaskStatus::running, "2024-05-01T09:00:00Z", "/work/agent-ws"),
                false);
  subscribe();
  EXPECT_TRUE(store->setProjectsRoot(std::nullopt).empty()) << "unchanged";
  // No task or project lies under the new root, yet a snapshot comes, unlike the workspace change
  // below that touches nothing visible.
  EXPECT_EQ(kinds(store->setProjectsRoot("/elsewhere")), std::vector{Event::Kind::snapshot})
      << "a new root always snapshots";
  EXPECT_EQ(store->projectsRoot(), "/elsewhere");

  EXPECT_TRUE(store->setAgentWorkspace("/nobody/works/here", TaskSource::codex).empty())
      << "no visible task or project changed";
  // The stored task works in exactly this folder, so it turns into one outside any project and the
  // snapshot shows it.
  auto events = store->setAgentWorkspace("/work/agent-ws", TaskSource::codex);
  ASSERT_EQ(kinds(events), std::vector{Event::Kind::snapshot});
  EXPECT_EQ(events[0].snapshot->tasks[0].outsideProject, true);
  EXPECT_TRUE(store->setAgentWorkspace("/work/agent-ws", TaskSource::codex).empty());
  // The root change and the effective workspace change; the three calls that returned nothing
  // published nothing either.
  EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(TaskStoreEvents, AgentIdChangeRestampsTasksAndProjectsWithoutPublishing) {
  open();
  store->reconcile(TaskSource::codex, {record("codex:a")}, {project(repo, "2024-05-01T09:00:00Z")});
  subscribe();
  store->setAgentId("agent-9");
  // The restamp is silent, so a subscriber learns of the new id only from a later event or
  // snapshot.
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(store->task("codex:a")->agentId, "agent-9");
  Snapshot snapshot = store->snapshot();
  ASSERT_EQ(snapshot.projects.size(), 1u);
  EXPECT_EQ(snapshot.projects[0].agentId, "agent-9");
  EXPECT_EQ(store->identity().agentId, "agent-9");
}

TEST_F(TaskStoreEvents, MarkedTurnThatAlreadyEndedFailedGetsAFolderInspection) {
  configuration.directoryProbe = probe({{"/work/gone", DirectoryProbe::Access::missing},
                                        {"/work/gone-too", DirectoryProbe::Access::missing}});
  open();
  // Marked with the count read before the prompt: the failed end afterwards is inspected.
  TaskRecord a = record("codex:a", TaskStatus::running, "2024-05-01T09:00:00Z", "/work/gone");
  store->upsert(a, true);
  // The count still equals the one the store holds, so the turn is open and the mark waits for its
  // end.
  store->markKestroTurn("codex:a", store->turnEndCount("codex:a"));
  a.status = TaskStatus::failed;
  store->upsert(a, true);
  settleProbes();
  EXPECT_EQ(store->task("codex:a")->diagnosis, FailureDiagnosis::projectMissing());

  // The turn ended before the mark arrived: nothing is marked, the folder is inspected.
  TaskRecord b = record("codex:b", TaskStatus::running, "2024-05-01T09:00:00Z", "/work/gone-too");
  store->upsert(b, true);
  const auto before = store->turnEndCount("codex:b");
  b.status = TaskStatus::failed;
  store->upsert(b, true);
  ASSERT_EQ(store->turnEndCount("codex:b"), before + 1);
  // The count passed is one behind the store's, which shows that the turn ended in between. The
  // store then inspects the failure at once, since no further end will come for this turn.
  store->markKestroTurn("codex:b", before);
  settleProbes();
  EXPECT_EQ(store->task("codex:b")->diagnosis, FailureDiagnosis::projectMissing());

  // A failed end of an unmarked turn is not inspected.
  TaskRecord c = record("codex:c", TaskStatus::running, "2024-05-01T09:00:00Z", "/work/gone");
  store->upsert(c, true);
  c.status = TaskStatus::failed;
  store->upsert(c, true);
  EXPECT_EQ(clock->sleeperCount(), 0u) << "no probe started";
  EXPECT_EQ(store->task("codex:c")->diagnosis, std::nullopt);
}

} // namespace
} // namespace kestro::testing
