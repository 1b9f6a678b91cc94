// The desktop bridge with the real `codex app-server` behind it: the test plays the desktop app
// on the bridge's standard streams and the agent on its HTTP endpoints.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/TaskHandle.hpp"
#include "connectors/codex/CodexBridgeHarness.hpp"
#include "connectors/codex/CodexBridgeRouter.hpp"
#include "platform/Environment.hpp"

namespace kestro::codex {
namespace {

using namespace harness;

// Reads the entry itself without following a symbolic link. The mask also keeps the set-id and
// sticky bits, so a comparison with 0700 or 0600 fails if one of those is set.
unsigned modeOf(const fs::path &path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777u;
}

JSONValue body(const HTTPResponse &response) { return JSONValue::parse(response.body); }

// The descriptor file marks the time in which the agent can connect: it is absent before the
// handshake, appears after initialize is answered, and is gone when the bridge has ended. Closing
// the desktop's input is what ends it, with exit code 0.
TEST(CodexDesktopBridgeHost, AsTheDesktopAppsAppServerItPublishesItselfAndEndsWithItsInput) {
  boost::asio::io_context context;
  RealCodexSetup codex(context.get_executor());
  const fs::path descriptorFile = codex.bridgeFolder / DesktopBridgeDescriptor::fileName;
  BridgeFixture fixture(context.get_executor(), codex);
  auto &desktop = *fixture.desktop;

  runMain(context, [&]() -> Awaitable<void> {
    EXPECT_FALSE(fs::exists(descriptorFile));
    desktop.send(initializeRequest(5));
    JSONValue initialized = co_await desktop.answerTo(5);
    // The fatal gtest assertions use a plain return, which a coroutine does not allow. Failures
    // that make the rest pointless are therefore added by hand and followed by co_return.
    if (initialized["result"] == nullptr) {
      ADD_FAILURE() << initialized;
      co_return;
    }
    EXPECT_NE(initialized["result"]->path("userAgent"), nullptr);
    desktop.send(JSONValue::object({{"method", "initialized"}}));
    // The descriptor is written right after the initialize answer; an answer to a later
    // request shows that step is over.
    desktop.send(JSONValue::object(
        {{"id", 6}, {"method", "thread/loaded/list"}, {"params", JSONValue::object({})}}));
    JSONValue listed = co_await desktop.answerTo(6);
    EXPECT_NE(listed["result"], nullptr) << listed;

    auto descriptor = DesktopBridgeDescriptor::read(codex.bridgeFolder);
    if (!descriptor) {
      ADD_FAILURE() << "no readable descriptor";
      co_return;
    }
    // The descriptor holds the bearer token, so both the folder and the file are closed to all but
    // their owner.
    EXPECT_EQ(modeOf(codex.bridgeFolder), 0700u);
    EXPECT_EQ(modeOf(descriptorFile), 0600u);
    EXPECT_EQ(descriptor->pid, fixture.processId());
    EXPECT_EQ(descriptor->token.size(), 72u);
    EXPECT_EQ(descriptor->instance.size(), 36u);

    auto status = co_await callBridge(descriptor->port, descriptor->token, "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(body(status),
              JSONValue::object({{"ready", true}, {"instance", descriptor->instance}}));
    // With a wrong token, even a path that does not exist gives 401 and not 404. The token is
    // checked before the path, so a caller without it learns nothing about which endpoints exist.
    for (const char *path : {"/status", "/connect", "/nowhere"}) {
      auto refused = co_await callBridge(descriptor->port, descriptor->token + "x", path);
      EXPECT_EQ(refused.status, 401) << path;
      EXPECT_EQ(refused.body, "unauthorized") << path;
    }
    auto unknown = co_await callBridge(descriptor->port, descriptor->token, "/nowhere");
    EXPECT_EQ(unknown.status, 404);
    auto connected = co_await callBridge(descriptor->port, descriptor->token, "/connect");
    EXPECT_EQ(connected.status, 200);
    // The agent does not do a handshake of its own. It is handed the very result that the desktop
    // app got for its initialize.
    EXPECT_EQ(*body(connected)["initialize"], *initialized["result"]);

    desktop.closeInput();
    ExitStatus ended = co_await fixture.exit();
    EXPECT_EQ(ended, (ExitStatus{ExitStatus::Kind::exited, 0}));
    EXPECT_FALSE(fs::exists(descriptorFile));
  }());
}

// A bridge run inside the test, so that its endpoints can be reached before the desktop app's
// handshake too.
TEST(CodexDesktopBridgeHost, ServesTheAgentOnlyAfterTheDesktopHandshakeAndOnlyItsLatestSession) {
  boost::asio::io_context context;
  RealCodexSetup codex(context.get_executor());
  // Each pipe comes as its read end and then its write end. The first carries the desktop's
  // messages to the bridge, the second the bridge's messages back.
  auto [bridgeInput, desktopWrites] = System::makePipe();
  auto [desktopReads, bridgeOutput] = System::makePipe();
  CodexDesktopBridgeHost::Options options;
  options.executable = codex.launcher.executablePath;
  options.arguments = codex.launcher.arguments;
  options.environment = *codex.launcher.environment;
  // The run succeeds although this path leads nowhere, so what gets started is options.executable
  // and not the program this variable names.
  options.environment["KESTRO_CODEX_REAL_CLI"] = "/nowhere";
  options.directory = codex.bridgeFolder;
  // The options take bare descriptors, so the test keeps ownership of these two pipe ends. They
  // are declared before the host and are therefore closed only after it is destroyed.
  options.desktopInput = bridgeInput.get();
  options.desktopOutput = bridgeOutput.get();
  options.clock = Clock::system();
  CodexDesktopBridgeHost host(context.get_executor(), options);
  DesktopStreams desktop(context.get_executor(), std::move(desktopWrites), std::move(desktopReads));

  runMain(context, [&]() -> Awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<std::int32_t> exitStatus;
    // The lambda has a name because a coroutine lambda reaches its captures through the closure
    // object, which must still exist while the spawned task runs. A temporary one would be gone
    // after the spawnTask call.
    auto runBridge = [&]() -> Awaitable<void> {
      auto run = host.run();
      exitStatus = co_await std::move(run);
    };
    TaskHandle running = spawnTask(executor, runBridge(), "bridge");
    // The port is unset until the bridge listens. Each post gives the context a turn to run the
    // bridge's coroutine; a plain loop would hold the thread and never see the port appear.
    while (!host.port()) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    const std::int64_t port = *host.port();
    const std::string token = host.bearerToken();

    auto status = co_await callBridge(port, token, "/status");
    EXPECT_EQ(*body(status)["ready"], JSONValue(false));
    auto early = co_await callBridge(port, token, "/connect");
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(early.body, "desktop handshake pending");

    desktop.send(initializeRequest("desktop-1"));
    JSONValue initialized = co_await desktop.answerTo("desktop-1");
    auto connected = co_await callBridge(port, token, "/connect");
    const std::string first = *body(connected)["session"]->stringValue();
    EXPECT_EQ(*body(connected)["initialize"], *initialized["result"]);

    struct Refusal {
      std::string body;
      int status;
      std::string text;
    };
    const JSONValue initialize = JSONValue::object({{"id", 1}, {"method", "initialize"}});
    // A body that cannot be read as a command gives 400: no JSON, no message, or a session that is
    // not a string. A well-formed command gives 409 if it may not be sent, which holds for
    // initialize even with the current session.
    const std::vector<Refusal> refusals = {
        {"not json", 400, "invalid message"},
        {JSONValue::object({{"session", first}}).acpLineOrThrow(), 400, "invalid message"},
        {JSONValue::object({{"session", 7}, {"message", initialize}}).acpLineOrThrow(), 400,
         "invalid message"},
        {JSONValue::object({{"session", first}, {"message", initialize}}).acpLineOrThrow(), 409,
         "stale or unsupported command"},
        {JSONValue::object({{"session", "other"}, {"message", initialize}}).acpLineOrThrow(), 409,
         "stale or unsupported command"},
    };
    for (const auto &refusal : refusals) {
      auto answer = co_await callBridge(port, token, "/send", refusal.body);
      EXPECT_EQ(answer.status, refusal.status) << refusal.body;
      EXPECT_EQ(answer.body, refusal.text) << refusal.body;
    }

    // The agent starts a thread: its answer comes back by polling, and the desktop app sees the
    // thread start too.
    auto start =
        JSONValue::object({{"id", 1},
                           {"method", "thread/start"},
                           {"params", JSONValue::object({{"cwd", codex.project.string()}})}});
    const std::string sendStart =
        JSONValue::object({{"session", first}, {"message", start}}).acpLineOrThrow();
    const std::string pollFirst = JSONValue::object({{"session", first}}).acpLineOrThrow();
    auto sent = co_await callBridge(port, token, "/send", sendStart);
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, "{}");
    std::optional<JSONValue> answer;
    std::vector<std::string> agentMethods;
    while (!answer) {
      auto polled = co_await callBridge(port, token, "/poll", pollFirst);
      // Without this way out, a poll that keeps failing would never deliver the answer and the
      // loop would not end.
      if (polled.status != 200) {
        ADD_FAILURE() << polled.status << " " << polled.body;
        co_return;
      }
      // Kept in a named value so that the messages live as long as the loop over them.
      const JSONValue batch = body(polled);
      for (const auto &message : *batch.arrayValue()) {
        // The method has to be looked at first. Requests from the app-server carry ids of their
        // own, which could also be 1, so only a message without a method can be the answer to
        // thread/start.
        if (const JSONValue *method = message["method"]) {
          agentMethods.push_back(*method->stringValue());
        } else if (message["id"] && *message["id"] == JSONValue(1)) {
          answer = message;
        }
      }
    }
    if (answer->path("result", "thread", "id") == nullptr) {
      ADD_FAILURE() << *answer;
      co_return;
    }
    JSONValue started = co_await desktop.message("thread/started");
    EXPECT_EQ(*started.path("params", "thread", "id"), *answer->path("result", "thread", "id"));
    // The desktop app never sees the agent's answer.
    for (const auto &message : desktop.received) {
      EXPECT_FALSE(message["method"] == nullptr && message["id"] && *message["id"] == JSONValue(1))
          << message;
    }

    // A new connection replaces the first session.
    auto second = co_await callBridge(port, token, "/connect");
    EXPECT_NE(*body(second)["session"]->stringValue(), first);
    auto stale = co_await callBridge(port, token, "/poll", pollFirst);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body, "stale session");

