// The connector with the pinned real Claude Code, offline in a Claude home of its own (no
// account): a phone-started run ends failed and not signed in, its own hook calls make no second
// task, a run started outside shows up through the hooks as a desktop task, the installed hook
// script carries the phone's approval back, and a transcript the program wrote is adopted and
// deleted.

#include <gtest/gtest.h>

#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeConnectorFixture.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeSessionPresence.hpp"
#include "platform/SystemSupport.hpp"
#include "support/TestAgents.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test lets a real `claude` process run on the test's own event loop and then reads the
// result from the task store. `serveHooks` closes the circle: the program calls the hooks in its
// Claude home, the hook server passes each call to `handleHook`, and the connector turns it into
// task state. `connect` has to come before `serveHooks`, because the server keeps the connector
// that exists at that moment. The child processes share one cleaned environment, so no account of
// the machine leaks in and the sign-in error is the expected end of a run.
const std::string signInError = "Not logged in · Please run /login";

// Output is read to its end before the exit is awaited, since a child blocked on a full pipe would
// not exit. The coroutine owns its pointer, which keeps the child alive while it is suspended.
Awaitable<std::string> outputOf(std::shared_ptr<ChildProcess> child) {
  std::string output = co_await child->readToEnd();
  co_await child->wait();
  co_return output;
}

class ClaudeRealProgramTest : public ClaudeConnectorTest {
protected:
  ClaudeRealProgramTest() {
    binary = testAgentProgram("claude");
    for (const char *folder : {"home", "tmp", "support"}) {
      fs::create_directories(dir / folder);
    }
    for (const auto &[name, value] : System::currentEnvironment()) {
      // A key or setting inherited from the developer's shell could sign the program in or point
      // it at another home, and the expected sign-in error would not come. `CLAUDE` has no
      // underscore, so `CLAUDECODE` is dropped as well as `CLAUDE_CONFIG_DIR`.
      if (!name.starts_with("ANTHROPIC_") && !name.starts_with("CLAUDE") &&
          name != "RUST_BACKTRACE") {
        environment[name] = value;
      }
    }
    // These are set after the copy loop; before it, the inherited `HOME` and `TMPDIR` would
    // overwrite them.
    environment["HOME"] = (dir / "home").string();
    environment["CLAUDE_CONFIG_DIR"] = claudeHome().string();
    environment["XDG_CONFIG_HOME"] = (dir / "home" / ".config").string();
    environment["TMPDIR"] = (dir / "tmp").string();
    environment["DISABLE_AUTOUPDATER"] = "1";
  }
  ~ClaudeRealProgramTest() override {
    // This runs before the fixture's destructor shuts the connector and the store down, so the
    // server is stopped while both still work.
    if (server) {
      server->stop();
    }
  }

  ClaudeConnector::Configuration realConfiguration() {
    auto out = configuration();
    // This replaces the fixture's whole environment, including the variable that steers the fake.
    out.baseEnvironment = environment;
    return out;
  }

  // The hook server on the test's loop, handing every call to the connector, and our hooks in
  // the Claude home.
  void serveHooks() {
    LocalHookServer::Options options;
    options.supportDirectory = dir / "support";
    options.portFileName = std::string(LocalHookServer::portFileName);
    options.sharedSecret = SharedSecret::platformDefault();
    options.clock = clock;
    // The handler holds its own shared pointer, so the connector lives as long as the server may
    // call it. With no connector made yet, it would hold null.
    auto target = connector;
    server = std::make_unique<LocalHookServer>(context.get_executor(), options,
                                               [target](LocalHookServer::Request request) {
                                                 return target->handleHook(std::move(request));
                                               });
    server->start();
    // The installer gets the same support folder as the server's options; the two must agree.
    ClaudeHookInstaller::install(ClaudePaths(claudeHome(), std::vector<fs::path>{}),
                                 dir / "support");
  }

  std::shared_ptr<ChildProcess> startProgram(std::vector<std::string> arguments, bool input) {
    ChildProcess::Options run;
    // The child runs in real time. On the fixture's virtual clock, waits would pass only when a
    // test advances it.
    run.clock = Clock::system();
    run.arguments = std::move(arguments);
    run.environment = environment;
    run.workingDirectory = project();
    run.pipeStandardInput = input;
    return ChildProcess::start(context.get_executor(), run);
  }

  std::vector<TaskRecord> claudeTasks() {
    std::vector<TaskRecord> out;
    for (const auto &record : store->snapshot().tasks) {
      if (record.source == TaskSource::claude) {
        out.push_back(record);
      }
    }
    return out;
  }

  Environment environment;
  std::unique_ptr<LocalHookServer> server;
};

