#pragma once

// The user's settings of the host: the relay, developer mode, the Codex home folder, the folder
// for new projects, the Codex poll interval, the switches of the built-in connector kinds and of
// the ACP agents, and the Claude desktop session import.
//
// Every setting is read once, when the object is made, from a key-value store (the daemon's
// "settings.json", or memory for a host built without settings), defaults filled in and the older
// connector list migrated. The settings are then observable values in memory; they reach the
// store only through `persist`, `persistEnabledConnectors`, `persistAcpEnabled` and the Claude
// desktop sync operations. Nothing here validates a value or starts anything: the daemon's
// settings update and the host do.
//
// Lives on the main context: every member is called there.
//
// Stored form: "relayURL", "codexHome", "projectsRoot" texts; "developerMode",
// "claudeDesktopSync" Booleans; "pollInterval" a number; "claudeDesktopSyncSince" a date;
// "connectorEnabled" an object from connector kind ("codex", "claude", "hermes", "pi",
// "openclaw", "dsh") to Boolean, written together with the older "enabledConnectors" (the sorted
// kinds switched on), which is read only when "connectorEnabled" is not usable; "acpEnabled" an
// object from ACP agent id to Boolean.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent_core/settings/KeyValueStore.hpp"
#include "async/Clock.hpp"
#include "async/Observable.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "protocol/relay/RelayEnvironment.hpp"

namespace kestro {

class AgentSettings {
public:
  // The keys of the store.
  struct Key {
    static constexpr std::string_view relayURL = "relayURL";
    static constexpr std::string_view developerMode = "developerMode";
    static constexpr std::string_view codexHome = "codexHome";
    static constexpr std::string_view pollInterval = "pollInterval";
    static constexpr std::string_view projectsRoot = "projectsRoot";
    static constexpr std::string_view claudeDesktopSync = "claudeDesktopSync";
    static constexpr std::string_view claudeDesktopSyncSince = "claudeDesktopSyncSince";
    static constexpr std::string_view connectorEnabled = "connectorEnabled";
    static constexpr std::string_view enabledConnectors = "enabledConnectors";
    static constexpr std::string_view acpEnabled = "acpEnabled";
  };

  static constexpr std::string_view defaultRelayURL = RelayEndpoint::defaultURLString;
  static constexpr std::string_view acpEnabledKey = Key::acpEnabled;
  static constexpr Duration defaultPollInterval = std::chrono::seconds(2);
  // The kinds the older "enabledConnectors" list could switch: codex, claude, hermes, pi and
  // openclaw.
  static const std::set<ConnectorKind> &legacyKinds();

  // "<home>/KestroProjects" and "<home>/.codex"; the first for the current user's home.
  static std::string defaultProjectsRootPath();
  static std::string defaultProjectsRootPath(std::string_view home);
  static std::string defaultCodexHomePath(std::string_view home);

  // Loads the settings from `defaults`; the first load of an empty store writes
  // "claudeDesktopSyncSince" (the time of loading). `home` stands for the user's home folder in
  // the defaults and in a leading "~".
  explicit AgentSettings(std::shared_ptr<KeyValueStore> defaults, std::shared_ptr<Clock> clock,
                         std::optional<std::string> home = std::nullopt);

  AgentSettings(const AgentSettings &) = delete;
  AgentSettings &operator=(const AgentSettings &) = delete;

  // ---- the settings; a change notifies observers, an equal value does not --------------------
  Observable<bool> claudeDesktopSyncEnabled;
  Observable<WallTime> claudeDesktopSyncSince;
  // The base URL of the relay a new pairing registers with; credentials carry their own.
  Observable<std::string> relayURLString;
  Observable<bool> developerMode;
  // Whether `persist` writes the relay; false while the relay comes from the environment.
  Observable<bool> persistsRelayURL;
  // As the user typed it; a leading "~" is the home folder.
  Observable<std::string> codexHomePath;
  // Between two reads of the Codex sessions; stored as seconds.
  Observable<Duration> pollInterval;
  Observable<std::string> projectsRootPath;
  // Explicit switches of built-in kinds (never acp); a kind without one follows its default.
  Observable<std::map<ConnectorKind, bool>> connectorStates;
  // ACP agent id → switch.
  Observable<std::map<std::string, bool>> acpEnabledOverrides;

  const std::shared_ptr<KeyValueStore> &defaults() const { return defaults_; }
  const std::string &home() const { return home_; }

  // ---- derived --------------------------------------------------------------------------------
  // The relay text trimmed, when it is a relay URL this host may use: http or https with a host,
  // plain http only on a loopback host.
  std::optional<std::string> relayURL() const;
  std::optional<RelayEnvironment> relayEnvironment() const;
  // The Codex home with a leading "~" expanded.
  std::filesystem::path codexHomeURL() const;
  std::map<ConnectorKind, bool> connectorOverrides() const { return connectorStates.get(); }

  // ---- writing --------------------------------------------------------------------------------
  // Each throws SettingsSaveError when the store cannot keep the change; the operations below
  // `persist` then leave their setting as it was.
  // Writes "relayURL" (only while `persistsRelayURL`), "developerMode", "codexHome",
  // "pollInterval" and "projectsRoot", in this order.
  void persist();
  // Sets every built-in kind but acp on or off by whether it is in `enabled` and writes both
  // connector keys.
  void persistEnabledConnectors(const std::set<ConnectorKind> &enabled);
  void persistAcpEnabled(const std::map<std::string, bool> &enabled);
  // Does nothing for the current value; switching on also restarts the import's start time.
  void setClaudeDesktopSyncEnabled(bool enabled);
  // The import starts from now.
  void restartClaudeDesktopSync();

private:
  struct Loaded;
  AgentSettings(Loaded loaded);
  static Loaded load(std::shared_ptr<KeyValueStore> defaults, std::shared_ptr<Clock> clock,
                     std::string home);

  void write(std::string_view key, std::optional<KeyValue> value);

  std::shared_ptr<KeyValueStore> defaults_;
  std::shared_ptr<Clock> clock_;
  std::string home_;
};

} // namespace kestro
