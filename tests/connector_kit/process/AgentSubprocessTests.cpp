/*
 * Runs real children through `AgentSubprocessLauncher` and checks what the resulting
 * `AgentSubprocess` does with their pipes, exit, process group and log line. Most tests start
 * `line_agent_fixture`, whose first argument picks its behaviour, inside a coroutine driven by
 * `runCoroutine`. The values seen there are handed out and checked after the coroutine has ended.
 * Several tests depend on timing between the child and the event loop, so the order in which they
 * read, write, wait and terminate is part of what they test.
 */
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/TaskHandle.hpp"
#include "connector_kit/process/AgentProcessError.hpp"
#include "connector_kit/process/AgentSubprocess.hpp"
#include "connector_kit/process/AgentSubprocessLauncher.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/posix/ProcessTable.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using ::kestro::testing::runCoroutine;

std::string fixture() { return ::kestro::testing::builtProgram("line_agent_fixture").string(); }

// The two empty optionals are the environment and the working folder, in that order; the last test
// fills them in.
AgentSubprocessLauncher launcher(std::vector<std::string> arguments) {
  return AgentSubprocessLauncher(fixture(), std::move(arguments), std::nullopt, std::nullopt,
                                 Clock::system());
}

// Launches on the executor of the calling coroutine, so that the process's work and the test share
// one context. The cast is needed because the tests use members of the concrete type. The launcher
// comes by value and so stays alive in the coroutine frame.
Awaitable<std::shared_ptr<AgentSubprocess>> start(AgentSubprocessLauncher launcher) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return std::dynamic_pointer_cast<AgentSubprocess>(launcher.launch(executor));
}

// Appends whole chunks until the output ends or at least `upTo` bytes have come, so the result can
// be longer than `upTo`. With the default limit it reads to the end.
Awaitable<std::string> readAll(std::shared_ptr<AgentSubprocess> process,
                               std::size_t upTo = std::string::npos) {
  std::string all;
  while (all.size() < upTo) {
    auto chunk = co_await process->readStdout();
    if (!chunk) {
      break;
    }
    all += *chunk;
  }
  co_return all;
}

// Blocks until the child has ended (a zombie its parent has not collected yet).
void waitUntilEnded(int processId) {
  // This spins on the thread on purpose and does not await: the event loop must stand still
  // meanwhile. An entry that is gone counts as ended too.
  for (;;) {
    auto entry = ProcessTable::read(processId);
    if (!entry || entry->state == 'Z') {
      return;
    }
    std::this_thread::yield();
  }
}

