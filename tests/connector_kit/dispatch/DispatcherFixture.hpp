/*
 * Wires fakes, registry and clock into a store configuration and a dispatcher configuration, which
 * a test may change until open() builds first the store and then the dispatcher on top of it. All
 * the work runs on one io_context that moves only while a helper drives it, so between two calls a
 * test sees a state that stands still. Commands go in through send(), or through begin() and
 * finish(), and store events come back through subscribe() and delivered(). The destructor takes
 * things down in the opposite order: subscriber, dispatcher, store.
 */
#pragma once

// A command dispatcher over a real task store on a virtual clock, with fake connectors and
// services, a project folder on disk, a subscriber that collects the store's events, and
// builders for commands and task records.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/TaskHandle.hpp"
#include "connector_kit/dispatch/CommandDispatcher.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakeAttachmentInbox.hpp"
#include "support/fakes/FakeAttachmentResolver.hpp"
#include "support/fakes/FakeConnectorRestarter.hpp"
#include "support/fakes/FakeConnectorSwitcher.hpp"
#include "support/fakes/FakeFileFetcher.hpp"
#include "support/fakes/FakeMessageReader.hpp"
#include "support/fakes/FakeRemoteControl.hpp"
#include "support/fakes/FakeTaskConnector.hpp"
#include "support/fakes/FakeWorkingChanges.hpp"
#include "support/fakes/FakeWorktreeManager.hpp"

namespace kestro::testing {

// The store's identity, the task records and the command builders all use this id, so by default
// commands are addressed to this computer; a test passes another agent to envelope() to get one
// that is not.
inline constexpr const char *thisAgent = "agent-1";
// The refusal of a switch or restart while the same connector is switched, restarted or
// controlled by the host.
inline constexpr const char *connectorBusyText = "这个 Agent 正在启动或停止，稍后再试";

// GoogleTest makes a new object for each test, so folders, store, fakes and collected events are
// not carried over from one test to the next.
class DispatcherTest : public ::testing::Test {
protected:
  // Member initialisers run before this body, so the clock and the fakes already exist here
  // although they are declared at the end of the class.
  DispatcherTest() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(repo());
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    registry->setAcpEntries({{"alpha", "Alpha"}, {"beta", "Beta"}});
    storeConfiguration.identity = AgentIdentity(thisAgent, "Desk", "1.0");
    // The store gets the same registry object that the fixture keeps, so a test can read
    // `registry` to see whether a switch took effect.
    storeConfiguration.connectors = registry;
    storeConfiguration.outsideProjects.homeDirectory = home();
    storeConfiguration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    // Store, worktree resolver and dispatcher share one virtual clock, so their times agree and no
    // test depends on real time.
    storeConfiguration.clock = clock;
    configuration.connectors = {codex, claude, hermes, openclaw, acp};
    // Only codex and claude have a message reader; the other three connectors are set up without
    // one.
    configuration.readers = {codexReader, claudeReader};
    configuration.attachments = resolver;
    configuration.files = files;
    configuration.inbox = inbox;
    configuration.changes = changes;
    configuration.worktrees = worktrees;
    configuration.restarter = restarter;
    configuration.switcher = switcher;
    configuration.clock = clock;
  }

  ~DispatcherTest() override {
    // Empty unless the test called subscribe(). The reader writes to `received` through a plain
    // pointer, so it is cancelled and given a run to end while that member still exists.
    if (subscriber) {
      subscriber.cancel();
      runReady(context);
    }
    // Null when a test never called open(). A test may also have shut the dispatcher down itself,
    // so shutdown() has to bear a second call.
    if (dispatcher) {
      runMain(context, dispatcher->shutdown());
    }
    // Comes after the dispatcher, whose commands use the store until they have ended.
    if (store) {
      runMain(context, store->shutdown());
    }
  }

  std::string home() const { return (dir / "home").string(); }
  // A plain folder next to home() and not inside it; nothing here turns it into a git repository.
  std::string repo() const { return (dir / "repo").string(); }

