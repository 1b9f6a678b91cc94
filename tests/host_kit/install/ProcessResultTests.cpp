// System tools run to their end with real child processes: exit codes and output, the names
// that cannot be started, the time limit in virtual time; and the detached start.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host_kit/install/ProcessResult.hpp"
#include "host_kit/process/DetachedSpawn.hpp"
#include "platform/Environment.hpp"
#include "support/AsyncExpect.hpp"
#include "support/LoopThread.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

ProcessResult runTool(std::string executable, std::vector<std::string> arguments) {
  return testing::runCoroutine([&] {
    return ProcessResult::run(executable, arguments, ProcessResult::defaultTimeLimit,
                              Clock::system());
  });
}

TEST(ProcessResult, ReportsTheExitCodeAndBothOutputs) {
  const std::string fixture = testing::builtProgram("process_fixture").string();
  EXPECT_EQ(runTool(fixture, {"exit", "3"}), (ProcessResult{3, ""}));
  EXPECT_EQ(runTool(fixture, {"stderr", "4"}), (ProcessResult{0, "xxxxEND"}));
  EXPECT_EQ(runTool(fixture, {"cwd"}).output, fs::current_path().string() + "\n");
  // A bare name is looked up on PATH.
  const ProcessResult tar = runTool("tar", {"--version"});
  EXPECT_EQ(tar.status, 0);
  EXPECT_TRUE(tar.output.starts_with("tar (GNU tar)")) << tar.output;
}

TEST(ProcessResult, ToolsThatCannotStartGive127) {
  struct Case {
    std::string executable;
    std::string output;
  } cases[] = {
      {"kestro-no-such-tool", "找不到 kestro-no-such-tool"},
      {"/nonexistent/kestro-tool", "找不到 /nonexistent/kestro-tool"},
      {"/", "找不到 /"},
      {"", "找不到 "},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(runTool(c.executable, {}), (ProcessResult{ProcessResult::notStarted, c.output}));
  }
  testing::TempDir dir("kestro-tool");
  const fs::path notExecutable = dir.write("tool", "not a program");
  const ProcessResult result = runTool(notExecutable.string(), {});
  EXPECT_EQ(result.status, ProcessResult::notStarted);
  EXPECT_TRUE(result.output.starts_with("起不来 " + notExecutable.string() + "："))
      << result.output;
}

// The limit passes on the injected clock: the tool is stopped exactly when it is over.
TEST(ProcessResult, AToolPastItsTimeLimitIsStopped) {
  boost::asio::io_context io;
  auto clock = std::make_shared<VirtualClock>(io);
  const std::string fixture = testing::builtProgram("process_fixture").string();
  auto result = boost::asio::co_spawn(
      io, ProcessResult::run(fixture, {"hang"}, std::chrono::seconds(5), clock),
      boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] {
    runReady(io);
    return clock->sleeperCount() == 1;
  }));
  clock->advance(std::chrono::seconds(5) - std::chrono::milliseconds(1));
  runReady(io);
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock->advance(std::chrono::milliseconds(1));
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  const ProcessResult stopped = result.get();
  EXPECT_EQ(stopped.status, ProcessResult::timedOut);
  EXPECT_TRUE(stopped.output.ends_with("process_fixture 在 5 秒内没有结束，已停止"))
      << stopped.output;
}

TEST(DetachedSpawn, StartsAProgramThatRunsOnByItself) {
  testing::TempDir dir("kestro-spawn");
  const fs::path marker = dir / "marker";
  DetachedSpawn::spawn(testing::builtProgram("platform_fixture").string(),
                       {"write-private", marker.string()});
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(marker); }));
  try {
    DetachedSpawn::spawn((dir / "missing").string(), {});
    ADD_FAILURE() << "a missing program started";
  } catch (const DetachedSpawn::Failure &failure) {
    EXPECT_EQ(failure.userMessage(),
              "起不来 " + (dir / "missing").string() + "：No such file or directory（2）");
  }
}

// What must not show in the process list is handed to the child in its environment, on top of
// this process's own, and the child's log is owner-only.
TEST(DetachedSpawn, HandsItsSettingsOnInTheEnvironment) {
  testing::TempDir dir("kestro-spawn");
  const fs::path log = dir / "daemon.log";
  DetachedSpawn::spawnLogged(testing::builtProgram("process_fixture").string(),
                             {"env", "KESTRO_RELAY_URL"}, log.string(),
                             {{"KESTRO_RELAY_URL", "http://ann:secret@127.0.0.1:1"}});
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readFile(log) == "http://ann:secret@127.0.0.1:1\n";
  })) << testing::readFile(log);
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  DetachedSpawn::spawnLogged(testing::builtProgram("process_fixture").string(), {"env", "HOME"},
                             log.string(), {{"KESTRO_RELAY_URL", "x"}});
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readFile(log).ends_with(
        "\n" + System::environmentValue("HOME").value_or("<unset>") + "\n");
  })) << testing::readFile(log);
}

// A log that cannot be opened (a folder of that name here) discards the output and still starts
// the program; a program that cannot start is reported as without a log.
TEST(DetachedSpawn, StartsWithoutItsLogWhenTheLogCannotBeOpened) {
  testing::TempDir dir("kestro-spawn");
  const fs::path log = dir / "daemon.log";
  fs::create_directories(log);
  const fs::path marker = dir / "marker";
  DetachedSpawn::spawnLogged(testing::builtProgram("platform_fixture").string(),
                             {"write-private", marker.string()}, log.string());
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(marker); }));
  try {
    DetachedSpawn::spawnLogged((dir / "missing").string(), {}, log.string());
    ADD_FAILURE() << "a missing program started";
  } catch (const DetachedSpawn::Failure &failure) {
    EXPECT_EQ(failure.userMessage(),
              "起不来 " + (dir / "missing").string() + "：No such file or directory（2）");
  }
}

} // namespace
} // namespace kestro
