/*
 * Builds the list of usable ACP agents from manifest files and registry rows. discover reads the
 * manifests first, each through loadManifest, which turns any fault in the file into a problem
 * record; it then adds the catalog rows whose program locateVerifiedBinary accepts. Both sources
 * meet in a map keyed by id, so a manifest takes the place of a catalog row with the same id. No
 * state is kept between runs apart from two constant id sets. Program lookup, executable checks
 * and the home folder come in as parameters, so a caller can replace them.
 */
#include "connectors/acp/AcpDiscovery.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "connector_kit/process/AgentPaths.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/records/ConnectorRef.hpp"
#include "util/NameOrder.hpp"
#include "util/Text.hpp"

namespace kestro::acp {

namespace {

using Json = nlohmann::json;

// Largest file that belongs reads in search of a package path; a file of exactly 65536 bytes is
// still read.
constexpr std::uintmax_t shimLimit = 65536;

// Gives nothing for a folder, a pipe or a missing file. The error_code overload makes a failed
// probe count as "not a regular file" where the other overload would throw.
std::optional<std::string> readWhole(const std::filesystem::path &file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    return std::nullopt;
  }
  return System::readFile(file);
}

bool containsIgnoringCase(const std::string &text, const std::string &marker) {
  return text::asciiLowercased(text).find(text::asciiLowercased(marker)) != std::string::npos;
}

AcpManifestProblem problem(const std::filesystem::path &file, std::string reason) {
  return AcpManifestProblem{file.string(), std::move(reason)};
}

// An empty home stands for the system's home folder; any other value is used as given.
std::string homeOr(std::string home) { return home.empty() ? System::homeDirectory() : home; }

} // namespace

// ---- the manifest file -----------------------------------------------------------------------

AcpManifest AcpManifest::decode(const std::string &text) {
  // Malformed text, a missing key and a value of the wrong type all leave decode as exceptions
  // from the JSON library. loadManifest relies on this and catches them in one place.
  const Json json = Json::parse(text);
  if (!json.is_object()) {
    throw std::invalid_argument("manifest is not an object");
  }
  AcpManifest out;
  out.id = json.at("id").get<std::string>();
  out.name = json.at("name").get<std::string>();
  // Treats an explicit null like an absent key. The contains test has to come first: json is
  // const, and reading a missing key of a const object with [] is undefined.
  auto present = [&](const char *key) { return json.contains(key) && !json[key].is_null(); };
  if (present("command")) {
    out.command = json["command"].get<std::string>();
  }
  if (present("args")) {
    out.args = json["args"].get<std::vector<std::string>>();
  }
  if (present("env")) {
    if (!json["env"].is_object()) {
      throw std::invalid_argument("env is not an object");
    }
    out.env = json["env"].get<std::map<std::string, std::string>>();
  }
  return out;
}

