/*
 * Builds the rows and cards of each settings pane from a snapshot of the daemon's status, the
 * saved settings, the phones and the agent catalog. Each pane function starts from an empty list,
 * fills rows through the small row helpers, and returns the sections by value, so a changed input
 * needs a fresh call. Actions are only described here: a control carries a command id, its caption
 * or state, and whether it can be used, often greyed by input.busy. The developer section and the
 * test for showing it resolve the relay through the same helper, so both judge the same
 * environment.
 */
#include "host_kit/desktop/settings/SettingsPanes.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <boost/url/parse.hpp>

#include "host_kit/desktop/common/IconGlyphs.hpp"
#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "host_kit/desktop/tray/TrayMenu.hpp"
#include "host_kit/settings/RelayChoice.hpp"
#include "platform/PlatformTexts.hpp"
#include "protocol/relay/RelayEnvironment.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro::SettingsPanes {

using SettingsHelpers::connectionColor;
using SettingsHelpers::dateText;
using SettingsHelpers::intervalChoices;
using SettingsHelpers::pill;

namespace {

namespace Colors = SettingsColors;

// What every agent id the relay hands out begins with.
constexpr std::string_view agentIdPrefix = "agent-";
using Control = SettingsControl;

SettingsRow glyphRow(char32_t glyph, std::string title) {
  SettingsRow row;
  row.glyph = glyph;
  row.title = std::move(title);
  return row;
}

// The single first character is a starting value. The agents and connector panes replace it with
// the letters from SettingsPage::initials once they find the entry in their list, so that names
// beginning alike can be told apart.
SettingsRow letterRow(const std::string &name) {
  SettingsRow row;
  row.letter = SettingsPage::firstCharacter(name);
  row.title = name;
  return row;
}

SettingsSection section(std::optional<std::string> title, std::vector<SettingsRow> rows,
                        std::optional<std::string> footnote = std::nullopt) {
  return SettingsSection{std::move(title), std::move(rows), std::move(footnote)};
}

// The whole number of seconds a polling choice shows.
std::string secondsText(double seconds) {
  // llround rounds halves away from zero, as std::round does in connectorSections, so the text of
  // a choice and the choice preselected there follow the same rule: 2.5 counts as 3 in both.
  return std::to_string(static_cast<long long>(std::llround(seconds))) + " 秒";
}

// The relay as the panes see it. The environment is empty when no address could be read as one,
// and the developer section then shows the raw address instead.
struct RelayView {
  std::optional<RelayEnvironment> environment;
  std::string address;
};

// The daemon's reported address goes before the saved one, but the two fields fall back
// separately. The environment moves on to the settings when the reported address yields none,
// while the address does so only when the reported one is empty. Without settings both may end up
// empty.
RelayView relayOf(const SettingsPaneInput &input, const HostStatus &status) {
  RelayView view;
  view.environment = RelayEnvironment::fromURLString(status.relayURL);
  if (!view.environment && input.settings) {
    view.environment = RelayEnvironment::fromURLString(input.settings->relayURL);
  }
  view.address = !status.relayURL.empty() ? status.relayURL
                 : input.settings         ? input.settings->relayURL
                                          : std::string();
  return view;
}

SettingsRow hostRow(const HostStatus &status) {
  SettingsRow row;
  const std::string &connection = status.connection;
  // A live connection is tested first and wins whatever the pairing says. A paired computer in a
  // state other than the three listed counts as still connecting. Unpaired computers and those
  // three states get the attention icon: paired with "revoked" gives attention, paired with an
  // unlisted state gives connecting.
  if (connection == "connected") {
    row.robot = TrayState::connected;
  } else if (status.paired && connection != "revoked" && connection != "incompatible" &&
             connection != "replaced") {
    row.robot = TrayState::connecting;
  } else {
    row.robot = TrayState::attention;
  }
  row.title = "Kestro";
  row.bold = true;
  row.detail = status.summary;
  row.dot = connectionColor(status);
  if (status.paired && status.agentId) {
    // The six characters after the prefix tell computers apart.
    std::string_view id = *status.agentId;
    // An id without the prefix is used from its first character. With it, "agent-3f9a1c7be2" is
    // cut to "3f9a1c"; left in place, the prefix would fill all six characters and every computer
    // would look the same.
    if (id.starts_with(agentIdPrefix)) {
      id.remove_prefix(agentIdPrefix.size());
    }
    std::string value = "本机 " + text::prefix(id, 6) + " · " +
                        (status.awaitingFirstPhone() ? std::string(awaitingFirstPhoneText)
                                                     : std::to_string(status.phones) + " 台手机");
    if (status.keyFingerprint) {
      value += " · 组密钥指纹 " + *status.keyFingerprint;
    }
    row.value = std::move(value);
  } else {
    row.value = "配对后就能在手机和手表上看到这台电脑";
  }
  // The id is the same for the first phone and for further ones; only the caption depends on the
  // pairing.
  row.controls = {
      Control::button(Ids::pair, status.hasPairedPhone() ? "再配一台手机…" : "配对手机…")};
  row.tall = true;
  return row;
}

SettingsRow logonTaskRow(const SettingsPaneInput &input) {
  SettingsRow row = glyphRow(LayoutGlyph::power, "登录时启动后台");
  // taskInstalled has three states, and comparing the optional with false holds only for a known
  // "not installed". While the answer is unknown the box is drawn ticked with the "on" text, but
  // greyed, because the control also asks for has_value().
  const bool missing = input.taskInstalled == false;
  row.detail = std::string(missing ? PlatformTexts::logonTaskMissingDetail
                                   : PlatformTexts::logonTaskOnDetail);
  row.controls = {
      Control::checkbox(Ids::logonTask, !missing, input.taskInstalled.has_value() && !input.busy)};
  return row;
}

SettingsRow trayRow(const SettingsPaneInput &input) {
  SettingsRow row = glyphRow(LayoutGlyph::autostart, "登录时显示托盘图标");
  row.detail = "通知区域里的这个 Kestro 图标";
  row.controls = {Control::checkbox(Ids::trayAutostart, input.trayAutostart, !input.busy)};
  return row;
}

// The executable row of the codex and claude pages.
SettingsRow programRow(const std::optional<std::string> &binary) {
  // connectorSections finds this row by its title to place the terminal row after it. A change to
  // the title here must be made there too, or the terminal row drops to the end of the list.
  SettingsRow row = glyphRow(LayoutGlyph::program, "可执行文件");
  if (binary) {
    row.detail = *binary;
  } else {
    row.detail = "未找到：装好之后再运行一次 kestro up，后台才会用上新的 PATH";
    row.detailColor = Colors::orange;
  }
  return row;
}

// The returned text also decides whether a terminal row exists: a kind not listed here, such as
// "dsh", gives nullopt and connectorSections adds no row.
std::optional<std::string> terminalDetail(const std::string &kind) {
  if (kind == "claude") {
    return "在新的终端窗口里运行后台用的这个 claude。没登录时在这里登录一次，手机上发起的任务就用上"
           "这份登录（和 Claude 桌面版的登录是分开的）。";
  }
  if (kind == "codex") {
    return "在新的终端窗口里运行后台用的这个 codex。没登录时在这里登录一次，手机上发起的任务就用上"
           "这份登录。";
  }
  if (kind == "acp") {
    return "在新的终端窗口里运行它的交互界面。需要登录或配置时在这里做一次，手机上发起的任务就用上"
           "了。";
  }
  return std::nullopt;
}

} // namespace

