#pragma once

// What the desktop bridge tests share: the real `codex app-server` set up offline against the
// fake model provider, the desktop app's ends of a bridge's standard streams, the bridge fixture
// program run as the desktop app would run it, and the bridge's HTTP endpoints.

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/process/DesktopBridgeDescriptor.hpp"
#include "connector_kit/rpc/JSONValue.hpp"
#include "connector_kit/rpc/ReadableHandle.hpp"
#include "connectors/codex/CodexAppServerLauncher.hpp"
#include "connectors/codex/CodexDesktopBridgeHost.hpp"
#include "platform/Console.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/TempDir.hpp"
#include "support/fake-codex-provider/CodexTestEnvironment.hpp"
#include "support/fake-codex-provider/FakeCodexProvider.hpp"

namespace kestro::codex::harness {

namespace fs = std::filesystem;

// The pinned codex in a temporary home, configured for the fake provider.
struct RealCodexSetup {
  explicit RealCodexSetup(const Executor &executor) : provider(executor) {
    for (const auto &path : {home, codexHome, project}) {
      fs::create_directories(path);
    }
    provider.start();
    provider.writeConfig(codexHome);
    auto detected = detectedAppServerLauncher(Clock::system(), codexHome, CodexPaths::Files::live(),
                                              kestro::testing::isolatedCodexContext(home));
    if (!detected) {
      throw std::runtime_error("the pinned codex was not found");
    }
    launcher = std::move(*detected);
  }

  kestro::testing::TempDir folder{"codex-bridge"};
  fs::path home = folder / "home";
  fs::path codexHome = folder / "codex-home";
  fs::path project = folder / "project";
  // Not created beforehand: the bridge makes it owner-only.
  fs::path bridgeFolder = folder / "support" / "codex-desktop-bridge";
  kestro::testing::FakeCodexProvider provider;
  AgentSubprocessLauncher launcher{"", {}, std::nullopt, std::nullopt, Clock::system()};
};

// The desktop app's side of a bridge's standard streams.
class DesktopStreams {
public:
  DesktopStreams(const Executor &executor, FileDescriptor toBridge, FileDescriptor fromBridge)
      : toBridge_(std::move(toBridge)), fromBridge_(executor, std::move(fromBridge)) {
    auto chunks = chunks_;
    fromBridge_.setReadabilityHandler([chunks](std::string_view bytes) {
      if (bytes.empty()) {
        chunks.finish();
      } else {
        chunks.push(std::string(bytes));
      }
    });
  }
  ~DesktopStreams() { fromBridge_.finishReading(); }

  void send(const JSONValue &message) {
    System::writeWholeIgnoringErrors(toBridge_.get(), message.acpLineOrThrow() + "\n");
  }
  // Ends the bridge's input, as the desktop app quitting does.
  void closeInput() { toBridge_.reset(); }

  // The first message received (earlier ones included) that satisfies `wanted`.
  Awaitable<JSONValue> until(std::function<bool(const JSONValue &)> wanted) {
    for (std::size_t index = 0;; ++index) {
      while (index >= received.size()) {
        auto next = chunks_.next();
        std::optional<std::string> chunk = co_await std::move(next);
        if (!chunk) {
          throw std::runtime_error("the bridge closed its output");
        }
        for (const auto &line : lines_.append(*chunk)) {
          received.push_back(JSONValue::parse(line));
        }
      }
      if (wanted(received[index])) {
        co_return received[index];
      }
    }
  }
  Awaitable<JSONValue> answerTo(JSONValue id) {
    std::function<bool(const JSONValue &)> wanted = [id](const JSONValue &message) {
      return message["method"] == nullptr && message["id"] && *message["id"] == id;
    };
    co_return co_await until(std::move(wanted));
  }
  Awaitable<JSONValue> message(std::string method) {
    std::function<bool(const JSONValue &)> wanted = [method](const JSONValue &message) {
      return message["method"] && *message["method"] == JSONValue(method);
    };
    co_return co_await until(std::move(wanted));
  }

  std::vector<JSONValue> received;

private:
  FileDescriptor toBridge_;
  ReadableHandle fromBridge_;
  AsyncQueue<std::string> chunks_ = AsyncQueue<std::string>::unbounded();
  BridgeLineBuffer lines_;
};

inline JSONValue initializeRequest(JSONValue id) {
  return JSONValue::object(
      {{"id", std::move(id)},
       {"method", "initialize"},
       {"params", JSONValue::object({{"clientInfo", JSONValue::object({{"name", "desktop-test"},
                                                                       {"version", "1.0"}})}})}});
}

// The bridge fixture program over the real codex, its standard streams held by the test.
class BridgeFixture {
public:
  BridgeFixture(const Executor &executor, const RealCodexSetup &codex) {
    SpawnOptions options;
    options.arguments = {kestro::testing::builtProgram("codex_bridge_fixture").string(),
                         codex.bridgeFolder.string(), codex.launcher.executablePath};
    for (const auto &argument : codex.launcher.arguments) {
      options.arguments.push_back(argument);
    }
    options.environment = codex.launcher.environment;
    options.standardError = SpawnOptions::Stream::inherit;
    child_ = System::spawnProcess(options);
    desktop.emplace(executor, std::move(child_.standardInput), std::move(child_.standardOutput));
  }
  ~BridgeFixture() {
    if (!collected_) {
      System::signalProcessGroup(child_.processId, SIGKILL);
      System::collectExitStatus(child_.processId, true);
    }
  }

  int processId() const { return child_.processId; }

  // Waits for the fixture's end.
  Awaitable<ExitStatus> exit() {
    const int pid = child_.processId;
    auto collect = [pid] { return System::collectExitStatus(pid, true); };
    std::optional<ExitStatus> status = co_await runBlocking(std::move(collect));
    collected_ = true;
    co_return status.value_or(ExitStatus{ExitStatus::Kind::exited, -1});
  }

  std::optional<DesktopStreams> desktop;

private:
  SpawnedProcess child_;
  bool collected_ = false;
};

// One request to a bridge endpoint with the given token.
inline Awaitable<HTTPResponse> callBridge(std::int64_t port, std::string token, std::string path,
                                          std::string body = "{}") {
  BeastHTTPClient http{Clock::system()};
  HTTPRequest request = HTTPRequest::loopbackPost(port, path, std::move(body));
  request.headers = {{"Authorization", "Bearer " + token}};
  auto exchange = http.send(std::move(request));
  co_return co_await std::move(exchange);
}

} // namespace kestro::codex::harness
