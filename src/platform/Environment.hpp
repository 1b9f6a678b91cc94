#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestro {

// A process environment as name → value. Names are exact (case-sensitive) on this platform.
using Environment = std::map<std::string, std::string>;

namespace System {

// A snapshot of this process's environment.
Environment currentEnvironment();

// The value of one variable of this process's environment, absent when it is not set.
std::optional<std::string> environmentValue(const std::string &name);

} // namespace System
} // namespace kestro