// The sections appear on the page in the order they are pushed. The host row and the system
// section are unconditional; the others depend on the status and the input.
std::vector<SettingsSection> generalSections(const SettingsPaneInput &input,
                                             const HostStatus &status) {
  std::vector<SettingsSection> sections;
  sections.push_back(section(std::nullopt, {hostRow(status)}));

  // One problem is shown at a time: the daemon's own error hides input.problem, which appears only
  // when lastError is empty.
  const std::optional<std::string> &problem = status.lastError ? status.lastError : input.problem;
  if (problem) {
    SettingsRow row = glyphRow(LayoutGlyph::warning, *problem);
    // The row has no detail, so this colour falls on its title, which is the problem text itself.
    row.detailColor = Colors::orange;
    sections.push_back(section(std::nullopt, {row}));
  }

  const bool anyAvailable =
      std::any_of(status.connectors.begin(), status.connectors.end(),
                  [](const ConnectorStatus &connector) { return connector.available; });
  // An empty connector list also counts as nothing available. Waiting for ready keeps the hint
  // from appearing before the daemon reports itself ready.
  if (status.ready && !anyAvailable) {
    SettingsRow row = glyphRow(LayoutGlyph::add, "还没检测到 Agent");
    row.detail = "装一个 Claude Code、Codex 或其他支持的 Agent，手机上才能看到这台电脑上的会话、"
                 "在这台电脑上发起任务。";
    row.controls = {Control::button(Ids::addAgents, "添加 Agent…")};
    sections.push_back(section(std::nullopt, {row}));
  }

  if (status.hasPairedPhone()) {
    std::vector<SettingsRow> rows;
    for (const auto &phone : input.phones) {
      SettingsRow row = glyphRow(LayoutGlyph::phone, phone.name);
      row.detail = SettingsHelpers::phoneSummary(phone, input.now);
      row.value = "›";
      row.target = SettingsPane::phone(phone.id);
      rows.push_back(std::move(row));
    }
    // The section is opened by the status, but its rows come from the separate phone list. When
    // the status reports a paired phone and the list is empty, a placeholder keeps the card from
    // having no rows.
    if (rows.empty()) {
      rows.push_back(glyphRow(LayoutGlyph::phone, "暂无手机或手表"));
    }
    sections.push_back(section("已配对设备", std::move(rows)));
  }

  if (input.settings) {
    const HostSettings &settings = *input.settings;
    SettingsRow row = glyphRow(LayoutGlyph::folder, "存放目录");
    row.detail = settings.projectsRoot;
    row.controls = {Control::button(Ids::projectsFolder, "更改…", !input.busy)};
    // The folders are compared after normalising, so a default that differs only by a trailing
    // separator does not bring up a reset button.
    if (!sameFolder(settings.projectsRoot, settings.defaultProjectsRoot)) {
      row.controls.push_back(Control::button(Ids::projectsDefault, "恢复默认", !input.busy));
    }
    sections.push_back(section("新建项目", {row}, "在手机上新建项目时，在这里建一个同名文件夹。"));
  }

  sections.push_back(section("系统", {logonTaskRow(input), trayRow(input)}));

  if (showsDeveloperOptions(input, status)) {
    sections.push_back(developerSection(input, status));
  }
  return sections;
}

