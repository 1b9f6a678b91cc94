// The Codex connector over the real `codex app-server`, offline, with the fake model provider on
// loopback: a phone-started task runs its turn and ends completed and released, and an escalated
// command waits for the phone and runs once allowed. Then the history readers read the files the
// program wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "connector_kit/process/AgentSubprocess.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/codex/CodexAppServerLauncher.hpp"
#include "connectors/codex/CodexConnector.hpp"
#include "connectors/codex/CodexMessageReader.hpp"
#include "connectors/codex/CodexThreadReader.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"
#include "support/fake-codex-provider/CodexTestEnvironment.hpp"
#include "support/fake-codex-provider/FakeCodexProvider.hpp"

namespace kestro::codex {
namespace {

namespace fs = std::filesystem;
using Provider = testing::FakeCodexProvider;

// Remembers every process it launched, so the test can wait for their ends.
class KeepingLauncher final : public AgentProcessLauncher {
public:
  explicit KeepingLauncher(AgentSubprocessLauncher inner) : inner_(std::move(inner)) {}
  // The interface makes this const, hence the mutable list. Holding each process here keeps it
  // alive until its end has been awaited.
  std::shared_ptr<AgentProcess> launch(const Executor &executor) const override {
    auto process = inner_.launch(executor);
    processes.push_back(process);
    return process;
  }
  mutable std::vector<std::shared_ptr<AgentProcess>> processes;

private:
  AgentSubprocessLauncher inner_;
};

// Joins the connector to the real program, with all its folders inside one temporary directory.
// Work goes through `run`, which also shuts everything down; the history can be read from disk
// after that.
class RealCodexConnector {
public:
  RealCodexConnector() : provider(context.get_executor()) {
    // Created before the provider writes its configuration into `codexHome`, the folder that the
    // launcher and later the history readers are given too.
    for (const auto &folder : {home, codexHome, project}) {
      fs::create_directories(folder);
    }
    provider.start();
    provider.writeConfig(codexHome);
    auto detected = detectedAppServerLauncher(Clock::system(), codexHome, CodexPaths::Files::live(),
                                              testing::isolatedCodexContext(home));
    if (!detected) {
      // Thrown from the constructor, so a machine without the program fails the test instead of
      // skipping it.
      throw std::runtime_error("the pinned codex was not found");
    }
    launcher = std::make_shared<KeepingLauncher>(std::move(*detected));
    client = CodexAppServer::create(context.get_executor(), launcher,
                                    {"Kestro", "1.0.0", CodexAppServer::defaultRequestTimeout,
                                     CodexAppServer::restartDelay, CodexAppServer::maxLineBytes},
                                    clock);
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("computer-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.outsideProjects.homeDirectory = home.string();
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    configuration.clock = clock;
    store = TaskStore::make(context.get_executor(), configuration);
    // One stream serves all the `until` calls of a test and is taken before the connector exists.
    events = std::make_shared<TaskEventStream>(store->events());
    CodexConnector::Configuration settings;
    settings.server = client;
    settings.store = store;
    settings.clock = clock;
    // The test later looks up the task's token in this same registry.
    settings.registry = tokens;
    // The task tools: an MCP server that ends at once, enough for codex to be handed the token.
    settings.tools = [] {
      return std::optional<AgentToolsConfiguration>(
          AgentToolsConfiguration{"/bin/true", "http://127.0.0.1:9/tools", {}});
    };
    connector = CodexConnector::make(context.get_executor(), settings);
  }

  // Runs the test body to its end and then shuts down whether or not it threw. Inside the body use
  // EXPECT and exceptions: an ASSERT expands to a plain return, which a coroutine does not allow.
  template <typename F> void run(F test) {
    auto body = [this, test]() -> Awaitable<void> {
      std::exception_ptr failure;
      try {
        co_await test();
      } catch (...) {
        // A handler cannot co_await, so the exception is kept and thrown again once the shutdown
        // below is complete.
        failure = std::current_exception();
      }
      co_await connector->stop();
      co_await client->shutdown();
      // Comes after the client's shutdown, since a process that is still serving would keep this
      // loop waiting. Relaunched processes are in the list as well.
      for (const auto &process : launcher->processes) {
        // Holds because the wrapped launcher is an `AgentSubprocessLauncher`.
        auto subprocess = std::dynamic_pointer_cast<AgentSubprocess>(process);
        co_await subprocess->waitForTermination();
      }
      co_await store->shutdown();
      if (failure) {
        std::rethrow_exception(failure);
      }
    };
    // `body` owns the captures its coroutine uses, so it must outlive the run; blocking here
    // ensures that.
    runMain(context, body());
  }

  // Waits until the stored task satisfies `wanted`.
  Awaitable<TaskRecord> until(std::string taskId, std::function<bool(const TaskRecord &)> wanted) {
    // Looks at the store before waiting, so a state already reached returns at once; events serve
    // just as a signal to look again. A status left from an earlier turn therefore counts: after
    // the follow-up the test waits for waitingApproval first, because the first turn's completed
    // would match immediately. There is no time limit here.
    for (;;) {
      if (auto task = store->task(taskId); task && wanted(*task)) {
        co_return *task;
      }
      auto next = events->next();
      std::optional<Event> event = co_await std::move(next);
      if (!event) {
        // Without further events the state can no longer change in view, so the wait ends as a
        // failure and `run` still cleans up.
        throw std::runtime_error("the store's events ended");
      }
    }
  }

  // Declared first because the paths below are built from it, and so destroyed last, after
  // everything that may use its files. Likewise `context` precedes the clock and the provider,
  // which need it.
  kestro::testing::TempDir folder{"codex-connector-real"};
  fs::path home = folder / "home";
  fs::path codexHome = folder / "codex-home";
  fs::path project = folder / "project";
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  Provider provider;
  std::shared_ptr<KeepingLauncher> launcher;
  std::shared_ptr<CodexAppServer> client;
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskEventStream> events;
  std::shared_ptr<TaskContextRegistry> tokens = TaskContextRegistry::create(clock);
  std::shared_ptr<CodexConnector> connector;
};

// The files under the folder whose bytes hold the text.
std::vector<fs::path> filesHolding(const fs::path &folder, const std::string &text) {
  std::vector<fs::path> found;
  for (const auto &entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Compares raw bytes, so text that a file format escapes would not be found. Both searched
    // values are looked for exactly as the test holds them.
    if (bytes.find(text) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The replies are queued in the order the turns use them: the first ends turn one, the second asks
// for a command in turn two, and the third closes turn two after the command has run. A change to
// the conversation needs a matching change to this queue.
TEST(CodexConnectorRealProgram, TurnsAndAnApprovalThenTheHistoryReadsBack) {
  RealCodexConnector codex;
  codex.provider.enqueue(Provider::Reply::text("Plain reply."));
  codex.provider.enqueue(Provider::Reply::escalatedCommand("touch done", "to mark it"));
  codex.provider.enqueue(Provider::Reply::text("Marked."));
  std::string taskId;
  codex.run([&]() -> Awaitable<void> {
    codex.connector->start();
    StartRequest first{codex.project.string(), "Say something"};
    ConnectorOutcome outcome = co_await codex.connector->start(std::move(first));
    taskId = outcome.taskId;
    // `start` hands back the task id without waiting for the reply, so the end of the turn is
    // awaited separately.
    TaskRecord done = co_await codex.until(
        taskId, [](const TaskRecord &task) { return task.status == TaskStatus::completed; });
    EXPECT_EQ(done.lastMessage, "Plain reply.");
    EXPECT_EQ(done.title, "Say something");
    EXPECT_EQ(codex.store->owner(taskId), TaskOwner::observer);

    FollowUpRequest next{taskId, "Mark it"};
    co_await codex.connector->followUp(std::move(next));
    TaskRecord waiting = co_await codex.until(
        taskId, [](const TaskRecord &task) { return task.status == TaskStatus::waitingApproval; });
    EXPECT_EQ(waiting.pendingRequest->kind, PendingRequest::Kind::command);
    // The provider asked for `touch done`; the summary shows it wrapped in the shell call that
    // codex runs.
    EXPECT_EQ(waiting.pendingRequest->summary, "执行命令：/bin/bash -lc 'touch done'");
    // Checks the reason and the label after it, and leaves out the path that follows.
    EXPECT_TRUE(waiting.pendingRequest->detail->starts_with("to mark it\n工作目录："));
    ApproveRequest approval{taskId, waiting.pendingRequest->id, Command::Approve::Decision::allow};
    co_await codex.connector->approve(std::move(approval));
    TaskRecord marked = co_await codex.until(
        taskId, [](const TaskRecord &task) { return task.status == TaskStatus::completed; });
    EXPECT_EQ(marked.lastMessage, "Marked.");
    // Proof that the command really ran, and in the project folder, which the status and the reply
    // alone would not show.
    EXPECT_TRUE(fs::exists(codex.project / "done"));
  });

  // The task token reached codex over its standard input only: none of its files holds it.
  auto token = codex.tokens->token(taskId);
  // Fatal, because the scan below dereferences the token and means nothing without one.
  ASSERT_TRUE(token);
  EXPECT_EQ(filesHolding(codex.codexHome, *token), std::vector<fs::path>{});
  // The same scan does see what codex keeps of the conversation.
  EXPECT_FALSE(filesHolding(codex.codexHome, "Say something").empty());

  // What the program wrote: the thread with its title, status and last answer, and the
  // transcript with the user's prompts, the agent's replies and the command.
  const WallTime now = std::chrono::system_clock::now();
  // The program stamps its files with real time, so the reader gets a clock set to the present
  // instead of the fixture's virtual one.
  auto reader = CodexThreadReader::make(CodexPaths{codex.codexHome}, VirtualClock::at(now));
  ASSERT_TRUE(reader);
  auto tasks = reader->readTasks("computer-1");
  ASSERT_EQ(tasks.size(), 1u);
  // The task id the connector returned is also the id the reader finds on disk, so both describe
  // one task.
  EXPECT_EQ(tasks[0].id, taskId);
  EXPECT_EQ(tasks[0].title, "Say something");
  EXPECT_EQ(tasks[0].status, TaskStatus::completed);
  // The title still comes from the first prompt while the last message is from the second turn, so
  // the follow-up continued the same thread.
  EXPECT_EQ(tasks[0].lastMessage, "Marked.");
  EXPECT_EQ(tasks[0].projectPath, codex.project.string());
  EXPECT_NO_THROW(reader->readProjects("computer-1"));

  const fs::path codexHome = codex.codexHome;
  CodexMessageReader messages([codexHome] { return CodexPaths{codexHome}; }, codex.home.string());
  // Twenty leaves room for the five expected entries, which is why `hasMore` is false below.
  TranscriptPage page = messages.page(taskId, 20);
  std::vector<std::pair<Message::Role, std::string>> seen;
  for (const auto &entry : page.entries) {
    seen.emplace_back(entry.message.role, entry.message.text);
  }
  using Role = Message::Role;
  // The command stands between the prompt that caused it and the closing reply; the approval
  // itself adds no entry.
  const std::vector<std::pair<Role, std::string>> expected{
      {Role::user, "Say something"}, {Role::agent, "Plain reply."},
      {Role::user, "Mark it"},       {Role::tool, "$ /bin/bash -lc 'touch done'"},
      {Role::agent, "Marked."},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(page.hasMore);
}

} // namespace
} // namespace kestro::codex