TEST_F(ClaudeRealProgramTest, APhoneRunEndsNotSignedInAndItsOwnHooksMakeNoSecondTask) {
  toolsConfiguration = AgentToolsConfiguration{builtProgram("fake_claude").string(),
                                               "http://127.0.0.1:9/tools", dir / "run"};
  connect(realConfiguration());
  serveHooks();
  auto outcome = run(connector->start({project().string(), "hello", {}}));
  EXPECT_TRUE(ClaudeMessageReader::isSessionId(outcome.taskId)) << outcome.taskId;
  pumpUntil(
      [&] {
        return statusOf(outcome.taskId) == TaskStatus::failed && connector->ownProcessCount() == 0;
      },
      120s);
  auto record = task("claude:" + outcome.taskId);
  EXPECT_EQ(record->origin, TaskOrigin::watch);
  EXPECT_EQ(record->diagnosis, FailureDiagnosis::notSignedIn());
  EXPECT_EQ(record->lastMessage, signInError);
  EXPECT_EQ(record->title, "hello");
  ASSERT_EQ(claudeTasks().size(), 1u);
  // The run's tool configuration file went with it.
  pumpUntil([&] { return fs::is_empty(dir / "run"); });

  // A resume of a session Claude Code does not know gives no session id.
  EXPECT_EQ(errorText(begin(
                connector->followUp({"claude:0a0a0a0a-0000-4000-8000-000000000000", "hi", {}}))),
            "claude 退出了，没有拿到 session id");
}

TEST_F(ClaudeRealProgramTest, ARunStartedOutsideShowsUpAsAFailedDesktopTask) {
  connect(realConfiguration());
  serveHooks();
  auto child = startProgram({*binary, "-p", "hello"}, false);
  // The output is collected in the background, because the same loop must serve the program's hook
  // calls while it runs.
  auto ended = begin(outputOf(std::shared_ptr<ChildProcess>(std::move(child))));
  pumpUntil(
      [&] {
        // The emptiness test guards `front()`, as the task appears only once a hook call has
        // arrived.
        return *ended.done && !claudeTasks().empty() &&
               claudeTasks().front().status == TaskStatus::failed;
      },
      120s);
  auto tasks = claudeTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].origin, TaskOrigin::desktop);
  EXPECT_EQ(tasks[0].diagnosis, FailureDiagnosis::notSignedIn());
  EXPECT_EQ(tasks[0].title, "hello");
}

TEST_F(ClaudeRealProgramTest, TheInstalledScriptCarriesThePhonesApprovalBack) {
  connect(realConfiguration());
  serveHooks();
  const std::string session = "0b0b0b0b-0000-4000-8000-000000000000";
  nlohmann::json payload = {{"hook_event_name", "PermissionRequest"},
                            {"session_id", session},
                            {"cwd", project().string()},
                            {"tool_name", "Bash"},
                            {"tool_use_id", "toolu_script"},
                            {"tool_input", {{"command", "make"}}}};
  std::shared_ptr<ChildProcess> script =
      startProgram({"/bin/sh", ClaudeHookInstaller::scriptPath(dir / "support").string()}, true);
  auto writing = [script, body = payload.dump()]() -> Awaitable<void> {
    co_await script->write(body);
    // Closing the pipe marks the end of the body for the script.
    script->closeStandardInput();
  };
  run(writing());
  // Waiting for the output here would block the test: the script prints its answer after the
  // approval, which comes further down.
  auto printed = begin(outputOf(script));
  pumpUntil([&] { return connector->holds("toolu_script"); });
  EXPECT_EQ(statusOf(session), TaskStatus::waitingApproval);
  run(connector->approve({"claude:" + session, "toolu_script", Command::Approve::Decision::allow}));
  auto output = finish(printed);
  // Both sides are parsed, so key order and white space do not matter.
  EXPECT_EQ(nlohmann::json::parse(output),
            nlohmann::json::parse(R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},
                "hookEventName":"PermissionRequest"}})"));
}

TEST_F(ClaudeRealProgramTest, ATranscriptOfTheProgramIsAdoptedAndDeleted) {
  auto child = startProgram({*binary, "-p", "hello"}, false);
  // The program finishes before a connector or hook exists, so its transcript is the one trace the
  // connector can find.
  finish(begin(outputOf(std::shared_ptr<ChildProcess>(std::move(child)))));
  auto ids = ClaudeSessionPresence::transcriptIDs(claudeHome() / "projects");
  ASSERT_TRUE(ids && ids->size() == 1u);
  const std::string id = *ids->begin();

  connect(realConfiguration());
  run(connector->restoreRecentSessions());
  auto record = task("claude:" + id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->origin, TaskOrigin::desktop);
  EXPECT_EQ(record->title, "hello");
  EXPECT_EQ(record->lastMessage, signInError);
  // An adopted transcript counts as completed even though its last message is the sign-in error;
  // the same run seen through the hooks ends failed.
  EXPECT_EQ(record->status, TaskStatus::completed);
  EXPECT_FALSE(record->model);

  run(connector->deleteTask("claude:" + id));
  EXPECT_TRUE(ClaudeSessionPresence::transcriptIDs(claudeHome() / "projects")->empty());
  EXPECT_FALSE(session(id));
}

} // namespace
} // namespace kestro::testing
