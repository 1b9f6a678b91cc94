#include "agent_core/settings/AgentSettings.hpp"

#include <algorithm>
#include <vector>

#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

struct AgentSettings::Loaded {
  std::shared_ptr<KeyValueStore> defaults;
  std::shared_ptr<Clock> clock;
  std::string home;
  bool claudeDesktopSyncEnabled = true;
  WallTime claudeDesktopSyncSince;
  std::string relayURLString;
  bool developerMode = false;
  std::string codexHomePath;
  Duration pollInterval = defaultPollInterval;
  std::string projectsRootPath;
  std::map<ConnectorKind, bool> connectorStates;
  std::map<std::string, bool> acpEnabledOverrides;
};

namespace {

std::string key(std::string_view name) { return std::string(name); }

// A dictionary whose values are all Booleans, as a map; nothing otherwise.
std::optional<std::map<std::string, bool>> booleans(const std::optional<KeyValue::Dictionary> &d) {
  if (!d) {
    return std::nullopt;
  }
  std::map<std::string, bool> out;
  for (const auto &[name, value] : *d) {
    if (!value.boolean()) {
      return std::nullopt;
    }
    out[name] = *value.boolean();
  }
  return out;
}

std::map<ConnectorKind, bool> loadConnectorStates(const KeyValueStore &store) {
  std::map<ConnectorKind, bool> states;
  if (auto saved = booleans(store.dictionary(key(AgentSettings::Key::connectorEnabled)))) {
    for (const auto &[name, enabled] : *saved) {
      auto kind = fromWire<ConnectorKind>(name);
      if (kind && *kind != ConnectorKind::acp) {
        states[*kind] = enabled;
      }
    }
    return states;
  }
  auto legacy = store.array(key(AgentSettings::Key::enabledConnectors));
  if (!legacy) {
    return states;
  }
  std::set<ConnectorKind> listed;
  for (const auto &element : *legacy) {
    if (!element.text()) {
      return states;
    }
    if (auto kind = fromWire<ConnectorKind>(*element.text())) {
      listed.insert(*kind);
    }
  }
  for (ConnectorKind kind : AgentSettings::legacyKinds()) {
    states[kind] = listed.contains(kind);
  }
  return states;
}

} // namespace

const std::set<ConnectorKind> &AgentSettings::legacyKinds() {
  static const std::set<ConnectorKind> kinds{ConnectorKind::codex, ConnectorKind::claude,
                                             ConnectorKind::hermes, ConnectorKind::pi,
                                             ConnectorKind::openclaw};
  return kinds;
}

std::string AgentSettings::defaultProjectsRootPath() {
  return defaultProjectsRootPath(System::homeDirectory());
}

std::string AgentSettings::defaultProjectsRootPath(std::string_view home) {
  return PlatformPath::join(home, "KestroProjects");
}

std::string AgentSettings::defaultCodexHomePath(std::string_view home) {
  return PlatformPath::join(home, ".codex");
}

AgentSettings::Loaded AgentSettings::load(std::shared_ptr<KeyValueStore> defaults,
                                          std::shared_ptr<Clock> clock, std::string home) {
  Loaded loaded;
  const KeyValueStore &store = *defaults;
  loaded.relayURLString = store.string(key(Key::relayURL)).value_or(std::string(defaultRelayURL));
  loaded.developerMode = store.boolean(key(Key::developerMode)).value_or(false);
  loaded.codexHomePath = store.string(key(Key::codexHome)).value_or(defaultCodexHomePath(home));
  loaded.projectsRootPath =
      store.string(key(Key::projectsRoot)).value_or(defaultProjectsRootPath(home));
  const double poll = store.doubleValue(key(Key::pollInterval));
  loaded.pollInterval = poll > 0 ? secondsDuration(poll) : defaultPollInterval;
  loaded.claudeDesktopSyncEnabled = store.boolean(key(Key::claudeDesktopSync)).value_or(true);
  if (auto since = store.date(key(Key::claudeDesktopSyncSince))) {
    loaded.claudeDesktopSyncSince = since->wallTime();
  } else {
    const KeyValueDate now = KeyValueDate::from(clock->wallNow());
    loaded.claudeDesktopSyncSince = now.wallTime();
    try {
      defaults->set(KeyValue(now), key(Key::claudeDesktopSyncSince));
    } catch (const SettingsSaveError &) {
      // The start time holds for this run; the next load that can write keeps its own.
    }
  }
  loaded.connectorStates = loadConnectorStates(store);
  loaded.acpEnabledOverrides =
      booleans(store.dictionary(key(Key::acpEnabled))).value_or(std::map<std::string, bool>{});
  loaded.defaults = std::move(defaults);
  loaded.clock = std::move(clock);
  loaded.home = std::move(home);
  return loaded;
}

