// The settings window's pages as tables of what they show for a state, and the display helpers
// they share with the home window.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>

#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/desktop/settings/SettingsPanes.hpp"
#include "platform/PlatformTexts.hpp"
#include "protocol/relay/RelayEnvironment.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using namespace SettingsPanes;
namespace Colors = SettingsColors;

// Returns the first row with this title in page order, or null. The pointer leads into the vector
// passed in, so the sections must outlive it. Calls that pass a temporary therefore only test the
// result for null and never keep it.
const SettingsRow *findRow(const std::vector<SettingsSection> &sections, std::string_view title) {
  for (const auto &section : sections) {
    for (const auto &row : section.rows) {
      if (row.title == title) {
        return &row;
      }
    }
  }
  return nullptr;
}

// Finds a section by title, with the same lifetime rule as findRow. A section's title is optional,
// and one without a title equals no text, so it can only be reached by its index.
const SettingsSection *findSection(const std::vector<SettingsSection> &sections,
                                   std::string_view title) {
  for (const auto &section : sections) {
    if (section.title == title) {
      return &section;
    }
  }
  return nullptr;
}

// Lists the row titles in display order, so that one comparison catches a missing row, an extra
// one and a wrong order.
std::vector<std::string> titles(const SettingsSection &section) {
  std::vector<std::string> out;
  for (const auto &row : section.rows) {
    out.push_back(row.title);
  }
  return out;
}

// Folds a control's id, caption and enabled state into one string, such as "260 正式 (off)" for a
// disabled button, so that one comparison pins all three for a whole row. The checked state and a
// combo's choices are not included; tests that care read the control itself.
std::vector<std::string> captions(const SettingsRow &row) {
  std::vector<std::string> out;
  for (const auto &control : row.controls) {
    out.push_back(std::to_string(control.id) + " " + control.caption +
                  (control.enabled ? "" : " (off)"));
  }
  return out;
}

// Builds a connector as the daemon would report it, with neither health nor a task count set. Any
// kind other than "claude" and "codex" is named Gemini CLI, even "pi", and only "acp" also gets a
// connector id. The kind is read from the struct because the parameter has already been moved
// from.
ConnectorStatus connector(std::string kind, bool available = true, bool enabled = true) {
  ConnectorStatus c;
  c.kind = std::move(kind);
  c.name = c.kind == "claude" ? "Claude Code" : c.kind == "codex" ? "Codex" : "Gemini CLI";
  if (c.kind == "acp") {
    c.connectorId = "gemini";
  }
  c.available = available;
  c.enabled = enabled;
  c.summary = "摘要";
  return c;
}

// Builds a phone without watches or recorded activity. Its pairing time is the epoch, which the
// pages show as 未记录 and not as a date in 1970.
PhoneInfo phone(std::string id, std::string name) {
  PhoneInfo p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.addedAt = "1970-01-01T00:00:00Z";
  return p;
}

// A loaded state in which nothing stands out: the projects folder is the default one, the relay is
// the production one and the login task is installed. Each test changes only the field it is
// about, so a reset button or a developer section that appears comes from that change.
SettingsPaneInput withSettings() {
  SettingsPaneInput input;
  input.settings = HostSettings();
  input.settings->projectsRoot = "/home/u/KestroProjects";
  input.settings->defaultProjectsRoot = "/home/u/KestroProjects";
  input.settings->relayURL = std::string(RelayEndpoint::defaultURLString);
  input.settings->pollIntervalSeconds = 5;
  input.settings->codexHome = "/home/u/.codex";
  input.settings->codexBinary = "/usr/bin/codex";
  input.settings->claudeSettingsFile = "/home/u/.claude/settings.json";
  input.taskInstalled = true;
  input.version = "1.0.5";
  return input;
}

