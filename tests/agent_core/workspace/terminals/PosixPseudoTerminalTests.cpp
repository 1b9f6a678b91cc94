#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_core/workspace/terminals/PosixPseudoTerminal.hpp"
#include "agent_core/workspace/terminals/TerminalShell.hpp"
#include "async/TaskHandle.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "platform/PseudoTerminalSpawn.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A generous bound for anything a loaded machine must still manage; never a measured time.
constexpr auto patience = 60s;

Environment shellEnvironment(const testing::TempDir &home, const std::string &shell) {
  Environment base{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"HOME", home.path().string()},
                   {"KESTRO_SECRET", "not for the shell"}};
  return TerminalShell::environment(base, shell, TerminalShell::Flavor::posix);
}

PseudoTerminalLaunch shLaunch(const testing::TempDir &home, std::vector<std::string> arguments,
                              std::uint16_t cols = 80, std::uint16_t rows = 24) {
  return PseudoTerminalLaunch{"/bin/sh",
                              std::move(arguments),
                              home.path().string(),
                              shellEnvironment(home, "/bin/sh"),
                              cols,
                              rows};
}

// A terminal and everything read from it so far.
struct Reader {
  explicit Reader(std::shared_ptr<PosixPseudoTerminal> terminal) : terminal(std::move(terminal)) {}

  std::shared_ptr<PosixPseudoTerminal> terminal;
  std::string output;
  bool ended = false;

  static Awaitable<bool> readOne(Reader *reader) {
    auto chunk = co_await reader->terminal->nextOutput();
    if (!chunk) {
      reader->ended = true;
      co_return false;
    }
    EXPECT_LE(chunk->size(), PseudoTerminalLimits::outputChunkSize);
    reader->output += *chunk;
    co_return true;
  }

  static Awaitable<void> readUntilMatch(Reader *reader, std::regex pattern, std::size_t from,
                                        std::smatch *match) {
    for (;;) {
      if (std::regex_search(reader->output.cbegin() + static_cast<std::ptrdiff_t>(from),
                            reader->output.cend(), *match, pattern)) {
        co_return;
      }
      bool more = co_await readOne(reader);
      if (!more) {
        throw std::runtime_error("the output ended before a match: " + reader->output);
      }
    }
  }

  // Reads until the output after `from` matches; returns the match's first group (or all of it).
  Awaitable<std::string> waitFor(std::string pattern, std::size_t from = 0) {
    std::smatch match;
    auto clock = Clock::system();
    bool found = co_await withTimeout(
        *clock, readUntilMatch(this, std::regex(pattern), from, &match), patience);
    if (!found) {
      throw std::runtime_error("no match for " + pattern + " in: " + output);
    }
    co_return match.size() > 1 ? match[1].str() : match[0].str();
  }

  static Awaitable<void> drain(Reader *reader) {
    for (;;) {
      bool more = co_await readOne(reader);
      if (!more) {
        co_return;
      }
    }
  }

  // Reads to the end of the output.
  Awaitable<void> readToEnd() {
    auto clock = Clock::system();
    bool ended = co_await withTimeout(*clock, drain(this), patience);
    if (!ended) {
      throw std::runtime_error("the output did not end: " + output);
    }
  }

  // Types a command line; returns where the output stood before it.
  std::size_t type(const std::string &line) {
    EXPECT_TRUE(terminal->write(line + "\n"));
    return output.size();
  }
};

Awaitable<void> awaitTerminated(std::shared_ptr<PosixPseudoTerminal> terminal, int *returned) {
  co_await terminal->terminated();
  ++*returned;
}

std::shared_ptr<PosixPseudoTerminal> startOn(const PseudoTerminalLaunch &launch,
                                             Executor executor) {
  return PosixPseudoTerminal::start(launch, {executor, Clock::system(), {}});
}