TEST(AgentSubprocess, AFailedStartIsALaunchErrorThatSaysWhetherTheProgramIsMissing) {
  ::kestro::testing::TempDir folder;
  // This file exists and may be run, but its interpreter does not exist. The system reports ENOENT
  // for that as it does for a missing program, so the error code alone cannot tell the two cases
  // apart.
  auto broken = folder.write("broken", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(broken, std::filesystem::perms::owner_all);
  const struct {
    std::string path;
    bool missing;
  } cases[] = {{(folder / "nowhere").string(), true}, {broken.string(), false}};
  boost::asio::io_context io;
  for (const auto &c : cases) {
    try {
      AgentSubprocessLauncher(c.path, {"app-server"}, std::nullopt, std::nullopt, Clock::system())
          .launch(io.get_executor());
      ADD_FAILURE() << c.path << " started";
    } catch (const AgentProcessError &error) {
      EXPECT_EQ(error.kind(), AgentProcessError::Kind::launchFailed);
      EXPECT_TRUE(error.message().starts_with("无法启动 " + c.path + "：")) << error.message();
      // Something must follow the colon: a message that ends after the path would pass the check
      // above but give no reason.
      EXPECT_GT(error.message().size(), ("无法启动 " + c.path + "：").size());
      std::optional<FailureDiagnosis> expected;
      if (c.missing) {
        expected = FailureDiagnosis{FailureKind::agentNotInstalled};
      }
      EXPECT_EQ(error.failureDiagnosis(), expected) << c.path;
    }
  }
}

TEST(AgentSubprocess, TheExitCarriesTheLastLineOfStandardErrorAsItsReason) {
  // The expected letters assume that byte i of the fixture's run is 'a' + i % 26. Of 10000 bytes
  // the last 4096 begin at 10000 - 4096 = 5904, and 5904 % 26 is 2, so the reason starts with 'c'.
  std::string run;
  for (int i = 5904; i < 5904 + 200; ++i) {
    run += static_cast<char>('a' + i % 26);
  }
  // A last line of spaces gives no reason, even with text before it. A last line that is empty
  // once its colour codes are removed is passed over, and the line before it is taken, also
  // without its codes. The doubled backslashes reach the fixture as escapes written out in the
  // argument.
  const struct {
    std::vector<std::string> arguments;
    bool forward;
    AgentProcessExit expected;
  } cases[] = {
      {{"stderr", "first\\nsecond\\n"}, false, {0, "second"}},
      {{"stderr", "text\\n   \\n"}, false, {0, std::nullopt}},
      // The first 200 characters of the last 4096 bytes.
      {{"stderr-run", "10000"}, false, {0, run}},
      {{"stderr", "\\e[2m2026\\e[0m \\e[31mERROR\\e[0m boom\\n\\e[0m\\n"},
       false,
       {0, "2026 ERROR boom"}},
      {{"stderr", "first\\nsecond\\n"}, true, {0, std::nullopt}},
      {{"exit", "3"}, false, {3, std::nullopt}},
  };
  for (const auto &c : cases) {
    auto child = launcher(c.arguments);
    // This must be set before the start, which takes a copy of the launcher. With forwarding on,
    // the same two lines that gave "second" give no reason.
    child.forwardStderr = c.forward;
    auto [first, second] =
        runCoroutine([&]() -> Awaitable<std::pair<AgentProcessExit, AgentProcessExit>> {
          auto process = co_await start(child);
          auto first = co_await process->waitForExit();
          // Waiting again after the end answers at once with the same exit.
          auto second = co_await process->waitForExit();
          co_return std::pair{first, second};
        });
    EXPECT_EQ(first, c.expected) << c.arguments.back();
    EXPECT_EQ(second, c.expected) << c.arguments.back();
  }
}

TEST(AgentSubprocess, ACancelledWaitForTheExitEndsCancelledAndOthersStillGetTheExit) {
  runCoroutine([&]() -> Awaitable<void> {
    AgentSubprocessLauncher echo = launcher({"echo"});
    auto process = co_await start(echo);
    const Executor executor = co_await boost::asio::this_coro::executor;
    // The result is shared with the waiter's own frame, because the task and the test each hold on
    // to it.
    auto outcome = std::make_shared<std::optional<std::string>>();
    auto waiter = [process, outcome]() -> Awaitable<void> {
      try {
        AgentProcessExit exit = co_await process->waitForExit();
        *outcome = "exit " + std::to_string(exit.status);
      } catch (const std::exception &failure) {
        *outcome = isCancellation(failure) ? std::string("cancelled") : std::string(failure.what());
        // Passing the exception on lets the task itself end as cancelled, instead of looking as if
        // it had finished normally.
        throw;
      }
    };
    TaskHandle waiting = spawnTask(executor, std::move(waiter), "exit waiter");
    // Gives the spawned waiter a turn, so that it is already suspended in `waitForExit` when the
    // cancel comes. The process must outlive this: a cancelled wait ends the waiting, not the
    // child.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    waiting.cancel();
    co_await waiting.join();
    EXPECT_EQ(*outcome, std::optional<std::string>("cancelled"));

    process->terminate();
    // A death by signal is reported in the shell's manner, as 128 plus the signal's number, here
    // 143.
    AgentProcessExit exit = co_await process->waitForExit();
    EXPECT_EQ(exit.status, 128 + 15); // SIGTERM
  });
}

TEST(AgentSubprocess, WritesArriveWholeInTheirOrderAndFailOnceStandardInputIsClosed) {
  const std::string a(200000, 'a'), b(200000, 'b');
  auto [echoed, afterTerminate, afterExit] =
      runCoroutine([&]() -> Awaitable<std::tuple<std::string, std::string, std::string>> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto echo = launcher({"echo"});
        auto process = co_await start(echo);
        // Both writes are queued before either is done; each is larger than a pipe holds.
        auto writeA = [process, a]() -> Awaitable<void> { co_await process->writeStdin(a); };
        auto writeB = [process, b]() -> Awaitable<void> { co_await process->writeStdin(b); };
        TaskHandle first = spawnTask(executor, writeA);
        TaskHandle second = spawnTask(executor, writeB);
        // The reading has to go on while the writes are pending. An echoing child whose output
        // nobody takes blocks in its own write and stops reading, so joining the writers first
        // could wait for ever. The total is 400000 bytes.
        std::string echoed = co_await readAll(process, a.size() + b.size());
        co_await first.join();
        co_await second.join();

        // A second terminate right after the first must do no harm.
        process->terminate();
        process->terminate();
        co_await process->waitForExit();
        std::string late = "late\n";
        auto refused = co_await ::kestro::testing::failureOf(process->writeStdin(late));

        // This child ends by itself, with no terminate from here. A late write must give the same
        // error as the one after `terminate`.
        auto exiting = launcher({"exit", "0"});
        auto ended = co_await start(exiting);
        co_await ended->waitForExit();
        auto afterExit = co_await ::kestro::testing::failureOf(ended->writeStdin(late));
        co_return std::tuple{echoed, describeForUser(refused), describeForUser(afterExit)};
      });
  EXPECT_TRUE(echoed == a + b) << "the two writes were interleaved or cut";
  EXPECT_EQ(afterTerminate, "子进程的 stdin 已经关了");
  EXPECT_EQ(afterExit, "子进程的 stdin 已经关了");
}