  // Builds the store and the dispatcher from the two configurations (tests adjust them first).
  CommandDispatcher &open() {
    // The store comes first because the dispatcher configuration and the fake switcher both need a
    // pointer to it. Both configurations must be complete by now.
    store = TaskStore::make(context.get_executor(), storeConfiguration);
    configuration.store = store;
    switcher->store = store;
    dispatcher = CommandDispatcher::make(context.get_executor(), configuration);
    return *dispatcher;
  }

  // Runs the command to its result.
  CommandResult send(const Command &command) {
    // Needs open() first, since `dispatcher` is null until then.
    return runMain(context, dispatcher->handle(command));
  }

  // Runs a start of the payload under a fresh command id.
  CommandResult start(Command::StartTask payload) {
    // Counts up before use, giving s1, s2 and so on. A test that mixes this with its own ids
    // should avoid the same pattern, or two commands would share an id.
    return send(startCommand("s" + std::to_string(++starts), std::move(payload)));
  }

  // Starts the command and runs what is ready; the result lands in the returned box once it
  // comes.
  std::shared_ptr<std::optional<CommandResult>> begin(const Command &command) {
    // Owned by both the caller and the job, so the job can still write its result after begin()
    // has returned.
    auto box = std::make_shared<std::optional<CommandResult>>();
    auto target = dispatcher;
    // Captures by value because the coroutine goes on after begin() returns. The copied pointer
    // also keeps the dispatcher alive for as long as the job holds it.
    auto job = [target, command, box]() -> Awaitable<void> {
      *box = co_await target->handle(command);
    };
    spawnDetached(context.get_executor(), std::move(job), "test command");
    // Stops when nothing more is ready. A command that met no closed gate may therefore have
    // filled its box already, and one that is held leaves it empty.
    runReady(context);
    return box;
  }

  // Runs until the box has its result.
  CommandResult finish(const std::shared_ptr<std::optional<CommandResult>> &box) {
    // An io_context that ran out of work stays stopped, and without this run_one() would return 0
    // at once.
    context.restart();
    // Runs one handler at a time and stops as soon as the result is there, leaving later work
    // queued. A return of 0 means that nothing is left that could fill the box.
    while (!*box && context.run_one() > 0) {
    }
    if (!*box) {
      // ASSERT macros need a function returning void, so the failure is recorded here and an empty
      // result goes back to the test.
      ADD_FAILURE() << "the command never finished";
      return CommandResult{};
    }
    return **box;
  }

  // Collects every event the store publishes from now on into `received`.
  void subscribe() {
    // Needs open() first. The stream is taken at once, so events published before this call are
    // not collected.
    stream = std::make_shared<TaskEventStream>(store->events());
    auto events = stream;
    auto *sink = &received;
    auto reader = [events, sink]() mutable -> Awaitable<void> {
      // Ends when next() gives an empty value instead of an event.
      while (auto event = co_await events->next()) {
        sink->push_back(std::move(*event));
      }
    };
    subscriber = spawnTask(context.get_executor(), std::move(reader), "subscriber");
    // Lets the reader reach its first wait before the test goes on.
    runReady(context);
  }

  // Runs what is ready and hands over the events collected since the last call. The filter applies
  // only to what is returned, because the whole list is cleared: with one notify event and two
  // others waiting, delivered(notify) returns one and the next call returns none of the three.
  std::vector<Event> delivered(std::optional<Event::Kind> kind = std::nullopt) {
    runReady(context);
    std::vector<Event> out;
    for (auto &event : received) {
      if (!kind || event.kind == *kind) {
        out.push_back(event);
      }
    }
    received.clear();
    return out;
  }