AgentSettings::AgentSettings(std::shared_ptr<KeyValueStore> defaults, std::shared_ptr<Clock> clock,
                             std::optional<std::string> home)
    : AgentSettings(load(std::move(defaults), Clock::required(std::move(clock), "AgentSettings"),
                         home ? std::move(*home) : System::homeDirectory())) {}

AgentSettings::AgentSettings(Loaded loaded)
    : claudeDesktopSyncEnabled(loaded.claudeDesktopSyncEnabled),
      claudeDesktopSyncSince(loaded.claudeDesktopSyncSince),
      relayURLString(std::move(loaded.relayURLString)), developerMode(loaded.developerMode),
      persistsRelayURL(true), codexHomePath(std::move(loaded.codexHomePath)),
      pollInterval(loaded.pollInterval), projectsRootPath(std::move(loaded.projectsRootPath)),
      connectorStates(std::move(loaded.connectorStates)),
      acpEnabledOverrides(std::move(loaded.acpEnabledOverrides)),
      defaults_(std::move(loaded.defaults)), clock_(std::move(loaded.clock)),
      home_(std::move(loaded.home)) {}

std::optional<std::string> AgentSettings::relayURL() const {
  std::string text = text::trimmed(relayURLString.get());
  if (!RelayEnvironment::fromURLString(text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<RelayEnvironment> AgentSettings::relayEnvironment() const {
  return RelayEnvironment::fromURLString(relayURLString.get());
}

std::filesystem::path AgentSettings::codexHomeURL() const {
  const std::string path = codexHomePath.get();
  if (path == "~") {
    return home_;
  }
  if (path.starts_with("~/")) {
    return PlatformPath::join(home_, path.substr(2));
  }
  return path;
}

void AgentSettings::write(std::string_view name, std::optional<KeyValue> value) {
  defaults_->set(std::move(value), key(name));
}

void AgentSettings::persist() {
  if (persistsRelayURL.get()) {
    write(Key::relayURL, KeyValue(relayURLString.get()));
  }
  write(Key::developerMode, KeyValue(developerMode.get()));
  write(Key::codexHome, KeyValue(codexHomePath.get()));
  write(Key::pollInterval, KeyValue(durationSeconds(pollInterval.get())));
  write(Key::projectsRoot, KeyValue(projectsRootPath.get()));
}

void AgentSettings::persistEnabledConnectors(const std::set<ConnectorKind> &enabled) {
  std::map<ConnectorKind, bool> states;
  KeyValue::Dictionary stored;
  std::vector<std::string> switchedOn;
  for (ConnectorKind kind : allCases<ConnectorKind>()) {
    if (kind == ConnectorKind::acp) {
      continue;
    }
    const bool on = enabled.contains(kind);
    states[kind] = on;
    stored[std::string(toWire(kind))] = KeyValue(on);
    if (on) {
      switchedOn.emplace_back(toWire(kind));
    }
  }
  std::sort(switchedOn.begin(), switchedOn.end());
  KeyValue::Array legacy(switchedOn.begin(), switchedOn.end());
  const std::optional<KeyValue> before = defaults_->object(key(Key::connectorEnabled));
  write(Key::connectorEnabled, KeyValue(std::move(stored)));
  try {
    write(Key::enabledConnectors, KeyValue(std::move(legacy)));
  } catch (const SettingsSaveError &) {
    // Both keys or neither: the first one goes back when it can.
    try {
      write(Key::connectorEnabled, before);
    } catch (const SettingsSaveError &) {
    }
    throw;
  }
  connectorStates.set(states);
}

void AgentSettings::persistAcpEnabled(const std::map<std::string, bool> &enabled) {
  KeyValue::Dictionary stored;
  for (const auto &[id, on] : enabled) {
    stored[id] = KeyValue(on);
  }
  write(Key::acpEnabled, KeyValue(std::move(stored)));
  acpEnabledOverrides.set(enabled);
}

void AgentSettings::setClaudeDesktopSyncEnabled(bool enabled) {
  if (enabled == claudeDesktopSyncEnabled.get()) {
    return;
  }
  write(Key::claudeDesktopSync, KeyValue(enabled));
  claudeDesktopSyncEnabled.set(enabled);
  if (enabled) {
    restartClaudeDesktopSync();
  }
}

void AgentSettings::restartClaudeDesktopSync() {
  const KeyValueDate now = KeyValueDate::from(clock_->wallNow());
  write(Key::claudeDesktopSyncSince, KeyValue(now));
  claudeDesktopSyncSince.set(now.wallTime());
}

} // namespace kestro
