#pragma once

// What the home window shows for each agent on this computer, and which agent desktop apps are
// installed. From the daemon's status and settings and the detected desktop apps it builds one
// card per shown agent: status line and tone, an optional note and up to two buttons with the
// action each performs. Pure except for the application scan and `open`, which block and belong
// on a worker.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_kit/admin/HostSettings.hpp"
#include "host_kit/admin/HostStatus.hpp"
#include "platform/Environment.hpp"

namespace kestro {

struct DesktopApp {
  std::string name;   // the entry's display name
  std::string target; // what `AgentLauncher::open` is given to start it
  bool operator==(const DesktopApp &) const = default;
};

// Installed desktop apps by connector kind ("claude", "codex").
using DesktopApps = std::map<std::string, DesktopApp>;

struct DesktopAppSpec {
  std::string kind;
  std::vector<std::string> appIdPrefixes;
  std::vector<std::string> names;
  std::string installURL;

  // The id, lower-cased, begins with one of the prefixes lower-cased.
  bool matchesAppId(std::string_view appId) const;
  // The whole name equals one of the names, ignoring letter case.
  bool matchesName(std::string_view name) const;
};

struct AgentCard {
  enum class Tone { ok, warning, error, muted };

  struct Action {
    enum class Kind { openDesktop, install, openTerminal };
    Kind kind = Kind::openTerminal;
    std::string value; // the desktop app's target, or the install page; empty for a terminal
    bool operator==(const Action &) const = default;
    static Action openDesktop(std::string target) { return {Kind::openDesktop, std::move(target)}; }
    static Action install(std::string url) { return {Kind::install, std::move(url)}; }
    static Action openTerminal() { return {Kind::openTerminal, {}}; }
  };

  struct Button {
    std::string title;
    Action action;
    bool operator==(const Button &) const = default;
  };

  std::string key; // "acp:" and the connector id when there is one, else the kind
  ConnectorStatus connector;
  std::string status;
  Tone tone = Tone::ok;
  std::optional<std::string> note;
  std::vector<Button> buttons;

  bool operator==(const AgentCard &) const = default;
};

// One application entry found by a scan: its display name, its id and what starts it.
struct ApplicationEntry {
  std::string name;
  std::string appId;
  std::string target;
};

namespace AgentLauncher {

inline constexpr const char *hooksNote =
    "还没装 Kestro 的 hooks：打开时先装上，电脑上的会话才会出现在手机上。";
inline constexpr const char *ownInterfaceNote = "在它自己的界面里使用，会话会自动出现在手机上。";
inline constexpr const char *disabledNote = "已在设置里停用：从这里打开的会话不会出现在手机上。";

// The desktop apps looked for, in matching order: Claude, then Codex.
const std::vector<DesktopAppSpec> &desktopApps();
// The command-line install pages by kind.
const std::map<std::string, std::string> &cliInstallURLs();

// The home window's cards in display order: Claude and Codex (built in, with or without their
// connector being available), then every other available connector in the daemon's order.
std::vector<AgentCard> cards(const HostStatus &status, const std::optional<HostSettings> &settings,
                             const DesktopApps &apps);
AgentCard card(const ConnectorStatus &connector, const std::optional<HostSettings> &settings,
               const DesktopApps &apps);
std::pair<std::string, AgentCard::Tone> statusLine(const ConnectorStatus &connector,
                                                   bool installed);

// The two-pass matcher: app-id prefixes over all entries first, then names; the first match of
// a kind wins.
DesktopApps matchApps(const std::vector<ApplicationEntry> &entries);

// Lines of "name<TAB>app id" (a start-menu listing) to apps: an absolute app id is its own
// target, any other becomes "shell:AppsFolder\" and the id.
DesktopApps parseStartApps(std::string_view output);

// The entries of the XDG application folders: $XDG_DATA_HOME/applications (default
// ~/.local/share), then each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share) in order.
// An id found in an earlier folder hides the same id further on; Hidden and NoDisplay entries
// are skipped. The target is the entry file's path.
std::vector<ApplicationEntry> scanApplications(const Environment &environment);

// Blocking: the installed agent desktop apps of this environment's XDG folders.
DesktopApps detectDesktopApps(const Environment &environment);

// Blocking: starts a desktop entry (a path ending in ".desktop", with `gio launch`) or opens a
// file or URL with `xdg-open`; true when the tool ended with status 0.
bool open(const std::string &target);

} // namespace AgentLauncher
} // namespace kestro