// Writes only the optional fields that hold a value, so an absent "args" stays absent while an
// empty list is written as [] and decodes to an empty list again.
std::string AcpManifest::encode() const {
  Json json{{"id", id}, {"name", name}};
  if (command) {
    json["command"] = *command;
  }
  if (args) {
    json["args"] = *args;
  }
  if (env) {
    json["env"] = *env;
  }
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw on it.
  return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

// ---- fixed sets and places -------------------------------------------------------------------

namespace AcpDiscovery {

std::filesystem::path defaultManifestDirectory() {
  return std::filesystem::path(System::homeDirectory()) / ".kestro" / "agents";
}

// The fixed sets are never destroyed: discovery may still walk PATH on a pool thread while the
// process exits.
const std::set<std::string> &reservedIds() {
  // The lambda runs once, on first use, and the language makes that initialisation safe when
  // several threads arrive together.
  static const auto *ids = [] {
    auto *out = new std::set<std::string>();
    for (ConnectorKind kind : allCases<ConnectorKind>()) {
      out->insert(std::string(toWire(kind)));
    }
    out->insert({"claude-acp", "codex-acp", "pi-acp"});
    return out;
  }();
  return *ids;
}

const std::set<std::string> &builtinAcpIds() {
  static const auto *ids = new std::set<std::string>{"opencode"};
  return *ids;
}

std::optional<std::string> defaultLocate(const std::string &name) {
  if (name == "opencode") {
    return AgentBinary::detect(name, {"~/.opencode/bin"});
  }
  return AgentBinary::detect(name, {});
}

// ---- one manifest ----------------------------------------------------------------------------

std::variant<AcpAgentSpec, AcpManifestProblem> loadManifest(const std::filesystem::path &file,
                                                            const Locate &locate,
                                                            const FileSystemAccess &files,
                                                            std::string home) {
  // The size is tested before any content is read. When the size cannot be determined the code
  // goes on, and readWhole decides whether the file is usable. Exactly 1048576 bytes still passes.
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(file, sizeError);
  if (!sizeError && size > manifestByteLimit) {
    return problem(file, "文件太大（超过 1 MiB），不是清单");
  }
  auto bytes = readWhole(file);
  if (!bytes) {
    return problem(file, "读不了这个文件");
  }
  AcpManifest manifest;
  try {
    manifest = AcpManifest::decode(*bytes);
  } catch (...) {
    return problem(file, "不是合法的清单 JSON（至少要有 id 和 name）");
  }
  if (!ConnectorRef::isValidAcpId(manifest.id)) {
    return problem(file, "id 只能用小写字母、数字和 -，最多 32 个字符");
  }
  // With this rule two files in one folder cannot yield the same id: "foo.json" can only define
  // "foo". discover can therefore store manifests by id without one replacing another.
  if (file.stem().string() != manifest.id) {
    return problem(file, "文件名必须是 " + manifest.id + ".json");
  }
  const std::string name = text::trimmed(manifest.name);
  if (name.empty()) {
    return problem(file, "name 不能为空");
  }
  // Stays empty when the command is absent or blank. Such a manifest is still accepted, and the
  // agent then has no local program to start.
  std::optional<std::string> executable;
  const std::string command = text::trimmed(manifest.command.value_or(""));
  if (!command.empty()) {
    std::string expanded = command;
    // Done here because no shell will expand it: with home "/home/u", "~/bin/x" becomes
    // "/home/u/bin/x", which then takes the absolute branch.
    if (expanded.starts_with("~")) {
      expanded = homeOr(home) + expanded.substr(1);
    }
    if (PlatformPath::isAbsolute(expanded)) {
      if (!PlatformPath::isExecutableFile(expanded, files)) {
        return problem(file, "command 指向的文件不存在或不可执行：" + expanded);
      }
      executable = expanded;
    } else {
      // An empty std::function would throw when called, so a missing locator counts as "not
      // found". Anything that is not absolute comes here, including a relative path with slashes.
      executable = locate ? locate(expanded) : std::nullopt;
      if (!executable) {
        return problem(file, "找不到 command：" + expanded);
      }
    }
  }
  AcpAgentSpec spec;
  spec.id = manifest.id;
  // The cut is made on the trimmed name, so leading spaces do not use up the limit.
  spec.name = text::prefix(name, nameLimit);
  spec.executable = std::move(executable);
  spec.arguments = manifest.args.value_or(std::vector<std::string>{});
  if (manifest.env) {
    spec.environment = Environment(manifest.env->begin(), manifest.env->end());
  }
  spec.origin = AcpAgentSpec::Origin::manifest;
  spec.defaultEnabled = true;
  return spec;
}

// ---- registry rows ---------------------------------------------------------------------------

bool belongs(const std::string &path, const std::string &package) {
  // The slashes on both sides make the package name match whole folders: "foo" does not match
  // "/node_modules/foo-bar/".
  const std::string marker = "/node_modules/" + package + "/";
  std::error_code error;
  // Follows links, so "/usr/local/bin/x" linked to "/usr/local/lib/node_modules/x/cli.js" matches
  // package "x". If the path cannot be resolved, the script test below still gets its chance.
  const auto resolved = std::filesystem::canonical(path, error);
  if (!error && containsIgnoringCase(resolved.string(), marker)) {
    return true;
  }
  // A small script that starts the package's program from its folder.
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > shimLimit) {
    return false;
  }
  auto content = readWhole(path);
  if (!content || !content->starts_with("#!")) {
    return false;
  }
  return containsIgnoringCase(text::repairedUTF8(*content), marker);
}

// Tries the row's program names in order. A program that is found but belongs to another package
// does not end the search; the next name is tried. Without an npm package the first program found
// is taken.
std::optional<std::string> locateVerifiedBinary(const AcpRegistryEntry &entry,
                                                const Locate &locate) {
  for (const auto &binary : entry.binaries) {
    auto found = locate ? locate(binary) : std::nullopt;
    if (!found) {
      continue;
    }
    if (!entry.npmPackage || belongs(*found, *entry.npmPackage)) {
      return found;
    }
  }
  return std::nullopt;
}

// ---- discovery -------------------------------------------------------------------------------

AcpDiscoveryResult discover(const std::filesystem::path &manifestDirectory,
                            const std::vector<AcpRegistryEntry> &catalog, const Locate &locate,
                            const FileSystemAccess &files, std::string home) {
  std::map<std::string, AcpAgentSpec> byId;
  AcpDiscoveryResult result;

  std::vector<std::filesystem::path> manifests;
  std::error_code error;
  // The error_code forms keep a missing or unreadable folder from throwing: it simply yields no
  // manifests. An error part way through ends the walk and keeps the files gathered so far.
  for (std::filesystem::directory_iterator it(manifestDirectory, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".json") {
      manifests.push_back(it->path());
    }
  }
  // Directory iteration has no defined order; sorting makes the order of the problems repeatable.
  std::sort(manifests.begin(), manifests.end(), [](const auto &a, const auto &b) {
    return a.filename().string() < b.filename().string();
  });

  for (const auto &file : manifests) {
    auto loaded = loadManifest(file, locate, files, home);
    if (auto *rejected = std::get_if<AcpManifestProblem>(&loaded)) {
      result.problems.push_back(std::move(*rejected));
      continue;
    }
    auto &spec = std::get<AcpAgentSpec>(loaded);
    // Both sets are closed to manifests. The catalog loop below tests only reservedIds, so the
    // "opencode" row can still enter from there even when an "opencode.json" was refused here.
    if (reservedIds().contains(spec.id) || builtinAcpIds().contains(spec.id)) {
      result.problems.push_back(
          problem(file, "id「" + spec.id + "」已被 Kestro 内置的 agent 占用，换一个"));
      continue;
    }
    byId[spec.id] = std::move(spec);
  }

  for (const auto &entry : catalog) {
    // Skipped without a problem record. Since only accepted agents are in byId, a manifest that
    // was rejected does not block the catalog row of the same id.
    if (byId.contains(entry.id) || reservedIds().contains(entry.id)) {
      continue;
    }
    auto found = locateVerifiedBinary(entry, locate);
    if (!found) {
      continue;
    }
    AcpAgentSpec spec;
    spec.id = entry.id;
    spec.name = entry.name;
    spec.executable = std::move(found);
    spec.arguments = entry.args;
    spec.origin = builtinAcpIds().contains(entry.id) ? AcpAgentSpec::Origin::builtin
                                                     : AcpAgentSpec::Origin::registry;
    spec.defaultEnabled = entry.defaultEnabled;
    byId[spec.id] = std::move(spec);
  }

  for (auto &[id, spec] : byId) {
    result.agents.push_back(std::move(spec));
  }
  // Equal display names fall back to the id, which is unique here, so the order is the same on
  // every run.
  std::stable_sort(result.agents.begin(), result.agents.end(),
                   [](const AcpAgentSpec &a, const AcpAgentSpec &b) {
                     const int order = text::compareDisplayNames(a.name, b.name);
                     return order != 0 ? order < 0 : a.id < b.id;
                   });
  return result;
}

} // namespace AcpDiscovery

} // namespace kestro::acp
