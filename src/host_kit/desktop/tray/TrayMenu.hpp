#pragma once

// The tray icon's context menu as a model: a tree of entries built from the controller's view of
// the daemon, and the commands behind the entries' ids. The view turns the tree into a native
// menu (a tab starts the right-hand column; "&&" shows one "&") and hands the chosen id back to
// `handle`. The menu keeps the connectors, phones and sessions it listed, so an id always means
// what the user saw even when a refresh changed the controller meanwhile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/desktop/agents/AgentTerminal.hpp"
#include "host_kit/desktop/common/AdminSender.hpp"
#include "host_kit/desktop/common/SettingsPane.hpp"
#include "host_kit/desktop/tray/TrayController.hpp"

namespace kestro {

struct MenuEntry {
  enum class Kind { item, separator, submenu };

  Kind kind = Kind::item;
  std::string text; // "&" doubled; a tab separates the right-hand column
  std::uint64_t id = 0;
  bool enabled = true;
  bool checked = false;
  bool isDefault = false;
  std::vector<MenuEntry> children; // a submenu's entries

  bool operator==(const MenuEntry &) const = default;
};

// What the controller knows when the menu opens.
struct TrayMenuInput {
  std::optional<HostStatus> status;
  bool daemonRunning = false;
  bool startingDaemon = false;
  bool stoppedOnPurpose = false; // `kestro down` stopped it; only the menu's entry starts it
  bool busy = false;             // a command is waiting for the daemon: every command is greyed
  std::vector<PhoneInfo> phones;
  std::vector<PhoneTaskInfo> phoneTasks;
  std::map<std::string, std::int64_t> phoneTaskCounts;
  std::optional<std::string> availableUpdate; // a newer version
  std::optional<std::string> activity;        // the controller's activity line for the status
  std::chrono::system_clock::time_point now;  // what the relative times count from
};

// What the commands do; the controller fills these in.
struct TrayMenuActions {
  std::function<void()> openPairing;
  std::function<void()> openHome;
  std::function<void(std::optional<SettingsPane>)> openSettings;
  std::function<void()> runUpdate;
  std::function<void()> quit;
  std::function<void()> startDaemon;
  std::function<void(const std::string &target)> open; // a file or web page, with the desktop
  std::function<void(AdminRequest, std::optional<std::string> success)> request;
  std::function<void(const ConnectorStatus &)> openTerminal;
  std::function<void(const PhoneTaskInfo &, const std::string &agentName)> resume;
  std::string logPath; // daemon.log in the data folder
};

namespace TrayMenuIds {
inline constexpr std::uint64_t pair = 1, log = 4, help = 5, quit = 6, settings = 7, addAgent = 8,
                               update = 9, home = 10, endTerminals = 11, startDaemon = 12;
inline constexpr std::uint64_t enableConnector = 1000, phone = 2000, terminal = 3000,
                               connectorSettings = 4000, session = 5000;
} // namespace TrayMenuIds

struct TrayMenu {
  struct Session {
    PhoneTaskInfo task;
    std::string agent; // the connector's display name

    bool operator==(const Session &) const = default;
  };

  std::vector<MenuEntry> entries;
  std::vector<ConnectorStatus> connectors;
  std::vector<PhoneInfo> phones;
  std::vector<Session> sessions;
  // Opening the menu on a paired daemon reloads the phone list for the next one.
  bool reloadPhones = false;

  static TrayMenu build(const TrayMenuInput &input);
  // The input from the tray controller's fields.
  static TrayMenuInput inputFrom(const TrayController &controller,
                                 std::chrono::system_clock::time_point now);

  // Runs the command of an id; an unknown id or an index past what the menu listed does nothing.
  void handle(std::uint64_t id, const TrayMenuActions &actions) const;

  // One line for a menu: line breaks and tabs become blanks, and a text longer than `limit`
  // characters keeps `limit` − 1 of them and "…". Every entry's text is escaped afterwards.
  static std::string menuText(std::string_view text, std::size_t limit);
  // Each path in the text longer than `longestPath` characters, elided in the middle: its first
  // two and last two parts stay ("/home/ada/…/bin/codex"), so the menu stays narrow and still
  // names the file.
  static constexpr std::size_t longestPath = 32;
  static std::string shortenedPaths(std::string_view text);
  // "&" doubled, so that the menu shows it instead of taking it as a mnemonic.
  static std::string escaped(std::string_view text);
  // The lines shown under a connector's phone sessions.
  static std::vector<std::string> notice(std::string_view kind);
  // The text for a refused request: the old-daemon hint for a request the daemon does not know,
  // else its error, else "后台报错".
  static std::string explain(const AdminResponse &response);

  // The product web site's host for the help entry, and the documentation page it opens.
  static std::string siteHost();
  static std::string helpPage();
};

// The background halves of the commands that talk to the daemon. Each gives the text to show
// when it failed, or nothing.
namespace TrayCommands {

// Any admin request from the menu (30 s).
Awaitable<std::optional<std::string>> request(AdminSender send, AdminRequest request);

// Opening, blocking: resolve a connector to a launch and start a launch.
struct Terminal {
  std::function<AgentTerminal::Launch(const ConnectorStatus &, const std::optional<HostSettings> &)>
      resolve;
  std::function<void(const AgentTerminal::Launch &)> open;

  // The installed programs, looked up on `clock`, in a terminal window.
  static Terminal live(std::shared_ptr<Clock> clock);
};

// Continues a phone session in a terminal (20 s for the resume command).
Awaitable<std::optional<std::string>> resume(AdminSender send, Terminal terminal,
                                             PhoneTaskInfo task, std::string agentName);
// Opens a connector's program in a terminal, with the daemon's settings when it answers (10 s).
Awaitable<std::optional<std::string>> openTerminal(AdminSender send, Terminal terminal,
                                                   ConnectorStatus connector);

// The same on a worker thread of the tray, over a blocking admin send (the tray's
// `TrayServices::send`, which throws on failure).
using BlockingAdminSender = std::function<AdminResponse(const AdminRequest &, Duration timeout)>;
std::optional<std::string> requestNow(const BlockingAdminSender &send, const AdminRequest &request);
std::optional<std::string> resumeNow(const BlockingAdminSender &send, const Terminal &terminal,
                                     const PhoneTaskInfo &task, const std::string &agentName);
std::optional<std::string> openTerminalNow(const BlockingAdminSender &send,
                                           const Terminal &terminal,
                                           const ConnectorStatus &connector);

// What to show when nothing on this computer opened a file or web page: a page's address can
// go into a browser by hand, a file's path says where it is.
std::string unopenedText(const std::string &target);
// Blocking: `open` (the desktop's opener) on the target; the text above when it failed.
std::optional<std::string> openNow(const std::function<bool(const std::string &)> &open,
                                   const std::string &target);

} // namespace TrayCommands

} // namespace kestro
