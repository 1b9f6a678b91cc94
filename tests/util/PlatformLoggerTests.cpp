/*
 * Checks the lines a logger writes to standard error: prefix, level, message and optional time
 * stamp, with control characters escaped in outside values and private values masked. Most tests
 * capture standard error within this process. The debug, copy and time stamp settings belong to
 * the whole process, so a test that turns one on also turns it off again. The privacy switch is
 * tested through a separate probe program whose output is read from a pipe.
 */
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {
namespace {

// Returns what write sent to standard error. Google Test allows one capture at a time, so calls
// must not be nested.
std::string captured(const std::function<void()> &write) {
  ::testing::internal::CaptureStderr();
  write();
  return ::testing::internal::GetCapturedStderr();
}

TEST(PlatformLoggerTest, WritesPrefixLevelAndMessageAsOneLine) {
  const auto log = PlatformLogger::agent("taskstore");
  EXPECT_EQ(log.prefix(), "[io.kestro.agent:taskstore]");
  EXPECT_EQ(captured([&] { log.warning("x"); }), "[io.kestro.agent:taskstore] WARN: x\n");

  const PlatformLogger other("io.kestro.other", "c");
  PlatformLogger::showDebugLines(true);
  const std::pair<void (PlatformLogger::*)(const LogMessage &) const, const char *> levels[] = {
      {&PlatformLogger::error, "ERROR"}, {&PlatformLogger::warning, "WARN"},
      {&PlatformLogger::info, "INFO"},   {&PlatformLogger::debug, "DEBUG"},
      {&PlatformLogger::notice, "NOTE"}, {&PlatformLogger::fault, "FAULT"}};
  for (const auto &[method, word] : levels) {
    // Not every compiler lets a lambda capture a structured binding, so the lambda uses this plain
    // copy.
    const auto level = method;
    EXPECT_EQ(captured([&] { (other.*level)("m"); }),
              std::string("[io.kestro.other:c] ") + word + ": m\n");
  }
  // Without KESTRO_LOG_DEBUG=1 debug lines are dropped.
  PlatformLogger::showDebugLines(false);
  EXPECT_EQ(captured([&] { other.debug("m"); }), "");
  EXPECT_EQ(captured([&] { other.info("m"); }), "[io.kestro.other:c] INFO: m\n");
}

TEST(PlatformLoggerTest, LinesCanAlsoGoToASecondPlace) {
  const auto log = PlatformLogger::agent("daemon");
  std::string copied;
  // The callback refers to a local string, so it has to be removed before the test returns.
  PlatformLogger::alsoCopyTo([&](std::string_view line) { copied += line; });
  EXPECT_EQ(captured([&] { log.info("both"); }), "[io.kestro.agent:daemon] INFO: both\n");
  PlatformLogger::alsoCopyTo({});
  (void)captured([&] { log.info("terminal only"); });
  EXPECT_EQ(copied, "[io.kestro.agent:daemon] INFO: both\n");
}

TEST(PlatformLoggerTest, TimeStampsStartEveryLineOnceTurnedOn) {
  const auto log = PlatformLogger::agent("daemon");
  PlatformLogger::stampLocalTimes(true);
  const std::string line = captured([&] { log.info("up"); });
  // Turned off before the first assertion, since a failing ASSERT returns at once and would leave
  // the stamps on for later tests.
  PlatformLogger::stampLocalTimes(false);
  // "YYYY-MM-DD HH:MM:SS.mmm " in local time, then the usual line.
  ASSERT_EQ(line.size(), 24 + std::string("[io.kestro.agent:daemon] INFO: up\n").size()) << line;
  EXPECT_EQ(line.substr(24), "[io.kestro.agent:daemon] INFO: up\n");
  const std::string stamp = line.substr(0, 24);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // In the pattern a '0' stands for any digit, and every other character must match exactly.
    const char expected = std::string_view("0000-00-00 00:00:00.000 ")[i];
    EXPECT_TRUE(expected == '0' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                                : stamp[i] == expected)
        << stamp;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char year[8];
  std::strftime(year, sizeof year, "%Y", &local);
  EXPECT_TRUE(stamp.starts_with(year)) << stamp;
  EXPECT_EQ(captured([&] { log.info("plain"); }), "[io.kestro.agent:daemon] INFO: plain\n");
}

// Text that is part of the message itself keeps its newline, and a literal "<private>" in it is
// ordinary text.
TEST(PlatformLoggerTest, MessageTextIsWrittenUnchanged) {
  const auto log = PlatformLogger::agent("jsonrpc");
  EXPECT_EQ(captured([&] { log.error("two\nlines"); }),
            "[io.kestro.agent:jsonrpc] ERROR: two\nlines\n");
  EXPECT_EQ(captured([&] { log.info("literal <private> stays"); }),
            "[io.kestro.agent:jsonrpc] INFO: literal <private> stays\n");
  EXPECT_EQ(captured([&] { log.info(LogMessage() << "dropped " << 17 << " bytes"); }),
            "[io.kestro.agent:jsonrpc] INFO: dropped 17 bytes\n");
}

// A value from outside cannot start a line of its own nor reach the terminal that shows the log
// as a command: its control characters are written as escapes, its other text as it is.
TEST(PlatformLoggerTest, AValueStaysOnItsLineAndSteersNoTerminal) {
  const auto log = PlatformLogger::agent("relay");
  // The bytes C2 9B are U+009B, a control character that terminals can read like ESC followed by
  // '[', so it is escaped. C2 A0 is U+00A0, just past the control range, and stays, as does a tab.
  // The string with a zero byte is given its length, because it would otherwise end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"cmd-1\n[io.kestro.agent:relay] INFO: forged",
       "cmd-1\\n[io.kestro.agent:relay] INFO: forged"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"\x7f", "\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J"},
      {"tab\tstays, é 中 and \xc2\xa0 too", "tab\tstays, é 中 and \xc2\xa0 too"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(captured([&] { log.info(LogMessage() << "id " << logPublic(c.first) << " end"); }),
              "[io.kestro.agent:relay] INFO: id " + c.second + " end\n")
        << c.first;
  }
}

// The privacy switch is read once per process, so each setting runs in a process of its own.
std::string runProbe(const std::optional<std::string> &setting, bool flip) {
  // Removes a value inherited from the test's own environment, so that no setting really means
  // unset. An assignment added after it still takes effect.
  std::string command = "env -u KESTRO_LOG_PRIVATE ";
  if (setting) {
    // The quotes let the shell pass an empty value, or one with a leading space, as it is.
    command += "KESTRO_LOG_PRIVATE='" + *setting + "' ";
  }
  command += "'" + testing::builtProgram("log_privacy_probe").string() + "'";
  if (flip) {
    command += " flip";
  }
  // popen reads only standard output, while the log goes to standard error.
  command += " 2>&1";
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // Equals neither expected output, so the comparison fails and shows this text as the reason.
    return "cannot run the probe";
  }
  std::string output;
  char buffer[4096];
  // Reads until fread returns zero, at the end of the output or on an error.
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, count);
  }
  ::pclose(pipe);
  return output;
}

