// The pinned real Claude Code with our hooks installed in a temporary Claude home: without an
// account, `claude -p` runs four hooks, whose calls reach the loopback hook server through the
// hook script with the secret and decode into hook events.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/AsyncQueue.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeFailure.hpp"
#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/TestAgents.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Server = LocalHookServer;
using Kind = ClaudeHookEvent::Kind;
using namespace std::chrono_literals;

// One coroutine does all the work and returns a Received, and the checks follow outside it,
// because the ASSERT macros use a plain return that a coroutine doesn't allow. The server starts
// first, then the hooks are installed with the same support folder, and only then does claude run.
// Each hook call passes from the server's handler into a queue, from which take collects four
// requests to be decoded and compared in order.
struct Received {
  std::vector<Server::Request> requests;
  std::string secret;
  std::optional<ExitStatus> claudeStatus;
};

// Output is read to its end before waiting, so the child can't block on a full pipe. The shared
// pointer is held by value and keeps the child alive for as long as this runs.
Awaitable<ExitStatus> runToEnd(std::shared_ptr<ChildProcess> child) {
  co_await child->readToEnd();
  co_return co_await child->wait();
}

// The first `count` requests; a hook may still be posting after `claude` has ended.
Awaitable<std::vector<Server::Request>> take(AsyncQueue<Server::Request> queue, std::size_t count) {
  std::vector<Server::Request> taken;
  while (taken.size() < count) {
    auto next = co_await queue.next();
    // An empty result means the queue has ended, so fewer than `count` requests may be returned.
    if (!next) {
      break;
    }
    taken.push_back(std::move(*next));
  }
  co_return taken;
}

TEST(ClaudeHooksWithTheRealProgram, PostsEachHookCallWithTheSecret) {
  const std::string claude = testing::testAgentProgram("claude");
  testing::TempDir root("claude-real-hooks");
  const fs::path project = root / "project";
  const fs::path support = root / "support";
  for (const char *folder : {"project", "home", "tmp"}) {
    fs::create_directories(root / folder);
  }
  ClaudePaths paths(root / "claude", std::vector<fs::path>{});

  Environment environment;
  // Removes settings that could supply an account or another Claude home. CLAUDE_CONFIG_DIR falls
  // under the filter as well, so it must be set after this loop.
  for (const auto &[name, value] : System::currentEnvironment()) {
    if (!name.starts_with("ANTHROPIC_") && !name.starts_with("CLAUDE")) {
      environment[name] = value;
    }
  }
  environment["HOME"] = (root / "home").string();
  environment["CLAUDE_CONFIG_DIR"] = paths.claudeHome.string();
  environment["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
  environment["TMPDIR"] = (root / "tmp").string();
  environment["DISABLE_AUTOUPDATER"] = "1";

  Received received = testing::runCoroutine([&]() -> Awaitable<Received> {
    Received seen;
    Server::Options options;
    options.clock = Clock::system();
    options.supportDirectory = support;
    options.portFileName = std::string(Server::portFileName);
    options.sharedSecret = SharedSecret::platformDefault();
    auto requests = AsyncQueue<Server::Request>::unbounded();
    // The handler owns a copy of the queue handle that feeds the same queue take reads from. It
    // replies with no content at once, so no hook waits for the test.
    auto handler = [requests](Server::Request request) -> Awaitable<Server::Reply> {
      requests.push(std::move(request));
      co_return Server::Response::noContent();
    };
    Server server(co_await boost::asio::this_coro::executor, options, handler);
    server.start();
    // Read after the start, and kept because the server is gone by the time the headers are
    // checked.
    seen.secret = *server.activeSecret();
    // Must come before the child starts, so that the program finds the hooks in its settings.
    ClaudeHookInstaller::install(paths, support);

    ChildProcess::Options run;
    run.clock = Clock::system();
    run.arguments = {claude, "-p", "hello"};
    run.environment = environment;
    run.workingDirectory = project;
    run.pipeStandardInput = false;
    std::shared_ptr<ChildProcess> child =
        ChildProcess::start(co_await boost::asio::this_coro::executor, run);
    // Bounds for a program that hangs, not measures of anything.
    seen.claudeStatus = co_await withTimeout(*Clock::system(), runToEnd(child), 120s);
    // An empty status means the 120 seconds ran out; the child is then killed so that it doesn't
    // outlive the test.
    if (!seen.claudeStatus) {
      child->kill();
    }
    // If four requests don't arrive in time, the list stays empty and the comparison of kinds
    // below reports it.
    auto four = co_await withTimeout(*Clock::system(), take(requests, 4), 30s);
    if (four) {
      seen.requests = std::move(*four);
    }
    // Awaited on the normal path before the coroutine returns, so the server has stopped before
    // its local goes away.
    co_await server.shutdown();
    co_return seen;
  });

  ASSERT_TRUE(received.claudeStatus) << "claude -p did not end";
  std::vector<ClaudeHookEvent> events;
  for (const auto &request : received.requests) {
    EXPECT_EQ(request.path, "/hooks/claude");
    EXPECT_EQ(request.header("x-kestro-hook-secret"), received.secret);
    auto event = ClaudeHookEvent::decode(request.body);
    ASSERT_TRUE(event) << request.body;
    events.push_back(*event);
  }
  std::vector<Kind> kinds;
  for (const auto &event : events) {
    kinds.push_back(event.kind);
    // The id itself is new with each run, so the test asks only that it is present and the same in
    // all events.
    EXPECT_FALSE(event.sessionId.empty());
    EXPECT_EQ(event.sessionId, events.front().sessionId);
    EXPECT_EQ(event.cwd, project.string());
  }
  // Being signed out shows as stopFailure between the prompt and the end of the session. ASSERT is
  // needed because the lines below index into events.
  ASSERT_EQ(kinds, (std::vector<Kind>{Kind::sessionStart, Kind::userPromptSubmit, Kind::stopFailure,
                                      Kind::sessionEnd}));
  EXPECT_EQ(events[1].prompt, "hello");
  EXPECT_EQ(ClaudeFailure::diagnosis(events[2].error, events[2].errorDetails),
            FailureDiagnosis::notSignedIn());
  // The sign-in problem must be recognised from the assistant's last message alone as well as from
  // the error fields.
  EXPECT_EQ(ClaudeFailure::diagnosis(events[2].lastAssistantMessage),
            FailureDiagnosis::notSignedIn());
}

} // namespace
} // namespace kestro
