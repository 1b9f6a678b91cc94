#pragma once

// What each page of the settings window shows: the general page (the host, its phones, the
// projects folder, the logon unit and tray autostart, the developer options), the agents page
// (the agent catalogue with install commands and web sites), one connector's page, one phone's
// page and the about page (version, update check, log, data folder, web pages). Pure functions
// of the window's state, and the small display helpers the pages and the home window share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/Clock.hpp"
#include "host_kit/admin/AdminResponse.hpp"
#include "host_kit/admin/HostSettings.hpp"
#include "host_kit/admin/HostStatus.hpp"
#include "host_kit/desktop/agents/AgentCatalog.hpp"
#include "host_kit/desktop/settings/SettingsPage.hpp"

namespace kestro {

// The about page's manual update check.
struct SettingsUpdateCheck {
  enum class Kind { idle, checking, latest, available, failed };

  Kind kind = Kind::idle;
  std::string text; // available: the version; failed: the message

  static SettingsUpdateCheck idle() { return {}; }
  static SettingsUpdateCheck checking() { return {Kind::checking, {}}; }
  static SettingsUpdateCheck latest() { return {Kind::latest, {}}; }
  static SettingsUpdateCheck available(std::string version) {
    return {Kind::available, std::move(version)};
  }
  static SettingsUpdateCheck failed(std::string message) {
    return {Kind::failed, std::move(message)};
  }

  bool operator==(const SettingsUpdateCheck &) const = default;
};

// What the pages show besides the status they are built for.
struct SettingsPaneInput {
  std::optional<HostStatus> status; // the about page names the daemon's version
  std::optional<HostSettings> settings;
  std::vector<PhoneInfo> phones;
  bool busy = false; // the window's own request runs: controls that start admin work are off
  std::optional<std::string> problem;
  std::optional<bool> taskInstalled; // absent until the logon unit was looked at
  bool trayAutostart = false;
  SettingsUpdateCheck updateCheck;
  std::shared_ptr<const AgentCatalog> catalog;
  bool showAllAcp = false;
  bool redetecting = false;
  std::string version; // this program's
  std::optional<std::string> logPath;
  std::optional<std::string> dataDirectory;
  WallTime now; // what the phones' last activity is counted from
};

namespace SettingsPanes {

// An agent of the agents pane that Kestro knows no install command or safe web site for.
inline constexpr const char *noInstallDetail =
    "没有登记安装命令或 https 官网：请按它自己的说明安装，装好后点「重新检测」";

// Control ids of the pages; they are also the command ids.
namespace Ids {
inline constexpr int pair = 201, projectsFolder = 210, projectsDefault = 211, logonTask = 212,
                     trayAutostart = 213, connectorEnabled = 220, codexHome = 221,
                     pollInterval = 222, claudeHooks = 223, openTerminal = 224, removePhone = 230,
                     dissolve = 231, checkUpdate = 240, installUpdate = 241, openLog = 242,
                     openData = 243, webSite = 244, guide = 245, security = 246, addAgents = 250,
                     showAllAcp = 251, redetect = 252, connectAgent = 253, productionRelay = 260,
                     testRelay = 261, hideDeveloper = 262, visitAgent = 1000, copyInstall = 2000;
} // namespace Ids

std::vector<SettingsSection> generalSections(const SettingsPaneInput &input,
                                             const HostStatus &status);
std::vector<SettingsSection> agentsSections(const SettingsPaneInput &input,
                                            const HostStatus &status);
std::vector<SettingsSection> connectorSections(const SettingsPaneInput &input,
                                               const ConnectorStatus &connector);
std::vector<SettingsSection> phoneSections(const SettingsPaneInput &input, const PhoneInfo &phone);
std::vector<SettingsSection> aboutSections(const SettingsPaneInput &input);

// The display helpers (connectionColor, pill, dateText, intervalChoices) are SettingsHelpers'.

// Shown with developer mode on, or while the relay is the test or a custom one.
bool showsDeveloperOptions(const SettingsPaneInput &input, const HostStatus &status);
SettingsSection developerSection(const SettingsPaneInput &input, const HostStatus &status);

// Whether two folders are the same place after lexical normalisation (".", "..", repeated and
// trailing slashes); letter case counts.
bool sameFolder(std::string_view a, std::string_view b);

// The product web site's address with a page path ("" for the home page).
std::string sitePage(std::string_view path);
// The web site's host name.
std::string siteHost();
// The host of a URL text; the text itself when it has none.
std::string hostOf(std::string_view url);

} // namespace SettingsPanes
} // namespace kestro
