#include "connectors/claude/ClaudeHookInstaller.hpp"

#include <iterator>
#include <optional>
#include <system_error>

#include "connectors/claude/ClaudeJSON.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro::ClaudeHookInstaller {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view permissionEvent = "PermissionRequest";

// The whole file; none when it does not exist. Throws when it exists but cannot be read.
std::optional<std::string> readBytes(const fs::path &file) {
  std::error_code error;
  if (!fs::exists(file, error)) {
    return std::nullopt;
  }
  std::optional<std::string> bytes = System::readFile(file);
  if (!bytes) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "cannot read " + file.string());
  }
  return bytes;
}

bool isOurs(const Json &entry) {
  auto command = claude::stringMember(entry, "command");
  return command && command->find(marker) != std::string::npos;
}

// The hooks list of a group when it is a list of objects.
const Json *entriesOf(const Json &group) {
  if (!group.is_object()) {
    return nullptr;
  }
  auto hooks = group.find("hooks");
  return hooks != group.end() && claude::isListOfObjects(*hooks) ? &*hooks : nullptr;
}

// The group without our entries; none when nothing of it remains. A group that is empty or has
// no list of entries is not ours to judge and stays as it is.
std::optional<Json> stripOurs(const Json &group) {
  const Json *entries = group.empty() ? nullptr : entriesOf(group);
  if (entries == nullptr) {
    return group;
  }
  Json kept = Json::array();
  for (const auto &entry : *entries) {
    if (!isOurs(entry)) {
      kept.push_back(entry);
    }
  }
  if (kept.empty()) {
    return std::nullopt;
  }
  Json result = group;
  result["hooks"] = std::move(kept);
  return result;
}

Json ourEntry(std::string_view event, const fs::path &scriptPath) {
  Json entry = {{"type", "command"}, {"command", hookCommand(scriptPath)}};
  if (event == permissionEvent) {
    entry["timeout"] = permissionTimeoutSeconds;
  }
  return entry;
}

bool hasCurrentPermissionTimeout(const Json &settings) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) {
    return false;
  }
  auto groups = hooks->find(permissionEvent);
  if (groups == hooks->end() || !groups->is_array()) {
    return false;
  }
  bool found = false;
  for (const auto &group : *groups) {
    const Json *entries = entriesOf(group);
    if (entries == nullptr) {
      continue;
    }
    for (const auto &entry : *entries) {
      if (!isOurs(entry)) {
        continue;
      }
      found = true;
      auto timeout = entry.find("timeout");
      if (timeout == entry.end() || !timeout->is_number_integer() ||
          timeout->get<std::int64_t>() != permissionTimeoutSeconds) {
        return false;
      }
    }
  }
  return found;
}

bool isScriptCurrent(const fs::path &supportDirectory) {
  try {
    auto bytes = readBytes(scriptPath(supportDirectory));
    return bytes && *bytes == script();
  } catch (const std::exception &) {
    return false;
  }
}

fs::path writeScript(const fs::path &supportDirectory) {
  System::makePrivateDirectory(supportDirectory);
  fs::path path = scriptPath(supportDirectory);
  System::writePrivateFile(script(), path);
  return path;
}

// Where the settings really live: links followed one by one, so that a link whose target does
// not exist yet still leads there.
fs::path settingsTarget(fs::path file) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(file, error))) {
      break;
    }
    fs::path target = fs::read_symlink(file, error);
    if (error) {
      break;
    }
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
  return file;
}

} // namespace

Failure::Failure(fs::path settingsFile)
    : Error("the Claude settings file " + settingsFile.string() + " is not a JSON object",
            settingsFile.string() + " 不是一个 JSON 对象，没敢改它"),
      settingsFile_(std::move(settingsFile)) {}

fs::path scriptPath(const fs::path &supportDirectory) {
  return supportDirectory / std::string(scriptName);
}

std::string hookCommand(const fs::path &scriptPath) {
  std::string quoted = "'";
  for (char c : scriptPath.string()) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return "/bin/sh " + quoted;
}

Json loadSettings(const fs::path &file) {
  auto bytes = readBytes(file);
  if (!bytes || bytes->empty()) {
    return Json::object();
  }
  Json settings = ProtocolJSON::parse(*bytes);
  if (!settings.is_object()) {
    throw Failure(file);
  }
  return settings;
}

void writeSettings(const Json &settings, const fs::path &file) {
  std::string text = settings.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  fs::path target = settingsTarget(file);
  auto mode = fs::perms::owner_read | fs::perms::owner_write;
  std::error_code error;
  auto status = fs::status(target, error);
  if (!error && fs::is_regular_file(status)) {
    mode = status.permissions() & fs::perms::mask;
  }
  fs::path folder = target.parent_path();
  if (!folder.empty() && !fs::exists(folder, error)) {
    System::makePrivateDirectory(folder);
  }
  System::writeFileAtomically(text, target, mode);
}