TEST(AgentSubprocess, EverythingWrittenBeforeTheEndIsReadEvenWhileADescendantHoldsThePipe) {
  // With "keep" a descendant stays alive with the output pipe open, so the pipe does not close
  // when the child ends. The reader must then finish because of the child's end and still lose
  // nothing.
  for (bool keep : {false, true}) {
    std::vector<std::string> arguments{"burst", "10000"};
    if (keep) {
      arguments.push_back("keep");
    }
    auto [output, groupLeftAtEnd, groupLeftAfterTerminate] =
        runCoroutine([&]() -> Awaitable<std::tuple<std::string, bool, bool>> {
          auto burst = launcher(arguments);
          auto process = co_await start(burst);
          // Nothing runs on this context until the child has ended: its end is seen while its
          // output still fills the pipe.
          waitUntilEnded(process->processId());
          std::string output = co_await readAll(process);
          co_await process->waitForExit();
          // This has to be asked before `terminate`, which clears the group. The child's process
          // id serves as the group's id, as the child leads its own group.
          bool leftAtEnd = System::processGroupHasLiveMembers(process->processId());
          // After the end this reaches only what is left of the child's group.
          process->terminate();
          co_await process->waitForTermination();
          bool leftAfter = System::processGroupHasLiveMembers(process->processId());
          co_return std::tuple{output, leftAtEnd, leftAfter};
        });
    std::string expected;
    for (int i = 1; i <= 10000; ++i) {
      std::string line = "line " + std::to_string(i);
      expected += line + std::string(79 - line.size(), ' ') + "\n";
    }
    EXPECT_TRUE(output == expected) << "keep=" << keep << ": got " << output.size() << " bytes";
    // A descendant is left at the end exactly when one was asked for; in both cases none is left
    // after the terminate.
    EXPECT_EQ(groupLeftAtEnd, keep);
    EXPECT_FALSE(groupLeftAfterTerminate);
  }
}