// Developer mode shows the section, and so does a relay known not to be production, even with the
// mode off. An environment that could not be determined does not show it by itself.
bool showsDeveloperOptions(const SettingsPaneInput &input, const HostStatus &status) {
  if (input.settings && input.settings->developerMode) {
    return true;
  }
  const auto environment = relayOf(input, status).environment;
  return environment && !environment->isProduction();
}

SettingsSection developerSection(const SettingsPaneInput &input, const HostStatus &status) {
  const RelayView relay = relayOf(input, status);
  SettingsRow environmentRow = glyphRow(LayoutGlyph::relay, "Relay 环境");
  std::string detail;
  if (relay.environment) {
    std::string host = hostOf(relay.environment->url());
    detail = host + "（" + RelayChoice::name(*relay.environment) + "）";
  } else {
    detail = relay.address;
  }
  if (status.relayLocked) {
    detail += " · 由 KESTRO_RELAY_URL 指定";
  }
  environmentRow.detail = std::move(detail);
  using Kind = RelayEnvironment::Kind;
  // The button of the current environment is greyed in addition to these conditions. On production
  // only the test button can be pressed, on test only the production one, and on another or an
  // unknown relay both can. When the relay is locked, the daemon is not ready or work is under
  // way, neither can.
  const bool switchable = !input.busy && !status.relayLocked && status.ready;
  const bool production = relay.environment && relay.environment->kind() == Kind::production;
  const bool test = relay.environment && relay.environment->kind() == Kind::test;
  environmentRow.controls = {
      Control::button(Ids::productionRelay, "正式", !production && switchable),
      Control::button(Ids::testRelay, "测试", !test && switchable)};
  std::vector<SettingsRow> rows{environmentRow};
  if (input.settings && input.settings->developerMode) {
    SettingsRow off = glyphRow(LayoutGlyph::ownAgent, "关闭开发者选项");
    // The wording follows showsDeveloperOptions. With developer mode off, an unknown or production
    // environment hides the section, so the text says how to bring it back; another environment
    // keeps it visible, and the text says that instead.
    off.detail = !relay.environment || production
                     ? "只是收起入口。在「关于」里连点版本号可以再打开。"
                     : "只是收起入口。现在不在正式环境，这一节会一直显示。";
    off.controls = {Control::button(Ids::hideDeveloper, "关闭", !input.busy)};
    rows.push_back(std::move(off));
  }
  std::string footnote =
      status.relayLocked
          ? "Relay 地址由环境变量 KESTRO_RELAY_URL 指定（运行 kestro up "
            "时设的）。要在这里切换，先去"
            "掉它再运行 kestro up。"
          : "切换 Relay 会解散当前配对，要在新环境重新配对。自定义地址用命令行：kestro relay "
            "<地址> "
            "--unpair";
  return section("开发者选项", std::move(rows), std::move(footnote));
}

