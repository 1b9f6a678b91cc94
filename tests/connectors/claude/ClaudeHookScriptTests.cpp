// The hook script run by sh through its hook command, against the loopback hook server: the
// payload arrives unchanged with the secret, a successful answer is printed unchanged, and every
// failure (no server, a refused secret, an error status, a time-out) prints nothing and exits 0.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/AsyncQueue.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Server = LocalHookServer;
namespace Installer = ClaudeHookInstaller;

struct ScriptRun {
  std::string output;
  ExitStatus status;
};

constexpr const char *stopPayload =
    "{\"hook_event_name\":\"Stop\",\"last_assistant_message\":\"完成 / done\"}\n";
constexpr const char *permissionPayload =
    R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})";
constexpr const char *allowAnswer =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";

// The script installed in a support folder whose name needs quoting, run the way Claude Code
// runs a hook command, in an environment whose proxies and curl configuration would break any
// request that used them.
struct Harness {
  testing::TempDir root{"claude-hook-script"};
  fs::path support = root / "it's support";
  fs::path tmp = root / "tmp";
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  AsyncQueue<Server::Request> requests = AsyncQueue<Server::Request>::unbounded();
  std::vector<std::shared_ptr<Server::Hold>> holds;
  // The answer to each request; a hold when absent.
  std::optional<Server::Response> response;

  Harness() {
    fs::create_directories(tmp);
    root.write("home/.curlrc", "proxy = \"http://127.0.0.1:9\"\n");
    Installer::install(ClaudePaths(root / "claude", std::vector<fs::path>{}), support);
  }

  std::unique_ptr<Server> server(Executor executor) {
    Server::Options options;
    options.supportDirectory = support;
    options.portFileName = std::string(Server::portFileName);
    options.sharedSecret = SharedSecret::platformDefault();
    options.clock = clock;
    return std::make_unique<Server>(executor, options, [this](Server::Request request) {
      return handle(this, std::move(request));
    });
  }

  static Awaitable<Server::Reply> handle(Harness *self, Server::Request request) {
    self->requests.push(request);
    if (self->response) {
      co_return *self->response;
    }
    auto hold = std::make_shared<Server::Hold>();
    self->holds.push_back(hold);
    co_return hold;
  }

  Environment environment() const {
    Environment environment = System::currentEnvironment();
    environment["TMPDIR"] = tmp.string();
    environment["HOME"] = (root / "home").string();
    for (const char *name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
      environment[name] = "http://127.0.0.1:9";
    }
    environment.erase("NO_PROXY");
    environment.erase("no_proxy");
    return environment;
  }

  // The script started as Claude Code starts a hook: through its hook command (or, where the
  // test signals it, directly), the payload written and the input closed.
  Awaitable<std::shared_ptr<ChildProcess>> start(std::string payload,
                                                 bool throughHookCommand = true) {
    ChildProcess::Options options;
    options.clock = Clock::system();
    fs::path script = Installer::scriptPath(support);
    options.arguments =
        throughHookCommand
            ? std::vector<std::string>{"/bin/sh", "-c", Installer::hookCommand(script)}
            : std::vector<std::string>{"/bin/sh", script.string()};
    options.environment = environment();
    std::shared_ptr<ChildProcess> child =
        ChildProcess::start(co_await boost::asio::this_coro::executor, options);
    try {
      co_await child->write(payload);
    } catch (const boost::system::system_error &) {
      // The script may end before it reads anything.
    }
    child->closeStandardInput();
    co_return child;
  }

  static Awaitable<ScriptRun> finish(std::shared_ptr<ChildProcess> child) {
    ScriptRun result;
    result.output = co_await child->readToEnd();
    result.status = co_await child->wait();
    co_return result;
  }

  Awaitable<ScriptRun> run(std::string payload) {
    auto child = co_await start(std::move(payload));
    co_return co_await finish(child);
  }

  std::vector<fs::path> temporaryFiles() const {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(tmp)) {
      files.push_back(entry.path());
    }
    return files;
  }
};

const ExitStatus success{};

TEST(ClaudeHookScript, PostsThePayloadWithTheSecretAndPrintsTheAnswer) {
  Harness h;
  h.response = Server::Response::json(std::string(allowAnswer) + "\n");
  auto [run, request, secret] = testing::runCoroutine(
      [&]() -> Awaitable<std::tuple<ScriptRun, Server::Request, std::string>> {
        auto server = h.server(co_await boost::asio::this_coro::executor);
        server->start();
        std::string secret = *server->activeSecret();
        ScriptRun run = co_await h.run(stopPayload);
        auto request = co_await h.requests.next();
        co_await server->shutdown();
        co_return std::tuple{run, *request, secret};
      });
  EXPECT_EQ(run.status, success);
  EXPECT_EQ(run.output, std::string(allowAnswer) + "\n");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/hooks/claude");
  EXPECT_EQ(request.body, stopPayload);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("x-kestro-hook-secret"), secret);
  EXPECT_TRUE(h.temporaryFiles().empty());
}