TEST(PosixPseudoTerminal, ShTypedInputSizeModesAndExitStatus) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Reader shell{startOn(shLaunch(home, {"sh"}, 42, 7), executor)};
    EXPECT_GT(shell.terminal->pid(), 0);

    // The typed line is echoed; only the shell's own output holds the computed value.
    std::size_t at = shell.type("echo typed-$((6*7)) \"$TERM\" \"${KESTRO_SECRET-unset}\"");
    EXPECT_EQ(co_await shell.waitFor(R"(typed-42 (xterm-256color unset))", at),
              "xterm-256color unset");

    at = shell.type("stty size; echo size-$((1+1))");
    EXPECT_EQ(co_await shell.waitFor(R"((\d+ \d+)\r\nsize-2)", at), "7 42");
    shell.terminal->resize(100, 30);
    at = shell.type("stty size; echo size-$((2+1))");
    EXPECT_EQ(co_await shell.waitFor(R"((\d+ \d+)\r\nsize-3)", at), "30 100");
    shell.terminal->resize(40000, 40000);
    at = shell.type("stty size; echo size-$((3+1))");
    EXPECT_EQ(co_await shell.waitFor(R"((\d+ \d+)\r\nsize-4)", at), "32767 32767");
    EXPECT_EQ(shell.terminal->size(), (std::pair<std::uint16_t, std::uint16_t>{32767, 32767}));

    // The kernel's defaults plus IUTF8, and the folder of the launch.
    at = shell.type("stty -a; pwd; echo modes-$((4+1))");
    std::string modes = co_await shell.waitFor(R"(([\s\S]*)\r\nmodes-5)", at);
    EXPECT_TRUE(std::regex_search(modes, std::regex(R"((^|\s)iutf8(\s|$))"))) << modes;
    EXPECT_TRUE(std::regex_search(modes, std::regex(R"((^|\s)icanon(\s|$))"))) << modes;
    EXPECT_NE(modes.find(home.path().string()), std::string::npos) << modes;

    shell.type("exit 7");
    int code = co_await shell.terminal->exitCode();
    EXPECT_EQ(code, 7);
    co_await shell.readToEnd();
    EXPECT_TRUE(shell.terminal->write("after the end")); // dropped
    shell.terminal->terminate();
    co_await shell.terminal->terminated();
  });
}

TEST(PosixPseudoTerminal, BashLoginShellSeesOnlyItsTerminalDefaultSignalsAndDiesOfTheHangUp) {
  testing::TempDir home;
  // The daemon ignores SIGPIPE; the shell must not inherit that.
  System::ignoreBrokenPipeSignal();
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Environment environment = shellEnvironment(home, "/bin/bash");
    PseudoTerminalLaunch launch = TerminalShell::launch("/bin/bash", home.path().string(), 80, 24,
                                                        environment, TerminalShell::Flavor::posix);
    Reader bash{startOn(launch, executor)};

    std::size_t at = bash.type("shopt -q login_shell && echo login-$((1+1))");
    co_await bash.waitFor("login-2", at);

    at = bash.type("ls -m /proc/$$/fd; echo fds-$((1+2))");
    EXPECT_EQ(co_await bash.waitFor(R"(([0-9]+(?:, [0-9]+)*)\r\nfds-3)", at), "0, 1, 2, 255");

    at = bash.type("yes | head -1 >/dev/null; echo pipe-${PIPESTATUS[0]}-end");
    EXPECT_EQ(co_await bash.waitFor(R"(pipe-(\d+)-end)", at), "141");

    bash.terminal->terminate();
    int code = co_await bash.terminal->exitCode();
    EXPECT_EQ(code, 129); // SIGHUP
    co_await bash.terminal->terminated();
    co_await bash.readToEnd();
    EXPECT_TRUE(System::sessionProcessGroups(bash.terminal->pid()).empty());
  });
}

TEST(PosixPseudoTerminal, ALeftoverChildEndsTheOutputAndOneSweepKillsItForBothCallers) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The background child ignores the hang-up and keeps the slave open after the shell exits.
    Reader shell{
        startOn(shLaunch(home, {"sh", "-c", "trap '' HUP; sleep 1000 & echo \"child-$!-started\""}),
                executor)};
    int child = std::stoi(co_await shell.waitFor(R"(child-(\d+)-started)"));
    int code = co_await shell.terminal->exitCode();
    EXPECT_EQ(code, 0);
    // No EIO while the child holds the slave: the quiet-output rule ends the output.
    co_await shell.readToEnd();
    EXPECT_TRUE(System::processExists(child));
    EXPECT_EQ(System::sessionProcessGroups(shell.terminal->pid()),
              std::vector<int>{shell.terminal->pid()});

    shell.terminal->terminate();
    shell.terminal->terminate();
    int returned = 0;
    auto first = spawnTask(executor, awaitTerminated(shell.terminal, &returned));
    auto second = spawnTask(executor, awaitTerminated(shell.terminal, &returned));
    co_await first.join();
    co_await second.join();
    EXPECT_EQ(returned, 2);
    EXPECT_TRUE(System::sessionProcessGroups(shell.terminal->pid()).empty());
    EXPECT_FALSE(System::processExists(child));
  });
}

