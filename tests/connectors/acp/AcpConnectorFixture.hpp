/*
 * Builds the store, token registry and archive in one temporary directory and hands them to each
 * connector a test creates. Tests usually call connect, or change a configuration and pass it to
 * connectConfigured, then pump the loop until a status appears. Results can be read from the
 * store, from the updates a background reader collects in published, from the health and change
 * callbacks, and from the log the agent process writes. Teardown stops the connectors first, then
 * the reader, then the store.
 */
#pragma once

// An ACP connector driving the fake ACP agent (tests/support/programs/fake_acp_agent.cpp) as a
// real child process, over a real task store, task-token registry and session archive, with the
// connector's time on a virtual clock. The agent's input and output are real, so the loop is run
// with real waits until what a test waits for has happened; a real-time bound only turns a hang
// into a failure.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/TaskHandle.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeFixture.hpp"

namespace kestro::acp::harness {

using kestro::testing::Started;
using kestro::testing::TempDir;
using kestro::testing::VirtualTimeFixture;

// One onHealth call as the connector made it, without its first argument. Equality lets a test
// compare reports directly.
struct HealthReport {
  ConnectorInfo::Status status = ConnectorInfo::Status::ok;
  std::optional<std::string> detail;
  bool handshakeFailed = false;
  bool operator==(const HealthReport &) const = default;
};

// Connectors made by one fixture share its store, tokens and archive, so a test can shut one down
// and create another to see what carries over, as after a restart of the host.
class AcpConnectorTest : public VirtualTimeFixture {
protected:
  static constexpr const char *agentId = "fake";
  static constexpr const char *agentName = "Fake Agent";

  AcpConnectorTest() {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(dir / "state");
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    registry->setAcpEntries({{agentId, agentName}});
    TaskStore::Configuration storeConfiguration;
    storeConfiguration.identity = AgentIdentity("computer-1", "Desk", "1.0");
    storeConfiguration.connectors = registry;
    storeConfiguration.outsideProjects.homeDirectory = dir.path().string();
    storeConfiguration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    storeConfiguration.clock = clock;
    storeConfiguration.phoneTasksURL = phoneTasksFile();
    store = TaskStore::make(context.get_executor(), storeConfiguration);
    tokens = TaskContextRegistry::create(clock);
    archive = std::make_shared<AcpSessionArchive>(dir / "acp-sessions.json", clock);
    // The event stream is taken before a test can create a task, so the reader is in place for the
    // first update.
    auto stream = std::make_shared<TaskEventStream>(store->events());
    auto *sink = &published;
    // Copies each updated record into published in order of arrival and ends when the stream does.
    // It writes through a plain pointer to a member, so it must be finished before the fixture's
    // members are destroyed.
    auto reader = [stream, sink]() -> Awaitable<void> {
      for (;;) {
        std::optional<Event> event = co_await stream->next();
        if (!event) {
          co_return;
        }
        if (event->kind == Event::Kind::taskUpdated && event->task) {
          (*sink)[event->task->id].push_back(*event->task);
        }
      }
    };
    subscriber = spawnTask(context.get_executor(), std::move(reader), "published");
  }

  // Connectors go first because they work on the store. After the cancel, the loop runs once more
  // so the reader can unwind while published still exists. A test may already have shut a
  // connector down itself, so shutdown has to accept a second call.
  ~AcpConnectorTest() override {
    for (const auto &connector : connectors) {
      run(connector->shutdown());
    }
    subscriber.cancel();
    runReady(context);
    run(store->shutdown());
  }

  // The statuses the phone saw for the task, in order, repeats folded.
  std::vector<TaskStatus> statusesSeen(const std::string &id) {
    // Lets the reader take in events that are already queued; without this the latest statuses
    // could be missing.
    runReady(context);
    std::vector<TaskStatus> seen;
    for (const auto &record : published[id]) {
      // Only neighbouring repeats are folded: running, running, completed gives two entries, while
      // running, waitingApproval, running keeps all three.
      if (seen.empty() || seen.back() != record.status) {
        seen.push_back(record.status);
      }
    }
    return seen;
  }

