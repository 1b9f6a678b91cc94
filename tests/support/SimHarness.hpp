#pragma once

// Running the simulators from tests: the relay simulator as a child process for the length of a
// test, the phone simulator (and other programs) to their end with a given standard input, and
// coroutines on a loop thread while the test thread runs programs.

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "platform/ProcessSpawn.hpp"
#include "support/LoopThread.hpp"

namespace kestro::testing {

struct ToolRun {
  int exitCode = -1; // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on its standard input.
ToolRun runTool(const std::string &program, const std::vector<std::string> &arguments,
                const std::string &input = {});
// The same for kestro-phone-sim.
ToolRun runPhone(const std::vector<std::string> &arguments, const std::string &input = {});

// kestro-relay-sim on a free port; stopped (SIGTERM) when the object goes away.
class RelaySimProcess {
public:
  explicit RelaySimProcess(const std::vector<std::string> &options = {});
  ~RelaySimProcess();
  RelaySimProcess(const RelaySimProcess &) = delete;
  RelaySimProcess &operator=(const RelaySimProcess &) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

private:
  SpawnedProcess process_;
  std::uint16_t port_ = 0;
};

// Starts a coroutine on the loop's thread; its result (or exception) arrives in the future.
template <typename T> std::future<T> startOn(LoopThread &loop, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(loop.context(), std::move(task), boost::asio::use_future);
}

// Runs a coroutine on the loop's thread and waits for it; a task that hangs fails the test
// instead of blocking it forever.
template <typename T> T awaitOn(LoopThread &loop, boost::asio::awaitable<T> task) {
  auto future = startOn(loop, std::move(task));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("a coroutine of the test did not end");
  }
  return future.get();
}

// The relay simulator's /_sim/state, and a POST to its /_sim/control.
nlohmann::json relayState(LoopThread &loop, const std::string &relayURL);
void relayControl(LoopThread &loop, const std::string &relayURL, const nlohmann::json &control);

} // namespace kestro::testing