TEST(PosixPseudoTerminal, AShellIgnoringTheHangUpIsKilledWithItsGroup) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Reader shell{startOn(
        shLaunch(home, {"sh", "-c", "trap '' HUP; echo ready-$((2*3)); sleep 1000"}), executor)};
    co_await shell.waitFor("ready-6");
    shell.terminal->terminate();
    co_await shell.terminal->terminated();
    int code = co_await shell.terminal->exitCode();
    EXPECT_EQ(code, 128 + 9);
    EXPECT_TRUE(System::sessionProcessGroups(shell.terminal->pid()).empty());
  });
}

TEST(PosixPseudoTerminal, AChildStartedLaterDoesNotKeepTheTerminalFromHangingUp) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Reader shell{startOn(shLaunch(home, {"sh"}), executor)};
    std::size_t at = shell.type("echo up-$((4*4))");
    co_await shell.waitFor("up-16", at);

    ChildProcess::Options options;
    options.clock = Clock::system();
    options.arguments = {"/bin/sleep", "1000"};
    auto later = ChildProcess::start(executor, std::move(options));

    shell.terminal->terminate();
    int code = co_await shell.terminal->exitCode();
    EXPECT_EQ(code, 129); // hung up at once, not killed after the wait
    co_await shell.terminal->terminated();
    later->kill();
    co_await later->wait();
  });
}

TEST(PosixPseudoTerminal, PendingInputIsCappedAndInputAfterTheEndIsDropped) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // A program that never reads: nothing of the input can drain meanwhile.
    Reader shell{startOn(
        shLaunch(home, {"sh", "-c", "stty -icanon -echo; echo ready-$((3*3)); exec sleep 1000"}),
        executor)};
    co_await shell.waitFor("ready-9");
    EXPECT_TRUE(shell.terminal->write(std::string(PseudoTerminalLimits::maxPendingInput - 1, 'a')));
    EXPECT_TRUE(shell.terminal->write("b"));
    EXPECT_FALSE(shell.terminal->write("c"));
    EXPECT_TRUE(shell.terminal->write(""));
    EXPECT_EQ(shell.terminal->pendingInput(), PseudoTerminalLimits::maxPendingInput);

    shell.terminal->terminate();
    EXPECT_TRUE(shell.terminal->write(std::string(2 * PseudoTerminalLimits::maxPendingInput, 'd')));
    co_await shell.terminal->terminated();
  });
}

TEST(PosixPseudoTerminal, InputIsWrittenInCallOrder) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Reader shell{
        startOn(shLaunch(home, {"sh", "-c", "stty -echo; echo ready; exec cat"}), executor)};
    co_await shell.waitFor("ready\r\n");
    std::string expected;
    for (int line = 0; line < 300; ++line) {
      std::string text = "line-" + std::to_string(line) + "\n";
      EXPECT_TRUE(shell.terminal->write(text));
      expected += "line-" + std::to_string(line) + "\r\n";
    }
    std::size_t at = shell.output.find("ready\r\n") + 7;
    co_await shell.waitFor("line-299\r\n", at);
    EXPECT_EQ(shell.output.substr(at), expected);
    shell.terminal->terminate();
    co_await shell.terminal->terminated();
  });
}

Awaitable<void> readInto(std::shared_ptr<PosixPseudoTerminal> terminal, bool *returned) {
  co_await terminal->nextOutput();
  *returned = true;
}

TEST(PosixPseudoTerminal, ACancelledReaderLosesNoOutput) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Reader shell{startOn(shLaunch(home, {"sh", "-c", "stty -echo; read line; echo \"got-$line\""}),
                         executor)};
    bool returned = false;
    auto pending = spawnTask(executor, readInto(shell.terminal, &returned));
    // Let the read start and wait on the terminal before it is cancelled.
    co_await asio::post(executor, asio::use_awaitable);
    co_await asio::post(executor, asio::use_awaitable);
    pending.cancel();
    co_await pending.join();
    EXPECT_FALSE(returned);
    EXPECT_TRUE(shell.terminal->write("abc\n"));
    EXPECT_EQ(co_await shell.waitFor(R"(got-(\w+))"), "abc");
    shell.terminal->terminate();
    co_await shell.terminal->terminated();
  });
}

