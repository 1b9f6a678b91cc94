#pragma once

// Terminals in virtual time over fake pseudo-terminals: a table of sessions whose shell starts
// pass through a gate the test may hold, listeners that record what they are handed, and the
// tear-down that lets every fake terminal end so no background task outlives the test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent_core/workspace/terminals/TerminalSessions.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/TestGate.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakePseudoTerminal.hpp"

namespace kestro::testing {

using namespace std::chrono_literals;

// Records what a session hands it.
class RecordingListener : public TerminalListener {
public:
  explicit RecordingListener(std::string id) : id_(std::move(id)) {}
  const std::string &listenerId() const override { return id_; }
  void deliver(TerminalEvent event) override { events.push_back(std::move(event)); }
  void sessionEnded() override { ++endedCalls; }

  std::vector<std::size_t> outputSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto &event : events) {
      if (const auto *output = std::get_if<TerminalEvent::Output>(&event.value)) {
        sizes.push_back(output->data.size());
      }
    }
    return sizes;
  }
  std::string output() const {
    std::string all;
    for (const auto &event : events) {
      if (const auto *output = std::get_if<TerminalEvent::Output>(&event.value)) {
        all += output->data;
      }
    }
    return all;
  }

  std::vector<TerminalEvent> events;
  int endedCalls = 0;

private:
  std::string id_;
};

class TerminalFixture : public ::testing::Test {
protected:
  TerminalFixture() { makeTable({}); }

  ~TerminalFixture() override {
    // Every fake terminal ends, so pumps and exit watchers finish; the table goes first.
    table.reset();
    for (const auto &pty : ptys.started) {
      pty->endOutput();
      pty->exit(0);
      pty->finishTermination();
    }
    gate.open();
    runReady(context);
    clock->cancelSleepers();
    runReady(context);
  }

  void makeTable(TerminalSessions::Configuration configuration) {
    TerminalSessions::Dependencies dependencies;
    dependencies.factory = ptys.factory();
    // Starts run inline; while `holdStarts` is set they wait at the gate first.
    TestGate *startGate = &gate;
    bool *hold = &holdStarts;
    TerminalSessions::SpawnRunner *custom = &customRun;
    dependencies.run =
        [startGate, hold,
         custom](TerminalSessions::SpawnWork work) -> Awaitable<std::shared_ptr<PseudoTerminal>> {
      if (*custom) {
        auto pending = (*custom)(std::move(work));
        co_return co_await std::move(pending);
      }
      if (*hold) {
        co_await startGate->wait();
      }
      co_return work();
    };
    dependencies.configuration = configuration;
    dependencies.clock = clock;
    dependencies.shell = [] { return std::string("/bin/bash"); };
    dependencies.environment = [](const std::string &shell) {
      return Environment{{"SHELL", shell}, {"TERM", "xterm-256color"}};
    };
    dependencies.executor = context.get_executor();
    table = TerminalSessions::make(std::move(dependencies));
  }

  // Starts a create and returns its outcome (none while it runs) and id.
  struct Creation {
    std::shared_ptr<std::optional<std::exception_ptr>> outcome =
        std::make_shared<std::optional<std::exception_ptr>>();
    std::shared_ptr<std::string> id = std::make_shared<std::string>();
  };
  Creation startCreate(std::string cwd, std::int64_t cols = 80, std::int64_t rows = 24) {
    Creation creation;
    auto terminals = table;
    spawnDetached(context.get_executor(),
                  [creation, terminals, cwd, cols, rows]() -> Awaitable<void> {
                    try {
                      *creation.id = co_await terminals->create(cwd, cols, rows);
                      *creation.outcome = nullptr;
                    } catch (...) {
                      *creation.outcome = std::current_exception();
                    }
                  });
    runReady(context);
    return creation;
  }

  // Creates a session in `home` and returns its id; fails the test on a failure.
  std::string create(std::int64_t cols = 80, std::int64_t rows = 24) {
    auto creation = startCreate(home.path().string(), cols, rows);
    EXPECT_TRUE(creation.outcome->has_value());
    if (creation.outcome->has_value() && **creation.outcome) {
      std::rethrow_exception(**creation.outcome);
    }
    return *creation.id;
  }

  // The failure a create ended with (the test fails when it did not fail).
  static WorkspaceFailure failureOf(const Creation &creation) {
    EXPECT_TRUE(creation.outcome->has_value());
    try {
      if (creation.outcome->has_value() && **creation.outcome) {
        std::rethrow_exception(**creation.outcome);
      }
    } catch (const WorkspaceFailure &failure) {
      return failure;
    } catch (...) {
      ADD_FAILURE() << "not a workspace failure";
    }
    ADD_FAILURE() << "the create did not fail";
    return WorkspaceFailure(WorkspaceFailure::Code::exists, "none");
  }

  void endAll() {
    bool done = false;
    auto terminals = table;
    spawnDetached(context.get_executor(), [terminals, &done]() -> Awaitable<void> {
      co_await terminals->endAll();
      done = true;
    });
    runReady(context);
    EXPECT_TRUE(done);
  }

  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  FakePseudoTerminalFactory ptys;
  TestGate gate;
  bool holdStarts = false;
  // Replaces the inline start when set.
  TerminalSessions::SpawnRunner customRun;
  TempDir home{"kestro-terminal"};
  std::shared_ptr<TerminalSessions> table;
};

} // namespace kestro::testing
