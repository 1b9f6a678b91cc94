// Claude Code's user settings as the hook installer reads and rewrites them, fed as the file's
// contents. Whatever loads must come through installing and removing the hooks with everything
// but our entries kept: every member besides "hooks" written back with the same content, event
// names of Claude Code's own left alone, installing twice the same as once, the installed form
// recognised, and nothing of ours left after removal.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "connectors/claude/ClaudeHookInstaller.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using namespace kestro;
namespace installer = ClaudeHookInstaller;

bool isOneOfOurEvents(const std::string &name) {
  for (auto kind : installer::events) {
    if (toWire(kind) == name) {
      return true;
    }
  }
  return false;
}

// Every member of `before` but "hooks" is in `after` with the same content, and no other.
bool othersKept(const Json &before, const Json &after) {
  for (const auto &[key, value] : before.items()) {
    if (key != "hooks" && (!after.contains(key) || after.at(key) != value)) {
      return false;
    }
  }
  for (const auto &[key, value] : after.items()) {
    if (key != "hooks" && !before.contains(key)) {
      return false;
    }
  }
  return true;
}

bool isListOfObjects(const Json &value) {
  if (!value.is_array()) {
    return false;
  }
  for (const auto &element : value) {
    if (!element.is_object()) {
      return false;
    }
  }
  return true;
}

// The value `settings` holds under "hooks" for `event`; null when it holds none.
Json hooksOf(const Json &settings, const std::string &event) {
  const auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object() || !hooks->contains(event)) {
    return nullptr;
  }
  return hooks->at(event);
}

// Reads `settings` back from the file it is written to.
Json writtenAndRead(const Json &settings, const std::filesystem::path &file) {
  installer::writeSettings(settings, file);
  return installer::loadSettings(file);
}

} // namespace

KESTRO_FUZZ_TARGET(claude_settings) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const auto file = fuzz::scratchFolder() / "claude" / "settings.json";
  fuzz::writeFile(file, bytes);
  Json settings;
  try {
    settings = installer::loadSettings(file);
  } catch (const DecodingError &) {
    return 0;
  } catch (const installer::Failure &) {
    return 0;
  }
  const auto script = fuzz::scratchFolder() / "support" / installer::scriptName;

  const Json installed = writtenAndRead(installer::merged(settings, script), file);
  if (!othersKept(settings, installed) || !installer::isInstalled(installed, script) ||
      !installer::hasAnyOfOurs(installed)) {
    fuzz::fail();
  }
  if (installer::merged(installed, script) != installed) {
    fuzz::fail(); // a second install changes nothing
  }
  const auto hooks = settings.find("hooks");
  if (hooks != settings.end() && hooks->is_object()) {
    for (const auto &[event, groups] : hooks->items()) {
      if (!isOneOfOurEvents(event) && installed.at("hooks").at(event) != groups) {
        fuzz::fail();
      }
    }
  }

  const Json removedAfterInstall = writtenAndRead(installer::removed(installed), file);
  const Json removedAlone = installer::removed(settings);
  if (!othersKept(settings, removedAfterInstall) || !othersKept(settings, removedAlone) ||
      installer::hasAnyOfOurs(removedAfterInstall) || installer::hasAnyOfOurs(removedAlone) ||
      installer::isInstalled(removedAfterInstall, script)) {
    fuzz::fail();
  }
  if (hooks != settings.end() && hooks->is_object()) {
    for (const auto &[event, groups] : hooks->items()) {
      if (!isListOfObjects(groups) && hooksOf(removedAlone, event) != groups) {
        fuzz::fail(); // removal leaves what it cannot read as groups alone
      }
      if (!isOneOfOurEvents(event) &&
          hooksOf(removedAfterInstall, event) != hooksOf(removedAlone, event)) {
        fuzz::fail();
      }
    }
  }
  return 0;
}