// Whether the process waits in a write to a full pipe.
bool waitsOnPipe(int processId) {
  // On Linux this file names the kernel function in which the process sleeps. The search is for a
  // part of the name, so longer names that contain it match too. If the file cannot be read the
  // text stays empty and the answer is false.
  std::ifstream wchan("/proc/" + std::to_string(processId) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("pipe_write") != std::string::npos;
}

TEST(AgentSubprocess, AChildThatFloodsItsOutputWaitsOnItsPipeWhileTheOwnerDoesNotRead) {
  // The queue may pass its bound by part of a chunk, since a read begun below the bound still adds
  // all it got. The accepted range is 1048576 to 1114112 bytes.
  constexpr std::size_t bound = 1024 * 1024;
  constexpr std::size_t chunk = 64 * 1024;
  auto [parked, afterRounds,
        read] = runCoroutine([&]() -> Awaitable<std::tuple<std::size_t, std::size_t, std::size_t>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto flood = launcher({"flood"});
    auto process = co_await start(flood);
    auto queued = [&] { return process->queuedOutputBytes(); };
    // Nothing is read: the output queued here stops growing once it reaches its bound, and
    // the child then fills its pipe and waits.
    while (queued() <= bound + chunk && !(queued() >= bound && waitsOnPipe(process->processId()))) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    const std::size_t parked = queued();
    // These extra turns would let a reader that is still active add more. An unchanged size
    // afterwards shows that reading has really paused.
    for (int round = 0; round < 200; ++round) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    const std::size_t afterRounds = queued();
    // Reading lets the child go on.
    std::string output = co_await readAll(process, 4 * bound);
    process->terminate();
    co_await process->waitForTermination();
    co_return std::tuple{parked, afterRounds, output.size()};
  });
  EXPECT_GE(parked, bound);
  EXPECT_LE(parked, bound + chunk);
  EXPECT_EQ(afterRounds, parked);
  EXPECT_GE(read, 4 * bound);
}

TEST(AgentSubprocess, TheStartIsLoggedWithTheProgramsModeButNeverASettingOfItsCommandLine) {
  // A user's agent manifest may put a secret first: "env API_KEY=… agent acp".
  const struct {
    std::vector<std::string> arguments;
    // The text expected after "INFO: ". It has the program's file name without its folder and at
    // most the first argument: the "0" after "exit" does not appear. A first argument with a
    // setting in it is replaced as a whole, name included.
    std::string logged;
  } cases[] = {
      {{"exit", "0"}, "line_agent_fixture exit pid="},
      {{"OPENAI_API_KEY=sk-live-1234", "exit", "0"}, "line_agent_fixture <private> pid="},
      {{"--token=sk-live-1234"}, "line_agent_fixture <private> pid="},
      {{}, "line_agent_fixture pid="},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStderr();
    runCoroutine([&]() -> Awaitable<void> {
      auto process = co_await start(launcher(c.arguments));
      // Waiting for the end keeps the child's whole life inside the capture, so the search for the
      // secret covers what is logged at the exit as well as at the start.
      co_await process->waitForExit();
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("INFO: " + c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-live"), std::string::npos) << log;
  }
}

TEST(AgentSubprocess, TheChildGetsTheGivenEnvironmentAndFolder) {
  ::kestro::testing::TempDir folder;
  auto child = AgentSubprocessLauncher(fixture(), {"show", "KESTRO_PROBE"},
                                       Environment{{"KESTRO_PROBE", "given"}}, folder.path(),
                                       Clock::system());
  std::string output = runCoroutine([&]() -> Awaitable<std::string> {
    auto process = co_await start(child);
    co_return co_await readAll(process);
  });
  // The fixture prints its working folder and then the variable's value, so one comparison covers
  // both settings.
  EXPECT_EQ(output, folder.path().string() + "\ngiven\n");
}

} // namespace
} // namespace kestro