TEST(ClaudeHookScript, PrintsNothingForEveryFailure) {
  struct Case {
    const char *name;
    std::function<void(Harness &)> arrange;
    bool serves;
    bool reachesHandler;
  };
  const Case cases[] = {
      {"no content", [](Harness &h) { h.response = Server::Response::noContent(); }, true, true},
      {"error status with a body",
       [](Harness &h) { h.response = Server::Response::text(500, "server trouble"); }, true, true},
      {"wrong secret",
       [](Harness &h) {
         h.response = Server::Response::json(allowAnswer);
         h.root.write("it's support/agent-secret.curlrc",
                      SharedSecret::fileText(std::string(64, '0')));
       },
       true, false},
      {"no port file", [](Harness &) {}, false, false},
      {"port zero", [](Harness &h) { h.root.write("it's support/agent.json", R"({"port":0})"); },
       false, false},
      {"port file without a port",
       [](Harness &h) { h.root.write("it's support/agent.json", R"({"port":"x"})"); }, false,
       false},
  };
  for (const auto &c : cases) {
    Harness h;
    auto [run, handled] = testing::runCoroutine([&]() -> Awaitable<std::pair<ScriptRun, bool>> {
      auto server = h.server(co_await boost::asio::this_coro::executor);
      if (c.serves) {
        server->start();
      }
      c.arrange(h);
      ScriptRun run = co_await h.run(stopPayload);
      h.requests.finish();
      auto first = co_await h.requests.next();
      bool handled = first.has_value();
      co_await server->shutdown();
      co_return std::pair{run, handled};
    });
    EXPECT_EQ(run.status, success) << c.name;
    EXPECT_EQ(run.output, "") << c.name;
    EXPECT_EQ(handled, c.reachesHandler) << c.name;
    EXPECT_TRUE(h.temporaryFiles().empty()) << c.name;
  }
}

// Real time: the script's own limit is what is tested. A Stop payload gives up after 3 s; a
// PermissionRequest payload sent before it is still waiting afterwards and gets its answer.
TEST(ClaudeHookScript, WaitsLongerForAPermissionRequestThanForOtherEvents) {
  Harness h;
  auto [stopped, permitted, modes] = testing::runCoroutine(
      [&]() -> Awaitable<std::tuple<ScriptRun, ScriptRun, std::vector<fs::perms>>> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto server = h.server(executor);
        server->start();
        OneShot<ScriptRun> permission;
        spawnDetached(executor, [&h, permission]() mutable -> Awaitable<void> {
          permission.resume(co_await h.run(permissionPayload));
        });
        co_await h.requests.next();
        // While the request is held, its copies are owner-only.
        std::vector<fs::perms> modes;
        for (const auto &file : h.temporaryFiles()) {
          modes.push_back(fs::status(file).permissions() & fs::perms::mask);
        }
        ScriptRun stopped = co_await h.run(stopPayload);
        co_await h.requests.next();
        // The Stop script has given up; the permission request is still open.
        EXPECT_TRUE(h.holds.at(0)->answer(Server::Response::json(allowAnswer)));
        ScriptRun permitted = co_await permission.value();
        co_await server->shutdown();
        co_return std::tuple{stopped, permitted, modes};
      });
  EXPECT_EQ(stopped.status, success);
  EXPECT_EQ(stopped.output, "");
  EXPECT_EQ(permitted.status, success);
  EXPECT_EQ(permitted.output, allowAnswer);
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(modes, (std::vector<fs::perms>{ownerOnly, ownerOnly}));
  EXPECT_TRUE(h.temporaryFiles().empty());
}

// Claude Code ends a hook by signalling its process group, and does so for some events (such as
// StopFailure) as soon as it has started them.
TEST(ClaudeHookScript, ReportsEventsThroughAStopSignalButDropsAHeldRequest) {
  Harness h;
  auto [reported, dropped] =
      testing::runCoroutine([&]() -> Awaitable<std::pair<ScriptRun, ScriptRun>> {
        auto server = h.server(co_await boost::asio::this_coro::executor);
        server->start();
        auto stop = co_await h.start(stopPayload, false);
        co_await h.requests.next();
        stop->signal(SIGTERM);
        h.holds.at(0)->answer(Server::Response::json("{}"));
        ScriptRun reported = co_await Harness::finish(stop);

        auto permission = co_await h.start(permissionPayload, false);
        co_await h.requests.next();
        permission->signal(SIGTERM);
        ScriptRun dropped = co_await Harness::finish(permission);
        co_await server->shutdown();
        co_return std::pair{reported, dropped};
      });
  EXPECT_EQ(reported.status, success);
  EXPECT_EQ(reported.output, "{}");
  EXPECT_EQ(dropped.status, success);
  EXPECT_EQ(dropped.output, "");
  EXPECT_TRUE(h.temporaryFiles().empty());
}

} // namespace
} // namespace kestro
