#pragma once

// A turn-process launcher that starts nothing: each launch is recorded, and the test plays the
// program by sending output and the exit through the recorded launch. Output and exit reach the
// handlers through the launch's executor, as a real run's would; `exit` is delivered once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "connector_kit/process/TurnProcess.hpp"
#include "util/Error.hpp"

namespace kestro::testing {

class FakeTurnProcess final : public TurnProcessHandle {
public:
  void interrupt() override { ++interrupts; }
  void terminate() override { ++terminates; }

  int interrupts = 0;
  int terminates = 0;
};

class FakeTurnProcessLauncher final : public TurnProcessLauncher {
public:
  struct Launch {
    Executor executor;
    TurnLaunchRequest request;
    OutputHandler onOutput;
    ExitHandler onExit;
    std::shared_ptr<FakeTurnProcess> process = std::make_shared<FakeTurnProcess>();
    bool exited = false;

    // Posts a chunk of standard output.
    void output(std::string chunk) {
      auto handler = onOutput;
      boost::asio::post(executor, [handler, chunk = std::move(chunk)] { handler(chunk); });
    }
    // Posts the end of the run (once).
    void exit(std::int32_t status) {
      if (exited) {
        return;
      }
      exited = true;
      auto handler = onExit;
      boost::asio::post(executor, [handler, status] { handler(status); });
    }
  };

  std::shared_ptr<TurnProcessHandle> launch(const Executor &executor,
                                            const TurnLaunchRequest &request,
                                            OutputHandler onOutput, ExitHandler onExit) override {
    if (failure) {
      throw Error("launch refused", *failure);
    }
    auto launch = std::make_shared<Launch>();
    launch->executor = executor;
    launch->request = request;
    launch->onOutput = std::move(onOutput);
    launch->onExit = std::move(onExit);
    launches.push_back(launch);
    if (script) {
      script(*launch);
    }
    return launch->process;
  }

  // When set, every launch fails with this user message.
  std::optional<std::string> failure;
  // Runs at each launch (after it was recorded): what the program does at once.
  std::function<void(Launch &)> script;
  std::vector<std::shared_ptr<Launch>> launches;
};

} // namespace kestro::testing
