/*
 * Runs a fixture program as a real child process through ChildTurnLauncher and checks its output,
 * exit status and clean-up of descendants. A launch returns a handle, while two callbacks append
 * output and record the exit in a shared TurnRun. Nothing arrives unless the test drives the loop,
 * so the tests wait with runUntil before they look at a run. Children live in real time, but the
 * launcher's own delays follow the loop's virtual clock and pass when a test advances it.
 */
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/process/TurnProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// One run of the process fixture, with what it printed and how it ended.
struct TurnRun {
  std::string output;
  std::optional<std::int32_t> status;
  // A count and not a flag, so that a second exit report would show.
  int exits = 0;
  // Tests drop this to give up the run, which is also what ends processes left in its group.
  std::shared_ptr<TurnProcessHandle> handle;
};

class TurnProcessTest : public ::testing::Test {
protected:
  // By default the child gets an empty environment, the root folder and no input. The callbacks
  // own a share of the run, so it outlives the test's own pointer for as long as they exist.
  std::shared_ptr<TurnRun> launch(std::vector<std::string> arguments, Environment environment = {},
                                  std::string folder = "/",
                                  std::optional<std::string> input = std::nullopt) {
    auto run = std::make_shared<TurnRun>();
    TurnLaunchRequest request{testing::builtProgram("process_fixture").string(),
                              std::move(arguments), std::move(folder), std::move(environment),
                              std::move(input)};
    run->handle = launcher.launch(
        loop.context.get_executor(), request,
        [run](std::string_view chunk) { run->output += chunk; },
        [run](std::int32_t status) {
          run->status = status;
          ++run->exits;
        });
    return run;
  }

  testing::VirtualTimeLoop loop;
  // Must stay below the loop: members are initialised in order and this one takes the loop's
  // clock.
  ChildTurnLauncher launcher{loop.clock};
};

// HOME reads as unset because the map given is the child's entire environment, with nothing
// inherited from the test process.
TEST_F(TurnProcessTest, StreamsTheOutputAndReportsTheExitOnceWithTheWholeEnvironmentGiven) {
  testing::TempDir folder;
  const struct {
    std::vector<std::string> arguments;
    std::string expectedOutput;
    std::int32_t expectedStatus;
  } cases[] = {
      {{"env", "ONLY_THIS"}, "given\n", 0},
      {{"env", "HOME"}, "<unset>\n", 0},
      {{"cwd"}, folder.path().string() + "\n", 0},
      {{"exit", "3"}, "", 3},
      // Standard error goes nowhere: the run sees neither it nor a broken pipe.
      {{"stderr", "100000"}, "", 0},
  };
  for (const auto &c : cases) {
    auto run = launch(c.arguments, {{"ONLY_THIS", "given"}}, folder.path().string());
    ASSERT_TRUE(loop.runUntil([&] { return run->status.has_value(); })) << c.arguments[0];
    EXPECT_EQ(run->output, c.expectedOutput) << c.arguments[0];
    EXPECT_EQ(run->status, c.expectedStatus) << c.arguments[0];
    // Keeps the context running a little longer, so that a repeated exit report has the chance to
    // arrive before the count is checked.
    loop.context.run_for(10ms);
    EXPECT_EQ(run->exits, 1);
  }
}

// Far more than a pipe holds, with a NUL in it: the child reads all of it and then the end;
// without a text its input is empty.
TEST_F(TurnProcessTest, TheGivenInputReachesTheChildWholeAndThenEnds) {
  std::string input(1024 * 1024, 'p');
  // A NUL early in the text would cut it short wherever it were handled as a C string.
  input[1000] = '\0';
  input += "end";
  for (const auto &given : {std::optional<std::string>(input), std::optional<std::string>()}) {
    auto run = launch({"echo"}, {}, "/", given);
    ASSERT_TRUE(loop.runUntil([&] { return run->status.has_value(); }));
    EXPECT_EQ(run->status, 0);
    EXPECT_EQ(run->output.size(), given ? input.size() : 0u);
    // Compared outside EXPECT_EQ so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(run->output == given.value_or(""));
  }
}

TEST_F(TurnProcessTest, InterruptEndsTheWholeGroupAndReportsTheSignalAsStatus) {
  auto run = launch({"tree"});
  // Output can arrive in pieces, so the pid is parsed only after the line feed shows that the line
  // is whole.
  ASSERT_TRUE(loop.runUntil([&] { return run->output.find('\n') != std::string::npos; }));
  // The second number is the grandchild's pid: from "120 121\n" the substring starts at 121 and
  // stoi stops at the line feed.
  const int grandchild = std::stoi(run->output.substr(run->output.find(' ') + 1));
  run->handle->interrupt();
  ASSERT_TRUE(loop.runUntil([&] { return run->status.has_value(); }));
  // A death by signal is reported the way shells do it: SIGTERM is 15, which gives 143.
  EXPECT_EQ(run->status, 128 + SIGTERM);
  EXPECT_TRUE(testing::processEndsWithin(grandchild, 10s));
  // The interrupt looks after the group in virtual time until it is empty.
  EXPECT_TRUE(loop.runUntil([&] {
    // The condition moves the clock itself, 20 ms a pass, since virtual time would otherwise stand
    // still and the sleeper would never wake.
    loop.clock->advance(20ms);
    return loop.clock->sleeperCount() == 0;
  }));
}

TEST_F(TurnProcessTest, TerminateEndsTheProgramAloneAndItsLeftoversGoWithTheRun) {
  auto run = launch({"tree"});
  ASSERT_TRUE(loop.runUntil([&] { return run->output.find('\n') != std::string::npos; }));
  const int grandchild = std::stoi(run->output.substr(run->output.find(' ') + 1));
  run->handle->terminate();
  ASSERT_TRUE(loop.runUntil([&] { return run->status.has_value(); }));
  EXPECT_EQ(run->status, 128 + SIGTERM);
  // The contrast with interrupt: the grandchild is still alive after the program's exit has been
  // reported, and goes when the handle is dropped.
  EXPECT_TRUE(System::processExists(grandchild));
  run->handle.reset();
  loop.context.run_for(10ms);
  EXPECT_TRUE(testing::processEndsWithin(grandchild, 10s));
}

TEST_F(TurnProcessTest, ADescendantHoldingTheOutputDelaysTheExitByTheGraceOnly) {
  auto run = launch({"holder"});
  // The program has ended and its grace sleep is the only one running.
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(ChildTurnLauncher::outputGrace));
  // The program is gone, but its descendant still holds the output open, so the exit is withheld
  // until the grace has passed.
  EXPECT_FALSE(run->status.has_value());
  EXPECT_FALSE(run->output.empty());
  loop.clock->advance(ChildTurnLauncher::outputGrace);
  ASSERT_TRUE(loop.runUntil([&] { return run->status.has_value(); }));
  EXPECT_EQ(run->status, 0);
  const int grandchild = std::stoi(run->output);
  run->handle.reset();
  EXPECT_TRUE(testing::processEndsWithin(grandchild, 10s));
}

// A missing program is reported by an exception out of launch itself, so the caller needs no
// running loop to learn of it.
TEST_F(TurnProcessTest, AProgramThatCannotStartFailsWithTheSystemsReason) {
  TurnLaunchRequest request{"/nonexistent/agent", {}, "/", {}};
  try {
    launcher.launch(
        loop.context.get_executor(), request, [](std::string_view) {}, [](std::int32_t) {});
    ADD_FAILURE() << "started";
  } catch (const Error &error) {
    EXPECT_EQ(error.userMessage(), System::errorMessage(ENOENT));
  }
}

} // namespace
} // namespace kestro