std::vector<SettingsSection> agentsSections(const SettingsPaneInput &input,
                                            const HostStatus &status) {
  // Without a catalog the pane is built from this empty one: the agent lists have no entries,
  // while the rows for detecting again and for connecting one's own agent remain.
  static const AgentCatalog empty({}, {});
  const AgentCatalog &catalog = input.catalog ? *input.catalog : empty;
  const std::vector<AgentCatalog::Entry> all = catalog.all();
  std::vector<std::string> names;
  for (const auto &entry : all) {
    names.push_back(entry.name);
  }
  // Initials are worked out over the whole catalog, not per group, so entries of different groups
  // that begin alike also differ. The result runs parallel to all and is read by the same index.
  const auto letters = SettingsPage::initials(names);
  // Builds the row of one entry. The index is the entry's position in catalog.all(), not in its
  // visible group, and is added to the button ids: the entry at position 3 gets copyInstall + 3
  // and visitAgent + 3. Ids therefore do not shift when the other agents are folded away, and a
  // command must be resolved against the same order. Each id range needs room for the whole
  // catalog.
  auto row = [&](const AgentCatalog::Entry &entry) {
    const auto found = std::find(all.begin(), all.end(), entry);
    const int i = found == all.end() ? 0 : static_cast<int>(found - all.begin());
    SettingsRow row = letterRow(entry.name);
    if (found != all.end()) {
      row.letter = letters[static_cast<std::size_t>(i)];
    }
    // An installed agent's row becomes a link to its own page and returns early, so it never
    // carries install or download buttons. A disabled agent still counts as installed and keeps
    // the link, which leads to the checkbox that enables it.
    if (auto connector = AgentCatalog::installed(entry, status.connectors)) {
      row.value = connector->enabled ? "已安装  ›" : "已停用  ›";
      row.target = SettingsPane::connector(entry.key);
      return row;
    }
    if (entry.installCommand) {
      row.detail = std::string(PlatformTexts::installCommandPrefix) + *entry.installCommand;
      row.controls.push_back(Control::button(Ids::copyInstall + i, "复制安装命令"));
    }
    // The site opens only over https: a button that could do nothing is not shown.
    if (entry.website && entry.website->starts_with("https://")) {
      row.controls.push_back(Control::button(Ids::visitAgent + i, "下载"));
    }
    // This text replaces the detail only when neither button was added. An entry with just a
    // website keeps its download button and has no detail.
    if (row.controls.empty()) {
      row.detail = noInstallDetail;
    }
    return row;
  };

  std::vector<SettingsSection> sections;
  std::vector<SettingsRow> builtIn;
  for (const auto &entry : catalog.builtIn) {
    builtIn.push_back(row(entry));
  }
  sections.push_back(section("内置支持", std::move(builtIn),
                             "装好后点下面的「重新检测」，Kestro 发现它之后，手机上就能看到电脑上"
                             "的会话。"));

  SettingsRow redetect = glyphRow(LayoutGlyph::refresh, "重新检测");
  redetect.detail =
      input.redetecting ? "正在检测…" : "刚装好的 Agent 还没出现在左边的话，点这里让后台重新找一遍";
  redetect.controls = {
      Control::button(Ids::redetect, "重新检测", !input.redetecting && !input.busy)};
  sections.push_back(section(std::nullopt, {redetect}));

  std::vector<SettingsRow> acp;
  for (const auto &entry : catalog.featured) {
    acp.push_back(row(entry));
  }
  // The toggle row stays in place above the extra entries when they are shown, so the same button
  // folds them again. With no other agents there is nothing to unfold, and the row is left out.
  if (!catalog.others.empty()) {
    SettingsRow more = glyphRow(LayoutGlyph::more,
                                "其他 " + std::to_string(catalog.others.size()) + " 个 ACP Agent");
    more.controls = {Control::button(Ids::showAllAcp, input.showAllAcp ? "收起" : "展开")};
    acp.push_back(std::move(more));
    if (input.showAllAcp) {
      for (const auto &entry : catalog.others) {
        acp.push_back(row(entry));
      }
    }
  }
  sections.push_back(section("通过 ACP 支持", std::move(acp),
                             "这些 Agent 实现了 ACP 协议，装好后同样由 Kestro 发现，手机上可以新建"
                             "任务、续聊和审批。"));

  SettingsRow own = glyphRow(LayoutGlyph::ownAgent, "接入你自己的 Agent");
  own.detail = "实现 ACP 协议，再放一份清单，Kestro 就能发现它";
  own.controls = {Control::button(Ids::connectAgent, "查看文档")};
  sections.push_back(section(std::nullopt, {own}));
  return sections;
}