// The row's value needs both pairing and an agent id. With an id it shows the first six characters
// after any "agent-" prefix, so "agent-7f3a9c21" becomes 7f3a9c, then the phone count and, if
// present, the key fingerprint. Without an id even a known fingerprint stays hidden and the
// pairing prompt is shown.
TEST(SettingsGeneralPane, TheHostRowByPairing) {
  struct Case {
    const char *name;
    bool paired;
    std::optional<std::string> agentId;
    std::optional<std::string> fingerprint;
    const char *button;
    std::string value;
    // Most cases describe a computer whose pairing was claimed by two phones; only the last one
    // overrides these defaults, to describe an offer that no phone has scanned.
    std::int64_t phones = 2;
    std::string stage = "claimed";
  } cases[] = {
      {"unpaired", false, std::nullopt, std::nullopt, "配对手机…",
       "配对后就能在手机和手表上看到这台电脑"},
      {"paired without agent id", true, std::nullopt, "AB:CD", "再配一台手机…",
       "配对后就能在手机和手表上看到这台电脑"},
      {"paired", true, "a1b2c3d4e5", std::nullopt, "再配一台手机…", "本机 a1b2c3 · 2 台手机"},
      {"paired with fingerprint", true, "a1b2c3d4e5", "AB:CD", "再配一台手机…",
       "本机 a1b2c3 · 2 台手机 · 组密钥指纹 AB:CD"},
      // The relay's ids all begin with "agent-": what follows tells computers apart.
      {"relay id", true, "agent-7f3a9c21", std::nullopt, "再配一台手机…", "本机 7f3a9c · 2 台手机"},
      {"first code not scanned yet", true, "agent-7f3a9c21", std::nullopt, "配对手机…",
       "本机 7f3a9c · 还在等第一台手机扫码", 0, "awaitingClaim"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HostStatus status;
    status.paired = c.paired;
    status.agentId = c.agentId;
    status.keyFingerprint = c.fingerprint;
    status.phones = c.phones;
    status.pairingStage = c.stage;
    status.summary = "已连接";
    auto sections = generalSections(withSettings(), status);
    const SettingsRow &host = sections[0].rows.at(0);
    EXPECT_EQ(host.title, "Kestro");
    EXPECT_EQ(host.detail, "已连接");
    EXPECT_EQ(host.value, c.value);
    // The pairing button keeps id 201 under both captions. While the first code still waits for a
    // scan it reads 配对手机… although the host already counts as paired.
    EXPECT_EQ(captions(host), std::vector<std::string>{"201 " + std::string(c.button)});
    // The device section must follow hasPairedPhone() and not the paired flag, because a host can
    // be paired while its first code is unclaimed.
    EXPECT_EQ(findSection(sections, "已配对设备") != nullptr, status.hasPairedPhone());
  }
}

// The robot has fewer states than the dot: replaced, revoked and offline all call for attention,
// and only the dot's colour separates them (red, orange and grey here).
TEST(SettingsGeneralPane, TheHostRowsRobotAndDotFollowTheConnection) {
  struct Case {
    std::string connection;
    bool paired;
    TrayState robot;
    std::uint32_t dot;
  } cases[] = {
      {"connected", true, TrayState::connected, Colors::green},
      {"connecting", true, TrayState::connecting, Colors::orange},
      {"waitingForClaim", false, TrayState::attention, Colors::orange},
      {"replaced", true, TrayState::attention, Colors::red},
      {"revoked", true, TrayState::attention, Colors::orange},
      {"offline", false, TrayState::attention, Colors::secondaryText},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.connection);
    HostStatus status;
    status.connection = c.connection;
    status.paired = c.paired;
    // The input is empty, so this also shows that the host row needs no loaded settings and stays
    // the first row of the first section.
    const auto sections = generalSections({}, status);
    const SettingsRow &host = sections[0].rows[0];
    EXPECT_EQ(host.robot, c.robot);
    EXPECT_EQ(host.dot, c.dot);
  }
}

// Walks one status through several changes in turn. Each step builds on the fields set before it,
// so the order of the blocks matters.
TEST(SettingsGeneralPane, ProblemsAgentsAndPhones) {
  HostStatus status;
  status.paired = true;
  SettingsPaneInput input = withSettings();
  input.problem = "读不到设置";
  auto sections = generalSections(input, status);
  const SettingsRow *problem = findRow(sections, "读不到设置");
  ASSERT_TRUE(problem);
  // A problem row is titled with the problem's own text, which is why it can be looked up by that
  // text.
  EXPECT_EQ(problem->detailColor, Colors::orange);
  EXPECT_EQ(problem->glyph, LayoutGlyph::warning);

  // The daemon's own error hides the window's problem.
  status.lastError = "relay 拒绝了连接";
  sections = generalSections(input, status);
  EXPECT_TRUE(findRow(sections, "relay 拒绝了连接"));
  EXPECT_FALSE(findRow(sections, "读不到设置"));

  // No agent detected: offered only once the daemon is ready.
  EXPECT_TRUE(findRow(sections, "还没检测到 Agent"));
  // Before the daemon is ready an empty connector list says nothing about what is installed, so
  // the hint must stay away.
  status.ready = false;
  EXPECT_FALSE(findRow(generalSections(input, status), "还没检测到 Agent"));
  status.ready = true;
  // A connector that is listed but not available does not count as a detected agent; in the next
  // step a single available one is enough to remove the hint.
  status.connectors = {connector("codex", false)};
  EXPECT_TRUE(findRow(generalSections(input, status), "还没检测到 Agent"));
  status.connectors = {connector("codex", false), connector("claude")};
  EXPECT_FALSE(findRow(generalSections(input, status), "还没检测到 Agent"));

  // Paired without phones, then with one.
  sections = generalSections(input, status);
  // A paired host without phones keeps the section and fills it with a placeholder row, so the
  // list is never blank.
  EXPECT_EQ(titles(*findSection(sections, "已配对设备")),
            std::vector<std::string>{"暂无手机或手表"});
  auto pixel = phone("p1", "Pixel");
  pixel.watches = 2;
  input.phones = {pixel};
  sections = generalSections(input, status);
  const SettingsRow &row = findSection(sections, "已配对设备")->rows.at(0);
  EXPECT_EQ(row.title, "Pixel");
  // The detail joins activity and watches. The helper's phone has never reported activity, and the
  // watch part comes from the count of 2 set above.
  EXPECT_EQ(row.detail, "还没有上报过活跃 · 含 2 块手表");
  EXPECT_EQ(row.value, "›");
  // The row links by the phone's id, not by its name or position.
  EXPECT_EQ(row.target, SettingsPane::phone("p1"));
}

