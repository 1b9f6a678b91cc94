/*
 * Turns the tray's state into menu entries, and the id of a clicked entry back into an action.
 * TrayMenu::build gives list entries an id made of a range's base plus an index, and keeps copies
 * of the connectors, phones and sessions those indices point into. TrayMenu::handle looks the id
 * up in the same copies, so a refresh between opening and clicking can't change what the click
 * means. The commands in TrayCommands talk to the daemon or open a program, and return a failure's
 * text or nothing on success. Some are awaitable; requestNow, resumeNow and openTerminalNow do the
 * same work while blocking their caller.
 */
#include "host_kit/desktop/tray/TrayMenu.hpp"

#include "host_kit/desktop/common/SettingsHelpers.hpp"
#include "protocol/relay/RelayEnvironment.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text,
// as "&" to "&&" does, still ends. `from` must not be empty: it would match at every position and
// the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Appends entries with their texts escaped; while `busy` every command is greyed.
class MenuBuilder {
public:
  explicit MenuBuilder(bool busy) : busy_(busy) {}

  void item(std::vector<MenuEntry> &menu, std::string_view text, std::uint64_t id,
            bool enabled = true, bool checked = false) {
    MenuEntry entry;
    entry.text = TrayMenu::escaped(text);
    entry.id = id;
    // Id 0 marks a line that is no command. Such a line keeps the state it was given, while any
    // other id is greyed during a request.
    entry.enabled = enabled && !(busy_ && id != 0);
    entry.checked = checked;
    menu.push_back(std::move(entry));
  }
  void info(std::vector<MenuEntry> &menu, std::string_view text) { item(menu, text, 0, false); }
  void separator(std::vector<MenuEntry> &menu) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::separator;
    menu.push_back(std::move(entry));
  }
  // The parent entry stays enabled while busy, so its children can still be read; those that are
  // commands were greyed when they were added.
  void submenu(std::vector<MenuEntry> &menu, std::string_view text,
               std::vector<MenuEntry> children) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::submenu;
    entry.text = TrayMenu::escaped(text);
    entry.children = std::move(children);
    menu.push_back(std::move(entry));
  }

private:
  bool busy_;
};

// The suffix for the version line that tells a non-production relay apart. A URL that can't be
// parsed gets no mark, just like production.
std::string relayMark(const std::string &relayURL) {
  auto environment = RelayEnvironment::fromURLString(relayURL);
  if (!environment) {
    return {};
  }
  switch (environment->kind()) {
  case RelayEnvironment::Kind::test:
    return " · 测试环境";
  case RelayEnvironment::Kind::custom:
    return " · 自定义 Relay";
  case RelayEnvironment::Kind::production:
    break;
  }
  return {};
}

