#pragma once

// A scripted agent process and its launcher, for tests in virtual time (the Codex app-server
// client, the ACP connector). The test plays the agent: it reads the lines the client wrote,
// writes output in whatever chunks it likes, ends the output and reports the exit when it
// chooses.
//
//   auto launcher = std::make_shared<FakeAgentProcessLauncher>();
//   auto client = CodexAppServer::create(executor, launcher, configuration, clock);
//   client->start();
//   runReady(context);
//   auto &process = *launcher->processes.at(0);
//   process.written();                              // {"{\"id\":1,\"method\":\"initialize\",…}"}
//   process.emit(R"({"id":1,"result":{}})" "\n");  // stdout, one chunk
//   process.exit(1);                                // end of output, then the exit record

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/AsyncQueue.hpp"
#include "async/OneShot.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/rpc/JSONValue.hpp"

namespace kestro::testing {

class FakeAgentProcess final : public AgentProcess {
public:
  // Standard output, in the chunks given.
  void emit(std::string chunk) { output_.push(std::move(chunk)); }
  // One JSON line per value.
  void emitLine(const JSONValue &value) { emit(value.acpLineOrThrow() + "\n"); }
  // The end of standard output; the exit record may follow later (`deliverExit`).
  void endOutput() { output_.finish(); }
  void deliverExit(AgentProcessExit exit) { exit_.resume(std::move(exit)); }
  void exit(int status, std::optional<std::string> reason = std::nullopt) {
    endOutput();
    deliverExit({status, std::move(reason)});
  }
  // Reading standard output fails with this error from now on.
  void failReads(std::exception_ptr error) {
    readFailure_ = std::move(error);
    output_.push({});
  }
  // Writes fail with this error from now on.
  void failWrites(std::exception_ptr error) { writeFailure_ = std::move(error); }

  // Everything written to standard input, cut into lines (without their line feeds).
  std::vector<std::string> written() const {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (auto end = input_.find('\n'); end != std::string::npos; end = input_.find('\n', start)) {
      lines.push_back(input_.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // The written lines parsed.
  std::vector<JSONValue> writtenMessages() const {
    std::vector<JSONValue> messages;
    for (const auto &line : written()) {
      messages.push_back(JSONValue::parse(line));
    }
    return messages;
  }
  bool terminated() const { return terminated_; }

  // What `terminate` does: by default the output ends and the process exits with SIGTERM's
  // status; a process that ignores it keeps running.
  bool exitsOnTerminate = true;

  Awaitable<std::optional<std::string>> readStdout() override {
    if (readFailure_) {
      std::rethrow_exception(readFailure_);
    }
    auto next = output_.next();
    std::optional<std::string> chunk = co_await std::move(next);
    if (readFailure_) {
      std::rethrow_exception(readFailure_);
    }
    co_return chunk;
  }
  Awaitable<void> writeStdin(std::string data) override {
    if (writeFailure_) {
      std::rethrow_exception(writeFailure_);
    }
    input_ += data;
    co_return;
  }
  void terminate() override {
    terminated_ = true;
    if (exitsOnTerminate) {
      exit(143);
    }
  }
  Awaitable<AgentProcessExit> waitForExit() override {
    auto wait = exitWaiter();
    co_return co_await std::move(wait);
  }

private:
  // Many may wait for the exit: each gets a copy of the one record.
  Awaitable<AgentProcessExit> exitWaiter() {
    if (!exitRecord_) {
      auto wait = exit_.value();
      exitRecord_ = co_await std::move(wait);
    }
    co_return *exitRecord_;
  }

  AsyncQueue<std::string> output_ = AsyncQueue<std::string>::unbounded();
  OneShot<AgentProcessExit> exit_;
  std::optional<AgentProcessExit> exitRecord_;
  std::string input_;
  std::exception_ptr readFailure_;
  std::exception_ptr writeFailure_;
  bool terminated_ = false;
};

// Hands out a fresh FakeAgentProcess per launch, or throws the next scripted failure.
class FakeAgentProcessLauncher final : public AgentProcessLauncher {
public:
  std::shared_ptr<AgentProcess> launch(const Executor &) const override {
    ++attempts;
    if (!failures.empty()) {
      auto failure = failures.front();
      if (failures.size() > 1 || !keepFailing) {
        failures.pop_front();
      }
      std::rethrow_exception(failure);
    }
    auto process = std::make_shared<FakeAgentProcess>();
    processes.push_back(process);
    return process;
  }

  // Launches fail with these errors, in order; with `keepFailing` the last one repeats.
  mutable std::deque<std::exception_ptr> failures;
  bool keepFailing = false;
  mutable int attempts = 0;
  mutable std::vector<std::shared_ptr<FakeAgentProcess>> processes;
};

} // namespace kestro::testing
