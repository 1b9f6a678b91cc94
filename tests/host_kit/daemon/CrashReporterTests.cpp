// The crash report a dying process writes to standard error, from a fixture program that
// installs the reporter and then faults.

#include <gtest/gtest.h>

#include <regex>

#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

TEST(CrashReporter, ATrapAnywhereWritesTheReportAndTheProcessStillDies) {
  const std::string program = testing::builtProgram("crash_fixture").string();
  for (const std::string mode : {"trap", "trap-thread"}) {
    auto run = testing::runProgram({program, mode});
    EXPECT_NE(run.exitCode, 0) << mode;
    const std::regex report("kestro: 崩溃 0xc000001d @ crash_fixture\\+0x[0-9a-f]+\\n"
                            "  #0 crash_fixture\\+0x[0-9a-f]+\\n(  #[0-9]+ [^\\n]+\\n)*");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(run.output, match, report)) << mode << ": " << run.output;
    // One handler: the report appears once although it was installed twice.
    EXPECT_EQ(run.output.find("崩溃", match.position(0) + 1 + 8), std::string::npos) << run.output;
  }
}

TEST(CrashReporter, AStackOverflowIsReportedAndAnAccessViolationIsNot) {
  const std::string program = testing::builtProgram("crash_fixture").string();
  auto overflow = testing::runProgram({program, "overflow"});
  EXPECT_NE(overflow.exitCode, 0);
  EXPECT_NE(overflow.output.find("kestro: 崩溃 0xc00000fd @ "), std::string::npos)
      << overflow.output;
  auto segv = testing::runProgram({program, "segv"});
  EXPECT_NE(segv.exitCode, 0);
  EXPECT_EQ(segv.output.find("kestro: 崩溃"), std::string::npos) << segv.output;
}

} // namespace
} // namespace kestro
