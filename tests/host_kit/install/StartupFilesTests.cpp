// The unit and desktop entry texts: exact golden texts for plain inputs, the quoting of awkward
// paths and values, and the system's own validators on what comes out.

#include <gtest/gtest.h>

#include <filesystem>

#include "host_kit/install/StartupFiles.hpp"
#include "platform/PlatformPath.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Whole texts are compared, so a changed key, a changed order or a missing final line feed fails
// here. The path and the arguments hold nothing that needs quoting and must come out bare; the
// equals sign, colon and slashes of the relay address do not trigger quotes.
TEST(StartupFiles, GoldenTexts) {
  EXPECT_EQ(
      StartupFiles::serviceUnit("/home/ada/.local/lib/kestro/kestrow",
                                {"daemon", "--env", "KESTRO_RELAY_URL=https://relay.example/x"},
                                "https://kestro.example"),
      "[Unit]\n"
      "Description=Kestro: phone access to Codex / Claude Code on this computer "
      "(https://kestro.example)\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=/home/ada/.local/lib/kestro/kestrow daemon --env "
      "KESTRO_RELAY_URL=https://relay.example/x\n"
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n");
  // The autostart entry takes just the program and starts it with "tray" alone; the application
  // entry below adds "--home" and a working folder.
  EXPECT_EQ(StartupFiles::trayAutostartEntry("/home/ada/.local/lib/kestro/kestrow"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestro\n"
            "Comment=Kestro 托盘图标：在手机上查看、审批这台电脑上的 Codex / Claude Code 任务\n"
            "Exec=/home/ada/.local/lib/kestro/kestrow tray\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The second argument ends up in Path=, the folder the program is started in, and does not
  // affect Exec=.
  EXPECT_EQ(StartupFiles::applicationEntry("/home/ada/.local/lib/kestro/kestrow",
                                           "/home/ada/.local/lib/kestro"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestro\n"
            "Comment=在手机上查看、审批这台电脑上的 Codex / Claude Code 任务\n"
            "Exec=/home/ada/.local/lib/kestro/kestrow tray --home\n"
            "Path=/home/ada/.local/lib/kestro\n"
            "Terminal=false\n"
            "Categories=Utility;\n");
}

// One input word is run through both quoting functions, because the two formats disagree. For
// "A=$HOME" the unit doubles the dollar sign, while the desktop entry puts a backslash before it;
// for "50%" both double the percent sign, but the unit alone adds quotes.
TEST(StartupFiles, QuotingKeepsEveryCharacterLiteral) {
  struct Case {
    std::string word;
    // Expected ExecStart word. An empty word must become a pair of quotes, or the argument would
    // vanish from the command line.
    std::string unit;
    // Expected Exec argument before the string escaping of the entry is applied, which is why a
    // line feed is still a real one here.
    std::string desktop;
  } cases[] = {
      {"/plain/path-1.2_x", "/plain/path-1.2_x", "/plain/path-1.2_x"},
      {"", "\"\"", "\"\""},
      {"/home/a b/kestrow", "\"/home/a b/kestrow\"", "\"/home/a b/kestrow\""},
      {"A=$HOME", "\"A=$$HOME\"", "\"A=\\$HOME\""},
      {"50%", "\"50%%\"", "50%%"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\"", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\"", "\"line\nbreak\""},
      {"semi;colon", "\"semi;colon\"", "\"semi;colon\""},
      {"it's", "\"it's\"", "\"it's\""},
      {"tick`", "\"tick`\"", "\"tick\\`\""},
      {"ümlaut-文件", "\"ümlaut-文件\"", "ümlaut-文件"},
  };
  for (const auto &c : cases) {
    // The input word is printed on a mismatch, since the loop gives no other hint of which case
    // failed.
    EXPECT_EQ(StartupFiles::unitCommandWord(c.word), c.unit) << c.word;
    EXPECT_EQ(StartupFiles::desktopExecArgument(c.word), c.desktop) << c.word;
  }
  // The program of a unit is never searched for variables, and systemd refuses quotes,
  // backslashes and control characters in it.
  EXPECT_EQ(StartupFiles::unitProgram("/opt/k/kestrow"), "/opt/k/kestrow");
  // Unlike unitCommandWord, the dollar sign stays single here, while the percent sign is still
  // doubled because systemd expands percent specifiers in the program path too.
  EXPECT_EQ(StartupFiles::unitProgram("/opt/a b/$x 100%/kestrow"), "\"/opt/a b/$x 100%%/kestrow\"");
  // The empty path is refused along with the forbidden characters; the last case is the DEL
  // control character, which lies above the printable ASCII range.
  for (const std::string refused : {"", "/a\"b", "/a'b", "/a\\b", "/a\nb", "/a\x7f"}) {
    EXPECT_FALSE(StartupFiles::unitProgramIsValid(refused)) << refused;
  }
  // Blanks, dollar signs, percent signs and non-ASCII letters are no reason to refuse a program,
  // since quoting and doubling can express them.
  EXPECT_TRUE(StartupFiles::unitProgramIsValid("/opt/a b/$x 100%/文件/kestrow"));
  // The desktop entry's own string escaping comes on top of the Exec quoting.
  EXPECT_EQ(StartupFiles::desktopString("a\\b\nc\td"), "a\\\\b\\nc\\td");
}

// Runs a validator that scripts/setup installs; a missing one fails the test.
void expectValid(const std::string &tool, const std::vector<std::string> &arguments) {
  // The fixed folder list stands in when PATH has no value, so the search still has somewhere to
  // look.
  const auto path = PlatformPath::findExecutable(
      tool, PlatformPath::splitSearchPath(
                System::environmentValue("PATH").value_or("/usr/local/bin:/usr/bin:/bin")));
  // A fatal assertion returns from this helper alone, before the empty result is dereferenced
  // below; the calling test carries on with its next step.
  ASSERT_TRUE(path) << tool << " is missing: run scripts/setup";
  std::vector<std::string> command = {*path};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const testing::ProgramResult result = testing::runProgram(command);
  // Both checks are needed: a validator may exit with 0 and still print a warning, and any output
  // counts as a failure.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "") << tool;
}

// Paths and values with blanks, quotes, "$", "%" and backslashes pass the system's validators.
TEST(StartupFiles, AwkwardInputsPassTheSystemValidators) {
  testing::TempDir dir("kestro-startup");
  const fs::path folder = dir / "my lib $x 100% 文件";
  // The write helper takes a path relative to the temporary folder, hence the conversion. The file
  // can stay empty because it is never run.
  const fs::path program = dir.write(folder.lexically_relative(dir.path()) / "kestrow", "");
  // systemd-analyze also checks that the command of the unit exists and is executable, so the
  // empty file needs its execute bit.
  fs::permissions(program, fs::perms::owner_all);
  const fs::path unit = dir.write(
      "kestro.service",
      StartupFiles::serviceUnit(program.string(),
                                {"daemon", "--env", "KESTRO_RELAY_URL=https://r.example/a%20b?$x",
                                 "--env", "XDG_DATA_HOME=/home/a\\b \"c\""},
                                "https://kestro.example/%7Ehome"));
  expectValid("systemd-analyze", {"verify", unit.string()});
  const fs::path autostart =
      dir.write("kestro-tray.desktop", StartupFiles::trayAutostartEntry(program.string()));
  // Desktop entries take any path, quotes and backslashes included.
  const fs::path odd = dir / "it's \"odd\" \\ `x`" / "kestrow";
  // The odd folder is never created: the path is just text in the entry, and the desktop validator
  // judges the syntax.
  const fs::path entry = dir.write(
      "kestro.desktop", StartupFiles::applicationEntry(odd.string(), odd.parent_path().string()));
  expectValid("desktop-file-validate", {autostart.string(), entry.string()});
}

} // namespace
} // namespace kestro
