/*
 * Runs the simulator programs as child processes and talks to the relay over HTTP. `runTool` feeds
 * a program its whole input and collects both outputs and the exit code, and `runPhone` is that
 * for one program. `RelaySimProcess` instead keeps its program running for the object's lifetime,
 * and its `url()` is what `relayState` and `relayControl` expect.
 */
#include "support/SimHarness.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "common/HttpClient.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {

namespace {

void writeAll(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // the program stopped reading; what it did is in its output
    }
    done += static_cast<std::size_t>(wrote);
  }
}

std::string readAll(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

} // namespace

ToolRun runTool(const std::string &program, const std::vector<std::string> &arguments,
                const std::string &input) {
  SpawnOptions options;
  options.arguments.push_back(program);
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  SpawnedProcess process = System::spawnProcess(options);
  ToolRun run;
  // Both outputs are drained while the input is fed. Done one after another, the program could
  // block on a full pipe that nobody reads while this side waits on a different one. Each thread
  // fills its own field of `run`, so no lock is needed.
  std::thread errors([&] { run.err = readAll(process.standardError.get()); });
  std::thread feed([&] {
    writeAll(process.standardInput.get(), input);
    // Closing the pipe is what tells the program that its input has ended.
    process.standardInput.reset();
  });
  run.out = readAll(process.standardOutput.get());
  feed.join();
  errors.join();
  auto status = System::collectExitStatus(process.processId, true);
  // A program that did not exit by itself, or has no status, gives -1.
  run.exitCode = status && status->kind == ExitStatus::Kind::exited ? status->code : -1;
  return run;
}

ToolRun runPhone(const std::vector<std::string> &arguments, const std::string &input) {
  return runTool(builtProgram("kestro-phone-sim").string(), arguments, input);
}

RelaySimProcess::RelaySimProcess(const std::vector<std::string> &options) {
  SpawnOptions spawn;
  spawn.arguments = {builtProgram("kestro-relay-sim").string(), "--port", "0"};
  spawn.arguments.insert(spawn.arguments.end(), options.begin(), options.end());
  spawn.standardInput = SpawnOptions::Stream::null;
  spawn.standardError = SpawnOptions::Stream::inherit;
  process_ = System::spawnProcess(spawn);
  std::string line;
  char c = 0;
  // Reads a byte at a time, so nothing after the first line is taken. The line "40123" becomes
  // port 40123; a program that ends without printing leaves the line empty, and `stoi` throws.
  while (::read(process_.standardOutput.get(), &c, 1) == 1 && c != '\n') {
    line += c;
  }
  try {
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  } catch (const std::exception &) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended and collected here.
    System::signalProcessGroup(process_.processId, SIGKILL);
    System::collectExitStatus(process_.processId, true);
    throw std::runtime_error("kestro-relay-sim printed no port: \"" + line + "\"");
  }
}

RelaySimProcess::~RelaySimProcess() {
  System::signalProcessGroup(process_.processId, SIGTERM);
  System::collectExitStatus(process_.processId, true);
}

std::string RelaySimProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json relayState(LoopThread &loop, const std::string &relayURL) {
  sim::HttpCall call;
  call.url = sim::appendingPath(relayURL, {"_sim", "state"});
  auto response = awaitOn(loop, sim::httpExchange(std::move(call)));
  // The status is not looked at: a body that is not JSON makes `parse` throw, and a JSON one is
  // returned whatever the status.
  return nlohmann::json::parse(response.body);
}

void relayControl(LoopThread &loop, const std::string &relayURL, const nlohmann::json &control) {
  sim::HttpCall call;
  call.method = "POST";
  call.url = sim::appendingPath(relayURL, {"_sim", "control"});
  call.body = control.dump();
  auto response = awaitOn(loop, sim::httpExchange(std::move(call)));
  if (response.status != 200) {
    throw std::runtime_error("the relay refused a control request: " + response.body);
  }
}

} // namespace kestro::testing