  std::filesystem::path project() const { return dir / "projects" / "demo"; }
  std::filesystem::path logFile() const { return dir / "agent.log"; }
  std::filesystem::path phoneTasksFile() const { return dir / "support" / "phone-tasks.json"; }

  AcpAgentSpec spec(Environment environment = {}) const {
    // These two entries replace any the caller passed; other variables go through to the agent
    // unchanged. The log path is the same for every connector of the fixture, so counts from
    // logged cover them all.
    environment["FAKE_ACP_LOG"] = logFile().string();
    environment["FAKE_ACP_STATE"] = (dir / "state").string();
    return AcpAgentSpec{agentId,
                        agentName,
                        kestro::testing::builtProgram("fake_acp_agent").string(),
                        {},
                        std::move(environment),
                        AcpAgentSpec::Origin::manifest,
                        true};
  }

  AcpConnector::Configuration configuration(AcpAgentSpec agent) {
    AcpConnector::Configuration out;
    out.spec = std::move(agent);
    out.store = store;
    out.registry = tokens;
    out.archive = archive;
    out.directoryProbe = DirectoryProbe::live(dir.path().string(), clock);
    out.clientVersion = "9.9.9";
    out.clock = clock;
    out.homeDirectory = dir.path().string();
    // The callbacks keep plain pointers to fixture members, which is why the destructor shuts down
    // every connector before those members go.
    auto *reports = &health;
    out.onHealth = [reports](std::string, ConnectorInfo::Status status,
                             std::optional<std::string> detail,
                             bool handshakeFailed) -> Awaitable<void> {
      reports->push_back({status, std::move(detail), handshakeFailed});
      co_return;
    };
    auto *changes = &tasksChanged;
    out.onTasksChanged = [changes]() -> Awaitable<void> {
      ++*changes;
      co_return;
    };
    return out;
  }

  std::shared_ptr<AcpConnector> connectConfigured(AcpConnector::Configuration with) {
    auto connector = AcpConnector::make(context.get_executor(), std::move(with));
    // Kept here so the destructor can shut it down even if the test has dropped its own pointer.
    connectors.push_back(connector);
    return connector;
  }
  std::shared_ptr<AcpConnector> connect(Environment environment = {}) {
    return connectConfigured(configuration(spec(std::move(environment))));
  }

  std::optional<TaskRecord> task(const std::string &id) const { return store->task(id); }
  // An unknown task reads as idle, so waiting for idle succeeds at once when the task doesn't
  // exist.
  TaskStatus statusOf(const std::string &id) const {
    auto record = store->task(id);
    return record ? record->status : TaskStatus::idle;
  }
  void waitForStatus(const std::string &id, TaskStatus status) {
    pumpUntil([&] { return statusOf(id) == status; });
  }

  // The lines the fake agent logged (its start, the methods and responses it received).
  std::vector<std::string> agentLog() const {
    std::vector<std::string> lines;
    // The file is read afresh on each call. Before the agent has written anything it may not
    // exist, and the result is then empty.
    std::ifstream in(logFile());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  std::size_t logged(const std::string &what) const {
    std::size_t count = 0;
    for (const auto &line : agentLog()) {
      // Matches the whole line or the word followed by a space: "start" counts "start 4711" but
      // not "started".
      count += line == what || line.starts_with(what + " ") ? 1 : 0;
    }
    return count;
  }
  // The process id of the agent's last start.
  int agentProcess() const {
    // Stays 0 if no start was logged. Later start lines overwrite earlier ones, and substr(6)
    // skips "start ", so "start 4711" gives 4711.
    int pid = 0;
    for (const auto &line : agentLog()) {
      if (line.starts_with("start ")) {
        pid = std::stoi(line.substr(6));
      }
    }
    return pid;
  }

  // Declared before the store and archive, and so destroyed after them, since their files lie
  // inside this directory.
  TempDir dir{"kestro-acp"};
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> tokens;
  std::shared_ptr<AcpSessionArchive> archive;
  std::vector<std::shared_ptr<AcpConnector>> connectors;
  std::map<std::string, std::vector<TaskRecord>> published;
  TaskHandle subscriber;
  std::vector<HealthReport> health;
  int tasksChanged = 0;
};

} // namespace kestro::acp::harness
