// `kestro logs` on a log file that holds text from outside: shown, nothing in it steers the
// terminal, and with -f every added line is shown whole once its line feed has come.

#include <fstream>

#include <gtest/gtest.h>

#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/Commands.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

const std::string replacement = "\xEF\xBF\xBD";

TEST(LogsWord, ShowsTheLogWithoutControlCharactersAndFollowsItLineByLine) {
  testing::TempDir dir{"kestro-logs"};
  const Environment environment{{"HOME", (dir / "home").string()},
                                {"XDG_DATA_HOME", (dir / "data").string()},
                                {"XDG_CONFIG_HOME", (dir / "config").string()}};
  const HostPaths paths(environment, dir / "home", "0");
  dir.write(paths.logFileURL().lexically_relative(dir.path()),
            "first\n\x1b]0;title\x07 second\r\n");
  testing::CapturedConsole console;
  testing::VirtualTimeLoop loop;
  Commands commands(paths, environment, console.output(true), loop.clock);
  auto outcome = loop.start(
      [](Commands &commands) -> Awaitable<void> { (void)co_await commands.logs(true); }(commands));
  const auto nextLook = [&] {
    loop.clock->advanceToNextDeadline();
    return loop.runUntil([&] { return loop.clock->sleeperCount() > 0; });
  };
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() > 0; }));
  std::string shown =
      "first\n" + replacement + "]0;title" + replacement + " second" + replacement + "\n";
  EXPECT_EQ(console.out(), shown);

  // A line written in two pieces, the second starting inside a character, is shown once whole.
  const std::string line = "\xE4\xB8\xAD\x1b[2J done\n";
  std::ofstream(paths.logFileURL(), std::ios::app) << line.substr(0, 2);
  ASSERT_TRUE(nextLook());
  EXPECT_EQ(console.out(), shown);
  std::ofstream(paths.logFileURL(), std::ios::app) << line.substr(2) << "next, without its end";
  ASSERT_TRUE(nextLook());
  shown += "\xE4\xB8\xAD" + replacement + "[2J done\n";
  EXPECT_EQ(console.out(), shown);
  std::ofstream(paths.logFileURL(), std::ios::app) << "\n";
  ASSERT_TRUE(nextLook());
  EXPECT_EQ(console.out(), shown + "next, without its end\n");
  EXPECT_FALSE(*outcome);

  // The reader goes away (`kestro logs -f | head -3` once head has its lines): the next line
  // written reaches nobody, and following ends instead of going on for ever.
  console.streams->outputGone = true;
  ASSERT_TRUE(nextLook());
  EXPECT_FALSE(*outcome);
  std::ofstream(paths.logFileURL(), std::ios::app) << "after the reader left\n";
  loop.clock->advanceToNextDeadline();
  ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ(**outcome, nullptr);
}

} // namespace
} // namespace kestro