// Builds one connector's submenu. `index` is the connector's place in TrayMenu::connectors and
// goes into its command ids; `sessions` is shared by all connectors and grows with each task
// listed here.
std::vector<MenuEntry> connectorMenu(MenuBuilder &add, const TrayMenuInput &input,
                                     const ConnectorStatus &c, std::size_t index,
                                     std::vector<TrayMenu::Session> &sessions) {
  std::vector<MenuEntry> menu;
  add.info(menu, TrayMenu::menuText(c.summary, 80));
  add.separator(menu);
  const std::string key = c.key();
  std::vector<const PhoneTaskInfo *> own;
  for (const auto &task : input.phoneTasks) {
    // Tasks belong to a connector by its key, not by its name or kind.
    if (task.connector == key) {
      own.push_back(&task);
    }
  }
  if (!own.empty()) {
    add.info(menu, c.kind == "acp" || c.kind == "dsh" ? "手机发起的会话"
                                                      : "手机发起的会话 · 点一条在终端里继续聊");
    for (const PhoneTaskInfo *task : own) {
      std::vector<std::string> parts;
      for (std::string part :
           {task->projectName, SettingsHelpers::relativeTime(task->updatedAt, input.now),
            PhoneTaskInfo::statusText(task->status)}) {
        // Empty parts are dropped before joining, so a task without a project name does not start
        // with a stray " · ".
        if (!part.empty()) {
          parts.push_back(std::move(part));
        }
      }
      std::string detail;
      for (const auto &part : parts) {
        detail += (detail.empty() ? "" : " · ") + part;
      }
      const std::string title = task->title.empty() ? "（无标题）" : task->title;
      // The id takes the list's size before the push below, so it equals the index the session is
      // about to get. Numbering runs on across connectors: after two sessions under the first one,
      // the next connector's first session is number 2. Swapping the two statements would make
      // each click resume the following session.
      add.item(menu, TrayMenu::menuText(title, 48) + "\t" + TrayMenu::menuText(detail, 48),
               TrayMenuIds::session + sessions.size(), task->canContinue);
      sessions.push_back({*task, c.name});
    }
    auto counted = input.phoneTaskCounts.find(key);
    // The count may cover more tasks than were sent. With a count of 12 and 5 tasks listed, 7 are
    // reported as left out; without a count the listed ones are taken as the total and the line is
    // omitted.
    const std::int64_t total = counted == input.phoneTaskCounts.end()
                                   ? static_cast<std::int64_t>(own.size())
                                   : counted->second;
    const std::int64_t hidden = total - static_cast<std::int64_t>(own.size());
    if (hidden > 0) {
      add.info(menu, "还有 " + std::to_string(hidden) + " 条较早的会话没列出");
    }
    for (const auto &line : TrayMenu::notice(c.kind)) {
      add.info(menu, line);
    }
  } else {
    add.info(menu, "还没有手机发起的会话");
  }
  add.separator(menu);
  // The tick shows the present state; a click asks for the opposite one, see handle.
  add.item(menu, "启用", TrayMenuIds::enableConnector + index, true, c.enabled);
  if (c.available && (c.kind == "claude" || c.kind == "codex" || c.kind == "acp")) {
    add.item(menu, "在终端中打开 " + c.name, TrayMenuIds::terminal + index);
  }
  add.item(menu, TrayMenu::menuText(c.name, 60) + " 的设置…",
           TrayMenuIds::connectorSettings + index);
  return menu;
}

// The index of an id in one of the ranges of 1000, or nothing.
std::optional<std::size_t> indexIn(std::uint64_t id, std::uint64_t base, std::size_t width) {
  // The range check must come before the subtraction, because an unsigned id below the base would
  // wrap round to a huge index. The upper end is exclusive: a width of 1000 allows the indices 0
  // to 999.
  if (id < base || id >= base + width) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(id - base);
}

} // namespace