Json merged(Json settings, const fs::path &scriptPath) {
  Json hooks = Json::object();
  if (auto existing = settings.find("hooks"); existing != settings.end() && existing->is_object()) {
    hooks = *existing;
  }
  for (auto kind : events) {
    std::string event(toWire(kind));
    Json groups = Json::array();
    if (auto existing = hooks.find(event);
        existing != hooks.end() && claude::isListOfObjects(*existing)) {
      for (const auto &group : *existing) {
        if (auto kept = stripOurs(group)) {
          groups.push_back(std::move(*kept));
        }
      }
    }
    groups.push_back({{"matcher", ""}, {"hooks", Json::array({ourEntry(event, scriptPath)})}});
    hooks[event] = std::move(groups);
  }
  settings["hooks"] = std::move(hooks);
  return settings;
}

Json removed(Json settings) {
  auto existing = settings.find("hooks");
  if (existing == settings.end() || !existing->is_object()) {
    return settings;
  }
  Json hooks = *existing;
  Json result = Json::object();
  for (auto &[event, groups] : hooks.items()) {
    if (!claude::isListOfObjects(groups)) {
      result[event] = groups;
      continue;
    }
    Json kept = Json::array();
    for (const auto &group : groups) {
      if (auto stripped = stripOurs(group)) {
        kept.push_back(std::move(*stripped));
      }
    }
    if (!kept.empty()) {
      result[event] = std::move(kept);
    }
  }
  if (result.empty()) {
    settings.erase("hooks");
  } else {
    settings["hooks"] = std::move(result);
  }
  return settings;
}

bool hasAnyOfOurs(const Json &settings) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) {
    return false;
  }
  for (const auto &[event, groups] : hooks->items()) {
    if (!groups.is_array()) {
      continue;
    }
    for (const auto &group : groups) {
      if (const Json *entries = entriesOf(group)) {
        for (const auto &entry : *entries) {
          if (isOurs(entry)) {
            return true;
          }
        }
      }
    }
  }
  return false;
}

bool isInstalled(const Json &settings, const fs::path &scriptPath) {
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) {
    return false;
  }
  std::string command = hookCommand(scriptPath);
  for (auto kind : events) {
    auto groups = hooks->find(toWire(kind));
    if (groups == hooks->end() || !claude::isListOfObjects(*groups)) {
      return false;
    }
    bool found = false;
    for (const auto &group : *groups) {
      const Json *entries = group.empty() ? nullptr : entriesOf(group);
      if (entries == nullptr) {
        continue;
      }
      for (const auto &entry : *entries) {
        if (claude::stringMember(entry, "command") == command) {
          found = true;
        }
      }
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

void install(const ClaudePaths &paths, const fs::path &supportDirectory) {
  fs::path script = writeScript(supportDirectory);
  fs::path settingsFile = paths.settingsFile();
  Json settings = loadSettings(settingsFile);
  std::error_code error;
  if (fs::exists(settingsFile, error) && !fs::exists(paths.backupFile(), error)) {
    try {
      if (auto bytes = readBytes(settingsFile)) {
        System::writePrivateFile(*bytes, paths.backupFile());
      }
    } catch (const std::exception &) {
      // Without a backup the change still goes ahead.
    }
  }
  writeSettings(merged(std::move(settings), script), settingsFile);
}

void uninstall(const ClaudePaths &paths, const fs::path &supportDirectory) {
  Json settings = loadSettings(paths.settingsFile());
  writeSettings(removed(std::move(settings)), paths.settingsFile());
  std::error_code ignored;
  fs::remove(scriptPath(supportDirectory), ignored);
}

bool upgradeIfNeeded(const ClaudePaths &paths, const fs::path &supportDirectory) {
  Json settings = loadSettings(paths.settingsFile());
  if (!hasAnyOfOurs(settings)) {
    return false;
  }
  if (!isInstalled(settings, scriptPath(supportDirectory)) ||
      !hasCurrentPermissionTimeout(settings)) {
    install(paths, supportDirectory);
    return true;
  }
  if (!isScriptCurrent(supportDirectory)) {
    writeScript(supportDirectory);
    return true;
  }
  return false;
}

bool isInstalled(const ClaudePaths &paths, const fs::path &supportDirectory) {
  try {
    return isInstalled(loadSettings(paths.settingsFile()), scriptPath(supportDirectory));
  } catch (const std::exception &) {
    return false;
  }
}

} // namespace kestro::ClaudeHookInstaller
