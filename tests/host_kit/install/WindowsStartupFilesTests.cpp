// The Windows logon registrations as text: the scheduled task's definition and file bytes, its
// author, and the PowerShell command that makes the Start-menu shortcut.

#include <gtest/gtest.h>

#include <algorithm>

#include "host_kit/install/WindowsStartupFiles.hpp"

namespace kestro {
namespace {

namespace W = WindowsStartupFiles;

// Pins the complete definition for plain inputs. The user id goes to the principal, while the
// author value appears twice, as the Author and as the user of the logon trigger.
TEST(WindowsStartupFiles, TaskDefinitionGolden) {
  const std::string xml = W::taskXML(R"(C:\Users\Ann\AppData\Local\Programs\Kestro\kestrow.exe)",
                                     {"daemon", "--env", "KESTRO_RELAY_URL=https://relay.example"},
                                     "S-1-5-21-1-2-3", R"(OFFICE\ann)", "https://kestro.example");
  // The text ends right after the root's end tag, without a line feed. It announces UTF-16
  // although this string is not yet in that encoding; taskFileBytes does the conversion, which a
  // later test covers.
  EXPECT_EQ(xml, R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>OFFICE\ann</Author>
    <Description>Kestro: phone access to Codex / Claude Code on this computer (https://kestro.example)</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <UserId>OFFICE\ann</UserId>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-21-1-2-3</UserId>
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>7</Priority>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>999</Count>
    </RestartOnFailure>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>C:\Users\Ann\AppData\Local\Programs\Kestro\kestrow.exe</Command>
      <Arguments>daemon --env KESTRO_RELAY_URL=https://relay.example</Arguments>
    </Exec>
  </Actions>
</Task>)");
}

// The line of `xml` that starts (after its indent) with `<tag>`.
std::string taskLineOf(const std::string &xml, const std::string &tag, std::size_t from = 0) {
  // The closing bracket is part of the search, so a tag with a longer name or with attributes does
  // not match.
  const std::size_t at = xml.find("<" + tag + ">", from);
  // A start position of npos also lands here, so a marker the caller failed to find yields an
  // empty line and a failed comparison.
  if (at == std::string::npos) {
    return "";
  }
  // Without a following line feed the computed length is huge, and substr cuts it off at the end
  // of the text.
  return xml.substr(at, xml.find('\n', at) - at);
}

// Arguments pass through two layers in a fixed order: first the Windows command-line quoting, then
// the XML escaping of the result. The quotes added by the first layer therefore show up as &quot;
// in the file, while the command gets the XML escaping alone.
TEST(WindowsStartupFiles, InsertedValuesAreEscapedAndArgumentsQuoted) {
  struct Case {
    const char *name;
    std::string command;
    // In the second case the value ends in a backslash. It is doubled inside the quotes, since a
    // single one would escape the closing quote, and the empty last argument becomes a pair of
    // quotes instead of disappearing.
    std::vector<std::string> arguments;
    std::string userId;
    std::string author;
    // Expected lines from the tag to the end of the line, without the indent. The trigger's user
    // comes from the author and the principal's user from the user id, so the first case gives
    // them different values to catch a swap.
    std::string commandLine, argumentsLine, authorLine, triggerUserLine, principalUserLine;
  } cases[] = {
      {"user names with markup characters",
       R"(C:\k\kestrow.exe)",
       {"daemon"},
       "S-1",
       R"(R&D\a<b>"c"'d)",
       R"(<Command>C:\k\kestrow.exe</Command>)",
       "<Arguments>daemon</Arguments>",
       R"(<Author>R&amp;D\a&lt;b&gt;&quot;c&quot;'d</Author>)",
       R"(<UserId>R&amp;D\a&lt;b&gt;&quot;c&quot;'d</UserId>)",
       "<UserId>S-1</UserId>"},
      {"a path with a blank is quoted as an argument, never as the command",
       R"(C:\Program Files\Kestro\kestrow.exe)",
       {"daemon", "--env", R"(KESTRO_DOWNLOAD_BASE=C:\my mirror\)", ""},
       "ann",
       "ann",
       R"(<Command>C:\Program Files\Kestro\kestrow.exe</Command>)",
       R"(<Arguments>daemon --env &quot;KESTRO_DOWNLOAD_BASE=C:\my mirror\\&quot; &quot;&quot;</Arguments>)",
       "<Author>ann</Author>",
       "<UserId>ann</UserId>",
       "<UserId>ann</UserId>"},
      {"a command with an ampersand",
       R"(C:\A&B\kestrow.exe)",
       {},
       "S-1",
       "ann",
       R"(<Command>C:\A&amp;B\kestrow.exe</Command>)",
       "<Arguments></Arguments>",
       "<Author>ann</Author>",
       "<UserId>ann</UserId>",
       "<UserId>S-1</UserId>"},
  };
  for (const auto &c : cases) {
    // Adds the name of the case to each failure below, as the five comparisons look alike for all
    // cases.
    SCOPED_TRACE(c.name);
    const std::string xml =
        W::taskXML(c.command, c.arguments, c.userId, c.author, "https://k.example");
    EXPECT_EQ(taskLineOf(xml, "Command"), c.commandLine);
    EXPECT_EQ(taskLineOf(xml, "Arguments"), c.argumentsLine);
    EXPECT_EQ(taskLineOf(xml, "Author"), c.authorLine);
    // UserId occurs twice in the definition, so the search has to start at the enclosing element
    // to reach the right one.
    EXPECT_EQ(taskLineOf(xml, "UserId", xml.find("<LogonTrigger>")), c.triggerUserLine);
    // The blank after the name keeps the search from stopping at the enclosing Principals element.
    EXPECT_EQ(taskLineOf(xml, "UserId", xml.find("<Principal ")), c.principalUserLine);
  }
}

// An empty domain counts as a missing one and brings no backslash. A domain without a user keeps
// its backslash, and an empty environment gives an empty author.
TEST(WindowsStartupFiles, TheAuthorIsTheDomainAndUserOrTheUserAlone) {
  struct Case {
    Environment environment;
    std::string author;
  } cases[] = {
      {{{"USERDOMAIN", "OFFICE"}, {"USERNAME", "ann"}}, R"(OFFICE\ann)"},
      {{{"USERNAME", "ann"}}, "ann"},
      {{{"USERDOMAIN", ""}, {"USERNAME", "ann"}}, "ann"},
      {{{"USERDOMAIN", "OFFICE"}}, R"(OFFICE\)"},
      {{}, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(W::taskAuthor(c.environment), c.author);
  }
}

TEST(WindowsStartupFiles, TheTaskFileIsUtf16LittleEndianWithAMarkAndCarriageReturns) {
  // The literal is split after the mark because the letter a is a hex digit and would be read into
  // the escape before it. The length is given because the text holds zero bytes: 2 for the mark
  // plus 4 units of 2 bytes make 10.
  EXPECT_EQ(W::taskFileBytes("a\nb"), std::string("\xFF\xFE"
                                                  "a\0\r\0\n\0b\0",
                                                  10));
  // Characters beyond ASCII and beyond the basic plane (a surrogate pair).
  EXPECT_EQ(W::taskFileBytes("é中😀"), std::string("\xFF\xFE\xE9\x00\x2D\x4E\x3D\xD8\x00\xDE", 10));
  const std::string definition =
      W::taskXML(R"(C:\k\kestrow.exe)", {"daemon"}, "S-1", "ann", "https://k.example");
  const std::string file = W::taskFileBytes(definition);
  // Stops here if there is no room for a mark, since the size calculations below would make no
  // sense.
  ASSERT_GE(file.size(), 2u);
  EXPECT_EQ(file.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(file.size() % 2, 0u);
  // Every line feed follows a carriage return, and the file ends with the root's end tag.
  std::size_t lineFeeds = 0;
  // Starts behind the mark and walks in whole units, so a byte pair is never read across two
  // characters. Little endian puts the character first and the zero second.
  for (std::size_t i = 2; i < file.size(); i += 2) {
    if (file[i] == '\n' && file[i + 1] == 0) {
      ++lineFeeds;
      EXPECT_EQ(file.substr(i - 2, 2), std::string("\r\0", 2));
    }
  }
  EXPECT_EQ(lineFeeds,
            static_cast<std::size_t>(std::count(definition.begin(), definition.end(), '\n')));
  // Holds because this definition is pure ASCII: each character takes one unit of 2 bytes, each
  // line feed brings one extra carriage return, and the mark adds 2.
  EXPECT_EQ(file.size(), 2 + 2 * (definition.size() + lineFeeds));
  // The end tag has 7 characters, which makes 14 bytes.
  EXPECT_EQ(file.substr(file.size() - 14), std::string("<\0/\0T\0a\0s\0k\0>\0", 14));
}

// The variable is found whatever its letter case, a trailing backslash is not doubled, and a
// longer name that merely starts the same is ignored. Without the variable the path is built from
// the home folder.
TEST(WindowsStartupFiles, StartMenuShortcut) {
  const std::string below = R"(Microsoft\Windows\Start Menu\Programs\Kestro.lnk)";
  struct Case {
    Environment environment;
    std::string shortcut;
  } cases[] = {
      {{{"APPDATA", R"(D:\Roam)"}}, R"(D:\Roam\)" + below},
      {{{"AppData", R"(D:\Roam\)"}}, R"(D:\Roam\)" + below},
      {{}, R"(C:\Users\ann\AppData\Roaming\)" + below},
      {{{"APPDATA_OLD", R"(D:\Old)"}}, R"(C:\Users\ann\AppData\Roaming\)" + below},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(W::startMenuShortcut(c.environment, R"(C:\Users\ann)"), c.shortcut);
  }
}

// Inside single quotes PowerShell treats just the apostrophe specially, and doubling it keeps it
// literal. The paths therefore carry an apostrophe in both the folder and the user name.
TEST(WindowsStartupFiles, ShortcutCommandQuotesEveryValueForPowerShell) {
  const std::string command =
      W::shortcutCommand(R"(C:\Users\o'neil\Start Menu\Kestro.lnk)", R"(C:\K's\kestrow.exe)",
                         "tray --home", R"(C:\K's)");
  EXPECT_EQ(command,
            "$s = (New-Object -ComObject WScript.Shell).CreateShortcut("
            R"('C:\Users\o''neil\Start Menu\Kestro.lnk'); )"
            R"($s.TargetPath = 'C:\K''s\kestrow.exe'; $s.Arguments = 'tray --home'; )"
            R"($s.WorkingDirectory = 'C:\K''s'; $s.IconLocation = 'C:\K''s\kestrow.exe,0'; )"
            "$s.Description = 'Kestro'; $s.Save()");
  EXPECT_EQ(W::powerShellQuoted(""), "''");
  // Two apostrophes are doubled to four, and the enclosing pair makes six.
  EXPECT_EQ(W::powerShellQuoted("''"), "''''''");

  // The whole script is one element and comes last, because PowerShell takes everything after
  // -Command as script text.
  const std::vector<std::string> tail = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                         "Bypass",     "-Command",        command};
  // Puts the program in front of the shared arguments, so the two checks below differ in the
  // PowerShell path alone.
  auto withProgram = [&](const std::string &program) {
    std::vector<std::string> line = {program};
    line.insert(line.end(), tail.begin(), tail.end());
    return line;
  };
  EXPECT_EQ(W::shortcutInvocation({}, command),
            withProgram(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"));
  // The system folder follows SystemRoot; the check above shows the fallback for an empty
  // environment.
  EXPECT_EQ(W::shortcutInvocation({{"SystemRoot", R"(D:\Win)"}}, command),
            withProgram(R"(D:\Win\System32\WindowsPowerShell\v1.0\powershell.exe)"));
}

} // namespace
} // namespace kestro