// Folders are compared after their paths are tidied, not as raw text. In
// "/home/u/./other/../KestroProjects" the "." drops out and "other/.." cancels, which leaves the
// default folder, so there is nothing to reset.
TEST(SettingsGeneralPane, TheResetButtonShowsOnlyForAnotherFolder) {
  struct Case {
    std::string projectsRoot;
    bool reset;
  } cases[] = {
      {"/home/u/KestroProjects", false},
      {"/home/u/KestroProjects/", false},
      {"/home/u/./other/../KestroProjects", false},
      {"/home/u//KestroProjects", false},
      {"/home/u/kestroprojects", true}, // letter case counts on Linux
      {"/home/u/Elsewhere", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.projectsRoot);
    SettingsPaneInput input = withSettings();
    input.settings->projectsRoot = c.projectsRoot;
    const auto sections = generalSections(input, HostStatus());
    const SettingsSection *projects = findSection(sections, "新建项目");
    ASSERT_TRUE(projects);
    // The row still shows the path exactly as it was configured; the tidied form serves only the
    // comparison.
    EXPECT_EQ(projects->rows[0].detail, c.projectsRoot);
    // The choose button is always there, and the reset button is the second control when the
    // folder differs.
    EXPECT_EQ(projects->rows[0].controls.size(), c.reset ? 2u : 1u);
  }
  // Without settings there is no projects section.
  EXPECT_FALSE(findSection(generalSections({}, HostStatus()), "新建项目"));
}

// Until it is known whether the login task is installed, its box is drawn checked but disabled, so
// nobody can toggle a state that is only assumed. Once known, the box follows the answer and is
// disabled only while a request is running.
TEST(SettingsGeneralPane, TheLogonAndTrayRows) {
  struct Case {
    std::optional<bool> installed;
    bool busy;
    std::string_view detail;
    bool checked;
    bool enabled;
  } cases[] = {
      {std::nullopt, false, PlatformTexts::logonTaskOnDetail, true, false},
      {true, false, PlatformTexts::logonTaskOnDetail, true, true},
      {false, false, PlatformTexts::logonTaskMissingDetail, false, true},
      {true, true, PlatformTexts::logonTaskOnDetail, true, false},
  };
  for (const auto &c : cases) {
    SettingsPaneInput input;
    input.taskInstalled = c.installed;
    input.busy = c.busy;
    input.trayAutostart = true;
    const auto sections = generalSections(input, HostStatus());
    const SettingsSection *system = findSection(sections, "系统");
    ASSERT_TRUE(system);
    ASSERT_EQ(titles(*system), (std::vector<std::string>{"登录时启动后台", "登录时显示托盘图标"}));
    const SettingsControl &box = system->rows[0].controls.at(0);
    EXPECT_EQ(system->rows[0].detail, std::string(c.detail));
    EXPECT_EQ(box.id, 212);
    EXPECT_EQ(box.checked, c.checked);
    EXPECT_EQ(box.enabled, c.enabled);
    const SettingsControl &tray = system->rows[1].controls.at(0);
    EXPECT_EQ(tray.id, 213);
    EXPECT_TRUE(tray.checked);
    // The tray box does not depend on the login task: it stays usable while the task's state is
    // unknown and waits only for a running request.
    EXPECT_EQ(tray.enabled, !c.busy);
  }
  // These texts are shown on Linux, so they must not speak of Windows or of its scheduled tasks
  // (计划任务).
  for (const auto text : {PlatformTexts::logonTaskOnDetail, PlatformTexts::logonTaskMissingDetail,
                          PlatformTexts::logonTaskRemoveQuestion}) {
    EXPECT_EQ(std::string(text).find("Windows"), std::string::npos);
    EXPECT_EQ(std::string(text).find("计划任务"), std::string::npos);
  }
}

