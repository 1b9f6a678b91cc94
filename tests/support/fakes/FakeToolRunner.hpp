#pragma once

// A tool runner for the installer and the updater that records every call and answers it from
// a script. A call the script leaves unanswered runs the real tool, so a test can script
// systemctl while tar and a freshly unpacked program run for real.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_kit/install/ProcessResult.hpp"

namespace kestro::testing {

struct ToolCall {
  std::string executable;
  std::vector<std::string> arguments;

  bool operator==(const ToolCall &) const = default;
  // The executable and the arguments joined by blanks, for compact expectations.
  std::string line() const {
    std::string text = executable;
    for (const auto &argument : arguments) {
      text += " " + argument;
    }
    return text;
  }
};

class FakeToolRunner {
public:
  using Script = std::function<std::optional<ProcessResult>(const ToolCall &)>;

  // Without a script every call succeeds silently.
  explicit FakeToolRunner(Script script =
                              [](const ToolCall &) {
                                return std::optional<ProcessResult>(ProcessResult{0, ""});
                              })
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
  }

  ToolRunner runner() const {
    return [state = state_](std::string executable,
                            std::vector<std::string> arguments) -> Awaitable<ProcessResult> {
      ToolCall call{std::move(executable), std::move(arguments)};
      state->calls.push_back(call);
      std::optional<ProcessResult> scripted = state->script(call);
      if (scripted) {
        co_return *scripted;
      }
      ProcessResult real = co_await ProcessResult::run(
          call.executable, call.arguments, ProcessResult::defaultTimeLimit, Clock::system());
      co_return real;
    };
  }

  const std::vector<ToolCall> &calls() const { return state_->calls; }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const auto &call : state_->calls) {
      lines.push_back(call.line());
    }
    return lines;
  }

private:
  struct State {
    Script script;
    std::vector<ToolCall> calls;
  };
  std::shared_ptr<State> state_;
};

} // namespace kestro::testing