std::vector<SettingsSection> connectorSections(const SettingsPaneInput &input,
                                               const ConnectorStatus &connector) {
  const auto [pillText, pillColor] = pill(connector);
  SettingsRow first = letterRow(connector.name);
  // The same letters as the sidebar's, which tells apart names that begin alike.
  if (input.status) {
    // Names are collected in the connectors' order, so letters[i] belongs to connectors[i]. The
    // match is made by key, since a name need not be unique. Without a status the first character
    // set by letterRow stays.
    std::vector<std::string> names;
    for (const auto &each : input.status->connectors) {
      names.push_back(each.name);
    }
    const auto letters = SettingsPage::initials(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (input.status->connectors[i].key() == connector.key()) {
        first.letter = letters[i];
      }
    }
  }
  first.bold = true;
  std::string detail = pillText;
  if (connector.enabled) {
    // A missing health report counts as healthy. An enabled, available connector with 4 tasks
    // reads as the pill text followed by "4 个任务"; without a task count the pill text stands alone.
    // An unhealthy or unavailable one adds its summary, and a disabled one shows only the pill
    // text.
    const bool healthy = connector.available && (!connector.health || *connector.health == "ok");
    if (healthy) {
      if (connector.taskCount) {
        detail += " · " + std::to_string(*connector.taskCount) + " 个任务";
      }
    } else if (!connector.available && connector.summary.find(pillText) != std::string::npos) {
      detail = connector.summary; // it says "not detected" itself
    } else {
      detail += " · " + connector.summary;
    }
  }
  first.detail = std::move(detail);
  first.detailColor = pillColor;
  first.dot = pillColor;
  first.value = "启用";
  first.controls = {Control::checkbox(Ids::connectorEnabled, connector.enabled, !input.busy)};
  first.tall = true;

  // The first row is copied into the list here, so changes to it must be made above this line to
  // be seen.
  std::vector<SettingsRow> rows{first};
  // The rows specific to Codex and Claude need the saved settings. Until those are there, the page
  // shows the first row and, for an available agent, the terminal row.
  if (input.settings && connector.kind == "codex") {
    const HostSettings &settings = *input.settings;
    SettingsRow home = glyphRow(LayoutGlyph::folder, "数据目录");
    home.detail = settings.codexHome;
    home.controls = {Control::button(Ids::codexHome, "更改…", !input.busy)};
    rows.push_back(std::move(home));
    rows.push_back(programRow(settings.codexBinary));
    SettingsRow interval = glyphRow(LayoutGlyph::refresh, "轮询间隔");
    interval.detail = "多久读一次 Codex 的会话数据库";
    const auto choices = intervalChoices(settings.pollIntervalSeconds);
    const double rounded = std::round(settings.pollIntervalSeconds);
    std::vector<std::string> texts;
    int selected = 0;
    bool found = false;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      texts.push_back(secondsText(choices[i]));
      // Only a choice exactly equal to the rounded interval is preselected, and the first such
      // choice wins. A stored 4.6 becomes 5 and selects the entry for 5; when no choice matches,
      // the first entry is selected.
      if (!found && choices[i] == rounded) {
        selected = static_cast<int>(i);
        found = true;
      }
    }
    interval.controls = {Control::combo(Ids::pollInterval, texts, selected, !input.busy)};
    rows.push_back(std::move(interval));
  } else if (input.settings && connector.kind == "claude") {
    const HostSettings &settings = *input.settings;
    rows.push_back(programRow(settings.claudeBinary));
    SettingsRow hooks = glyphRow(LayoutGlyph::hooks, "Hooks");
    // Installing and removing use the same command id, so the id alone does not say which is
    // meant; that depends on claudeHooksInstalled.
    if (settings.claudeHooksInstalled) {
      hooks.detail = "已写入 " + settings.claudeSettingsFile +
                     "。你原有的其他 hook 没有被改动，卸载会原样撤回。";
      hooks.value = "已安装";
      hooks.valueColor = Colors::green;
      hooks.controls = {Control::button(Ids::claudeHooks, "卸载 hooks", !input.busy)};
    } else {
      hooks.detail = "装上后，电脑上的 Claude 会话和权限请求才会出现在手机上。只往 " +
                     settings.claudeSettingsFile +
                     " 里加 Kestro 的条目，不动你已有的 hook；正在运行的会话需要重开。";
      hooks.controls = {Control::button(Ids::claudeHooks, "安装 hooks", !input.busy)};
    }
    rows.push_back(std::move(hooks));
  }

  if (connector.available) {
    if (auto detail = terminalDetail(connector.kind)) {
      SettingsRow terminal = glyphRow(LayoutGlyph::openTerminal, "在终端中打开");
      terminal.detail = std::move(detail);
      terminal.controls = {Control::button(Ids::openTerminal, "打开")};
      // The terminal row goes right after the executable it runs, which puts it before the hooks
      // or the polling interval. Pages without an executable row, such as those of ACP agents, get
      // it at the end. The position is used at once, because inserting may invalidate iterators
      // into rows.
      auto program = std::find_if(rows.begin(), rows.end(),
                                  [](const SettingsRow &row) { return row.title == "可执行文件"; });
      rows.insert(program == rows.end() ? rows.end() : program + 1, std::move(terminal));
    }
  }

  std::optional<std::string> footnote;
  if (connector.kind == "acp") {
    footnote =
        "通过 ACP 接入。它在自己的终端或 IDE 里开的会话，只有实现了 Kestro 反向扩展才会实时出"
        "现在手机上。";
  } else if (connector.kind == "dsh") {
    footnote =
        "开着 dsh web 时，电脑上的会话、审批和提问实时出现在手机上；没开时每几秒读一次 ~/.dsh "
        "里的会话记录。";
  }
  return {section(std::nullopt, std::move(rows), std::move(footnote))};
}