// Reads nothing but its input and the build's constants, so the same input gives the same menu.
// The connectors and phones are copied first because the ids below are indices into those copies.
TrayMenu TrayMenu::build(const TrayMenuInput &input) {
  TrayMenu menu;
  MenuBuilder add(input.busy);
  auto &entries = menu.entries;
  if (input.status) {
    menu.connectors = input.status->connectors;
  }
  menu.phones = input.phones;

  add.item(entries, "打开 Kestro", TrayMenuIds::home);
  entries.back().isDefault = true;
  add.separator(entries);

  // A daemon that runs but has not delivered a status yet is treated like a stopped one, since
  // everything in the other branch is read from the status.
  if (!input.daemonRunning || !input.status) {
    // While a start is under way the start command is left out, so it can't be chosen a second
    // time.
    if (input.startingDaemon) {
      add.info(entries, "Kestro · 正在启动后台…");
    } else {
      // A daemon stopped on purpose is only started from here, never by opening the menu.
      add.info(entries, input.stoppedOnPurpose ? "Kestro · 后台已停止（kestro down）"
                                               : "Kestro · 后台没有在运行");
      add.item(entries, "启动后台", TrayMenuIds::startDaemon);
    }
  } else {
    const HostStatus &s = *input.status;
    add.info(entries, "Kestro " + s.version + " · " + s.summary + relayMark(s.relayURL));
    if (input.activity) {
      add.info(entries, *input.activity);
    }
    if (s.terminalSessions > 0) {
      add.info(entries, "手机终端 · " + std::to_string(s.terminalSessions) + " 个会话");
      add.item(entries, "结束手机开的全部终端", TrayMenuIds::endTerminals);
    }
    if (s.lastError) {
      add.info(entries, menuText(*s.lastError, 80));
    }
    if (input.availableUpdate) {
      add.item(entries, "新版本 " + *input.availableUpdate + " 可用 · 点击更新…",
               TrayMenuIds::update);
    }
    add.separator(entries);
    add.info(entries, "本机 Agent");
    bool anyAvailable = false;
    for (const auto &connector : menu.connectors) {
      anyAvailable = anyAvailable || connector.available;
    }
    if (!anyAvailable) {
      add.info(entries, "还没检测到 Agent（Claude Code、Codex 等）");
    }
    // Only agents found on this computer are listed, so the menu never says none was found and
    // then lists some; the others are in the settings window.
    for (std::size_t i = 0; i < menu.connectors.size(); ++i) {
      // `i` counts the unavailable connectors too, because handle indexes the full list. If
      // connector 0 is skipped, connector 1 still gets the ids ending in 1.
      const auto &connector = menu.connectors[i];
      if (!connector.available) {
        continue;
      }
      auto children = connectorMenu(add, input, connector, i, menu.sessions);
      add.submenu(entries, menuText(connector.name, 60) + "\t" + menuText(connector.summary, 40),
                  std::move(children));
    }
    add.item(entries, "添加 Agent…", TrayMenuIds::addAgent);
    add.separator(entries);
    if (s.awaitingFirstPhone()) {
      // The offer waits for its first scan: the way back to the code, no pairing yet.
      add.info(entries, awaitingFirstPhoneText);
      add.item(entries, "配对手机…", TrayMenuIds::pair, s.ready);
    } else if (s.paired) {
      add.info(entries, "已配对设备");
      if (menu.phones.empty()) {
        // The status may already count phones before the list itself has been read; only a count
        // of 0 means there are none.
        add.info(entries, s.phones > 0 ? "（读取中…）" : "暂无手机或手表");
      }
      for (std::size_t i = 0; i < menu.phones.size(); ++i) {
        const auto &phone = menu.phones[i];
        // menuText turns tabs in the name into spaces, so the name can't add a column of its own
        // before the tab that sets off the summary.
        add.item(entries,
                 menuText(phone.name, 60) + "\t" + SettingsHelpers::phoneSummary(phone, input.now),
                 TrayMenuIds::phone + i);
      }
      add.separator(entries);
      add.item(entries, "再配一台手机…", TrayMenuIds::pair, s.ready);
    } else {
      add.item(entries, "配对手机…", TrayMenuIds::pair, s.ready);
    }
    // Tells the caller to have the phone list read again; without a paired daemon there is no list
    // to fetch.
    menu.reloadPhones = s.paired;
  }

  add.item(entries, "设置…", TrayMenuIds::settings);
  add.separator(entries);
  add.item(entries, "打开日志", TrayMenuIds::log);
  add.item(entries, "帮助（" + siteHost() + "）", TrayMenuIds::help);
  add.separator(entries);
  // "The background goes on" holds only while a daemon runs.
  add.item(entries,
           input.daemonRunning && input.status ? "退出托盘图标（后台照常运行）" : "退出托盘图标",
           TrayMenuIds::quit);
  return menu;
}

// Copies what the controller holds at this moment, so the menu does not depend on it afterwards.
// The activity text is derived from the copied status and therefore fits the rest of the menu.
TrayMenuInput TrayMenu::inputFrom(const TrayController &controller,
                                  std::chrono::system_clock::time_point now) {
  TrayMenuInput input;
  input.status = controller.status();
  input.daemonRunning = controller.daemonRunning();
  input.startingDaemon = controller.startingDaemon();
  input.stoppedOnPurpose = controller.stoppedOnPurpose();
  input.busy = controller.busy();
  input.phones = controller.phones();
  input.phoneTasks = controller.phoneTasks();
  input.phoneTaskCounts = controller.phoneTaskCounts();
  input.availableUpdate = controller.availableUpdate();
  if (input.status) {
    input.activity = TrayController::activityText(*input.status);
  }
  input.now = now;
  return input;
}

