#pragma once

// How the console, the tray and the settings window name the relay in use.

#include <optional>
#include <string>

#include "protocol/relay/RelayEnvironment.hpp"

namespace kestro::RelayChoice {

// "正式", "测试" or "自定义".
std::string name(const RelayEnvironment &environment);

// What the tray appends to its menu title: nothing for none and the production relay,
// " · 测试环境" for the test relay, " · 自定义 Relay" for a custom one.
std::string menuSuffix(const std::optional<RelayEnvironment> &environment);

} // namespace kestro::RelayChoice
