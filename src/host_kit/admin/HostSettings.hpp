#pragma once

// The settings as the windows show them, and the partial change an `updateSettings` request
// carries.

#include <optional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

struct HostSettings {
  std::string relayURL;
  std::string projectsRoot;
  std::string defaultProjectsRoot; // <home>/KestroProjects
  std::string codexHome;
  double pollIntervalSeconds = 0;
  std::optional<std::string> codexBinary;
  std::optional<std::string> claudeBinary;
  bool claudeHooksInstalled = false;
  std::string claudeSettingsFile;
  bool developerMode = false; // missing: false

  bool operator==(const HostSettings &) const = default;
  Json toJSON() const;
  static HostSettings fromJSON(const JSONReader &in);
};

// Every field is optional; one without a value leaves that setting as it is.
struct SettingsUpdate {
  std::optional<std::string> projectsRoot;
  std::optional<std::string> codexHome;
  std::optional<double> pollIntervalSeconds;
  std::optional<bool> claudeHooksInstalled; // install (true) or remove (false) the hooks
  std::optional<bool> developerMode;

  bool operator==(const SettingsUpdate &) const = default;
  Json toJSON() const;
  static SettingsUpdate fromJSON(const JSONReader &in);
};

} // namespace kestro
