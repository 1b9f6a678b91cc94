#pragma once

// A task store on a virtual clock, with a registry of every built-in kind plus two ACP agents,
// a subscriber that collects what the stream delivers, and builders for records and projects.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/TaskHandle.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {

inline constexpr const char *agentId = "agent-1";
inline constexpr const char *home = "/home/user";
inline constexpr const char *repo = "/work/repo";

inline TaskRecord record(std::string id, TaskStatus status = TaskStatus::running,
                         std::string updatedAt = "2024-05-01T09:00:00Z",
                         std::string projectPath = repo) {
  TaskRecord task;
  task.id = std::move(id);
  auto colon = task.id.find(':');
  task.source = fromWire<TaskSource>(task.id.substr(0, colon)).value_or(TaskSource::codex);
  if (task.source == TaskSource::acp) {
    auto parts = AcpTaskId::parse(task.id);
    task.connectorId = parts ? parts->connectorId : std::string();
  }
  task.agentId = agentId;
  task.title = "title of " + task.id;
  task.projectPath = std::move(projectPath);
  task.projectName = "repo";
  task.status = status;
  task.startedAt = "2024-05-01T08:00:00Z";
  task.updatedAt = std::move(updatedAt);
  return task;
}

inline Project project(std::string path, std::string lastUsedAt, std::string agent = agentId) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  return Project{std::move(agent),      std::move(path), std::move(name),
                 std::move(lastUsedAt), false,           std::nullopt};
}

inline std::vector<Event::Kind> kinds(const std::vector<Event> &events) {
  std::vector<Event::Kind> out;
  for (const auto &event : events) {
    out.push_back(event.kind);
  }
  return out;
}

inline std::vector<Notify> notifications(const std::vector<Event> &events) {
  std::vector<Notify> out;
  for (const auto &event : events) {
    if (event.kind == Event::Kind::notify) {
      out.push_back(*event.notify);
    }
  }
  return out;
}

class TaskStoreTest : public ::testing::Test {
protected:
  TaskStoreTest() {
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    registry->setAcpEntries({{"alpha", "Alpha Agent"}, {"beta", "Beta"}});
    configuration.identity = AgentIdentity(agentId, "Desk", "1.0");
    configuration.connectors = registry;
    configuration.outsideProjects.homeDirectory = home;
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    configuration.clock = clock;
  }

  ~TaskStoreTest() override {
    if (subscriber) {
      subscriber.cancel();
      runReady(context);
    }
    if (store) {
      runMain(context, store->shutdown());
    }
  }

  // Builds the store from `configuration` (tests adjust it first).
  TaskStore &open() {
    store = TaskStore::make(context.get_executor(), configuration);
    return *store;
  }

  // Subscribes and collects every delivered event into `received` as it arrives.
  void subscribe() {
    stream = std::make_shared<TaskEventStream>(store->events());
    auto events = stream;
    auto *sink = &received;
    auto reader = [events, sink]() mutable -> Awaitable<void> {
      while (auto event = co_await events->next()) {
        sink->push_back(std::move(*event));
      }
    };
    subscriber = spawnTask(context.get_executor(), std::move(reader), "subscriber");
    runReady(context);
  }

  // Runs what is ready and returns what arrived since the last call.
  std::vector<Event> delivered() {
    runReady(context);
    std::vector<Event> out;
    out.swap(received);
    return out;
  }

  // Lets started work reach its sleeps, then moves virtual time on.
  void advance(std::chrono::seconds by) {
    runReady(context);
    clock->advance(by);
  }

  // Lets folder probes (their listing runs on a thread of its own) and their virtual time-outs
  // finish: waits for each posted result while a probe timer still sleeps.
  void settleProbes() {
    runReady(context);
    context.restart();
    for (int i = 0; i < 10000 && clock->sleeperCount() > 0; ++i) {
      context.run_one();
    }
    runReady(context);
  }

  // A folder probe on the virtual clock whose listing answers from `answers` (readable when a
  // path is not listed).
  DirectoryProbe probe(std::map<std::string, DirectoryProbe::Access> answers) {
    DirectoryProbe out;
    out.clock = clock;
    out.timeout = std::chrono::seconds(2);
    out.access = [answers](const std::string &path) -> std::optional<DirectoryProbe::Access> {
      auto found = answers.find(path);
      return found == answers.end() ? DirectoryProbe::Access::readable : found->second;
    };
    out.folder = [](const std::string &) { return FailureDiagnosis::Folder(FailureFolder::other); };
    return out;
  }

  TempDir dir;
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<ConnectorRegistry> registry;
  TaskStore::Configuration configuration;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskEventStream> stream;
  TaskHandle subscriber;
  std::vector<Event> received;
};

} // namespace kestro::testing