// The section shows when developer mode is on or when the relay is not the production one, so a
// host on another relay can always be brought back. The environment in use has its button
// disabled; a custom relay matches neither, so both are enabled. A locked relay or a daemon that
// is not ready disables both.
TEST(SettingsGeneralPane, TheDeveloperSectionByEnvironmentAndMode) {
  const std::string production(RelayEndpoint::defaultURLString);
  const std::string test(RelayEndpoint::testURLString);
  const std::string custom = "https://relay.mine.example:8443";
  struct Case {
    const char *name;
    std::string relay;
    bool developerMode;
    bool locked;
    bool ready;
    bool shown;
    std::vector<std::string> controls;
    std::string switchOffDetail; // empty: no switch-off row
  } cases[] = {
      {"production", production, false, false, true, false, {}, ""},
      {"production, developer mode",
       production,
       true,
       false,
       true,
       true,
       {"260 正式 (off)", "261 测试"},
       "只是收起入口。在「关于」里连点版本号可以再打开。"},
      {"test relay", test, false, false, true, true, {"260 正式", "261 测试 (off)"}, ""},
      {"custom relay, developer mode",
       custom,
       true,
       false,
       true,
       true,
       {"260 正式", "261 测试"},
       "只是收起入口。现在不在正式环境，这一节会一直显示。"},
      {"locked", custom, false, true, true, true, {"260 正式 (off)", "261 测试 (off)"}, ""},
      {"not ready", test, false, false, false, true, {"260 正式 (off)", "261 测试 (off)"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SettingsPaneInput input = withSettings();
    input.settings->developerMode = c.developerMode;
    HostStatus status;
    // The settings from withSettings still name the production relay, so the cases with another
    // relay also prove that the status's relay wins over the settings' one.
    status.relayURL = c.relay;
    status.relayLocked = c.locked;
    status.ready = c.ready;
    const auto sections = generalSections(input, status);
    const SettingsSection *developer = findSection(sections, "开发者选项");
    // Must be an assertion, because the lines below dereference the pointer; hidden sections leave
    // the loop right after it.
    ASSERT_EQ(developer != nullptr, c.shown);
    if (!developer) {
      continue;
    }
    const SettingsRow &environment = developer->rows.at(0);
    EXPECT_EQ(environment.title, "Relay 环境");
    EXPECT_EQ(captions(environment), c.controls);
    // The switch-off row comes with developer mode alone. A section shown only because of the
    // relay has no such row, since switching off would not hide it.
    if (!c.switchOffDetail.empty()) {
      ASSERT_EQ(developer->rows.size(), 2u);
      EXPECT_EQ(developer->rows[1].detail, c.switchOffDetail);
      EXPECT_EQ(captions(developer->rows[1]), std::vector<std::string>{"262 关闭"});
    } else {
      EXPECT_EQ(developer->rows.size(), 1u);
    }
    if (c.locked) {
      EXPECT_EQ(environment.detail, "relay.mine.example（自定义） · 由 KESTRO_RELAY_URL 指定");
      EXPECT_NE(developer->footnote->find("KESTRO_RELAY_URL 指定"), std::string::npos);
    }
  }
  // Without a status relay the settings' one decides.
  SettingsPaneInput input = withSettings();
  // A default status carries no relay, so the choice falls to the settings. Developer mode is off
  // here, which leaves the test relay as the only reason to show the section.
  input.settings->relayURL = test;
  EXPECT_TRUE(showsDeveloperOptions(input, HostStatus()));
}

// The current interval is rounded to whole seconds and, if the standard list lacks it, inserted in
// order. 7.4 becomes 7 and lands at index 4, between 5 and 10; 2.5 becomes 3, which is already at
// index 2, so nothing is added.
TEST(SettingsConnectorPane, PollIntervalChoices) {
  struct Case {
    double current;
    std::vector<std::string> choices;
    int selected;
  } cases[] = {
      {5, {"1 秒", "2 秒", "3 秒", "5 秒", "10 秒", "15 秒", "30 秒"}, 3},
      {7, {"1 秒", "2 秒", "3 秒", "5 秒", "7 秒", "10 秒", "15 秒", "30 秒"}, 4},
      {7.4, {"1 秒", "2 秒", "3 秒", "5 秒", "7 秒", "10 秒", "15 秒", "30 秒"}, 4},
      {2.5, {"1 秒", "2 秒", "3 秒", "5 秒", "10 秒", "15 秒", "30 秒"}, 2},
      {45, {"1 秒", "2 秒", "3 秒", "5 秒", "10 秒", "15 秒", "30 秒", "45 秒"}, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.current);
    SettingsPaneInput input = withSettings();
    input.settings->pollIntervalSeconds = c.current;
    const auto sections = connectorSections(input, connector("codex"));
    const SettingsRow *interval = findRow(sections, "轮询间隔");
    ASSERT_TRUE(interval);
    const SettingsControl &combo = interval->controls.at(0);
    EXPECT_EQ(combo.id, 222);
    EXPECT_EQ(combo.choices, c.choices);
    // The selection is an index into the choices, not a number of seconds, so it shifts whenever
    // an extra value is inserted before it.
    EXPECT_EQ(combo.selected, c.selected);
  }
  EXPECT_EQ(SettingsHelpers::intervalChoices(7.4),
            (std::vector<double>{1, 2, 3, 5, 7, 10, 15, 30}));
  EXPECT_EQ(SettingsHelpers::intervalChoices(2.5), (std::vector<double>{1, 2, 3, 5, 10, 15, 30}));
  // An interval below one second adds no entry of its own, so the list never offers 0 seconds.
  EXPECT_EQ(SettingsHelpers::intervalChoices(0.5), (std::vector<double>{1, 2, 3, 5, 10, 15, 30}));
}

// The folder picker opens where its choose button works: a folder not made yet (the default
// projects folder before the first project) opens at its nearest existing parent.
TEST(SettingsFolderPicker, OpensAtTheNearestFolderThatExists) {
  const testing::TempDir home("kestro-picker");
  // Only "made" and the plain file below exist; the other paths in the table must stay uncreated
  // for the search upwards to have something to climb.
  std::filesystem::create_directories(home.path() / "made");
  home.write("a-file", "x");
  const std::string root = home.path().string();
  struct Case {
    std::optional<std::string> path, start;
  };
  // The search climbs until it meets a real folder: "not/made/yet/at/all" goes up five levels to
  // the root. An existing file is no place to open either, so "a-file" gives its parent, and
  // "a-file/below" climbs past the file. A missing or empty path gives no start folder at all.
  for (const auto &[path, start] : std::vector<Case>{
           {root + "/made", root + "/made"},
           {root + "/KestroProjects", root},
           {root + "/not/made/yet/at/all", root},
           {root + "/a-file", root},
           {root + "/a-file/below", root},
           {std::nullopt, std::nullopt},
           {std::string(), std::nullopt}}) {
    SCOPED_TRACE(path.value_or("(none)"));
    EXPECT_EQ(SettingsHelpers::pickerStart(path), start);
  }
}

// Rows built from settings vanish when none are loaded, and the terminal row vanishes when the
// agent is unavailable. Where it is shown, it comes before the polling interval for Codex and
// before the hooks for Claude, so the order in these lists is part of what is checked.
TEST(SettingsConnectorPane, RowsAndTheTerminalRowsPlaceByKind) {
  struct Case {
    const char *name;
    ConnectorStatus connector;
    bool settings;
    std::vector<std::string> rows;
    std::optional<std::string> footnote;
  } cases[] = {
      {"codex",
       connector("codex"),
       true,
       {"Codex", "数据目录", "可执行文件", "在终端中打开", "轮询间隔"},
       std::nullopt},
      {"claude",
       connector("claude"),
       true,
       {"Claude Code", "可执行文件", "在终端中打开", "Hooks"},
       std::nullopt},
      {"acp",
       connector("acp"),
       true,
       {"Gemini CLI", "在终端中打开"},
       "通过 ACP 接入。它在自己的终端或 IDE 里开的会话，只有实现了 Kestro "
       "反向扩展才会实时出现在手机"
       "上。"},
      {"codex without settings", connector("codex"), false, {"Codex", "在终端中打开"}, {}},
      {"unavailable claude",
       connector("claude", false),
       true,
       {"Claude Code", "可执行文件", "Hooks"},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SettingsPaneInput input = c.settings ? withSettings() : SettingsPaneInput();
    const auto sections = connectorSections(input, c.connector);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(titles(sections[0]), c.rows);
    EXPECT_EQ(sections[0].footnote, c.footnote);
  }

  SettingsPaneInput input = withSettings();
  // Without a known program the row stays and turns into an orange instruction. The terminal row
  // does not depend on this field but on the connector being available.
  input.settings->claudeBinary.reset();
  auto sections = connectorSections(input, connector("claude"));
  const SettingsRow *program = findRow(sections, "可执行文件");
  EXPECT_EQ(program->detail, "未找到：装好之后再运行一次 kestro up，后台才会用上新的 PATH");
  EXPECT_EQ(program->detailColor, Colors::orange);
  const SettingsRow *hooks = findRow(sections, "Hooks");
  EXPECT_EQ(captions(*hooks), std::vector<std::string>{"223 安装 hooks"});
  // Hooks that are not installed leave the value unset, not empty, so no status text is drawn
  // beside the button.
  EXPECT_FALSE(hooks->value);
  input.settings->claudeHooksInstalled = true;
  input.busy = true;
  sections = connectorSections(input, connector("claude"));
  // The row has to be looked up again: assigning the new sections destroyed the rows the old
  // pointer led to. "program" is stale from here on for the same reason.
  hooks = findRow(sections, "Hooks");
  EXPECT_EQ(captions(*hooks), std::vector<std::string>{"223 卸载 hooks (off)"});
  EXPECT_EQ(hooks->value, "已安装");
  EXPECT_EQ(hooks->valueColor, Colors::green);
  EXPECT_EQ(hooks->detail, "已写入 /home/u/.claude/settings.json。你原有的其他 hook 没有被改动，"
                           "卸载会原样撤回。");
}

// The first rule that fits decides: disabled, then unavailable, then health. That is why the first
// case reads 已停用 in grey despite an error and three tasks. A missing health or "ok" counts as
// running and may show the task count; a health that is not known also counts as running but shows
// the summary, even when a count is there.
TEST(SettingsConnectorPane, PillAndDetail) {
  struct Case {
    const char *name;
    bool available;
    bool enabled;
    std::optional<std::string> health;
    std::optional<std::int64_t> tasks;
    std::string detail;
    std::uint32_t color;
  } cases[] = {
      {"disabled", true, false, "error", 3, "已停用", Colors::secondaryText},
      {"unavailable", false, true, std::nullopt, std::nullopt, "未检测到 · 摘要",
       Colors::secondaryText},
      // A summary that says it already is not repeated after the pill.
      {"unavailable, said", false, true, std::nullopt, std::nullopt, "本机未检测到 Pi",
       Colors::secondaryText},
      {"running with tasks", true, true, std::nullopt, 2, "运行中 · 2 个任务", Colors::green},
      {"ok without count", true, true, "ok", std::nullopt, "运行中", Colors::green},
      {"degraded", true, true, "degraded", 2, "需要处理 · 摘要", Colors::orange},
      {"error", true, true, "error", std::nullopt, "出错 · 摘要", Colors::red},
      {"unknown health", true, true, "starting", 1, "运行中 · 摘要", Colors::green},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorStatus status = connector("pi", c.available, c.enabled);
    status.health = c.health;
    status.taskCount = c.tasks;
    if (std::string_view(c.name) == "unavailable, said") {
      status.summary = "本机未检测到 Pi";
    }
    // The colour is checked at its source and then on the page, where the dot and the detail text
    // must both use it.
    EXPECT_EQ(SettingsHelpers::pill(status).second, c.color);
    const auto sections = connectorSections({}, status);
    const SettingsRow &first = sections[0].rows[0];
    EXPECT_EQ(first.detail, c.detail);
    EXPECT_EQ(first.dot, c.color);
    EXPECT_EQ(first.detailColor, c.color);
    // The label beside the box is the same for enabled and disabled connectors; only the box's
    // checked state differs.
    EXPECT_EQ(first.value, "启用");
    ASSERT_EQ(first.controls.size(), 1u);
    EXPECT_EQ(first.controls[0].id, 220);
    EXPECT_EQ(first.controls[0].checked, c.enabled);
  }
}

// Letters depend on the whole connector list: Claude and Codex share a C and so get two letters
// each, while Gemini is alone with its G. The page must therefore work from the full list in the
// status and not from its own connector alone.
TEST(SettingsConnectorPane, TheHeaderLetterIsTheSidebars) {
  SettingsPaneInput input;
  input.status = HostStatus();
  input.status->connectors = {connector("claude"), connector("codex"), connector("acp")};
  const std::pair<std::string, std::string> cases[] = {
      {"claude", "Cl"}, {"codex", "Co"}, {"acp", "G"}};
  for (const auto &[kind, letter] : cases) {
    const auto sections = connectorSections(input, connector(kind));
    EXPECT_EQ(sections[0].rows[0].letter, letter) << kind;
  }
}

// Removing the last phone would leave a pairing without phones, so the page offers to dissolve the
// pairing (231) and offers to remove one phone (230) only when there are others. The sections are
// the header, the facts and this action.
TEST(SettingsPhonePane, TheOnlyPhoneOffersToDissolve) {
  SettingsPaneInput input;
  auto pixel = phone("p1", "Pixel");
  pixel.watches = 1;
  input.phones = {pixel};
  auto sections = phoneSections(input, pixel);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].rows[0].title, "Pixel");
  EXPECT_EQ(sections[0].rows[0].detail, "还没有上报过活跃 · 含 1 块手表");
  EXPECT_EQ(titles(sections[1]), (std::vector<std::string>{"手机", "手表", "配对时间"}));
  EXPECT_EQ(sections[1].rows[0].value, "Pixel");
  EXPECT_EQ(sections[1].rows[1].value, "1 块");
  // The helper's epoch timestamp arrives here as "not recorded".
  EXPECT_EQ(sections[1].rows[2].value, "未记录");
  EXPECT_EQ(sections[2].rows[0].title, "解散配对");
  EXPECT_EQ(captions(sections[2].rows[0]), std::vector<std::string>{"231 解散配对…"});

  input.phones.push_back(phone("p2", "iPhone"));
  input.busy = true;
  // The second phone is passed straight from the list, with no watches; its presence alone changes
  // the action.
  sections = phoneSections(input, input.phones[1]);
  EXPECT_EQ(sections[1].rows[1].value, "没有");
  EXPECT_EQ(sections[2].rows[0].title, "移除这台手机");
  EXPECT_EQ(captions(sections[2].rows[0]), std::vector<std::string>{"230 移除这台手机… (off)"});
}

// The button follows the state of the check: it is disabled while checking, returns after success
// or failure so the check can be repeated, and gives way to a different button, 241, once a newer
// version is known.
TEST(SettingsAboutPane, EachUpdateStateShowsItsValueAndButton) {
  const std::string host = siteHost();
  struct Case {
    SettingsUpdateCheck check;
    std::string value;
    std::optional<std::uint32_t> color;
    std::string control;
  } cases[] = {
      {SettingsUpdateCheck::idle(), "从 " + host + " 的发布清单检查", std::nullopt, "240 检查更新"},
      {SettingsUpdateCheck::checking(), "正在检查…", std::nullopt, "240 检查更新 (off)"},
      {SettingsUpdateCheck::latest(), "已经是最新版本", std::nullopt, "240 检查更新"},
      {SettingsUpdateCheck::failed("没有回应"), "检查失败：没有回应", Colors::orange,
       "240 检查更新"},
      {SettingsUpdateCheck::available("1.0.7"), "有新版本 1.0.7", Colors::green,
       "241 更新到 1.0.7…"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    SettingsPaneInput input = withSettings();
    input.updateCheck = c.check;
    input.busy = true; // the about page's buttons do not wait for the daemon
    const auto sections = aboutSections(input);
    const SettingsRow *update = findRow(sections, "检查更新");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->value, c.value);
    // States that need no attention leave the colour unset, so the row falls back to its usual
    // one.
    EXPECT_EQ(update->valueColor, c.color);
    EXPECT_EQ(captions(*update), std::vector<std::string>{c.control});
  }

  SettingsPaneInput input = withSettings();
  input.logPath = "/home/u/.local/share/Kestro/daemon.log";
  input.status = HostStatus();
  // The daemon's version appears only when it differs from the window's, for instance when an
  // older daemon is still running after an update. With both at 1.0.5, further down, the text
  // names the version once.
  input.status->version = "1.0.4";
  auto sections = aboutSections(input);
  const SettingsRow &app = sections[0].rows[0];
  EXPECT_EQ(app.title, "Kestro for Linux");
  EXPECT_EQ(app.detail, "版本 1.0.5 · 后台 1.0.4");
  // This flag makes the window count clicks on the row, which is how the version number can open
  // the developer options.
  EXPECT_TRUE(app.countsVersionTaps);
  EXPECT_TRUE(app.app);
  EXPECT_EQ(findRow(sections, "日志")->detail, input.logPath);
  // The row is kept even when no data folder is known; only its detail is missing.
  EXPECT_FALSE(findRow(sections, "数据目录")->detail);
  EXPECT_EQ(titles(sections[2]), (std::vector<std::string>{"官网", "Linux 版说明", "端到端加密"}));
  EXPECT_EQ(sections[2].rows[0].detail, host);
  input.status->version = "1.0.5";
  EXPECT_EQ(aboutSections(input)[0].rows[0].detail, "版本 1.0.5");
}

// An entry's number runs on across the built-in, featured and other lists: codex 0, claude 1, pi
// 2, gemini 3, alpha 4, bravo 5. Copying adds 2000 and downloading adds 1000, so Gemini has 2003
// and 1003. Reordering or inserting entries therefore changes the ids that follow.
TEST(SettingsAgentsPane, EntryRowsByInstallationWithIndexedControls) {
  AgentCatalog catalog({}, {});
  catalog.builtIn = {{"codex", "Codex", "https://codex.example", "npm i -g codex"},
                     {"claude", "Claude Code", "https://claude.example", std::nullopt},
                     {"pi", "Pi", "http://pi.example", std::nullopt}};
  catalog.featured = {{"acp:gemini", "Gemini CLI", "https://gemini.example", "npm i -g gemini"}};
  catalog.others = {{"acp:a", "Alpha", std::nullopt, "npm i -g alpha"},
                    {"acp:b", "Bravo", std::nullopt, std::nullopt}};
  SettingsPaneInput input;
  input.catalog = std::make_shared<const AgentCatalog>(catalog);
  HostStatus status;
  // Claude is available but switched off, which still counts as installed: its row links to its
  // page and offers no installation.
  status.connectors = {connector("claude", true, false)};

  auto sections = agentsSections(input, status);
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].title, "内置支持");
  const SettingsRow &codex = sections[0].rows[0];
  EXPECT_EQ(codex.letter, "Co") << "told apart from Claude Code";
  EXPECT_EQ(codex.detail, "终端：npm i -g codex");
  EXPECT_EQ(captions(codex), (std::vector<std::string>{"2000 复制安装命令", "1000 下载"}));
  const SettingsRow &claude = sections[0].rows[1];
  EXPECT_EQ(claude.value, "已停用  ›");
  EXPECT_EQ(claude.target, SettingsPane::connector("claude"));
  EXPECT_TRUE(claude.controls.empty());
  // Pi: no install command, and a site that would not open: no button, but the reason.
  EXPECT_TRUE(sections[0].rows[2].controls.empty());
  EXPECT_EQ(sections[0].rows[2].detail, SettingsPanes::noInstallDetail);
  EXPECT_EQ(sections[0].rows[2].letter, "P");

  EXPECT_EQ(captions(sections[1].rows[0]), std::vector<std::string>{"252 重新检测"});
  // Collapsed: the featured agent and the "others" switch.
  EXPECT_EQ(titles(sections[2]), (std::vector<std::string>{"Gemini CLI", "其他 2 个 ACP Agent"}));
  EXPECT_EQ(captions(sections[2].rows[0]),
            (std::vector<std::string>{"2003 复制安装命令", "1003 下载"}));
  EXPECT_EQ(captions(sections[2].rows[1]), std::vector<std::string>{"251 展开"});

  input.showAllAcp = true;
  input.redetecting = true;
  // Replaces the sections, so the references "codex" and "claude" taken above must not be used
  // after this line.
  sections = agentsSections(input, status);
  EXPECT_EQ(titles(sections[2]),
            (std::vector<std::string>{"Gemini CLI", "其他 2 个 ACP Agent", "Alpha", "Bravo"}));
  EXPECT_EQ(captions(sections[2].rows[1]), std::vector<std::string>{"251 收起"});
  // Alpha has an install command but no site, so only the copy button appears. Its number is 4
  // because the three built-in agents and the featured one come first.
  EXPECT_EQ(captions(sections[2].rows[2]), std::vector<std::string>{"2004 复制安装命令"});
  EXPECT_EQ(sections[1].rows[0].detail, "正在检测…");
  EXPECT_EQ(captions(sections[1].rows[0]), std::vector<std::string>{"252 重新检测 (off)"});
  EXPECT_EQ(captions(sections[3].rows[0]), std::vector<std::string>{"253 查看文档"});
}