TEST(PosixPseudoTerminal, StartFailuresCarryTheSpawnStepAndTheirErrno) {
  testing::TempDir home;
  auto plainFile = home.write("plain.txt", "not a program\n");
  struct Case {
    const char *name;
    std::string executable;
    std::string directory;
    int code;
  } cases[] = {
      {"missing shell", "/nonexistent/shell", home.path().string(), ENOENT},
      {"missing folder", "/bin/sh", (home / "missing").string(), ENOENT},
      {"folder is a file", "/bin/sh", plainFile.string(), ENOTDIR},
      {"not executable", plainFile.string(), home.path().string(), EACCES},
  };
  asio::io_context context;
  for (const auto &c : cases) {
    PseudoTerminalLaunch launch{c.executable, {"sh"}, c.directory, {}, 80, 24};
    try {
      PosixPseudoTerminal::start(launch, {context.get_executor(), Clock::system(), {}});
      ADD_FAILURE() << c.name << " started";
    } catch (const PseudoTerminalError &error) {
      EXPECT_EQ(error.step(), PseudoTerminalError::spawnStep) << c.name;
      EXPECT_EQ(error.code(), c.code) << c.name;
      EXPECT_EQ(std::string(error.what()), "posix_spawn: errno " + std::to_string(c.code))
          << c.name;
    }
  }
}

TEST(PosixPseudoTerminal, TheDefaultFactoryStartsTerminalsHere) {
  testing::TempDir home;
  testing::runCoroutine([&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto factory = PseudoTerminals::defaultFactory(executor, Clock::system());
    EXPECT_TRUE(factory.has_value());
    if (!factory) {
      co_return;
    }
    auto terminal = (*factory)(shLaunch(home, {"sh", "-c", "kill -TERM $$"}));
    int code = co_await terminal->exitCode();
    EXPECT_EQ(code, 128 + 15);
    terminal->terminate();
    co_await terminal->terminated();
  });
}

// The quiet-output rule on the injected clock: after the exit, the master is closed once 150 ms
// pass without output (nothing waiting to be read), not before.
TEST(PosixPseudoTerminal, AfterTheExitTheOutputEndsOnceItHasBeenQuietOnTheClock) {
  testing::TempDir home;
  asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  auto terminal = PosixPseudoTerminal::start(
      shLaunch(home, {"sh", "-c", "trap '' HUP; sleep 1000 & echo \"child-$!-started\""}),
      {context.get_executor(), clock, {}});
  Reader reader{terminal};
  std::optional<int> exit;
  spawnDetached(context.get_executor(),
                [&]() -> Awaitable<void> { exit = co_await terminal->exitCode(); });
  spawnDetached(context.get_executor(),
                [&]() -> Awaitable<void> { co_await Reader::drain(&reader); });
  // Real events: the child's line and the shell's exit.
  while (!exit || reader.output.find("-started\r\n") == std::string::npos) {
    ASSERT_GT(context.run_one_for(patience), 0u) << reader.output;
  }
  EXPECT_EQ(exit, 0);
  runReady(context);
  EXPECT_FALSE(reader.ended);
  clock->advance(100ms);
  EXPECT_FALSE(reader.ended);
  clock->advance(50ms);
  EXPECT_TRUE(reader.ended);

  // The clean-up, in virtual time whenever nothing real is under way. A second call starts no
  // second sweep: never more than one sleeper on the clock.
  terminal->terminate();
  terminal->terminate();
  int returned = 0;
  spawnDetached(context.get_executor(), awaitTerminated(terminal, &returned));
  spawnDetached(context.get_executor(), awaitTerminated(terminal, &returned));
  std::size_t mostSleepers = 0;
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (returned < 2 && std::chrono::steady_clock::now() < deadline) {
    if (runReady(context) == 0) {
      mostSleepers = std::max(mostSleepers, clock->sleeperCount());
      if (!clock->advanceToNextDeadline()) {
        context.run_one_for(10ms);
      }
    }
  }
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(mostSleepers, 1u);
  clock->cancelSleepers();
  runReady(context);
}

} // namespace
} // namespace kestro
