#pragma once

// What the connector fixtures share: a real task store on a test context with a virtual clock,
// and commands run as background coroutines whose outcome the test waits for. Connectors that run
// their agent once per turn (Hermes, Pi) also share how the connector is built: a launcher chosen
// by the test (the scripted fake or real child processes), a folder probe the test answers, the
// task tools and the environment the test sets.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/process/TurnProcess.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakeTurnProcessLauncher.hpp"

namespace kestro::testing {

// A command running in the background: its outcome or error once it has ended.
struct Pending {
  std::optional<ConnectorOutcome> outcome;
  std::exception_ptr error;
  bool done = false;

  // The error's user text; empty when there is none or it is no kestro::Error.
  std::string errorText() const {
    auto failure = errorAs<Error>(error);
    return failure ? failure->userMessage() : std::string();
  }
};

class ConnectorFixture : public ::testing::Test {
protected:
  ConnectorFixture() {
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.clock = loop.clock;
    store = TaskStore::make(loop.context.get_executor(), configuration);
  }

  // Runs after the fixture's own destructor has let go of its connector.
  ~ConnectorFixture() override {
    // Sleeps still pending on the virtual clock (a delayed release, a process's grace) run out,
    // so that no coroutine is left holding the clock that holds it.
    for (int wake = 0; wake < 1000 && loop.clock->advanceToNextDeadline(); ++wake) {
      settle();
    }
    runMain(loop.context, store->shutdown());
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

  // Runs a command to its end (`bound` in real time: a real agent program on a busy machine
  // needs more than a fake).
  std::shared_ptr<Pending> finished(Awaitable<ConnectorOutcome> task,
                                    std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto pending = command(std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return pending->done; }, bound));
    return pending;
  }

  // Settles what is ready without moving time.
  void settle() {
    loop.context.restart();
    loop.context.run_for(std::chrono::milliseconds(20));
  }

  VirtualTimeLoop loop;
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
};

// A connector that runs its agent once per turn, over the shared part of its dependencies.
template <typename Connector> class TurnConnectorFixture : public ConnectorFixture {
protected:
  using Dependencies = typename Connector::Dependencies;
  using Launch = FakeTurnProcessLauncher::Launch;

  TurnConnectorFixture(std::string taskPrefix, std::string binary)
      : binary(std::move(binary)), taskPrefix_(std::move(taskPrefix)) {}

  ~TurnConnectorFixture() override {
    if (connector) {
      connector->stop();
    }
    connector.reset();
  }

  // The dependencies every such connector takes, with the launcher; `folders` answers the folder
  // probe (readable when a path is not listed).
  Dependencies dependencies(std::shared_ptr<TurnProcessLauncher> launcher,
                            std::map<std::string, DirectoryProbe::Access> folders) {
    Dependencies deps;
    deps.store = store;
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
    deps.directoryProbe.clock = loop.clock;
    deps.clock = loop.clock;
    deps.tools = [this] { return tools; };
    deps.registry = tokens;
    deps.onRunFinished = [this]() -> Awaitable<void> {
      ++runsFinished;
      co_return;
    };
    deps.environment = [this] { return environment; };
    return deps;
  }

  // The store's record of a session.
  std::optional<TaskRecord> task(const std::string &sessionId) {
    return store->task(taskPrefix_ + sessionId);
  }

  // A usable tools configuration: any executable file serves as the command-line program.
  static AgentToolsConfiguration toolsConfiguration() {
    return {builtProgram("process_fixture").string(), "http://127.0.0.1:9", {}};
  }

  // Waits until the scripted launcher has made `count` launches (a command then waits for the
  // run's session id); the last of them.
  std::shared_ptr<Launch> launched(std::size_t count) {
    EXPECT_TRUE(loop.runUntil([&] { return launcher->launches.size() >= count; }));
    return launcher->launches.size() >= count ? launcher->launches[count - 1] : nullptr;
  }

  // Starts a session in the project whose run prints `sessionLine` and keeps running.
  std::shared_ptr<Launch> runningAfter(const std::string &sessionLine) {
    auto pending = command(connector->start({project, "first prompt"}));
    auto launch = launched(launcher->launches.size() + 1);
    launch->output(sessionLine);
    EXPECT_TRUE(loop.runUntil([&] { return pending->done; }));
    EXPECT_TRUE(pending->outcome) << pending->errorText();
    return launch;
  }

  // The project folder of the test's sessions; the fixture creates it.
  std::string project;
  std::shared_ptr<FakeTurnProcessLauncher> launcher = std::make_shared<FakeTurnProcessLauncher>();

  std::shared_ptr<TaskContextRegistry> tokens = TaskContextRegistry::create(loop.clock);
  std::optional<std::string> binary;
  std::optional<AgentToolsConfiguration> tools;
  Environment environment{{"PATH", "/usr/bin:/bin"}};
  int runsFinished = 0;
  std::shared_ptr<Connector> connector;

private:
  std::string taskPrefix_;
};

} // namespace kestro::testing