  // A task record as a connector reports it.
  TaskRecord record(const std::string &id, TaskStatus status = TaskStatus::idle,
                    std::optional<std::string> projectPath = std::nullopt) const {
    TaskRecord task;
    task.id = id;
    // The source is read from the task id, as in "openclaw:t1"; an id that names no known source
    // counts as codex.
    task.source = parseTaskSource(id).value_or(TaskSource::codex);
    if (task.source == TaskSource::acp) {
      auto parts = AcpTaskId::parse(id);
      // An ACP id that cannot be parsed gives an empty connector id, not an unset one.
      task.connectorId = parts ? parts->connectorId : std::string();
    }
    task.agentId = thisAgent;
    task.title = "title of " + id;
    task.projectPath = projectPath.value_or(repo());
    task.projectName = "repo";
    task.status = status;
    // Fixed times, both earlier than the 09:29 creation time that the command builders use.
    task.startedAt = "2024-05-01T08:00:00Z";
    task.updatedAt = "2024-05-01T09:00:00Z";
    return task;
  }

  // Stores a task as a live run would.
  void addTask(const std::string &id, TaskStatus status = TaskStatus::idle,
               std::optional<std::string> projectPath = std::nullopt) {
    store->upsert(record(id, status, std::move(projectPath)), false);
    // Catches a record that the store did not keep. Inside a helper, ASSERT leaves only the
    // helper, so the test is marked as failed but runs on.
    ASSERT_TRUE(store->task(id)) << id;
  }

  // Overwrites id, agent and creation time in its own copy, so the command passed in stays as it
  // was.
  static Command envelope(Command command, const std::string &id,
                          const std::string &agent = thisAgent) {
    command.id = id;
    command.agentId = agent;
    command.createdAt = "2024-05-01T09:29:00Z";
    return command;
  }
  static Command followUpCommand(const std::string &id, const std::string &taskId,
                                 std::string prompt = "go on") {
    return Command::makeFollowUp(Command::FollowUp{taskId, std::move(prompt)},
                                 "2024-05-01T09:29:00Z", id, thisAgent);
  }
  // Always allows "request-1"; a test that needs another decision or request has to build the
  // command itself.
  static Command approveCommand(const std::string &id, const std::string &taskId) {
    return Command::makeApprove(
        Command::Approve{taskId, "request-1", Command::Approve::Decision::allow},
        "2024-05-01T09:29:00Z", id, thisAgent);
  }
  static Command interruptCommand(const std::string &id, const std::string &taskId) {
    return Command::makeInterrupt(Command::Interrupt{taskId}, "2024-05-01T09:29:00Z", id,
                                  thisAgent);
  }
  static Command startCommand(const std::string &id, Command::StartTask payload) {
    return Command::makeStartTask(std::move(payload), "2024-05-01T09:29:00Z", id, thisAgent);
  }
  static Command fetchMessagesCommand(const std::string &id, const std::string &taskId,
                                      std::optional<std::int64_t> limit = std::nullopt) {
    return Command::makeFetchMessages(Command::FetchMessages{taskId, limit}, "2024-05-01T09:29:00Z",
                                      id, thisAgent);
  }
  static Command fetchFileCommand(const std::string &id, const std::string &taskId,
                                  const std::string &messageId, const std::string &path) {
    return Command::makeFetchFile(Command::FetchFile{taskId, messageId, path},
                                  "2024-05-01T09:29:00Z", id, thisAgent);
  }
  static Command deleteCommand(const std::string &id, const std::string &taskId) {
    return Command::makeDeleteTask(Command::DeleteTask{taskId}, "2024-05-01T09:29:00Z", id,
                                   thisAgent);
  }
  static Command mergeCommand(const std::string &id, const std::string &taskId) {
    return Command::makeMergeWorktree(Command::MergeWorktree{taskId}, "2024-05-01T09:29:00Z", id,
                                      thisAgent);
  }
  static Command changesCommand(const std::string &id, const std::string &taskId) {
    return Command::makeFetchChanges(Command::FetchChanges{taskId}, "2024-05-01T09:29:00Z", id,
                                     thisAgent);
  }
  static Command switchCommand(const std::string &id, ConnectorKind kind, bool enabled,
                               std::optional<std::string> connectorId = std::nullopt) {
    return Command::makeSetConnectorEnabled({kind, enabled, std::move(connectorId)},
                                            "2024-05-01T09:29:00Z", id, thisAgent);
  }
  static Command restartCommand(const std::string &id, ConnectorKind kind,
                                std::optional<std::string> connectorId = std::nullopt) {
    return Command::makeRestartConnector({kind, std::move(connectorId)}, "2024-05-01T09:29:00Z", id,
                                         thisAgent);
  }
  static Command remoteCommand(const std::string &id, bool enabled) {
    return Command::makeRemoteControl({enabled}, "2024-05-01T09:29:00Z", id, thisAgent);
  }
  // A start of `source` in `projectPath`.
  static Command::StartTask startPayload(TaskSource source, std::string projectPath,
                                         std::string prompt = "build it") {
    // Sets three fields and leaves the rest at their defaults; a test changes the returned payload
    // for more, such as `newProject`.
    Command::StartTask payload;
    payload.source = source;
    payload.projectPath = std::move(projectPath);
    payload.prompt = std::move(prompt);
    return payload;
  }

