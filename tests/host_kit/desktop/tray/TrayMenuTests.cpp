/*
 * Builds tray menus from hand-made snapshots of the daemon's state and checks them as plain lines
 * of text, then feeds command ids back into the built menu and records which actions run. An input
 * starts from running() or an empty TrayMenuInput, is adjusted by the test, and goes through
 * TrayMenu::build; the menu that comes back carries both the entries and what their ids refer to.
 * Many checks use fixed positions in the entry list, so adding or moving a menu line shifts the
 * indexes in several tests. The last tests cover error texts, relative times and the update
 * launch.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "host_kit/console/InternetTime.hpp"
#include "host_kit/desktop/DesktopTestSupport.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"
#include "protocol/relay/RelayEnvironment.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// One entry as a line: text, id, and its marks.
std::string line(const MenuEntry &entry) {
  if (entry.kind == MenuEntry::Kind::separator) {
    return "-";
  }
  // A submenu is written without an id, since it opens its children and is no command itself.
  // Plain information lines are items too and appear as "#0 grey".
  std::string out = (entry.kind == MenuEntry::Kind::submenu ? "> " : "") + entry.text;
  if (entry.kind == MenuEntry::Kind::item) {
    out += " #" + std::to_string(entry.id);
  }
  out += entry.enabled ? "" : " grey";
  out += entry.checked ? " checked" : "";
  out += entry.isDefault ? " default" : "";
  return out;
}

std::vector<std::string> lines(const std::vector<MenuEntry> &entries) {
  std::vector<std::string> out;
  for (const auto &entry : entries) {
    out.push_back(line(entry));
  }
  return out;
}

// A fixed clock keeps texts such as "1 小时前" the same on every run. The time is dereferenced
// unchecked during static initialisation, so the literal has to stay parseable.
const auto now = *InternetTime::parse("2026-03-01T12:00:00Z");

ConnectorStatus connector(std::string kind, std::string name, bool available = true,
                          bool enabled = true) {
  // connectorId is left unset here; tests of ACP agents fill it in, because their key is built
  // from kind and id, as in "acp:gemini".
  ConnectorStatus c;
  c.kind = std::move(kind);
  c.name = std::move(name);
  c.available = available;
  c.enabled = enabled;
  c.summary = "就绪";
  return c;
}

TrayMenuInput running(std::vector<ConnectorStatus> connectors = {}) {
  TrayMenuInput input;
  input.daemonRunning = true;
  HostStatus status;
  status.version = "1.0.5";
  status.summary = "已连接";
  // The default relay adds no mark to the header, so tests that don't care about the relay see
  // only version and summary.
  status.relayURL = std::string(RelayEndpoint::defaultURLString);
  status.connectors = std::move(connectors);
  input.status = status;
  input.now = now;
  return input;
}

// The host comes from TrayMenu itself, so the expected help line follows it when the site changes.
const std::string help = "帮助（" + TrayMenu::siteHost() + "） #5";

TEST(TrayMenu, StoppedDaemonShowsExactlyTheStatusLineTheStartAndTheTail) {
  TrayMenuInput input;
  const std::vector<std::string> expected{"打开 Kestro #10 default",
                                          "-",
                                          "Kestro · 后台没有在运行 #0 grey",
                                          "启动后台 #12",
                                          "设置… #7",
                                          "-",
                                          "打开日志 #4",
                                          help,
                                          "-",
                                          "退出托盘图标 #6"};
  EXPECT_EQ(lines(TrayMenu::build(input).entries), expected);
  // Stopped with `kestro down`: the menu says so; only its entry starts the daemon.
  input.stoppedOnPurpose = true;
  auto stopped = lines(TrayMenu::build(input).entries);
  EXPECT_EQ(stopped[2], "Kestro · 后台已停止（kestro down） #0 grey");
  EXPECT_EQ(stopped[3], "启动后台 #12");
  // stoppedOnPurpose is still true at this point, so this also checks that starting wins over
  // stopped in the status line. The start entry disappears, which moves the settings entry from
  // index 4 to 3.
  input.startingDaemon = true;
  auto starting = lines(TrayMenu::build(input).entries);
  EXPECT_EQ(starting[2], "Kestro · 正在启动后台… #0 grey");
  EXPECT_EQ(starting[3], "设置… #7");
  EXPECT_EQ(starting.back(), "退出托盘图标 #6") << "no background goes on while it starts";
  // A running daemon without a status yet is shown as not running too.
  input = running();
  // Only the number of lines is compared here: ten, as for the stopped daemon.
  input.status.reset();
  EXPECT_EQ(lines(TrayMenu::build(input).entries).size(), expected.size());

  int starts = 0;
  TrayMenuActions actions;
  actions.startDaemon = [&] { ++starts; };
  TrayMenu::build(input).handle(TrayMenuIds::startDaemon, actions);
  EXPECT_EQ(starts, 1);
}

// Registered and showing the first code, but no phone has scanned it: nothing speaks of a
// pairing, and the menu leads back to the code.
TEST(TrayMenu, AnOfferWaitingForTheFirstPhoneIsNoPairing) {
  auto input = running();
  input.status->paired = true;
  input.status->pairingStage = "awaitingClaim";
  input.status->summary = "等待手机扫码…";
  const auto menu = TrayMenu::build(input);
  const auto texts = lines(menu.entries);
  // With no agents and no extra status lines, the first eight entries are open, separator, header,
  // separator, agent heading, none-found line, add entry and separator. The phone section
  // therefore starts at index 8.
  const std::vector<std::string> tail(texts.begin() + 8, texts.begin() + 11);
  EXPECT_EQ(tail,
            (std::vector<std::string>{"还在等第一台手机扫码 #0 grey", "配对手机… #1", "设置… #7"}));
  for (const auto &text : texts) {
    EXPECT_EQ(text.find("已配对"), std::string::npos) << text;
    EXPECT_EQ(text.find("再配一台手机"), std::string::npos) << text;
  }
  // The phone list is still read, so the first phone shows as soon as it joins.
  EXPECT_TRUE(menu.reloadPhones);

  // Once a phone is in (or the stage moved on), it is a pairing again.
  for (const auto &[stage, phones] :
       std::vector<std::pair<std::string, std::int64_t>>{{"awaitingClaim", 1}, {"claimed", 0}}) {
    input.status->pairingStage = stage;
    input.status->phones = phones;
    const auto paired = lines(TrayMenu::build(input).entries);
    EXPECT_NE(std::find(paired.begin(), paired.end(), "已配对设备 #0 grey"), paired.end()) << stage;
  }
}

TEST(TrayMenu, UnpairedMenuOnARunningDaemon) {
  auto input = running({connector("codex", "Codex", false)});
  input.status->terminalSessions = 2;
  // The line break must come out as a space, because an error has to fit on one menu line.
  input.status->lastError = "连不上\nrelay";
  input.availableUpdate = "1.1.0";
  input.activity = "1 个任务在跑";
  auto menu = TrayMenu::build(input);
  const std::vector<std::string> expected{"打开 Kestro #10 default",
                                          "-",
                                          "Kestro 1.0.5 · 已连接 #0 grey",
                                          "1 个任务在跑 #0 grey",
                                          "手机终端 · 2 个会话 #0 grey",
                                          "结束手机开的全部终端 #11",
                                          "连不上 relay #0 grey",
                                          "新版本 1.1.0 可用 · 点击更新… #9",
                                          "-",
                                          "本机 Agent #0 grey",
                                          "还没检测到 Agent（Claude Code、Codex 等） #0 grey",
                                          "添加 Agent… #8",
                                          "-",
                                          "配对手机… #1",
                                          "设置… #7",
                                          "-",
                                          "打开日志 #4",
                                          help,
                                          "-",
                                          "退出托盘图标（后台照常运行） #6"};
  EXPECT_EQ(lines(menu.entries), expected);

  input.status->ready = false;
  // Index 13 is the pairing entry in the list above. A daemon that isn't ready keeps the entry
  // visible but greys it.
  EXPECT_EQ(lines(TrayMenu::build(input).entries)[13], "配对手机… #1 grey");
}

// The agents the daemon has not found are not listed under the line that says none was found;
// a found one is, and command ids keep indexing the daemon's list.
TEST(TrayMenu, OnlyAgentsFoundOnThisComputerAreListed) {
  auto menu = TrayMenu::build(
      running({connector("claude", "Claude Code", false), connector("codex", "Codex", true)}));
  std::vector<std::string> submenus;
  for (const auto &entry : menu.entries) {
    if (entry.kind == MenuEntry::Kind::submenu) {
      submenus.push_back(entry.text);
      // The last child is the agent's settings entry, numbered 4000 plus the connector's position
      // in the daemon's list. Codex is the only submenu shown but keeps position 1, so its id is
      // 4001; counting only the visible agents would give 4000 and open Claude Code's settings.
      EXPECT_EQ(entry.children[entry.children.size() - 1].id, 4001u) << "codex is connector 1";
    }
  }
  EXPECT_EQ(submenus, std::vector<std::string>{"Codex\t就绪"});
  for (const auto &line : lines(menu.entries)) {
    EXPECT_EQ(line.find("还没检测到"), std::string::npos) << line;
  }
}

TEST(TrayMenu, LongPathsAreElidedInTheMiddle) {
  const std::string path = "/home/ada/.local/share/pnpm/global/5/node_modules/codex/bin/codex";
  // The whole text is 73 characters, under the limit of 80, so the path is shortened even when the
  // text would have fitted. The first two and last two path parts stay.
  EXPECT_EQ(TrayMenu::menuText("找不到 " + path + " 的权限", 80),
            "找不到 /home/ada/…/bin/codex 的权限");
  EXPECT_EQ(TrayMenu::shortenedPaths("路径：~" + path), "路径：~/home/ada/…/bin/codex");
  // Short paths and other words stay as they are.
  EXPECT_EQ(TrayMenu::shortenedPaths("/usr/local/bin/codex 可用 a/b"),
            "/usr/local/bin/codex 可用 a/b");
}

TEST(TrayMenu, HeaderMarksTheRelay) {
  struct Case {
    std::string relay;
    std::string header;
  };
  const std::vector<Case> cases{
      {std::string(RelayEndpoint::defaultURLString), "Kestro 1.0.5 · 已连接 #0 grey"},
      {std::string(RelayEndpoint::testURLString), "Kestro 1.0.5 · 已连接 · 测试环境 #0 grey"},
      {"https://relay.example.org", "Kestro 1.0.5 · 已连接 · 自定义 Relay #0 grey"},
      {"not a url", "Kestro 1.0.5 · 已连接 #0 grey"},
  };
  // A relay text that isn't a URL gets no mark at all; the custom mark needs an address that
  // parses and differs from the known ones.
  for (const auto &c : cases) {
    auto input = running();
    input.status->relayURL = c.relay;
    EXPECT_EQ(lines(TrayMenu::build(input).entries)[2], c.header) << c.relay;
  }
}

TEST(TrayMenu, EveryTextShowsAnAmpersandOnceAndLongNamesAreCut) {
  auto input = running({connector("claude", "R&D Agent")});
  input.status->summary = "A&B";
  input.status->paired = true;
  PhoneInfo phone;
  phone.id = "p1";
  phone.name = "Ann & Bob";
  input.phones = {phone};
  auto menu = TrayMenu::build(input);
  // Every text is escaped, including those the menu does not cut.
  EXPECT_EQ(menu.entries[2].text, "Kestro 1.0.5 · A&&B");
  EXPECT_EQ(menu.entries[5].text, "R&&D Agent\t就绪");
  const auto &submenu = menu.entries[5].children;
  // The settings entry closes an agent's submenu and the terminal entry stands right before it, so
  // both are addressed from the end. The ids are 3000 and 4000 plus the connector index, here 0.
  EXPECT_EQ(line(submenu[submenu.size() - 2]), "在终端中打开 R&&D Agent #3000");
  EXPECT_EQ(line(submenu.back()), "R&&D Agent 的设置… #4000");
  EXPECT_EQ(menu.entries[9].text, "Ann && Bob\t还没有上报过活跃");

  const std::string seventy(70, 'x');
  // The limit counts the ellipsis: 59 letters and "…" make 60. A text of exactly 60 stays whole.
  EXPECT_EQ(TrayMenu::menuText(seventy, 60), std::string(59, 'x') + "…");
  EXPECT_EQ(TrayMenu::menuText(std::string(60, 'x'), 60), std::string(60, 'x'));
  // Characters are whole graphemes, and a cut never splits one.
  EXPECT_EQ(TrayMenu::menuText("配对配对配对", 4), "配对配…");
  // A carriage return with its line feed becomes one space, not two. Tabs become spaces as well,
  // so the tab between a name and its detail can't have passed through menuText.
  EXPECT_EQ(TrayMenu::menuText("a\r\nb\nc\td", 80), "a b c d");
}

TEST(TrayMenu, PairedPhonesAndTheirLoadingLine) {
  auto input = running();
  input.status->paired = true;
  // The status already counts one phone while the phone list is still empty, which is what the
  // loading line stands for. A count of 0 with an empty list means there are no phones.
  input.status->phones = 1;
  auto texts = lines(TrayMenu::build(input).entries);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "（读取中…） #0 grey"), texts.end());
  input.status->phones = 0;
  texts = lines(TrayMenu::build(input).entries);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "暂无手机或手表 #0 grey"), texts.end());

  PhoneInfo phone;
  phone.id = "p1";
  phone.name = "Pixel";
  phone.lastSeenAt = "2026-03-01T11:00:00Z";
  phone.watches = 1;
  input.phones = {phone};
  texts = lines(TrayMenu::build(input).entries);
  // status->phones is still 0 here, yet the phone is shown: a filled list takes precedence over
  // the count.
  const std::vector<std::string> tail(texts.begin() + 8, texts.begin() + 13);
  EXPECT_EQ(tail, (std::vector<std::string>{"已配对设备 #0 grey",
                                            "Pixel\t最后活跃 1 小时前 · 含 1 块手表 #2000", "-",
                                            "再配一台手机… #1", "设置… #7"}));
}

TEST(TrayMenu, ConnectorSubmenuListsPhoneSessions) {
  auto codex = connector("codex", "Codex");
  auto input = running({codex});
  // Three of the ten tasks each carry one special case: 0 has no title, 1 has no project and 2
  // can't be continued.
  for (int i = 0; i < 10; ++i) {
    PhoneTaskInfo task;
    task.id = "t" + std::to_string(i);
    task.connector = "codex";
    task.title = i == 0 ? "" : "修 bug " + std::to_string(i);
    task.projectName = i == 1 ? "" : "app";
    task.updatedAt = "2026-03-01T11:58:00Z";
    task.status = "completed";
    task.canContinue = i != 2;
    input.phoneTasks.push_back(task);
  }
  // A task of another agent must not show up under Codex; the check for exactly ten sessions below
  // would fail if it did.
  PhoneTaskInfo other;
  other.connector = "claude";
  input.phoneTasks.push_back(other);
  input.phoneTaskCounts = {{"codex", 25}};
  auto menu = TrayMenu::build(input);
  auto sub = lines(menu.entries[5].children);
  EXPECT_EQ(sub[0], "就绪 #0 grey");
  EXPECT_EQ(sub[2], "手机发起的会话 · 点一条在终端里继续聊 #0 grey");
  // Session ids are 5000 plus the position in menu.sessions. The update at 11:58 lies two minutes
  // before the fixed clock.
  EXPECT_EQ(sub[3], "（无标题）\tapp · 2 分钟前 · 已完成 #5000");
  EXPECT_EQ(sub[4], "修 bug 1\t2 分钟前 · 已完成 #5001");
  EXPECT_EQ(sub[5], "修 bug 2\tapp · 2 分钟前 · 已完成 #5002 grey");
  // 25 sessions counted minus the 10 listed leaves 15. The ten sessions fill indexes 3 to 12, so
  // this line lands at 13.
  EXPECT_EQ(sub[13], "还有 15 条较早的会话没列出 #0 grey");
  EXPECT_EQ(sub[14], "-");
  EXPECT_EQ(sub[15], "启用 #1000 checked");
  // The session that can't be continued is kept in the list as well, so that later ids still match
  // their positions.
  EXPECT_EQ(menu.sessions.size(), 10u);
  EXPECT_EQ(menu.sessions[1].agent, "Codex");

  // Without a count the listed sessions are all there are; no sessions at all has its line.
  input.phoneTaskCounts.clear();
  sub = lines(TrayMenu::build(input).entries[5].children);
  EXPECT_EQ(sub[13], "-");
  input.phoneTasks.clear();
  sub = lines(TrayMenu::build(input).entries[5].children);
  EXPECT_EQ(sub[2], "还没有手机发起的会话 #0 grey");
}

TEST(TrayMenu, NoticesAndHeadersFollowTheKind) {
  EXPECT_EQ(TrayMenu::notice("claude").size(), 2u);
  EXPECT_EQ(TrayMenu::notice("acp")[1], "这里的会话暂时不能在电脑上接着聊");
  EXPECT_EQ(TrayMenu::notice("dsh").size(), 2u);
  EXPECT_TRUE(TrayMenu::notice("codex").empty());

  auto acp = connector("acp", "Gemini");
  acp.connectorId = "gemini";
  auto input = running({acp});
  PhoneTaskInfo task;
  // The task names its agent by the full key. Kind "acp" alone wouldn't tell several ACP agents
  // apart.
  task.connector = "acp:gemini";
  task.title = "t";
  input.phoneTasks = {task};
  auto sub = lines(TrayMenu::build(input).entries[5].children);
  // This kind has no way to continue a session in a terminal, so the heading drops the hint to
  // click one. The session itself is at index 3 and the notice follows it.
  EXPECT_EQ(sub[2], "手机发起的会话 #0 grey");
  EXPECT_EQ(sub[4], "ACP agent 没有统一的命令行续聊方式， #0 grey");
}

TEST(TrayMenu, OpenInTerminalOnlyForAvailableClaudeCodexAndAcp) {
  struct Case {
    ConnectorStatus status;
    bool offered;
  };
  const std::vector<Case> cases{
      {connector("claude", "Claude Code"), true},
      {connector("codex", "Codex"), true},
      {connector("acp", "Gemini"), true},
      {connector("codex", "Codex", false), false},
      {connector("pi", "Pi"), false},
      {connector("dsh", "DeepSeek Harness"), false},
      {connector("claude", "Claude", true, false), true},
  };
  for (const auto &c : cases) {
    // For the unavailable Codex, index 5 holds the none-found line instead of a submenu, so there
    // are no children to search. The last case shows that a disabled agent still offers its
    // terminal.
    auto sub = TrayMenu::build(running({c.status})).entries[5].children;
    bool offered = false;
    for (const auto &entry : sub) {
      offered = offered || entry.id == 3000;
    }
    EXPECT_EQ(offered, c.offered) << c.status.kind << " " << c.status.available;
  }
}

TEST(TrayMenu, BusyGreysEveryCommand) {
  auto input = running({connector("codex", "Codex")});
  input.busy = true;
  auto menu = TrayMenu::build(input);
  // The lambda is held in a std::function so that it can call itself for the children of each
  // entry.
  std::function<void(const std::vector<MenuEntry> &)> check = [&](const auto &entries) {
    for (const auto &entry : entries) {
      if (entry.kind == MenuEntry::Kind::item) {
        EXPECT_FALSE(entry.enabled) << entry.text;
      }
      check(entry.children);
    }
  };
  check(menu.entries);
  // The submenu itself still opens, so its lines can be read.
  EXPECT_TRUE(menu.entries[5].enabled);
}

// calls keeps the order across all actions; requests and successes grow together, so the same
// index in both belongs to one request.
struct Recorded {
  std::vector<std::string> calls;
  std::vector<AdminRequest> requests;
  std::vector<std::optional<std::string>> successes;
};

TrayMenuActions recording(Recorded &r) {
  // The callbacks hold a reference to the record, which must outlive the returned actions.
  // startDaemon stays unset, so a test that sends the start command has to supply its own.
  TrayMenuActions actions;
  actions.openPairing = [&] { r.calls.push_back("pair"); };
  actions.openHome = [&] { r.calls.push_back("home"); };
  actions.openSettings = [&](std::optional<SettingsPane> pane) {
    r.calls.push_back(!pane                                      ? "settings"
                      : pane->kind == SettingsPane::Kind::agents ? "settings agents"
                      : pane->kind == SettingsPane::Kind::phone  ? "settings phone " + pane->key
                      : pane->kind == SettingsPane::Kind::connector
                          ? "settings connector " + pane->key
                          : "settings other");
  };
  actions.runUpdate = [&] { r.calls.push_back("update"); };
  actions.quit = [&] { r.calls.push_back("quit"); };
  actions.open = [&](const std::string &target) { r.calls.push_back("open " + target); };
  actions.request = [&](AdminRequest request, std::optional<std::string> success) {
    r.calls.push_back("request");
    r.requests.push_back(std::move(request));
    r.successes.push_back(std::move(success));
  };
  actions.openTerminal = [&](const ConnectorStatus &c) { r.calls.push_back("terminal " + c.name); };
  actions.resume = [&](const PhoneTaskInfo &task, const std::string &agent) {
    r.calls.push_back("resume " + task.id + " " + agent);
  };
  actions.logPath = "/data/daemon.log";
  return actions;
}

TEST(TrayMenu, HandleRunsTheCommandOfWhatTheMenuListed) {
  auto acp = connector("acp", "Gemini");
  acp.connectorId = "gemini";
  auto input = running({connector("codex", "Codex"), acp});
  input.status->paired = true;
  PhoneInfo phone;
  phone.id = "p9";
  input.phones = {phone};
  PhoneTaskInfo task;
  task.id = "t1";
  task.connector = "acp:gemini";
  input.phoneTasks = {task};
  auto menu = TrayMenu::build(input);

  Recorded r;
  auto actions = recording(r);
  // Ids from 1000 up are a base plus an index: 1001 is connector 1, 2000 phone 0, 5000 session 0.
  // The ids 1002, 2001 and 5001 lie one past the end of their lists and must do nothing, like 0,
  // 2, 3, 999 and 6000. Fixed ids don't need a visible entry: no update is available here, yet 9
  // still runs it.
  for (std::uint64_t id : {1,    2,    3,    4,    5,    6, 7,    8,    9,    10,  11,
                           1001, 2000, 3000, 4001, 5000, 0, 1002, 2001, 5001, 999, 6000}) {
    menu.handle(id, actions);
  }
  const std::vector<std::string> expected{"pair",
                                          "open /data/daemon.log",
                                          "open " + TrayMenu::helpPage(),
                                          "quit",
                                          "settings",
                                          "settings agents",
                                          "update",
                                          "home",
                                          "request",
                                          "request",
                                          "settings phone p9",
                                          "terminal Codex",
                                          "settings connector acp:gemini",
                                          "resume t1 Gemini"};
  EXPECT_EQ(r.calls, expected);
  // Ending the terminals brings a success text for the user, while switching an agent passes none.
  EXPECT_EQ(r.requests[0], AdminRequest(AdminRequest::EndTerminals{}));
  EXPECT_EQ(r.successes[0], "已结束手机开的全部终端");
  // "启用" on an enabled ACP agent turns it off, by its key, without a balloon.
  EXPECT_EQ(r.requests[1], AdminRequest(AdminRequest::SetConnector{"acp:gemini", false}));
  EXPECT_EQ(r.successes[1], std::nullopt);

  // The ids keep meaning what was listed even when the controller's lists change later.
  input.status->connectors.clear();
  // Clearing the connectors touches only the input. The menu still resolves 1000 to Codex, so a
  // click acts on what the user saw.
  menu.handle(1000, actions);
  EXPECT_EQ(r.requests.back(), AdminRequest(AdminRequest::SetConnector{"codex", false}));
}

TEST(TrayMenu, ExplainTellsAnOldDaemonApart) {
  AdminResponse unknown = AdminResponse::failure("x");
  unknown.code = "unknownRequest";
  EXPECT_EQ(TrayMenu::explain(unknown), "后台版本太旧，重新运行 kestro up 换成新版本后再试");
  // A reply without the code is recognised by its message text, so both forms lead to the same
  // advice.
  EXPECT_EQ(TrayMenu::explain(AdminResponse::failure("看不懂的请求：foo")),
            "后台版本太旧，重新运行 kestro up 换成新版本后再试");
  EXPECT_EQ(TrayMenu::explain(AdminResponse::failure("不行")), "不行");
  AdminResponse bare;
  // With neither a code nor a message the user still gets a general error text rather than an
  // empty one.
  EXPECT_EQ(TrayMenu::explain(bare), "后台报错");
}

TEST(SettingsHelpers, RelativeTimeAndPhoneSummary) {
  struct Case {
    std::chrono::seconds ago;
    std::string text;
  };
  // Units are cut off, not rounded: 3599 seconds are 59 minutes, and 86399 seconds are 23 hours. A
  // time in the future, as from a clock that runs ahead, counts as just now.
  for (const auto &c : std::vector<Case>{{59s, "刚刚"},
                                         {-3600s, "刚刚"},
                                         {60s, "1 分钟前"},
                                         {3599s, "59 分钟前"},
                                         {86399s, "23 小时前"},
                                         {172800s, "2 天前"}}) {
    const auto then = std::chrono::floor<std::chrono::seconds>(now - c.ago);
    EXPECT_EQ(SettingsHelpers::relativeTime(testing::isoTime(then), now), c.text) << c.ago.count();
  }
  // Text that can't be parsed as a time is handed back unchanged.
  EXPECT_EQ(SettingsHelpers::relativeTime("昨天", now), "昨天");

  PhoneInfo phone;
  phone.watches = 2;
  EXPECT_EQ(SettingsHelpers::phoneSummary(phone, now), "还没有上报过活跃 · 含 2 块手表");
  phone.watches = 0;
  // Thirty seconds before the fixed clock is under a minute. With no watches, that part of the
  // summary is left out.
  phone.lastSeenAt = "2026-03-01T11:59:30Z";
  EXPECT_EQ(SettingsHelpers::phoneSummary(phone, now), "最后活跃 刚刚");
}

TEST(SettingsHelpers, UpdateRunsTheConsoleProgramInATerminal) {
  auto launch = SettingsHelpers::updateLaunch("/opt/it's kestro/kestro");
  EXPECT_EQ(launch.title, "Kestro");
  // The path holds a space and an apostrophe and must stay exactly as given. Program and arguments
  // are kept apart, so no quoting belongs in here.
  EXPECT_EQ(launch.executable, "/opt/it's kestro/kestro");
  EXPECT_EQ(launch.arguments, std::vector<std::string>{"update"});
}

} // namespace
} // namespace kestro