// Fixed ids are matched first, then the ranges. An index past the end of its list is ignored, as
// is an id that fits nowhere.
void TrayMenu::handle(std::uint64_t id, const TrayMenuActions &actions) const {
  switch (id) {
  case TrayMenuIds::pair:
    return actions.openPairing();
  case TrayMenuIds::log:
    return actions.open(actions.logPath);
  case TrayMenuIds::help:
    return actions.open(helpPage());
  case TrayMenuIds::quit:
    return actions.quit();
  case TrayMenuIds::settings:
    return actions.openSettings(std::nullopt);
  case TrayMenuIds::addAgent:
    return actions.openSettings(SettingsPane::agents());
  case TrayMenuIds::update:
    return actions.runUpdate();
  case TrayMenuIds::home:
    return actions.openHome();
  case TrayMenuIds::startDaemon:
    return actions.startDaemon();
  case TrayMenuIds::endTerminals:
    return actions.request(AdminRequest::EndTerminals{}, std::string("已结束手机开的全部终端"));
  default:
    break;
  }
  if (auto i = indexIn(id, TrayMenuIds::enableConnector, 1000)) {
    if (*i < connectors.size()) {
      const auto &c = connectors[*i];
      // The negated value comes from the status the menu was built from, so the request asks for
      // the opposite of the tick the user saw, even if the setting has changed since.
      actions.request(AdminRequest::SetConnector{c.key(), !c.enabled}, std::nullopt);
    }
  } else if (auto i = indexIn(id, TrayMenuIds::phone, 1000)) {
    if (*i < phones.size()) {
      actions.openSettings(SettingsPane::phone(phones[*i].id));
    }
  } else if (auto i = indexIn(id, TrayMenuIds::terminal, 1000)) {
    if (*i < connectors.size()) {
      actions.openTerminal(connectors[*i]);
    }
  } else if (auto i = indexIn(id, TrayMenuIds::connectorSettings, 1000)) {
    if (*i < connectors.size()) {
      actions.openSettings(SettingsPane::connector(connectors[*i].key()));
    }
  } else if (auto j = indexIn(id, TrayMenuIds::session, 20000)) {
    // The session range is wider than the others because it holds the tasks of all connectors
    // together.
    if (*j < sessions.size()) {
      actions.resume(sessions[*j].task, sessions[*j].agent);
    }
  }
}

// Makes a text fit one menu line of at most `limit` characters, the ellipsis included: 60
// characters at a limit of 48 become 47 and "…".
std::string TrayMenu::menuText(std::string_view text, std::size_t limit) {
  // The pair goes first so that a Windows line break becomes one space and not a carriage return
  // followed by a space.
  std::string line = replaceAll(std::string(text), "\r\n", " ");
  line = replaceAll(std::move(line), "\n", " ");
  line = replaceAll(std::move(line), "\t", " ");
  // Paths are shortened before the length is measured, so a long path does not use up the limit.
  // Only spaces separate words there, which is why line breaks and tabs are replaced beforehand.
  line = shortenedPaths(line);
  if (text::characterCount(line) > limit) {
    line = text::prefix(line, limit > 0 ? limit - 1 : 0) + "…";
  }
  return line;
}

// Shortens long paths word by word and keeps the spaces as they are. A path over longestPath
// characters keeps its first two and last two parts: /home/me/work/app/src/main becomes
// /home/me/…/src/main.
std::string TrayMenu::shortenedPaths(std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view word = text.substr(start, end - start);
    // The path is what follows the word's first "/" (a "~" or a label may stand before it).
    const std::size_t at = std::min(word.find('/'), word.size());
    const std::string_view path = word.substr(at);
    const auto parts = text::splitDroppingEmpty(path, "/");
    // With four parts or fewer, the first two and the last two would already be the whole path, or
    // overlap.
    if (text::characterCount(path) > longestPath && parts.size() > 4) {
      out += std::string(word.substr(0, at)) + "/" + parts[0] + "/" + parts[1] + "/…/" +
             parts[parts.size() - 2] + "/" + parts.back();
    } else {
      out += word;
    }
    if (end < text.size()) {
      out += ' ';
    }
    // At the last word `end` is the text's size, so this step passes it and ends the loop.
    start = end + 1;
  }
  return out;
}

