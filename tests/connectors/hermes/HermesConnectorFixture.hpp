#pragma once

// A Hermes connector over a real task store, on a test context with a virtual clock: the
// launcher is chosen by the test (the scripted fake, or real child processes of fake_hermes),
// the Hermes home is a temporary folder, and commands run as background coroutines whose
// outcome the test waits for.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/hermes/HermesConnector.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro::hermes::testing {

using namespace std::chrono_literals;

// A command running in the background: its outcome or error once it has ended.
struct Pending {
  std::optional<ConnectorOutcome> outcome;
  std::exception_ptr error;
  bool done = false;

  // The error's text; empty when there is none or it is no ConnectorError.
  std::string errorText() const {
    auto failure = ::kestro::testing::errorAs<ConnectorError>(error);
    return failure ? failure->message() : std::string();
  }
};

class HermesConnectorTest : public ::testing::Test {
protected:
  HermesConnectorTest() {
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.clock = loop.clock;
    store = TaskStore::make(loop.context.get_executor(), configuration);
    std::filesystem::create_directories(project);
  }

  ~HermesConnectorTest() override {
    if (connector) {
      connector->stop();
    }
    connector.reset();
    // Sleeps still pending on the virtual clock (a delayed release, a process's grace) run out,
    // so that no coroutine is left holding the clock that holds it.
    for (int wake = 0; wake < 1000 && loop.clock->advanceToNextDeadline(); ++wake) {
      settle();
    }
    runMain(loop.context, store->shutdown());
  }

  // Builds the connector with the launcher; `folders` answers the folder probe (readable when a
  // path is not listed).
  void make(std::shared_ptr<TurnProcessLauncher> launcher,
            std::map<std::string, DirectoryProbe::Access> folders = {}) {
    HermesConnector::Dependencies deps;
    deps.store = store;
    deps.paths = HermesPaths{home.path() / ".hermes"};
    deps.binary = [this] { return binary; };
    deps.launcher = std::move(launcher);
    deps.directoryProbe.access = [folders](const std::string &path) {
      auto found = folders.find(path);
      return std::optional(found == folders.end() ? DirectoryProbe::Access::readable
                                                  : found->second);
    };
    deps.directoryProbe.folder = [](const std::string &) {
      return FailureDiagnosis::Folder(FailureFolder::other);
    };
    deps.clock = loop.clock;
    deps.tools = [this] { return tools; };
    deps.registry = tokens;
    deps.onRunFinished = [this]() -> Awaitable<void> {
      ++runsFinished;
      co_return;
    };
    deps.environment = [this] { return environment; };
    connector = HermesConnector::make(loop.context.get_executor(), std::move(deps));
  }

  // Starts a command in the background.
  std::shared_ptr<Pending> command(Awaitable<ConnectorOutcome> task) {
    auto pending = std::make_shared<Pending>();
    auto body = [pending, task = std::move(task)]() mutable -> Awaitable<void> {
      try {
        pending->outcome = co_await std::move(task);
      } catch (...) {
        pending->error = std::current_exception();
      }
      pending->done = true;
    };
    spawnDetached(loop.context.get_executor(), std::move(body));
    return pending;
  }

  // Runs a command to its end.
  std::shared_ptr<Pending> finished(Awaitable<ConnectorOutcome> task) {
    auto pending = command(std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return pending->done; }));
    return pending;
  }

  std::optional<TaskRecord> task(const std::string &sessionID) {
    return store->task("hermes:" + sessionID);
  }

  // Settles what is ready without moving time.
  void settle() {
    loop.context.restart();
    loop.context.run_for(20ms);
  }

  // A usable tools configuration: any executable file serves as the command-line program.
  static AgentToolsConfiguration toolsConfiguration() {
    return {::kestro::testing::builtProgram("process_fixture").string(), "http://127.0.0.1:9", {}};
  }

  ::kestro::testing::VirtualTimeLoop loop;
  ::kestro::testing::TempDir home{"kestro-hermes-home"};
  std::string project = (home.path() / "work" / "app").string();
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> tokens = TaskContextRegistry::create(loop.clock);
  std::optional<std::string> binary = "/opt/hermes/bin/hermes";
  std::optional<AgentToolsConfiguration> tools;
  Environment environment{{"PATH", "/usr/bin:/bin"}};
  int runsFinished = 0;
  std::shared_ptr<HermesConnector> connector;
};

} // namespace kestro::hermes::testing
