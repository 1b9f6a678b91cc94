/*
 * Checks how connector lines become agent cards, and how desktop apps are found and opened. The
 * card tests are plain calls: a status, optional settings and a map of found apps go in, and text,
 * tone, note and buttons come out. The detection tests build that same map from two sources,
 * tab-separated output and the XDG application folders. The last test starts a real program and
 * waits for the file it writes, so it needs a POSIX shell and a temporary folder that allows
 * execution.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "host_kit/desktop/agents/AgentLauncher.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using Action = AgentCard::Action;
using Tone = AgentCard::Tone;

// The display name follows from the kind, and other kinds use the kind itself as their name. No
// connector id is set, so a test that needs one adds it afterwards.
ConnectorStatus connector(std::string kind, bool available, bool enabled = true) {
  ConnectorStatus line;
  line.kind = std::move(kind);
  line.name = line.kind == "claude" ? "Claude Code" : line.kind == "codex" ? "Codex" : line.kind;
  line.available = available;
  line.enabled = enabled;
  line.summary = "ok";
  return line;
}

// The list is read by position: index 0 must stay Claude and index 1 Codex, or the expected
// install buttons below would be swapped.
const std::string claudeDesktop = AgentLauncher::desktopApps()[0].installURL;
const std::string codexDesktop = AgentLauncher::desktopApps()[1].installURL;
const std::string claudeCLI = AgentLauncher::cliInstallURLs().at("claude");

TEST(AgentLauncherCards, BuiltInAgentsComeFirstAndUnavailableOthersAreLeftOut) {
  // A default status gives no card, not even for Claude or Codex: a built-in agent appears only
  // through a connector line.
  EXPECT_TRUE(AgentLauncher::cards(HostStatus{}, std::nullopt, {}).empty());

  HostStatus status;
  auto acp = connector("acp", true);
  acp.connectorId = "gemini";
  // Codex stands before Claude here, yet Claude's card comes first, so the order of the lines does
  // not decide. Claude is kept although it is unavailable, while the equally unavailable hermes is
  // dropped.
  status.connectors = {connector("codex", true), acp, connector("claude", false),
                       connector("hermes", false)};
  auto cards = AgentLauncher::cards(status, HostSettings{}, {});
  std::vector<std::string> keys;
  for (const auto &card : cards) {
    keys.push_back(card.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "acp:gemini"}));
  // An ACP line of a built-in kind with a connector id is not built in: it needs availability.
  auto acpClaude = connector("claude", false);
  acpClaude.connectorId = "x";
  status.connectors = {acpClaude};
  EXPECT_TRUE(AgentLauncher::cards(status, std::nullopt, {}).empty());
}

TEST(AgentLauncherCards, StatesButtonsAndNotes) {
  // Settings name the command line programs by path. Without a settings object the line's
  // available flag stands in for that: Claude, available, gets the terminal button, and Codex,
  // unavailable, gets the install button.
  HostSettings bare;
  HostSettings withCodex;
  withCodex.codexBinary = "/usr/bin/codex";
  HostSettings claudeNoHooks;
  claudeNoHooks.claudeBinary = "/usr/bin/claude";
  DesktopApps claudeApp{{"claude", {"Claude", "/apps/claude-desktop.desktop"}}};

  // The last four fields are the expected card. Buttons are compared in order, the desktop app's
  // before the command line's, and an empty list means that the card offers no action.
  struct Case {
    std::string name;
    ConnectorStatus line;
    std::optional<HostSettings> settings;
    DesktopApps apps;
    std::string status;
    Tone tone;
    std::optional<std::string> note;
    std::vector<AgentCard::Button> buttons;
  };
  std::vector<Case> cases{
      {"claude nowhere",
       connector("claude", false),
       bare,
       {},
       "未安装",
       Tone::muted,
       std::nullopt,
       {{"安装桌面应用", Action::install(claudeDesktop)},
        {"安装命令行版", Action::install(claudeCLI)}}},
      {"claude desktop only, hooks missing",
       connector("claude", false),
       bare,
       claudeApp,
       "已安装，还没有会话",
       Tone::ok,
       AgentLauncher::hooksNote,
       {{"打开桌面应用", Action::openDesktop("/apps/claude-desktop.desktop")},
        {"安装命令行版", Action::install(claudeCLI)}}},
      {"codex disabled with its command line",
       connector("codex", true, false),
       withCodex,
       {},
       "已停用",
       Tone::muted,
       AgentLauncher::disabledNote,
       {{"安装桌面应用", Action::install(codexDesktop)}, {"在终端中打开", Action::openTerminal()}}},
      {"claude disabled: the disabled note replaces the hooks note",
       connector("claude", true, false),
       claudeNoHooks,
       {},
       "已停用",
       Tone::muted,
       AgentLauncher::disabledNote,
       {{"安装桌面应用", Action::install(claudeDesktop)},
        {"在终端中打开", Action::openTerminal()}}},
      {"no settings: available claude has its command line and no hooks note",
       connector("claude", true),
       std::nullopt,
       {},
       "可以使用",
       Tone::ok,
       std::nullopt,
       {{"安装桌面应用", Action::install(claudeDesktop)},
        {"在终端中打开", Action::openTerminal()}}},
      {"no settings: unavailable codex has none",
       connector("codex", false),
       std::nullopt,
       {},
       "未安装",
       Tone::muted,
       std::nullopt,
       {{"安装桌面应用", Action::install(codexDesktop)},
        {"安装命令行版", Action::install(AgentLauncher::cliInstallURLs().at("codex"))}}},
      {"available acp agent",
       connector("acp", true),
       bare,
       {},
       "可以使用",
       Tone::ok,
       std::nullopt,
       {{"在终端中打开", Action::openTerminal()}}},
      {"unavailable acp agent",
       connector("acp", false),
       bare,
       {},
       "未安装",
       Tone::muted,
       std::nullopt,
       {}},
      {"another kind",
       connector("hermes", true),
       bare,
       {},
       "可以使用",
       Tone::ok,
       AgentLauncher::ownInterfaceNote,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto card = AgentLauncher::card(c.line, c.settings, c.apps);
    EXPECT_EQ(card.status, c.status);
    EXPECT_EQ(card.tone, c.tone);
    EXPECT_EQ(card.note, c.note);
    EXPECT_EQ(card.buttons, c.buttons);
    EXPECT_EQ(card.connector, c.line);
  }
}

TEST(AgentLauncherCards, StatusLineByHealthAndTasks) {
  auto line = connector("codex", true);
  line.summary = "登录过期";
  // The second argument outranks the line's own flag: false reads as not installed although this
  // line is available.
  EXPECT_EQ(AgentLauncher::statusLine(line, false), std::pair(std::string("未安装"), Tone::muted));
  line.health = "degraded";
  // Degraded and error append the summary after a dot, since it tells what is wrong; the healthy
  // texts further down leave it out.
  EXPECT_EQ(AgentLauncher::statusLine(line, true),
            std::pair(std::string("需要处理 · 登录过期"), Tone::warning));
  line.health = "error";
  EXPECT_EQ(AgentLauncher::statusLine(line, true),
            std::pair(std::string("出错 · 登录过期"), Tone::error));
  // An unknown health value falls back to usable. The task count then takes the summary's place: 3
  // is shown, while 0 adds nothing.
  line.health = "whatever";
  line.taskCount = 3;
  EXPECT_EQ(AgentLauncher::statusLine(line, true),
            std::pair(std::string("可以使用 · 3 个任务"), Tone::ok));
  line.taskCount = 0;
  EXPECT_EQ(AgentLauncher::statusLine(line, true), std::pair(std::string("可以使用"), Tone::ok));
  line.health = "error";
  // Health is still "error" at this point, but an unavailable line is answered before health is
  // looked at, so the tone is ok and the summary stays hidden.
  line.available = false;
  EXPECT_EQ(AgentLauncher::statusLine(line, true),
            std::pair(std::string("已安装，还没有会话"), Tone::ok));
}

TEST(AgentLauncherStartApps, ParsesLinesAndMatchesIdsBeforeNames) {
  // A kind without a match is absent from the result, so an expected {} means that no app was
  // recognised.
  struct Case {
    std::string name;
    std::string output;
    DesktopApps expected;
  };
  // The first field is the app's name, the second its id or path, trimmed at both ends. An id is
  // recognised by its beginning, ignoring letter case, and gets the AppsFolder prefix; a path
  // stays as it is. So Claude-Desktop.beta wins as an id over the earlier line that matches only
  // by the name Claude.
  std::vector<Case> cases{
      {"both by app id",
       "Codex\tcodex-desktop_2p2nqsd0c76g0\r\nClaude\tclaude-desktop_pzs8sxrjxfjjc\n",
       {{"codex", {"Codex", "shell:AppsFolder\\codex-desktop_2p2nqsd0c76g0"}},
        {"claude", {"Claude", "shell:AppsFolder\\claude-desktop_pzs8sxrjxfjjc"}}}},
      {"longer name and a path match nothing", "Claude Helper\t/opt/claude/claude\n", {}},
      {"lower-case name with a path keeps the path",
       "claude\t/opt/claude/claude\n",
       {{"claude", {"claude", "/opt/claude/claude"}}}},
      {"a later id match beats an earlier name match",
       "Claude\tsomething.else\nAnthropic\tClaude-Desktop.beta\n",
       {{"claude", {"Anthropic", "shell:AppsFolder\\Claude-Desktop.beta"}}}},
      {"no tab, empty second field, blank second field are ignored",
       "Claude\nClaude\t\nCodex\t   \n",
       {}},
      {"a leading tab is skipped and the rest keeps its tabs",
       "\tCodex\t codex-desktop\tx \u2028\n",
       {{"codex", {"Codex", "shell:AppsFolder\\codex-desktop\tx"}}}},
      {"the first match of a kind wins",
       "One\tclaude-desktop-a\nTwo\tclaude-desktop-b\n",
       {{"claude", {"One", "shell:AppsFolder\\claude-desktop-a"}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentLauncher::parseStartApps(c.output), c.expected);
  }
}

// Every entry carries two decoys: a localized name, and a second group whose name is Codex. A
// reader that did not stop at the end of the main group could take any of these files for Codex.
// The extra text lands inside the main group, so it must end with a newline.
std::string entry(const std::string &name, const std::string &extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nName[zh_CN]=别的名字\n" + extra +
         "Exec=/bin/true\n[Desktop Action x]\nName=Codex\n";
}

TEST(AgentLauncherScan, ReadsTheXdgFoldersInOrder) {
  testing::TempDir dir;
  dir.write("home/applications/claude-desktop.desktop", entry("Claude", "Hidden=true\n"));
  dir.write("home/applications/vendor/helper.desktop", entry("Claude Helper"));
  dir.write("first/applications/claude.desktop", entry("Claude"));
  dir.write("first/applications/codex.desktop", entry("Codex", "NoDisplay=true\n"));
  // Hidden under this id in the home folder: this one is hidden too.
  dir.write("second/applications/claude-desktop.desktop", entry("Claude Desktop"));
  dir.write("second/applications/my-codex-desktop.desktop", entry("Codex"));
  dir.write("second/applications/codex-desktop-preview.desktop", entry("Preview"));
  dir.write("second/applications/notes.txt", "Name=Codex\n");

  // The doubled colon leaves an empty element in the list, which adds nothing to the result. HOME
  // names a folder that does not exist yet, so no entries of the real user can slip in.
  Environment environment{
      {"XDG_DATA_HOME", (dir / "home").string()},
      {"XDG_DATA_DIRS", (dir / "first").string() + "::" + (dir / "second").string()},
      {"HOME", (dir / "nobody").string()}};
  auto entries = AgentLauncher::scanApplications(environment);
  std::vector<std::string> ids;
  for (const auto &each : entries) {
    ids.push_back(each.appId + "=" + each.name);
  }
  // Four of the eight files remain. A subfolder becomes part of the id: vendor/helper.desktop
  // turns into vendor-helper.desktop. The NoDisplay entry and the text file are left out. Within
  // one folder the order is by id, so the preview precedes my-codex-desktop although it was
  // written later.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "vendor-helper.desktop=Claude Helper", "claude.desktop=Claude",
                     "codex-desktop-preview.desktop=Preview", "my-codex-desktop.desktop=Codex"}));

  // The target found for an app is the full path of its entry file, which is also the form that
  // open() is given below.
  auto apps = AgentLauncher::detectDesktopApps(environment);
  // Claude by name in the first folder; Codex by id prefix although a name match came earlier.
  EXPECT_EQ(apps.at("claude"),
            (DesktopApp{"Claude", (dir / "first/applications/claude.desktop").string()}));
  EXPECT_EQ(apps.at("codex"),
            (DesktopApp{"Preview",
                        (dir / "second/applications/codex-desktop-preview.desktop").string()}));

  // Without XDG_DATA_HOME the home folder's .local/share is read.
  dir.write("nobody/.local/share/applications/x.desktop", entry("Codex"));
  // XDG_DATA_DIRS has to be set here too: when it is unset, the XDG rules name the system's own
  // folders, and applications installed on the machine would spoil the count.
  auto fromHome = AgentLauncher::scanApplications(
      {{"HOME", (dir / "nobody").string()}, {"XDG_DATA_DIRS", (dir / "none").string()}});
  ASSERT_EQ(fromHome.size(), 1u);
  EXPECT_EQ(fromHome[0].name, "Codex");
}

TEST(AgentLauncherOpen, LaunchesADesktopEntryAndReportsAMissingProgram) {
  testing::TempDir dir;
  auto record = dir / "ran.txt";
  // The program says whether a task token of the tray's own environment reached it.
  auto script = dir.write("record.sh", "#!/bin/sh\necho \"$@\" \"${KESTRO_TASK_TOKEN-none}\" >> '" +
                                           record.string() + "'\n");

  // Exec names the script itself, so the file needs the execute bit besides its first line.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto good = dir.write("good.desktop", "[Desktop Entry]\nType=Application\nName=Claude\nExec=" +
                                            script.string() + " started\n");
  auto bad = dir.write("bad.desktop", "[Desktop Entry]\nType=Application\nName=Claude\nExec=" +
                                          (dir / "missing").string() + "\n");
  ::setenv("KESTRO_TASK_TOKEN", "the-other-agents-task", 1);
  // This entry file is well formed and only its program is missing; that failure comes back as
  // false, not as an exception.
  EXPECT_FALSE(AgentLauncher::open(bad.string()));
  // The result is kept and asserted after the variable is removed. A failing ASSERT leaves the
  // test at once, and the token would then stay in the environment of the tests that follow in
  // this process.
  const bool opened = AgentLauncher::open(good.string());
  ::unsetenv("KESTRO_TASK_TOKEN");
  ASSERT_TRUE(opened);
  // The entry's program runs on after the launcher ends; wait for its record.
  std::string text;
  // 3000 rounds of 10 ms limit the wait to roughly 30 seconds. A file that does not exist yet
  // reads as empty text, so the loop needs no separate check for it.
  for (int i = 0; i < 3000 && text.empty(); ++i) {
    std::ifstream in(record);
    std::stringstream content;
    content << in.rdbuf();
    text = content.str();
    if (text.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // "started" comes from the Exec line and "none" from the shell's default for an unset variable.
  // That default, written without a colon, does not replace an empty value, so a token that was
  // blanked instead of removed would fail here.
  EXPECT_EQ(text, "started none\n");
}

} // namespace
} // namespace kestro