// A single "&" in a menu text marks the shortcut letter, and "&&" shows one: "R&D" becomes "R&&D".
// MenuBuilder applies this once, after menuText has cut the text; escaping earlier would double it
// again or let the cut split a pair.
std::string TrayMenu::escaped(std::string_view text) {
  return replaceAll(std::string(text), "&", "&&");
}

// Each string becomes an info line of its own, so a sentence is broken by hand where the line
// should end. Kinds not named here have no notice.
std::vector<std::string> TrayMenu::notice(std::string_view kind) {
  if (kind == "claude") {
    return {"手机上新开的会话不会出现在 Claude 桌面版的列表里，",
            "点一条会打开终端，用 claude --resume 接着聊"};
  }
  if (kind == "acp") {
    return {"ACP agent 没有统一的命令行续聊方式，", "这里的会话暂时不能在电脑上接着聊"};
  }
  if (kind == "dsh") {
    return {"手机上新开的会话也在 DeepSeek Harness 网页端（dsh web）的",
            "会话列表里，在那里点开就能接着聊"};
  }
  return {};
}

// An unknown request means the running daemon doesn't know this command, so the advice is to
// restart it with the newer version. Otherwise the daemon's own error is shown, or a general text
// if it sent none.
std::string TrayMenu::explain(const AdminResponse &response) {
  if (response.isUnknownRequest()) {
    return "后台版本太旧，重新运行 kestro up 换成新版本后再试";
  }
  return response.error.value_or("后台报错");
}

// Takes what stands between the scheme and the first slash after it. The scheme has to go first,
// as its own slashes would end the search too early.
std::string TrayMenu::siteHost() {
  std::string_view url = build::homePageURL;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return std::string(url.substr(0, url.find('/')));
}

std::string TrayMenu::helpPage() {
  std::string home = build::homePageURL;
  // Strips all trailing slashes so that exactly one stands before "docs".
  while (!home.empty() && home.back() == '/') {
    home.pop_back();
  }
  return home + "/docs";
}

