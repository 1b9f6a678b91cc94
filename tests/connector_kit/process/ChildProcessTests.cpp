/*
 * Tests `ChildProcess` with real programs: its pipes, the exit status, the ending of a whole
 * process group and the environment and PATH a child gets. Each test owns an `io_context` that
 * runs only when the test drives it, through `runUntilDone` or `run`, which makes it possible to
 * hold events back and choose their order. `process_fixture` plays the child in the mode given by
 * its first argument, and where a test needs the ids of processes the fixture prints them as its
 * first line. Such a line must be read before signals are sent, since it also shows that the child
 * is set up.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "connector_kit/process/ChildProcess.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;

// Runs the context until the coroutine has finished (work it started may still be pending).
template <typename T> T runUntilDone(asio::io_context &io, asio::awaitable<T> task) {
  // A context that has run out of work stays stopped, and `run_one` would then return at once
  // without doing anything, hence the restart in the loop. `get` rethrows what the coroutine
  // threw, so a failure inside it reaches the test.
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) {
      io.restart();
    }
    io.run_one();
  }
  return result.get();
}

// The program is the first argument and the mode follows it. The clock is set here so that tests
// which do not care about time need not.
ChildProcess::Options fixture(std::vector<std::string> arguments) {
  ChildProcess::Options options;
  options.clock = Clock::system();
  options.arguments = {testing::builtProgram("process_fixture").string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return options;
}

// Reads one byte at a time so that nothing after the newline is taken from later reads. At the end
// of the output it returns what it has, perhaps an empty string.
asio::awaitable<std::string> readLine(ChildProcess &child) {
  std::string line;
  char c;
  for (;;) {
    auto count = co_await child.readSome(std::span<char>(&c, 1));
    if (count != 1 || c == '\n') {
      break;
    }
    line += c;
  }
  co_return line;
}

const ExitStatus killedBy(int signal) { return {ExitStatus::Kind::signaled, signal}; }

TEST(ChildProcess, TalksOverPipesAndReportsItsEndToEveryWaiter) {
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), fixture({"echo"}));
  std::optional<ExitStatus> second;
  // This waiter is registered before the child's end, and a second one waits inside the coroutine
  // below. Both must get the status, and it must remain available afterwards.
  asio::co_spawn(io, child->wait(),
                 [&](std::exception_ptr, ExitStatus status) { second = status; });
  // Output is read while input is still being written: more than a pipe holds goes each way.
  std::string output;
  asio::co_spawn(io, child->readToEnd(),
                 [&](std::exception_ptr, std::string text) { output = std::move(text); });
  auto first = runUntilDone(io, [&]() -> asio::awaitable<ExitStatus> {
    co_await child->write("hello ");
    co_await child->write(std::string(200000, 'z'));
    // The end of its input is what makes the echoing child finish. Without this the wait below
    // would not return.
    child->closeStandardInput();
    co_return co_await child->wait();
  }());
  io.run(); // the other waiter and the reader
  io.restart();
  EXPECT_EQ(output, "hello " + std::string(200000, 'z'));
  EXPECT_EQ(first, ExitStatus{});
  EXPECT_EQ(second, ExitStatus{});
  EXPECT_EQ(child->exitStatus(), ExitStatus{});

  auto failing = ChildProcess::start(io.get_executor(), fixture({"exit", "7"}));
  EXPECT_EQ(runUntilDone(io, failing->wait()), (ExitStatus{ExitStatus::Kind::exited, 7}));
}

TEST(ChildProcess, KeepsABoundedTailOfStandardErrorComplete) {
  asio::io_context io;
  auto options = fixture({"stderr", "100000"});
  options.pipeStandardOutput = false;
  // The fixture writes 100000 letters and then "END", 100003 bytes. The tail keeps the last 1000,
  // while the callback is still handed every byte.
  options.standardErrorTailLimit = 1000;
  std::size_t seen = 0;
  options.onStandardError = [&](std::string_view piece) { seen += piece.size(); };
  auto child = ChildProcess::start(io.get_executor(), options);
  auto tail = runUntilDone(io, [&]() -> asio::awaitable<std::string> {
    // The tail is read directly after the wait, so `wait` may not return before standard error has
    // been read to its end; otherwise "END" could be missing.
    co_await child->wait();
    co_return child->standardErrorTail();
  }());
  EXPECT_EQ(tail.size(), 1000u);
  EXPECT_TRUE(tail.ends_with("xxEND")) << tail.substr(tail.size() - 10);
  EXPECT_EQ(seen, 100003u);
}

TEST(ChildProcess, TerminateEndsTheWholeGroup) {
  struct Case {
    const char *mode;
    ExitStatus expected;
  } cases[] = {
      {"", killedBy(SIGTERM)},            // a child that obeys SIGTERM
      {"ignore-term", killedBy(SIGKILL)}, // one that ignores it, as does its grandchild
  };
  for (const auto &c : cases) {
    asio::io_context io;
    auto options = fixture({"tree", c.mode});
    options.terminationGrace = std::chrono::milliseconds(300);
    auto child = ChildProcess::start(io.get_executor(), options);
    auto [line, status] =
        runUntilDone(io, [&]() -> asio::awaitable<std::pair<std::string, ExitStatus>> {
          // The line holds the child's id and then the grandchild's. Reading it first makes sure
          // that both processes exist before the group is terminated.
          std::string pids = co_await readLine(*child);
          co_return std::make_pair(pids, co_await child->terminate());
        }());
    int grandchild = 0;
    // "%*d" skips the child's own id. If the line is not as expected, `grandchild` stays 0 and the
    // assertion stops the test before that 0 is used as a process id.
    std::sscanf(line.c_str(), "%*d %d", &grandchild);
    ASSERT_GT(grandchild, 0) << c.mode;
    EXPECT_EQ(status, c.expected) << c.mode;
    // The grandchild is not this process's own child and so cannot be waited for here; its end is
    // watched for instead, with a limit of ten seconds.
    EXPECT_TRUE(testing::processEndsWithin(grandchild, std::chrono::seconds(10))) << c.mode;
    EXPECT_FALSE(System::processGroupHasLiveMembers(child->processId())) << c.mode;
  }
}

// The grace between SIGTERM and SIGKILL passes on the injected clock: a child that obeys ends
// with no time passing, one that ignores SIGTERM is killed exactly when the grace is over.
TEST(ChildProcess, TerminateWaitsItsGraceOnTheClock) {
  struct Case {
    const char *mode;
    ExitStatus expected;
  } cases[] = {{"", killedBy(SIGTERM)}, {"ignore-term", killedBy(SIGKILL)}};
  for (const auto &c : cases) {
    asio::io_context io;
    auto clock = std::make_shared<VirtualClock>(io);
    auto options = fixture({"hang", c.mode});
    options.terminationGrace = std::chrono::seconds(3);
    options.clock = clock;
    auto child = ChildProcess::start(io.get_executor(), options);
    // Terminating before "ready" could reach the child before it has begun to ignore SIGTERM, and
    // the second case would then end by the wrong signal.
    EXPECT_EQ(runUntilDone(io, readLine(*child)), "ready") << c.mode;
    const SteadyTime start = clock->now();
    auto result = asio::co_spawn(io, child->terminate(), asio::use_future);
    // Runs what is ready without moving the clock, so `terminate` gets as far as sending SIGTERM
    // and starting its grace.
    runReady(io);
    if (c.expected == killedBy(SIGKILL)) {
      EXPECT_EQ(clock->nextDeadline(), start + std::chrono::seconds(3)) << c.mode;
      // Stops at 2999 ms, where the child must still be alive, and then adds the last millisecond
      // that completes the 3 seconds.
      clock->advance(std::chrono::seconds(3) - std::chrono::milliseconds(1));
      EXPECT_FALSE(child->exitStatus()) << c.mode << ": killed before its grace was over";
      clock->advance(std::chrono::milliseconds(1));
    }
    // The clock is virtual but the child is a real process, and its end arrives in real time. The
    // loop therefore waits in short real steps and leaves the virtual clock alone.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result.get(), c.expected) << c.mode;
    EXPECT_EQ(clock->now() - start,
              c.expected == killedBy(SIGKILL) ? std::chrono::seconds(3) : Duration::zero())
        << c.mode;
    runReady(io);
    // No sleeper may be left, also when the child obeyed: the grace that was not used up has to be
    // cancelled.
    EXPECT_EQ(clock->sleeperCount(), 0u) << c.mode;
  }
}

TEST(ChildProcess, TerminateAfterTheChildEndedStillEndsWhatItLeftInItsGroup) {
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), fixture({"orphan"}));
  int grandchild = std::stoi(runUntilDone(io, readLine(*child)));
  EXPECT_EQ(runUntilDone(io, child->wait()), ExitStatus{});
  // The grandchild outlives the child, and waiting alone does not end it. That is left to the
  // terminate below.
  EXPECT_TRUE(PlatformProcess::exists(grandchild));
  // The status is still the child's own normal end, not the signal that was sent to the rest of
  // its group.
  EXPECT_EQ(runUntilDone(io, child->terminate()), ExitStatus{});
  EXPECT_TRUE(testing::processEndsWithin(grandchild, std::chrono::seconds(10)));
}

TEST(ChildProcess, DroppingARunningChildKillsAndCollectsIt) {
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), fixture({"tree", "ignore-term"}));
  std::string line = runUntilDone(io, readLine(*child));
  int pid = 0, grandchild = 0;
  std::sscanf(line.c_str(), "%d %d", &pid, &grandchild);
  // The child ignores SIGTERM and nobody awaits a terminate here, so dropping the last owner has
  // to end it with a signal that cannot be ignored.
  child.reset();
  // Returns once the watcher has collected the child and its standard error has closed.
  io.run();
  EXPECT_FALSE(PlatformProcess::exists(pid));
  EXPECT_TRUE(testing::processEndsWithin(grandchild, std::chrono::seconds(10)));
}

TEST(ChildProcess, DroppingAnEndedChildEndsWhatItLeftInItsGroup) {
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), fixture({"orphan"}));
  int grandchild = std::stoi(runUntilDone(io, readLine(*child)));
  EXPECT_EQ(runUntilDone(io, child->wait()), ExitStatus{});
  ASSERT_TRUE(PlatformProcess::exists(grandchild));
  // The child itself has already ended and been collected, so this drop is only about the group it
  // left behind.
  child.reset();
  io.run();
  EXPECT_TRUE(testing::processEndsWithin(grandchild, std::chrono::seconds(10)));
}

TEST(ChildProcess, StandardErrorStopsReachingTheOwnerOnceItDropsTheChild) {
  asio::io_context io;
  // The callback holds its own share of the counter, so counting stays valid however long the
  // callback is kept.
  auto calls = std::make_shared<int>(0);
  auto options = fixture({"stderr", "10"});
  options.onStandardError = [calls](std::string_view) { ++*calls; };
  auto child = ChildProcess::start(io.get_executor(), std::move(options));
  // The child has written and ended before the context first runs: its output waits in the pipe.
  ASSERT_TRUE(testing::processEndsWithin(child->processId(), std::chrono::seconds(10)));
  child.reset();
  io.run();
  EXPECT_EQ(*calls, 0);
}

TEST(ChildProcess, ExitStatusesSurviveAnInheritedIgnoredChildSignal) {
  // A launcher may start this process with SIGCHLD ignored; the kernel would then reap children
  // itself and their statuses would be lost.
  auto previous = ::signal(SIGCHLD, SIG_IGN);
  // With SIGCHLD ignored, waiting for a child fails with ECHILD and its code is gone. A status of
  // 7 therefore shows that starting a child has put the signal's handling right.
  asio::io_context io;
  auto child = ChildProcess::start(io.get_executor(), fixture({"exit", "7"}));
  auto status = runUntilDone(io, child->wait());
  ::signal(SIGCHLD, previous);
  EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::exited, 7})) << status.description();
}

TEST(ChildProcess, FailuresAreErrorsNotSignals) {
  asio::io_context io;
  testing::TempDir dir;
  ChildProcess::Options missing;
  missing.clock = Clock::system();
  missing.arguments = {(dir / "missing").string()};
  // A program that is missing is reported by `start` itself, before the context has run at all.
  EXPECT_THROW(ChildProcess::start(io.get_executor(), missing), System::Failure);

  // Writing to a child that has gone fails with a broken pipe instead of ending this process.
  auto child = ChildProcess::start(io.get_executor(), fixture({"exit", "0"}));
  auto error = runUntilDone(io, [&]() -> asio::awaitable<boost::system::error_code> {
    // Waiting first makes sure the reading end of the pipe is gone. If the write then succeeded,
    // the empty code returned at the end would fail the comparison.
    co_await child->wait();
    try {
      co_await child->write("late");
    } catch (const boost::system::system_error &failure) {
      co_return failure.code();
    }
    co_return boost::system::error_code();
  }());
  EXPECT_EQ(error, asio::error::broken_pipe);
}

} // namespace
} // namespace kestro

namespace kestro {
namespace {

namespace asio = boost::asio;

// The task tools' variables a child started as `options` sees, read from its own `env` (the
// other KESTRO_ variables of the test's own environment, such as the build folder, aside).
std::map<std::string, std::string> toolVariablesSeenBy(ChildProcess::Options options) {
  // Replaces the caller's program with `env` and keeps the rest of the options, the environment
  // above all. It depends on `env` printing one NAME=value per line.
  asio::io_context io;
  options.arguments = {"/usr/bin/env"};
  options.pipeStandardInput = false;
  options.clock = Clock::system();
  auto child = ChildProcess::start(io.get_executor(), std::move(options));
  // Read to the end before waiting, so that a large environment cannot fill the pipe and keep
  // `env` from ending.
  const std::string output = runUntilDone(io, child->readToEnd());
  runUntilDone(io, child->wait());
  std::map<std::string, std::string> seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value that contains further ones stays whole.
    const auto equals = line.find('=');
    const std::string name = line.substr(0, equals);
    if (name == "KESTRO_CONTEXT_PIPE" || name == "KESTRO_TOOLS_URL" ||
        name == "KESTRO_TASK_TOKEN" || name == "KESTRO_CLI") {
      seen.emplace(name, line.substr(equals + 1));
    }
  }
  return seen;
}

TEST(ChildProcess, ToolVariablesInheritedFromAnAgentsShellReachNoChildButATasksOwnDo) {
  // The daemon was started from an agent's shell: it inherited that agent's task tools.
  const std::map<std::string, std::string> inherited{{"KESTRO_CONTEXT_PIPE", "/tmp/pipe"},
                                                     {"KESTRO_TOOLS_URL", "http://127.0.0.1:1/"},
                                                     {"KESTRO_TASK_TOKEN", "inherited-token"},
                                                     {"KESTRO_CLI", "/opt/kestro"}};
  for (const auto &[name, value] : inherited) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Taken after the variables are set, so this copy holds the inherited ones just as a copy made
  // by the daemon would.
  Environment own = System::currentEnvironment();
  Environment task = own;
  // KESTRO_CONTEXT_PIPE is left as inherited here and must be dropped, while KESTRO_CLI must reach
  // the child although its value equals the inherited one. Comparing values one by one would not
  // be enough: the task's own token decides.
  task["KESTRO_TOOLS_URL"] = "http://127.0.0.1:2/";
  task["KESTRO_TASK_TOKEN"] = "task-token";
  task["KESTRO_CLI"] = "/opt/kestro"; // the same program, set on purpose
  Environment partial = own;
  // The address is new but there is no token to go with it, so not even the address may reach the
  // child.
  partial.erase("KESTRO_TASK_TOKEN");
  partial["KESTRO_TOOLS_URL"] = "http://127.0.0.1:3/";

  const std::map<std::string, std::string> none;
  const struct {
    const char *name;
    std::optional<Environment> environment;
    std::map<std::string, std::string> seen;
  } cases[] = {
      {"inherited as it is", std::nullopt, none},
      {"copied from this process (an ACP agent, the app-server)", own, none},
      {"a task's own set over the copy (a phone task)",
       task,
       {{"KESTRO_CLI", "/opt/kestro"},
        {"KESTRO_TASK_TOKEN", "task-token"},
        {"KESTRO_TOOLS_URL", "http://127.0.0.1:2/"}}},
      {"tools without a token of the task's own", partial, none},
  };
  for (const auto &c : cases) {
    ChildProcess::Options options;
    options.environment = c.environment;
    EXPECT_EQ(toolVariablesSeenBy(std::move(options)), c.seen) << c.name;
  }
  // The variables belong to the whole test process and would otherwise show up in the tests that
  // run later.
  for (const auto &[name, value] : inherited) {
    ::unsetenv(name.c_str());
  }
}

} // namespace
} // namespace kestro

namespace kestro {
namespace {

// An executable script at `path` that prints `text`.
void writeScript(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement. That matters because Linux
  // refuses to run a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\necho " << text << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ChildProcess, AProgramIsLookedUpOnlyInTheAbsoluteFoldersOfItsPath) {
  // The daemon's own folder and the child's both hold a "tools/hello", different programs.
  testing::TempDir dir;
  writeScript(dir / "daemon" / "tools" / "hello", "daemon");
  writeScript(dir / "child" / "tools" / "hello", "child");
  writeScript(dir / "absolute" / "hello", "absolute");
  // The current folder is shared by the whole process, so it is remembered here and put back at
  // the end.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir / "daemon");
  // The relative "tools" would match a real program from either folder, so finding nothing shows
  // that the entry is skipped and not just empty. In the second case the search must go on to the
  // absolute entry after it.
  const struct {
    std::string path;
    std::optional<std::string> output; // none: not found
  } cases[] = {
      {"tools", std::nullopt},
      {"tools:" + (dir / "absolute").string(), "absolute\n"},
  };
  for (const auto &c : cases) {
    asio::io_context io;
    ChildProcess::Options options;
    options.arguments = {"hello"};
    options.environment = Environment{{"PATH", c.path}};
    options.workingDirectory = dir / "child";
    options.pipeStandardInput = false;
    options.clock = Clock::system();
    // Stays empty when `start` throws, which is how the first case states that nothing was found;
    // the error must then be ENOENT.
    std::optional<std::string> output;
    try {
      auto child = ChildProcess::start(io.get_executor(), std::move(options));
      output = runUntilDone(io, child->readToEnd());
      runUntilDone(io, child->wait());
    } catch (const System::Failure &failure) {
      EXPECT_EQ(failure.code(), ENOENT) << c.path;
    }
    EXPECT_EQ(output, c.output) << c.path;
  }
  std::filesystem::current_path(previous);
}

} // namespace
} // namespace kestro