// Only some values are masked: in the number line the first 42 and the 7 stay readable, and the
// text line still shows one of its four paths.
const std::string hiddenLines = "[io.kestro.agent:probe] INFO: text <private> <private> "
                                "/home/someone/secret.txt <private>\n"
                                "[io.kestro.agent:probe] INFO: number 42 <private> 7\n"
                                "[io.kestro.agent:probe] INFO: bool true <private>\n"
                                "[io.kestro.agent:probe] INFO: enum ready 1 <private>\n"
                                "[io.kestro.agent:probe] INFO: payload <private> denied\n";
// The same five lines with each "<private>" replaced by its value.
const std::string revealedLines =
    "[io.kestro.agent:probe] INFO: text /home/someone/secret.txt /home/someone/secret.txt "
    "/home/someone/secret.txt /home/someone/secret.txt\n"
    "[io.kestro.agent:probe] INFO: number 42 42 7\n"
    "[io.kestro.agent:probe] INFO: bool true false\n"
    "[io.kestro.agent:probe] INFO: enum ready 1 stopped\n"
    "[io.kestro.agent:probe] INFO: payload denied denied\n";

TEST(PlatformLoggerTest, PrivateValuesAreShownOnlyWhenTheSwitchIsExactlyOne) {
  EXPECT_EQ(runProbe(std::nullopt, false), hiddenLines);
  EXPECT_EQ(runProbe("1", false), revealedLines);
  // Only the exact text "1" reveals values, so an empty setting and a 1 after a space keep them
  // hidden.
  for (const char *setting : {"0", "true", "yes", "", " 1"}) {
    EXPECT_EQ(runProbe(setting, false), hiddenLines) << "KESTRO_LOG_PRIVATE='" << setting << "'";
  }
}

TEST(PlatformLoggerTest, ChangingTheSwitchAfterTheFirstMessageChangesNothing) {
  // With "flip" the lines come twice. Reading the switch again for the second round would make the
  // two halves differ.
  EXPECT_EQ(runProbe(std::nullopt, true), hiddenLines + hiddenLines);
  EXPECT_EQ(runProbe("1", true), revealedLines + revealedLines);
}

} // namespace
} // namespace kestro
