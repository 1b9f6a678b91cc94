/*
 * Copies the process environment into a map-like value, or looks up one variable, with an unset
 * one kept apart from an empty one.
 */
#include "platform/Environment.hpp"

#include <cstdlib>
#include <cstring>

extern char **environ;

namespace kestro::System {

Environment currentEnvironment() {
  Environment result;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The first "=" splits the entry, so "A=b=c" gives A the value "b=c".
    const char *equals = std::strchr(*entry, '=');
    if (equals == nullptr || equals == *entry) {
      continue;
    }
    result.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                   std::string(equals + 1));
  }
  return result;
}

std::optional<std::string> environmentValue(const std::string &name) {
  if (const char *value = std::getenv(name.c_str())) {
    return std::string(value);
  }
  return std::nullopt;
}

} // namespace kestro::System
