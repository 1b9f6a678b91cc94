#pragma once

// The page a settings window shows: a connector's (by connector key), a phone's (by id), or one
// of the fixed pages. Tray balloons and menu entries carry one to open on a click.

#include <string>

namespace kestro {

struct SettingsPane {
  enum class Kind { connector, phone, general, agents, about };
  Kind kind = Kind::general;
  std::string key; // the connector key or the phone id; empty for the fixed pages

  static SettingsPane connector(std::string key) { return {Kind::connector, std::move(key)}; }
  static SettingsPane phone(std::string id) { return {Kind::phone, std::move(id)}; }
  static SettingsPane general() { return {Kind::general, {}}; }
  static SettingsPane agents() { return {Kind::agents, {}}; }
  static SettingsPane about() { return {Kind::about, {}}; }

  bool operator==(const SettingsPane &) const = default;
};

} // namespace kestro