  // A command of the kind without its payload.
  static Command bare(Command::Kind kind, const std::string &id) {
    // The make functions take a payload, so the kind is set by hand. The envelope names this
    // computer, so the command gets past the address check and is refused for the missing payload.
    Command command;
    command.kind = kind;
    return envelope(command, id);
  }

  // Declared first and so destroyed last: the folder outlasts everything that may still use it.
  TempDir dir{"kestro-dispatch"};
  // Must stay above the clock, whose initialiser takes it, and above the store and dispatcher,
  // which run on its executor and are destroyed before it.
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<ConnectorRegistry> registry;
  TaskStore::Configuration storeConfiguration;
  CommandDispatcher::Configuration configuration;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<CommandDispatcher> dispatcher;

  std::shared_ptr<FakeTaskConnector> codex =
      std::make_shared<FakeTaskConnector>(ConnectorKind::codex);
  std::shared_ptr<FakeTaskConnector> claude =
      std::make_shared<FakeTaskConnector>(ConnectorKind::claude);
  std::shared_ptr<FakeTaskConnector> hermes =
      std::make_shared<FakeTaskConnector>(ConnectorKind::hermes);
  // An agent served by an outside host (a gateway), not a child of this program.
  std::shared_ptr<FakeTaskConnector> openclaw =
      std::make_shared<FakeTaskConnector>(ConnectorKind::openclaw, false);
  std::shared_ptr<FakeMultiAgentConnector> acp = std::make_shared<FakeMultiAgentConnector>();
  std::shared_ptr<FakeMessageReader> codexReader =
      std::make_shared<FakeMessageReader>(ConnectorKind::codex);
  std::shared_ptr<FakeMessageReader> claudeReader =
      std::make_shared<FakeMessageReader>(ConnectorKind::claude);
  std::shared_ptr<FakeAttachmentResolver> resolver = std::make_shared<FakeAttachmentResolver>();
  std::shared_ptr<FakeFileFetcher> files = std::make_shared<FakeFileFetcher>();
  std::shared_ptr<FakeAttachmentInbox> inbox = std::make_shared<FakeAttachmentInbox>();
  std::shared_ptr<FakeWorkingChanges> changes = std::make_shared<FakeWorkingChanges>();
  std::shared_ptr<FakeWorktreeManager> worktrees = std::make_shared<FakeWorktreeManager>();
  std::shared_ptr<FakeConnectorRestarter> restarter = std::make_shared<FakeConnectorRestarter>();
  std::shared_ptr<FakeConnectorSwitcher> switcher = std::make_shared<FakeConnectorSwitcher>();

  std::shared_ptr<TaskEventStream> stream;
  TaskHandle subscriber;
  // Filled by the reader that subscribe() starts and emptied by each delivered().
  std::vector<Event> received;
  int starts = 0;
};

} // namespace kestro::testing
