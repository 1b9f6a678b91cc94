// The app-server client's bridge handle: against a scripted bridge on loopback for its own
// rules, and the whole client over the bridge fixture with the real `codex app-server` while the
// test plays the desktop app.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "connector_kit/net/LocalHookServer.hpp"
#include "connectors/codex/CodexAppServer.hpp"
#include "connectors/codex/CodexBridgeHarness.hpp"
#include "connectors/codex/CodexBridgeProcess.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::codex {
namespace {

using namespace harness;
using Response = LocalHookServer::Response;
using Event = CodexAppServerEvent;
using Provider = kestro::testing::FakeCodexProvider;

const std::string scriptedToken(40, 't');

// A bridge whose answers the test scripts per path; it records every request it gets.
struct ScriptedBridge {
  explicit ScriptedBridge(const Executor &executor, kestro::testing::TempDir &folder) {
    LocalHookServer::Options options;
    options.clock = Clock::system();
    options.supportDirectory = folder.path();
    server = std::make_unique<LocalHookServer>(
        executor, options,
        [this](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
          if (request.header("authorization") != "Bearer " + scriptedToken ||
              request.header("content-type") != "application/json") {
            co_return Response::text(401, "unauthorized");
          }
          requests.push_back({request.path, JSONValue::parse(request.body)});
          auto &queue = answers[request.path];
          if (queue.empty()) {
            co_return Response::text(500, "unscripted");
          }
          Response next = queue.front();
          if (queue.size() > 1) {
            queue.erase(queue.begin());
          }
          co_return next;
        });
    descriptor.port = server->start();
    descriptor.token = scriptedToken;
  }

  std::size_t count(const std::string &path) const {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto &request) { return request.first == path; });
  }

  std::unique_ptr<LocalHookServer> server;
  DesktopBridgeDescriptor descriptor;
  // The last answer of a path repeats.
  std::map<std::string, std::vector<Response>> answers;
  std::vector<std::pair<std::string, JSONValue>> requests;
};

Response connectAnswer() {
  return Response::json(JSONValue::object({{"session", "s-1"},
                                           {"initialize", JSONValue::object({{"userAgent", "d"}})}})
                            .acpLineOrThrow());
}

int rejectedStatus(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CodexBridgeError &error) {
    return error.kind() == CodexBridgeError::Kind::rejected ? error.status() : -2;
  } catch (...) {
    return -3;
  }
}