TEST(SettingsHelpers, DateText) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The epoch and anything before it stand for a missing time; one second later is already treated
  // as a real date.
  EXPECT_EQ(SettingsHelpers::dateText("1970-01-01T00:00:00Z"), "未记录");
  EXPECT_EQ(SettingsHelpers::dateText("1969-12-31T23:59:59Z"), "未记录");
  EXPECT_EQ(SettingsHelpers::dateText("1970-01-01T00:00:01Z"), "1970-01-01 00:00");
  // Times are converted to the local zone, which is why the test fixes it to UTC first: 05:06:07
  // at +08:00 is 21:06:07 on the day before, and the seconds are cut off.
  EXPECT_EQ(SettingsHelpers::dateText("2026-03-04T05:06:07+08:00"), "2026-03-03 21:06");
  // Text that cannot be read as a time is shown as it came, and empty text stays empty, not 未记录.
  EXPECT_EQ(SettingsHelpers::dateText("昨天"), "昨天");
  EXPECT_EQ(SettingsHelpers::dateText(""), "");
}

// A state name this build does not know must still get a colour: grey while unpaired, orange once
// paired. A known state such as "incompatible" keeps its own colour, red, even though the host is
// paired.
TEST(SettingsHelpers, ConnectionColorOfAnUnknownStateFollowsPairing) {
  HostStatus status;
  status.connection = "somethingNew";
  EXPECT_EQ(SettingsHelpers::connectionColor(status), Colors::secondaryText);
  status.paired = true;
  EXPECT_EQ(SettingsHelpers::connectionColor(status), Colors::orange);
  status.connection = "incompatible";
  EXPECT_EQ(SettingsHelpers::connectionColor(status), Colors::red);
}

} // namespace
} // namespace kestro
