#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "agent_core/workspace/terminals/TerminalShell.hpp"

namespace kestro {
namespace {

using TerminalShell::Flavor;

// An executable test that passes exactly the listed paths.
TerminalShell::ExecutableTest only(std::set<std::string> paths) {
  return [paths = std::move(paths)](const std::string &path) { return paths.contains(path); };
}

TEST(TerminalShell, WindowsShellTakesTheFirstExecutableCandidateInOrder) {
  const std::string programFilesPwsh = R"(C:\Program Files\PowerShell\7\pwsh.exe)";
  const std::string windowsPowerShell =
      R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  struct Case {
    const char *name;
    Environment environment;
    std::set<std::string> executables;
    std::string shell;
  } cases[] = {
      {"a quoted PATH folder beats Program Files",
       {{"PATH", R"(C:\x;"D:\Tools\PS";C:\y)"}, {"ProgramFiles", R"(C:\Program Files)"}},
       {R"(D:\Tools\PS\pwsh.exe)", programFilesPwsh},
       R"(D:\Tools\PS\pwsh.exe)"},
      {"PATH folders in order, relative and empty ones ignored, no doubled backslash",
       {{"Path", R"(tools;;.\bin;c:\first\;C:\second)"}},
       {"tools\\pwsh.exe", ".\\bin\\pwsh.exe", R"(C:\first\pwsh.exe)", R"(C:\second\pwsh.exe)"},
       R"(C:\first\pwsh.exe)"},
      {"a drive root in PATH", {{"path", R"(E:\)"}}, {R"(E:\pwsh.exe)"}, R"(E:\pwsh.exe)"},
      {"Program Files when PATH has none",
       {{"PATH", R"(C:\bin)"}, {"programfiles", R"(C:\Program Files)"}},
       {programFilesPwsh, windowsPowerShell},
       programFilesPwsh},
      {"Windows PowerShell under the default system root",
       {{"ProgramFiles", R"(C:\Program Files)"}},
       {windowsPowerShell},
       windowsPowerShell},
      {"Windows PowerShell under another system root",
       {{"SYSTEMROOT", R"(D:\Win)"}},
       {R"(D:\Win\System32\WindowsPowerShell\v1.0\powershell.exe)", windowsPowerShell},
       R"(D:\Win\System32\WindowsPowerShell\v1.0\powershell.exe)"},
      {"ComSpec unchanged",
       {{"ComSpec", R"(C:\Tools\TCC.EXE)"}},
       {R"(C:\Tools\TCC.EXE)"},
       R"(C:\Tools\TCC.EXE)"},
      {"nothing passes: the system root's cmd.exe untested",
       {{"ComSpec", R"(C:\missing\cmd.exe)"}, {"SystemRoot", R"(D:\Win)"}},
       {},
       R"(D:\Win\System32\cmd.exe)"},
      {"empty values count as absent",
       {{"SystemRoot", ""}, {"ProgramFiles", ""}, {"ComSpec", ""}},
       {R"(\PowerShell\7\pwsh.exe)", ""},
       R"(C:\Windows\System32\cmd.exe)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TerminalShell::windowsShell(c.environment, only(c.executables)), c.shell) << c.name;
  }
}

TEST(TerminalShell, TitlesAndArguments) {
  struct Case {
    std::string shell;
    Flavor flavor;
    std::string title;
    std::vector<std::string> arguments;
  } cases[] = {
      {R"(C:\Program Files\PowerShell\7\pwsh.exe)", Flavor::windows, "pwsh", {"pwsh", "-NoLogo"}},
      {R"(C:\PS\PWSH.EXE)", Flavor::windows, "PWSH", {"PWSH", "-NoLogo"}},
      {"C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe",
       Flavor::windows,
       "powershell",
       {"powershell", "-NoLogo"}},
      {R"(C:\Windows\System32\cmd.exe)", Flavor::windows, "cmd", {"cmd"}},
      {R"(C:\Tools\tcc.com)", Flavor::windows, "tcc.com", {"tcc.com"}},
      {R"(\\)", Flavor::windows, R"(\\)", {R"(\\)"}},
      {"/bin/bash", Flavor::posix, "bash", {"bash", "-l"}},
      {"/usr/bin/pwsh.exe", Flavor::posix, "pwsh.exe", {"pwsh.exe", "-l"}},
      {"zsh", Flavor::posix, "zsh", {"zsh", "-l"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TerminalShell::title(c.shell, c.flavor), c.title) << c.shell;
    Environment environment{{"A", "1"}};
    PseudoTerminalLaunch expected{c.shell, c.arguments, "/work", environment, 120, 40};
    EXPECT_EQ(TerminalShell::launch(c.shell, "/work", 120, 40, environment, c.flavor), expected)
        << c.shell;
  }
}

TEST(TerminalShell, EnvironmentFlavours) {
  struct Case {
    const char *name;
    Flavor flavor;
    Environment base;
    Environment expected;
  } cases[] = {
      {"Windows: KESTRO_ in any case and any spelling of TERM dropped",
       Flavor::windows,
       {{"kestro_token", "x"},
        {"KESTRO_X", "y"},
        {"Term", "dumb"},
        {"colorTerm", "no"},
        {"Path", "C:\\"}},
       {{"Path", "C:\\"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}},
      {"POSIX: upper-case KESTRO_ dropped, SHELL set, a UTF-8 LANG kept",
       Flavor::posix,
       {{"KESTRO_TOKEN", "x"}, {"kestro_keep", "y"}, {"TERM", "dumb"}, {"LANG", "en_US.UTF-8"}},
       {{"kestro_keep", "y"},
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"SHELL", "/bin/bash"},
        {"LANG", "en_US.UTF-8"}}},
      {"POSIX: no locale gives C.UTF-8",
       Flavor::posix,
       {},
       {{"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"SHELL", "/bin/bash"},
        {"LANG", "C.UTF-8"}}},
      {"POSIX: LC_ALL decides first; a UTF-8 one keeps a non-UTF-8 LANG",
       Flavor::posix,
       {{"LC_ALL", "zh_CN.utf8"}, {"LANG", "C"}},
       {{"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"SHELL", "/bin/bash"},
        {"LC_ALL", "zh_CN.utf8"},
        {"LANG", "C"}}},
      {"POSIX: an empty LC_ALL is skipped, a non-UTF-8 LC_CTYPE replaced",
       Flavor::posix,
       {{"LC_ALL", ""}, {"LC_CTYPE", "POSIX"}, {"LANG", "en_US.UTF-8"}},
       {{"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"SHELL", "/bin/bash"},
        {"LANG", "C.UTF-8"}}},
      {"POSIX: a UTF-8 LC_CTYPE under a non-UTF-8 LC_ALL stays",
       Flavor::posix,
       {{"LC_ALL", "C"}, {"LC_CTYPE", "C.UTF-8"}},
       {{"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"SHELL", "/bin/bash"},
        {"LC_CTYPE", "C.UTF-8"},
        {"LANG", "C.UTF-8"}}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TerminalShell::environment(c.base, "/bin/bash", c.flavor), c.expected) << c.name;
  }
  EXPECT_TRUE(TerminalShell::isUTF8Locale("en_US.UTF-8"));
  EXPECT_TRUE(TerminalShell::isUTF8Locale("C.Utf8"));
  EXPECT_FALSE(TerminalShell::isUTF8Locale("en_US.ISO-8859-1"));
  EXPECT_FALSE(TerminalShell::isUTF8Locale(""));
}

TEST(TerminalShell, LoginShellTakesTheFirstUsableCandidate) {
  struct Case {
    const char *name;
    std::optional<std::string> passwd;
    Environment environment;
    std::set<std::string> executables;
    std::string shell;
  } cases[] = {
      {"the user database first",
       "/bin/bash",
       {{"SHELL", "/bin/dash"}},
       {"/bin/bash", "/bin/dash"},
       "/bin/bash"},
      {"nologin and false refuse",
       "/usr/sbin/nologin",
       {{"SHELL", "/bin/false"}},
       {"/usr/sbin/nologin", "/bin/false", "/bin/zsh"},
       "/bin/zsh"},
      {"relative and missing ones skipped",
       "bash",
       {{"SHELL", "/opt/fish"}},
       {"bash", "/bin/sh"},
       "/bin/sh"},
      {"SHELL when the database has none",
       std::nullopt,
       {{"SHELL", "/usr/bin/fish"}},
       {"/usr/bin/fish"},
       "/usr/bin/fish"},
      {"nothing passes", std::nullopt, {}, {}, "/bin/sh"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TerminalShell::loginShell(c.passwd, c.environment, only(c.executables)), c.shell)
        << c.name;
  }
  // On this machine the default is the account's real shell, or one of the fall-backs.
  std::string shell = TerminalShell::defaultShell();
  EXPECT_EQ(shell.front(), '/');
  EXPECT_TRUE(std::filesystem::exists(shell)) << shell;
}

TEST(PTYTrampolineDeathTest, TheHiddenSubcommandExits64OnlyAsTheFirstArgument) {
  char program[] = "kestro";
  char hidden[] = "__pty-exec";
  char status[] = "status";
  char *first[] = {program, hidden, nullptr};
  EXPECT_EXIT(PTYTrampoline::runIfRequested(2, first), ::testing::ExitedWithCode(64), "");
  char *later[] = {program, status, hidden, nullptr};
  PTYTrampoline::runIfRequested(3, later);
  EXPECT_TRUE(PTYTrampoline::isInstalled());
}

} // namespace
} // namespace kestro