Awaitable<std::exception_ptr> failureOf(Awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

TEST(CodexBridgeProcess, AnswersInitializeLocallyAndSendsEveryOtherLine) {
  boost::asio::io_context context;
  kestro::testing::TempDir folder("bridge-client");
  ScriptedBridge bridge(context.get_executor(), folder);
  bridge.answers["/connect"] = {connectAnswer()};
  bridge.answers["/send"] = {Response::json("{}"), Response::json("{}"), Response::noContent(),
                             Response::json("{}")};
  // The receive loop's first poll delivers one message, the second ends it with a non-array.
  bridge.answers["/poll"] = {
      Response::json(R"([{"method":"turn/started","params":{"threadId":"t"}}])"),
      Response::json(R"({"not":"an array"})")};
  CodexBridgeProcessLauncher launcher(bridge.descriptor, Clock::system());
  auto handle = launcher.launch(context.get_executor());

  runMain(context, [&]() -> Awaitable<void> {
    co_await handle->writeStdin(R"({"id":1,"method":"initialize","params":{}})"
                                "\n");
    std::optional<std::string> first = co_await handle->readStdout();
    EXPECT_EQ(first, std::optional<std::string>(R"({"id":1,"result":{"userAgent":"d"}})"
                                                "\n"));
    EXPECT_EQ(bridge.count("/connect"), 1u);
    EXPECT_EQ(bridge.count("/send"), 0u);

    // Three lines, the middle one empty: two sends, in order, with the session.
    co_await handle->writeStdin(
        "{\"id\":2,\"method\":\"thread/start\"}\n\n{\"id\":0,\"result\":{}}\n");
    EXPECT_EQ(bridge.count("/send"), 2u);
    EXPECT_EQ(
        bridge.requests.back().second,
        JSONValue::object(
            {{"session", "s-1"},
             {"message", JSONValue::object({{"id", 0}, {"result", JSONValue::object({})}})}}));
    // A 204 is no success.
    auto refused = co_await failureOf(handle->writeStdin("{\"id\":3,\"method\":\"turn/start\"}\n"));
    EXPECT_EQ(rejectedStatus(refused), 204);
    // A line that is not JSON stops the write before the line after it.
    auto broken = co_await failureOf(
        handle->writeStdin("{\"id\":4,\"method\":\"turn/start\"}\nnot json\n{\"id\":5}\n"));
    EXPECT_EQ(rejectedStatus(broken), -3);
    EXPECT_EQ(bridge.count("/send"), 4u);

    // Two "initialized" start one loop; it ends the handle at the non-array answer.
    std::string twice = "{\"method\":\"initialized\"}\n{\"method\":\"initialized\"}\n";
    co_await handle->writeStdin(std::move(twice));
    std::optional<std::string> polled = co_await handle->readStdout();
    EXPECT_EQ(polled,
              std::optional<std::string>(R"({"method":"turn/started","params":{"threadId":"t"}})"
                                         "\n"));
    std::optional<std::string> end = co_await handle->readStdout();
    EXPECT_FALSE(end);
    AgentProcessExit exit = co_await handle->waitForExit();
    EXPECT_EQ(exit, (AgentProcessExit{-1, std::nullopt}));
    EXPECT_EQ(bridge.count("/poll"), 2u);
    auto closed = co_await failureOf(handle->writeStdin("{\"id\":6,\"method\":\"turn/start\"}\n"));
    try {
      std::rethrow_exception(closed);
    } catch (const CodexBridgeError &error) {
      EXPECT_EQ(error.kind(), CodexBridgeError::Kind::closed);
    }
    bridge.server->stop();
  }());
}

TEST(CodexBridgeProcess, AFailedConnectionFailsEveryWriteOfTheHandleWithoutTryingAgain) {
  boost::asio::io_context context;
  kestro::testing::TempDir folder("bridge-client");
  ScriptedBridge bridge(context.get_executor(), folder);
  bridge.answers["/connect"] = {Response::text(503, "desktop handshake pending"), connectAnswer()};
  CodexBridgeProcessLauncher launcher(bridge.descriptor, Clock::system());
  auto handle = launcher.launch(context.get_executor());

  runMain(context, [&]() -> Awaitable<void> {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto failure =
          co_await failureOf(handle->writeStdin(R"({"id":1,"method":"initialize","params":{}})"
                                                "\n"));
      EXPECT_EQ(rejectedStatus(failure), 503);
    }
    EXPECT_EQ(bridge.count("/connect"), 1u);
    // Only a new handle tries again.
    auto next = launcher.launch(context.get_executor());
    co_await next->writeStdin(R"({"id":1,"method":"initialize","params":{}})"
                              "\n");
    EXPECT_EQ(bridge.count("/connect"), 2u);
    next->terminate();
    handle->terminate();
    AgentProcessExit exit = co_await next->waitForExit();
    EXPECT_EQ(exit.status, 0);
    bridge.server->stop();
  }());
}

TEST(CodexBridgeProcess, TerminatingBeforeAnyWriteMakesNoRequest) {
  boost::asio::io_context context;
  DesktopBridgeDescriptor descriptor;
  descriptor.port = 1; // never reached
  descriptor.token = scriptedToken;
  auto handle =
      CodexBridgeProcessLauncher(descriptor, Clock::system()).launch(context.get_executor());
  runMain(context, [&]() -> Awaitable<void> {
    handle->terminate();
    std::optional<std::string> chunk = co_await handle->readStdout();
    EXPECT_EQ(chunk, std::nullopt);
    AgentProcessExit first = co_await handle->waitForExit();
    AgentProcessExit again = co_await handle->waitForExit();
    EXPECT_EQ(first, (AgentProcessExit{0, std::nullopt}));
    EXPECT_EQ(again, first);
  }());
}