std::vector<SettingsSection> phoneSections(const SettingsPaneInput &input, const PhoneInfo &phone) {
  SettingsRow head = glyphRow(LayoutGlyph::phone, phone.name);
  head.bold = true;
  head.detail = SettingsHelpers::phoneSummary(phone, input.now);
  head.tall = true;

  SettingsRow phoneRow = glyphRow(LayoutGlyph::phone, "手机");
  phoneRow.value = phone.name;
  SettingsRow watch = glyphRow(LayoutGlyph::watch, "手表");
  // The count is shown from one watch upwards; zero reads as none.
  watch.value = phone.watches >= 1 ? std::to_string(phone.watches) + " 块" : "没有";
  SettingsRow added = glyphRow(LayoutGlyph::date, "配对时间");
  added.value = dateText(phone.addedAt);

  SettingsRow remove;
  // The choice depends on the size of the phone list, not on the phone shown. With two or more,
  // this phone can be removed alone; with one, only the whole pairing can be dissolved. The two
  // actions have separate ids. An empty list also leads to dissolving.
  if (input.phones.size() >= 2) {
    remove = glyphRow(LayoutGlyph::remove, "移除这台手机");
    remove.detail = "移除后这台手机和同步了它的手表立刻断开，其他手机和电脑不受影响。";
    remove.controls = {Control::button(Ids::removePhone, "移除这台手机…", !input.busy)};
  } else {
    remove = glyphRow(LayoutGlyph::remove, "解散配对");
    remove.detail = "这是组里唯一的一台手机，不能单独移除。要从头配对，可以解散整个配对。";
    remove.controls = {Control::button(Ids::dissolve, "解散配对…", !input.busy)};
  }
  return {section(std::nullopt, {head}), section("设备", {phoneRow, watch, added}),
          section(std::nullopt, {remove})};
}