namespace TrayCommands {

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references could dangle once it is suspended.
Awaitable<std::optional<std::string>> request(AdminSender send, AdminRequest request) {
  try {
    auto response = co_await send(std::move(request), std::chrono::seconds(30));
    if (!response.ok) {
      co_return TrayMenu::explain(response);
    }
    co_return std::nullopt;
  } catch (...) {
    co_return adminFailureText(std::current_exception());
  }
}

TrayCommands::Terminal Terminal::live(std::shared_ptr<Clock> clock) {
  Terminal terminal;
  // Detection is set up once, when live runs, and kept in the closure; later calls of resolve
  // reuse it.
  terminal.resolve = [detection = AgentTerminal::Detection::live(std::move(clock))](
                         const ConnectorStatus &status,
                         const std::optional<HostSettings> &settings) {
    return AgentTerminal::resolve(status, settings, detection);
  };
  terminal.open = [](const AgentTerminal::Launch &launch) { AgentTerminal::open(launch); };
  return terminal;
}

// Asks the daemon for the command that continues the task, turns it into a launch and opens that
// on a worker. No terminal is opened if the request fails.
Awaitable<std::optional<std::string>> resume(AdminSender send, Terminal terminal,
                                             PhoneTaskInfo task, std::string agentName) {
  AdminResponse response;
  try {
    AdminRequest request = AdminRequest::ResumeCommand{task.id};
    response = co_await send(std::move(request), std::chrono::seconds(20));
  } catch (...) {
    co_return adminFailureText(std::current_exception());
  }
  // A reply that is ok but carries no command is a failure too, because it is dereferenced below.
  if (!response.ok || !response.resume) {
    co_return TrayMenu::explain(response);
  }
  auto launch = AgentTerminal::resume(*response.resume, agentName);
  // The closure owns copies of all it needs while it runs on the worker, and turns an exception
  // into text there, so the failure comes back as an ordinary result.
  auto start = [terminal, launch]() -> std::optional<std::string> {
    try {
      terminal.open(launch);
      return std::nullopt;
    } catch (...) {
      return describeForUser(std::current_exception());
    }
  };
  co_return co_await runBlocking(std::move(start));
}

Awaitable<std::optional<std::string>> openTerminal(AdminSender send, Terminal terminal,
                                                   ConnectorStatus connector) {
  // Stays empty when the request fails or the reply has no settings; resolve accepts that.
  std::optional<HostSettings> settings;
  try {
    AdminRequest request = AdminRequest::Settings{};
    auto response = co_await send(std::move(request), std::chrono::seconds(10));
    settings = response.settings;
  } catch (...) {
    adminFailureText(std::current_exception()); // a cancellation ends the command here
    // Without the daemon's settings the programs are detected here.
  }
  auto start = [terminal, connector, settings]() -> std::optional<std::string> {
    try {
      // Resolving runs inside the worker's step as well, so its failures are reported the same way
      // as those of opening.
      terminal.open(terminal.resolve(connector, settings));
      return std::nullopt;
    } catch (...) {
      return describeForUser(std::current_exception());
    }
  };
  co_return co_await runBlocking(std::move(start));
}

namespace {

// Opens a launch, or resolves a connector and opens it; the failure's text, or nothing.
template <typename F> std::optional<std::string> attempt(F run) {
  try {
    run();
    return std::nullopt;
  } catch (...) {
    return describeForUser(std::current_exception());
  }
}

} // namespace

// Blocks the calling thread until `send` returns, with a limit of 30 s passed to it, so it belongs
// on a worker and not on the UI thread.
std::optional<std::string> requestNow(const BlockingAdminSender &send,
                                      const AdminRequest &request) {
  try {
    auto response = send(request, std::chrono::seconds(30));
    return response.ok ? std::nullopt : std::optional(TrayMenu::explain(response));
  } catch (...) {
    return describeForUser(std::current_exception());
  }
}

std::optional<std::string> resumeNow(const BlockingAdminSender &send, const Terminal &terminal,
                                     const PhoneTaskInfo &task, const std::string &agentName) {
  AdminResponse response;
  try {
    // Allows 20 s for the reply; an exception here ends the command before anything is opened.
    response = send(AdminRequest::ResumeCommand{task.id}, std::chrono::seconds(20));
  } catch (...) {
    return describeForUser(std::current_exception());
  }
  if (!response.ok || !response.resume) {
    return TrayMenu::explain(response);
  }
  auto launch = AgentTerminal::resume(*response.resume, agentName);
  return attempt([&] { terminal.open(launch); });
}

std::optional<std::string> openTerminalNow(const BlockingAdminSender &send,
                                           const Terminal &terminal,
                                           const ConnectorStatus &connector) {
  std::optional<HostSettings> settings;
  try {
    // A failed request is deliberately not reported, since the terminal can be opened without the
    // settings.
    settings = send(AdminRequest::Settings{}, std::chrono::seconds(10)).settings;
  } catch (...) {
    // Without the daemon's settings the programs are detected here.
  }
  return attempt([&] { terminal.open(terminal.resolve(connector, settings)); });
}

std::string unopenedText(const std::string &target) {
  // Web addresses get the extra advice to copy them into a browser; other targets, such as the
  // log's path, only get the plain sentence.
  if (target.starts_with("https://") || target.starts_with("http://")) {
    return "没能打开 " + target +
           "：这台电脑上没有能打开网页的程序。把这个地址复制到浏览器里打开就行。";
  }
  return "没能打开 " + target + "：这台电脑上没有能打开它的程序。";
}

std::optional<std::string> openNow(const std::function<bool(const std::string &)> &open,
                                   const std::string &target) {
  // An empty function counts as a failed opening; calling it would throw std::bad_function_call.
  if (open && open(target)) {
    return std::nullopt;
  }
  return unopenedText(target);
}

} // namespace TrayCommands
} // namespace kestro