// The app-server client shares the real program with the desktop app through the fixture.
TEST(CodexBridgeProcess, TheClientSharesTheDesktopAppsAppServerAndItsApprovals) {
  boost::asio::io_context context;
  RealCodexSetup codex(context.get_executor());
  const fs::path marker = codex.project / "approved.txt";
  codex.provider.enqueue(
      Provider::Reply::escalatedCommand("touch " + marker.string(), "needs to leave the sandbox"));
  codex.provider.enqueue(Provider::Reply::text("Marked."));
  BridgeFixture fixture(context.get_executor(), codex);
  auto &desktop = *fixture.desktop;
  auto clock = std::make_shared<VirtualClock>();

  runMain(context, [&]() -> Awaitable<void> {
    desktop.send(initializeRequest(1));
    co_await desktop.answerTo(1);
    desktop.send(JSONValue::object({{"method", "initialized"}}));
    desktop.send(JSONValue::object(
        {{"id", 2}, {"method", "thread/loaded/list"}, {"params", JSONValue::object({})}}));
    co_await desktop.answerTo(2);
    auto descriptor = DesktopBridgeDescriptor::read(codex.bridgeFolder);
    if (!descriptor) {
      ADD_FAILURE() << "no descriptor";
      co_return;
    }

    auto launcher = std::make_shared<CodexBridgeProcessLauncher>(*descriptor, Clock::system());
    auto client =
        CodexAppServer::create(context.get_executor(), launcher,
                               {"Kestro", "1.0.0", CodexAppServer::defaultRequestTimeout,
                                CodexAppServer::restartDelay, CodexAppServer::maxLineBytes},
                               clock);
    auto events = client->events();
    std::vector<std::string> methods;
    auto until = [&](std::function<bool(const Event &)> wanted) -> Awaitable<Event> {
      for (;;) {
        auto next = events.next();
        std::optional<Event> event = co_await std::move(next);
        if (!event) {
          throw std::runtime_error("the event stream ended");
        }
        if (const auto *published = std::get_if<Event::Notification>(&event->value)) {
          methods.push_back(published->notification.method());
        }
        if (wanted(*event)) {
          co_return *event;
        }
      }
    };
    std::exception_ptr failure;
    try {
      client->start();
      // The handshake is answered by the handle from the desktop app's own initialize.
      std::function<bool(const Event &)> ready = [](const Event &event) {
        return std::holds_alternative<Event::Ready>(event.value);
      };
      co_await until(ready);

      std::optional<JSONValue> params = JSONValue::object({{"cwd", codex.project.string()}});
      std::string startThread = "thread/start";
      JSONValue thread = co_await client->request(std::move(startThread), std::move(params));
      const std::string threadId = *thread.path("thread", "id")->stringValue();
      JSONValue started = co_await desktop.message("thread/started");
      EXPECT_EQ(*started.path("params", "thread", "id"), JSONValue(threadId));

      JSONValue input =
          JSONValue::array({JSONValue::object({{"type", "text"}, {"text", "mark it"}})});
      std::optional<JSONValue> turn = JSONValue::object({{"threadId", threadId}, {"input", input}});
      std::string startTurn = "turn/start";
      co_await client->request(std::move(startTurn), std::move(turn));
      std::function<bool(const Event &)> asked = [](const Event &event) {
        return std::holds_alternative<Event::ServerRequest>(event.value);
      };
      Event request = co_await until(asked);
      const auto &surfaced = std::get<Event::ServerRequest>(request.value).request;
      EXPECT_EQ(surfaced.kind.value(), CodexServerRequestCase::commandExecution);
      JSONValue prompt = co_await desktop.message("item/commandExecution/requestApproval");

      std::string key = surfaced.key();
      JSONValue accept = JSONValue::object({{"decision", "accept"}});
      co_await client->respond(std::move(key), std::move(accept));
      // The desktop app's prompt closes, and the command runs.
      JSONValue resolved = co_await desktop.message("serverRequest/resolved");
      EXPECT_EQ(*resolved.path("params", "requestId"), *prompt["id"]);
      std::function<bool(const Event &)> completed = [](const Event &event) {
        const auto *published = std::get_if<Event::Notification>(&event.value);
        return published && published->notification.method() == "turn/completed";
      };
      co_await until(completed);
      co_await desktop.message("turn/completed");
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_NE(std::find(methods.begin(), methods.end(), "item/agentMessage/delta"),
                methods.end());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await client->shutdown();
    desktop.closeInput();
    co_await fixture.exit();
    if (failure) {
      std::rethrow_exception(failure);
    }
  }());
}

} // namespace
} // namespace kestro::codex