std::vector<SettingsSection> aboutSections(const SettingsPaneInput &input) {
  SettingsRow app;
  app.app = true;
  app.title = std::string(PlatformTexts::settingsAboutTitle);
  app.bold = true;
  std::string version = "版本 " + input.version;
  // The daemon's version is added only when it is known and differs from the program's own:
  // program 1.4.0 with daemon 1.3.2 shows both, equal versions show one.
  if (input.status && !input.status->version.empty() && input.status->version != input.version) {
    version += " · 后台 " + input.status->version;
  }
  app.detail = std::move(version);
  app.tall = true;
  // Marks this row as the one whose taps count. Repeated taps on the version are how developer
  // options are opened again, as the closing row in developerSection tells the user.
  app.countsVersionTaps = true;

  SettingsRow update = glyphRow(LayoutGlyph::refresh, "检查更新");
  const SettingsUpdateCheck &check = input.updateCheck;
  using Kind = SettingsUpdateCheck::Kind;
  // check.text means something different by state: the reason after a failure, the new version
  // when one is available. Every state sets a value, and a new one needs its own case or the row
  // stays without text.
  switch (check.kind) {
  case Kind::idle:
    update.value = "从 " + siteHost() + " 的发布清单检查";
    break;
  case Kind::checking:
    update.value = "正在检查…";
    break;
  case Kind::latest:
    update.value = "已经是最新版本";
    break;
  case Kind::failed:
    update.value = "检查失败：" + check.text;
    update.valueColor = Colors::orange;
    break;
  case Kind::available:
    update.value = "有新版本 " + check.text;
    update.valueColor = Colors::green;
    break;
  }
  // The button changes its id along with its caption, so a press means either installing or
  // checking. During a check it stays visible but greyed, which prevents a second check from being
  // started with it.
  if (check.kind == Kind::available) {
    update.controls = {Control::button(Ids::installUpdate, "更新到 " + check.text + "…")};
  } else {
    update.controls = {Control::button(Ids::checkUpdate, "检查更新", check.kind != Kind::checking)};
  }

  SettingsRow log = glyphRow(LayoutGlyph::document, "日志");
  log.detail = input.logPath;
  log.controls = {Control::button(Ids::openLog, "打开")};
  SettingsRow data = glyphRow(LayoutGlyph::folder, "数据目录");
  data.detail = input.dataDirectory;
  data.controls = {Control::button(Ids::openData, "打开")};

  SettingsRow site = glyphRow(LayoutGlyph::globe, "官网");
  site.detail = siteHost();
  site.controls = {Control::button(Ids::webSite, "打开")};
  SettingsRow guide = glyphRow(LayoutGlyph::help, std::string(PlatformTexts::settingsGuideTitle));
  guide.detail = "安装、托盘、命令与排障";
  guide.controls = {Control::button(Ids::guide, "打开")};
  SettingsRow security = glyphRow(LayoutGlyph::lock, "端到端加密");
  security.detail = "任务、对话和命令在这台电脑上加密后才发出";
  security.controls = {Control::button(Ids::security, "打开")};

  return {section(std::nullopt, {app}), section(std::nullopt, {update, log, data}),
          section(std::nullopt, {site, guide, security})};
}

