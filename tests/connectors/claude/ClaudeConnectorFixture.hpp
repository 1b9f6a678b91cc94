#pragma once

// A Claude connector over a real task store and task-token registry, driving the fake `claude`
// (tests/support/programs/fake_claude.cpp) as a real child process, with the connector's time on
// a virtual clock. The fake's output is real, so the loop runs with real waits until what a test
// waits for has happened; a real-time bound only turns a hang into a failure.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/TaskHandle.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/claude/ClaudeConnector.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeFixture.hpp"

namespace kestro::testing {

// Whether a process is gone (or a zombie nobody collected yet).
inline bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return true;
  }
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class ClaudeConnectorTest : public VirtualTimeFixture {
protected:
  static constexpr const char *sessionOne = "00000000-0000-4000-8000-000000000001";
  static constexpr const char *sessionTwo = "00000000-0000-4000-8000-000000000002";

  ClaudeConnectorTest() {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(fakeDir());
    std::filesystem::create_directories(claudeHome() / "projects");
    registry = std::make_shared<ConnectorRegistry>(
        ConnectorDescriptor::placeholders(),
        std::map<ConnectorKind, bool>{{ConnectorKind::claude, true}},
        std::map<std::string, bool>{});
    TaskStore::Configuration storeConfiguration;
    storeConfiguration.identity = AgentIdentity("computer-1", "Desk", "1.0");
    storeConfiguration.connectors = registry;
    storeConfiguration.outsideProjects.homeDirectory = dir.path().string();
    storeConfiguration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    storeConfiguration.clock = clock;
    store = TaskStore::make(context.get_executor(), storeConfiguration);
    tokens = TaskContextRegistry::create(clock);
    auto stream = std::make_shared<TaskEventStream>(store->events());
    auto *sink = &published;
    auto *removed = &removals;
    auto reader = [stream, sink, removed]() -> Awaitable<void> {
      for (;;) {
        std::optional<Event> event = co_await stream->next();
        if (!event) {
          co_return;
        }
        if (event->kind == Event::Kind::taskUpdated && event->task) {
          (*sink)[event->task->id].push_back(*event->task);
        }
        if (event->kind == Event::Kind::taskRemoved && event->taskId) {
          removed->push_back(*event->taskId);
        }
      }
    };
    subscriber = spawnTask(context.get_executor(), std::move(reader), "published");
  }

  ~ClaudeConnectorTest() override {
    if (connector) {
      // Ending a run's process tree waits on the connector's clock for what is left of its
      // group: time passes while the shutdown is awaited, as it does for a running daemon.
      auto ending = begin(connector->shutdown());
      const bool ended = loop.runUntil([&] {
        if (!*ending.done) {
          clock->advance(std::chrono::milliseconds(20));
        }
        return *ending.done;
      });
      EXPECT_TRUE(ended) << "the connector did not shut down";
    }
    subscriber.cancel();
    runReady(context);
    run(store->shutdown());
  }

  std::filesystem::path project() const { return dir / "work" / "demo"; }
  std::filesystem::path fakeDir() const { return dir / "fake"; }
  std::filesystem::path claudeHome() const { return dir / "claude-home"; }
  std::filesystem::path desktopRoot() const { return dir / "desktop" / "claude-code-sessions"; }

  // One line per run of the fake (the last one serves every later run).
  void script(const std::vector<std::string> &runs) {
    std::ofstream out(fakeDir() / "steps", std::ios::trunc);
    for (const auto &steps : runs) {
      out << steps << "\n";
    }
  }

  ClaudeConnector::Configuration configuration() {
    ClaudeConnector::Configuration out;
    out.store = store;
    out.paths = ClaudePaths(claudeHome(), std::vector<std::filesystem::path>{desktopRoot()});
    auto *program = &binary;
    out.binary = [program]() -> Awaitable<std::optional<std::string>> { co_return *program; };
    out.clock = clock;
    auto *tools = &toolsConfiguration;
    out.tools = [tools] { return *tools; };
    out.registry = tokens;
    out.baseEnvironment = Environment{{"FAKE_CLAUDE_DIR", fakeDir().string()},
                                      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                      {"HOME", dir.path().string()}};
    out.currentDirectory = dir.path().string();
    return out;
  }

  std::shared_ptr<ClaudeConnector>
  connect(std::optional<ClaudeConnector::Configuration> with = {}) {
    auto made = ClaudeConnector::create(context.get_executor(), with ? *with : configuration());
    connector = run(std::move(made));
    return connector;
  }

  // The user text of the error an operation failed with.
  template <typename T> std::string errorText(const Started<T> &started) {
    auto error = failureOf(started);
    if (!error) {
      return "no error";
    }
    try {
      std::rethrow_exception(error);
    } catch (const ConnectorError &failure) {
      return failure.message();
    } catch (const std::exception &other) {
      return std::string("other: ") + other.what();
    }
  }

  std::optional<TaskRecord> task(const std::string &id) const { return store->task(id); }
  std::optional<TaskStatus> statusOf(const std::string &sessionId) const {
    auto record = store->task("claude:" + sessionId);
    return record ? std::optional(record->status) : std::nullopt;
  }
  const ClaudeConnector::Session *session(const std::string &id) const {
    auto found = connector->sessions().find(id);
    return found == connector->sessions().end() ? nullptr : &found->second;
  }
  void waitForStatus(const std::string &sessionId, TaskStatus status) {
    pumpUntil([&] { return statusOf(sessionId) == status; });
  }
  // The statuses the phone saw for the session, in order, repeats folded.
  std::vector<TaskStatus> statusesSeen(const std::string &sessionId) {
    runReady(context);
    std::vector<TaskStatus> seen;
    for (const auto &record : published["claude:" + sessionId]) {
      if (seen.empty() || seen.back() != record.status) {
        seen.push_back(record.status);
      }
    }
    return seen;
  }

  // What the fake logged, one JSON object per entry.
  std::vector<nlohmann::json> fakeLog() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(fakeDir() / "log");
    for (std::string line; std::getline(in, line);) {
      entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }
  // The entries of one kind ("argv", "stdin", "child", "eof") of run `run` (all runs: -1).
  std::vector<nlohmann::json> logged(const std::string &key, int run = -1) const {
    std::vector<nlohmann::json> out;
    for (const auto &entry : fakeLog()) {
      if (entry.contains(key) && (run < 0 || entry["run"] == run)) {
        out.push_back(entry[key]);
      }
    }
    return out;
  }
  std::vector<std::string> argv(int run) const {
    auto entries = logged("argv", run);
    return entries.empty() ? std::vector<std::string>{}
                           : entries.front().get<std::vector<std::string>>();
  }
  int runPid(int run) const {
    for (const auto &entry : fakeLog()) {
      if (entry.contains("pid") && entry["run"] == run) {
        return entry["pid"].get<int>();
      }
    }
    return 0;
  }
  // The stdin lines of a run, parsed.
  std::vector<nlohmann::json> stdinLines(int run) const {
    std::vector<nlohmann::json> lines;
    for (const auto &line : logged("stdin", run)) {
      lines.push_back(nlohmann::json::parse(line.get<std::string>()));
    }
    return lines;
  }
  void waitForStdinLines(int run, std::size_t count) {
    pumpUntil([&] { return logged("stdin", run).size() >= count; });
  }
  // A hook call's body.
  static LocalHookServer::Request hookRequest(const nlohmann::json &payload) {
    LocalHookServer::Request request;
    request.method = "POST";
    request.path = "/hooks/claude";
    request.target = request.path;
    request.body = payload.dump();
    return request;
  }
  LocalHookServer::Reply hook(const nlohmann::json &payload) {
    return run(connector->handleHook(hookRequest(payload)));
  }
  static std::optional<LocalHookServer::Response> answeredNow(const LocalHookServer::Reply &reply) {
    if (const auto *response = std::get_if<LocalHookServer::Response>(&reply)) {
      return *response;
    }
    return std::nullopt;
  }

  TempDir dir{"kestro-claude"};
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> tokens;
  std::optional<std::string> binary = builtProgram("fake_claude").string();
  std::optional<AgentToolsConfiguration> toolsConfiguration;
  std::shared_ptr<ClaudeConnector> connector;
  std::map<std::string, std::vector<TaskRecord>> published;
  std::vector<std::string> removals;
  TaskHandle subscriber;
};

} // namespace kestro::testing
