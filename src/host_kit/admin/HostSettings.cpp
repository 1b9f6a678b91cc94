/*
 * Turns the settings shown to clients, and a partial change to them, into JSON objects and back,
 * one key per field. Each reader builds a fresh value from the keys its writer uses, so a key has
 * to be added or renamed in both places.
 */
#include "host_kit/admin/HostSettings.hpp"

namespace kestro {

Json HostSettings::toJSON() const {
  return JSONObjectWriter()
      .set("relayURL", relayURL)
      .set("projectsRoot", projectsRoot)
      .set("defaultProjectsRoot", defaultProjectsRoot)
      .set("codexHome", codexHome)
      .set("pollIntervalSeconds", pollIntervalSeconds)
      .set("codexBinary", codexBinary)
      .set("claudeBinary", claudeBinary)
      .set("claudeHooksInstalled", claudeHooksInstalled)
      .set("claudeSettingsFile", claudeSettingsFile)
      .set("developerMode", developerMode)
      .take();
}

HostSettings HostSettings::fromJSON(const JSONReader &in) {
  HostSettings settings;
  settings.relayURL = in.required<std::string>("relayURL");
  settings.projectsRoot = in.required<std::string>("projectsRoot");
  settings.defaultProjectsRoot = in.required<std::string>("defaultProjectsRoot");
  settings.codexHome = in.required<std::string>("codexHome");
  settings.pollIntervalSeconds = in.required<double>("pollIntervalSeconds");
  // Read as optional, so a missing path stays without a value instead of failing the whole decode.
  settings.codexBinary = in.optional<std::string>("codexBinary");
  settings.claudeBinary = in.optional<std::string>("claudeBinary");
  settings.claudeHooksInstalled = in.required<bool>("claudeHooksInstalled");
  settings.claudeSettingsFile = in.required<std::string>("claudeSettingsFile");
  // Absent and false read the same here, unlike in SettingsUpdate.
  settings.developerMode = in.optional<bool>("developerMode").value_or(false);
  return settings;
}

Json SettingsUpdate::toJSON() const {
  return JSONObjectWriter()
      .set("projectsRoot", projectsRoot)
      .set("codexHome", codexHome)
      .set("pollIntervalSeconds", pollIntervalSeconds)
      .set("claudeHooksInstalled", claudeHooksInstalled)
      .set("developerMode", developerMode)
      .take();
}

SettingsUpdate SettingsUpdate::fromJSON(const JSONReader &in) {
  // No field gets a default, because no value and a value of false mean different things: {}
  // leaves developerMode alone, {"developerMode": false} turns it off.
  SettingsUpdate update;
  update.projectsRoot = in.optional<std::string>("projectsRoot");
  update.codexHome = in.optional<std::string>("codexHome");
  update.pollIntervalSeconds = in.optional<double>("pollIntervalSeconds");
  update.claudeHooksInstalled = in.optional<bool>("claudeHooksInstalled");
  update.developerMode = in.optional<bool>("developerMode");
  return update;
}

} // namespace kestro