    // The end of input is what makes host.run() return, so it has to come before the join, which
    // would otherwise wait forever.
    desktop.closeInput();
    co_await running.join();
    EXPECT_EQ(exitStatus, std::optional<std::int32_t>(0));
    EXPECT_FALSE(fs::exists(codex.bridgeFolder / DesktopBridgeDescriptor::fileName));
  }());
}

// The folder gets mode 0750, so its group can read and enter it, and the bridge must refuse it.
// The program to start is a shell that creates a marker file; that the marker is missing
// afterwards proves that the refusal came before the launch.
TEST(CodexDesktopBridgeHost, RefusesAFolderOpenToOthersBeforeStartingAnything) {
  boost::asio::io_context context;
  kestro::testing::TempDir folder("codex-bridge-open");
  const fs::path open = folder / "bridge";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path marker = folder / "started";
  CodexDesktopBridgeHost::Options options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", "touch " + marker.string()};
  options.directory = open;
  options.clock = Clock::system();
  CodexDesktopBridgeHost host(context.get_executor(), options);
  try {
    // An exception from the bridge's coroutine comes out of runMain. Reaching the next line means
    // that the folder was accepted.
    runMain(context, host.run());
    ADD_FAILURE() << "the bridge ran";
  } catch (const CodexBridgeRouter::Failure &failure) {
    EXPECT_EQ(failure.kind(), CodexBridgeRouter::Failure::Kind::forbiddenMethod);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(BridgeLineBuffer, DropsAnOverlongLineWholeAndKeepsTheNextOne) {
  BridgeLineBuffer lines;
  // Only lines closed by a line feed are returned, and an empty one counts as a line. The
  // unfinished {"b" stays in the buffer until the next call completes it.
  EXPECT_EQ(lines.append("{\"a\":1}\n\n{\"b\""), (std::vector<std::string>{"{\"a\":1}", ""}));
  EXPECT_EQ(lines.append(":2}\n"), std::vector<std::string>{"{\"b\":2}"});

  const std::string huge(BridgeLineBuffer::maxLineBytes + 1, 'x');
  // One byte over the limit with no line feed yet: the bytes are dropped at once, so the buffer
  // cannot grow without end. The buffer must still remember that it is inside a dropped line,
  // because "rest of it" below belongs to that line and is skipped up to its line feed.
  EXPECT_TRUE(lines.append(huge).empty());
  EXPECT_TRUE(lines.buffer.empty());
  EXPECT_EQ(lines.append("rest of it\nnext\n"), std::vector<std::string>{"next"});
  // A line of exactly the limit is kept; one byte more arriving with its line feed is not.
  const std::string limit(BridgeLineBuffer::maxLineBytes, 'y');
  EXPECT_EQ(lines.append(limit + "\n").size(), 1u);
  // Here the overlong line ends within the same chunk, so nothing may be left to skip. If the
  // skipping went on, "after" would be lost too.
  EXPECT_TRUE(lines.append(huge + "\nafter\n") == std::vector<std::string>{"after"});
}

} // namespace
} // namespace kestro::codex
