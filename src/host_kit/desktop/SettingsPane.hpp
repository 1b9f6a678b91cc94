#pragma once

// The page a settings window shows: one connector (by connector key), one paired phone (by
// phone id), or one of the fixed pages. Tray balloons and menu entries name panes too.

#include <string>

namespace kestro {

struct SettingsPane {
  enum class Kind { connector, phone, general, agents, about };

  Kind kind = Kind::general;
  std::string id; // the connector key or the phone id; empty for the fixed pages

  static SettingsPane connector(std::string key) { return {Kind::connector, std::move(key)}; }
  static SettingsPane phone(std::string phoneId) { return {Kind::phone, std::move(phoneId)}; }
  static SettingsPane general() { return {Kind::general, {}}; }
  static SettingsPane agents() { return {Kind::agents, {}}; }
  static SettingsPane about() { return {Kind::about, {}}; }

  bool operator==(const SettingsPane &) const = default;
};

} // namespace kestro
