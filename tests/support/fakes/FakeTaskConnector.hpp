#pragma once

// Connectors for dispatcher tests: they record every call, answer with a scripted outcome or
// failure, and can be held at a gate in the middle of a call.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "support/TestGate.hpp"

namespace kestro::testing {

struct ConnectorCall {
  std::string operation; // start, followUp, approve, interrupt, deleteTask, discard
  // The task id, or for a start the project path.
  std::string target;
  std::string prompt{};
  ImageFiles images{};
  std::optional<ModelSelection> selection{};
  std::string requestId{};
  std::optional<Command::Approve::Decision> decision{};
  std::optional<ApprovalAnswers> answers{};
  // The agent a multi-agent start named.
  std::optional<std::string> connectorId{};
};

class FakeTaskConnector : public TaskConnector {
public:
  explicit FakeTaskConnector(ConnectorKind kind, bool runsUnderKestro = true)
      : kind_(kind), runsUnderKestro_(runsUnderKestro) {}

  ConnectorKind kind() const override { return kind_; }
  bool runsUnderKestro() const override { return runsUnderKestro_; }
  bool choosesModels() const override { return takesModelChoice; }

  // Scripting. `answer` gives the outcome of a call; by default a start answers the native id
  // "new-1" and every other call the task id it was given, not retaining live ownership, running
  // under this program.
  std::function<ConnectorOutcome(const ConnectorCall &)> answer;
  // Thrown by the next calls while set.
  std::exception_ptr failure;
  // Calls wait here first while set.
  std::shared_ptr<TestGate> gate;
  // Take the model choice instead of the contract's refusal.
  bool takesModelChoice = false;
  // Delete sessions instead of the default refusal.
  bool deletesSessions = false;

  std::vector<ConnectorCall> calls;
  std::size_t count(const std::string &operation) const {
    std::size_t n = 0;
    for (const auto &call : calls) {
      n += call.operation == operation ? 1 : 0;
    }
    return n;
  }

  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override {
    ConnectorCall call{"approve", std::move(request.taskId)};
    call.requestId = std::move(request.requestId);
    call.decision = request.decision;
    call.answers = std::move(request.answers);
    co_return co_await perform(std::move(call));
  }
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override {
    ConnectorCall call{"interrupt", std::move(taskId)};
    co_return co_await perform(std::move(call));
  }
  Awaitable<void> deleteTask(std::string taskId) override {
    if (!deletesSessions) {
      co_await TaskConnector::deleteTask(std::move(taskId));
      co_return;
    }
    ConnectorCall call{"deleteTask", std::move(taskId)};
    co_await perform(std::move(call));
  }
  Awaitable<void> discard(std::string taskId) override {
    calls.push_back(ConnectorCall{"discard", std::move(taskId)});
    co_return;
  }

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override {
    ConnectorCall call{"start", std::move(request.projectPath), std::move(request.prompt),
                       std::move(request.images), std::move(request.selection)};
    co_return co_await perform(std::move(call));
  }
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override {
    ConnectorCall call{"followUp", std::move(request.taskId), std::move(request.prompt),
                       std::move(request.images), std::move(request.selection)};
    co_return co_await perform(std::move(call));
  }

  Awaitable<ConnectorOutcome> perform(ConnectorCall call) {
    calls.push_back(call);
    if (auto held = gate) {
      co_await held->wait();
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (answer) {
      co_return answer(call);
    }
    co_return ConnectorOutcome{call.operation == "start" ? std::string("new-1") : call.target,
                               false, true};
  }

private:
  ConnectorKind kind_;
  bool runsUnderKestro_;
};

// The ACP hub's double: one connector for several agents.
class FakeMultiAgentConnector : public MultiAgentConnector {
public:
  // Thrown by `checkAvailable` while set.
  std::exception_ptr unavailable;
  std::exception_ptr failure;
  std::vector<ConnectorCall> calls;
  std::vector<std::string> availabilityChecks;

  ConnectorKind kind() const override { return ConnectorKind::acp; }

  Awaitable<void> checkAvailable(std::string connectorId) override {
    availabilityChecks.push_back(connectorId);
    if (unavailable) {
      std::rethrow_exception(unavailable);
    }
    co_return;
  }
  Awaitable<ConnectorOutcome> approve(ApproveRequest request) override {
    co_return ConnectorOutcome{std::move(request.taskId), false, true};
  }
  Awaitable<ConnectorOutcome> interrupt(std::string taskId) override {
    co_return ConnectorOutcome{std::move(taskId), false, true};
  }

protected:
  Awaitable<ConnectorOutcome> startTask(StartRequest request) override {
    if (!request.connectorId) {
      throw ConnectorError("缺少 connectorId：ACP 任务要指明发给哪个 agent", false, std::nullopt);
    }
    const std::string connectorId = *request.connectorId;
    ConnectorCall call{"start", std::move(request.projectPath), std::move(request.prompt),
                       std::move(request.images)};
    call.connectorId = connectorId;
    calls.push_back(call);
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return ConnectorOutcome{connectorId + ":session-1", true, true};
  }
  Awaitable<ConnectorOutcome> followUpTask(FollowUpRequest request) override {
    ConnectorCall call{"followUp", std::move(request.taskId), std::move(request.prompt),
                       std::move(request.images)};
    calls.push_back(call);
    co_return ConnectorOutcome{call.target, false, true};
  }
};

} // namespace kestro::testing