// Compares the written paths only and never touches the disk: the folders need not exist, and
// links are not followed. Thus "/a/./b/" and "/a/b" are the same folder, and two empty texts are
// equal.
bool sameFolder(std::string_view a, std::string_view b) {
  auto normal = [](std::string_view text) {
    std::filesystem::path path = std::filesystem::path(text).lexically_normal();
    // "/a/b/" normalises to "/a/b/": the trailing separator names the same folder.
    while (!path.has_filename() && path.has_relative_path()) {
      // The parent of "/a/b/" is "/a/b", which has a file name and ends the loop. The test for a
      // relative part stops at a root such as "/", which is its own parent and would otherwise
      // loop forever.
      path = path.parent_path();
    }
    return path;
  };
  return normal(a) == normal(b);
}

// An empty path gives the home page exactly as configured, trailing slash included. Otherwise
// trailing slashes are dropped and the path is appended as it stands, so it must begin with its
// own slash: "/guide" joins with exactly one, while "guide" would be glued to the end of the
// address.
std::string sitePage(std::string_view path) {
  std::string home = build::homePageURL;
  if (path.empty()) {
    return home;
  }
  while (!home.empty() && home.back() == '/') {
    home.pop_back();
  }
  return home + std::string(path);
}

// Taken from the tray menu, so the menu and the settings window name the same site.
std::string siteHost() { return TrayMenu::siteHost(); }

// Drops the scheme, port and path of a full URL. Text that does not parse, for instance because it
// has no scheme, or that has no host comes back unchanged, so the developer section still has
// something to show. The host is returned in its encoded form, without decoding percent escapes.
std::string hostOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && !parsed->encoded_host().empty()) {
    return std::string(parsed->encoded_host());
  }
  return std::string(url);
}

} // namespace kestro::SettingsPanes
