#include "connectors/dsh/DshInstallation.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "async/Timeout.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::dsh {

namespace fs = std::filesystem;

std::vector<std::string> DshInstallation::acpArguments() const {
  std::vector<std::string> arguments = leadingArguments;
  arguments.push_back("--profile");
  arguments.push_back("acp");
  return arguments;
}

acp::AcpAgentSpec DshInstallation::acpSpec(const DshPaths &paths) const {
  acp::AcpAgentSpec spec;
  spec.id = std::string(DshPaths::agentId);
  spec.name = std::string(DshPaths::displayName);
  spec.executable = executable;
  spec.arguments = acpArguments();
  spec.environment = paths.environment();
  spec.origin = acp::AcpAgentSpec::Origin::manifest;
  spec.defaultEnabled = true;
  return spec;
}

namespace DshDetection {

namespace {

std::vector<std::string> sortedNames(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    return names;
  }
  for (const auto &entry : it) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool isExecutableFile(const FileSystemAccess &files, const std::string &path) {
  return files.kind(path) == EntryKind::file && files.isExecutable(path);
}

Awaitable<std::optional<DshVersion>> probe(std::string path, std::shared_ptr<Clock> clock,
                                           std::chrono::milliseconds limit) {
  ChildProcess::Options options;
  options.arguments = {path, "--version"};
  options.pipeStandardInput = false;
  options.pipeStandardError = false;
  options.clock = std::move(clock);
  auto output = co_await ChildProcess::printedOutput(std::move(options), limit, 64 * 1024, true);
  if (!output) {
    co_return std::nullopt;
  }
  std::string text = text::trimmed(text::repairedUTF8(*output));
  if (text.starts_with('v')) {
    text.erase(0, 1);
  }
  co_return DshVersion::parse(text);
}

// The two string values of an XML property list that the desktop check needs.
std::optional<std::string> plistString(const std::string &plist, std::string_view key) {
  const std::string keyTag = "<key>" + std::string(key) + "</key>";
  auto at = plist.find(keyTag);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  at += keyTag.size();
  while (at < plist.size() &&
         (plist[at] == ' ' || plist[at] == '\t' || plist[at] == '\n' || plist[at] == '\r')) {
    ++at;
  }
  static constexpr std::string_view open = "<string>";
  if (plist.compare(at, open.size(), open) != 0) {
    return std::nullopt;
  }
  at += open.size();
  auto end = plist.find("</string>", at);
  if (end == std::string::npos) {
    return std::nullopt;
  }
  return plist.substr(at, end - at);
}

} // namespace

std::vector<std::string> defaultNodeCandidates(const AgentBinary::Context &context) {
  std::vector<std::string> candidates;
  for (const auto &folder : AgentBinary::commonDirectories(context)) {
    candidates.push_back((fs::path(folder) / "node").string());
  }
  for (const auto &folder : AgentBinary::nvmBinDirectories(context)) {
    candidates.push_back((fs::path(folder) / "node").string());
  }
  return candidates;
}

std::optional<std::string> selectNode(const std::vector<std::string> &candidates,
                                      const NodeVersionFunction &version,
                                      const FileSystemAccess &files) {
  std::set<std::string> seen;
  const DshVersion minimum = DshPaths::minimumNodeVersion();
  for (const auto &candidate : candidates) {
    if (!isExecutableFile(files, candidate)) {
      continue;
    }
    std::string resolved = System::finalPath(candidate).value_or(candidate);
    if (!seen.insert(resolved).second) {
      continue;
    }
    auto found = version(candidate);
    if (!found || *found < minimum) {
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

std::optional<DshVersion> probeNodeVersion(const std::string &path, std::shared_ptr<Clock> clock,
                                           std::chrono::milliseconds limit) {
  clock = Clock::required(std::move(clock), "DshDetection");
  // A context of this thread's own: the caller blocks until the run has ended either way.
  boost::asio::io_context context;
  std::optional<DshVersion> version;
  boost::asio::co_spawn(context, probe(path, std::move(clock), limit),
                        [&version](std::exception_ptr failure, std::optional<DshVersion> result) {
                          if (!failure) {
                            version = std::move(result);
                          }
                        });
  context.run();
  return version;
}

std::optional<DshVersion> cachedNodeVersion(const std::string &path, std::shared_ptr<Clock> clock) {
  struct Memo {
    std::mutex lock;
    std::map<std::string, std::optional<DshVersion>> versions;
  };
  static Memo memo;

  const std::string resolved = System::finalPath(path).value_or(path);
  double seconds = 0;
  std::error_code error;
  auto modified = fs::last_write_time(resolved, error);
  if (!error) {
    seconds =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(modified).time_since_epoch())
            .count();
  }
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  const std::string key = resolved + "|" + std::string(buffer, end);
  {
    std::lock_guard guard(memo.lock);
    if (auto found = memo.versions.find(key); found != memo.versions.end()) {
      return found->second;
    }
  }
  auto version = probeNodeVersion(path, std::move(clock));
  std::lock_guard guard(memo.lock);
  memo.versions[key] = version;
  return version;
}

std::optional<NpxPackage> newestNpxPackage(const fs::path &npxRoot) {
  std::optional<NpxPackage> newest;
  for (const auto &name : sortedNames(npxRoot)) {
    const fs::path folder = npxRoot / name / "node_modules" / "@deepseek-ai" / "dsh";
    auto text = System::readFile(folder / "package.json");
    if (!text) {
      continue;
    }
    std::optional<DshVersion> version;
    try {
      Json json = Json::parse(*text);
      if (json.is_object() && json.contains("name") && json["name"].is_string() &&
          json["name"].get<std::string>() == DshPaths::npmPackage && json.contains("version") &&
          json["version"].is_string()) {
        version = DshVersion::parse(json["version"].get<std::string>());
      }
    } catch (const std::exception &) {
      continue;
    }
    std::error_code error;
    if (!version || !fs::exists(folder / "lib" / "bin.js", error)) {
      continue;
    }
    if (!newest || newest->version < *version) {
      newest = NpxPackage{folder, *version};
    }
  }
  return newest;
}

std::optional<DshInstallation> detectDesktop(const std::vector<fs::path> &bundles,
                                             const std::optional<std::string> &node,
                                             const FileSystemAccess &files) {
  std::optional<DshInstallation> best;
  std::optional<DshVersion> bestVersion;
  for (const auto &bundle : bundles) {
    const fs::path contents = bundle / "Contents";
    const std::string program = (contents / "Resources/runtime/cli/bin/dsh").string();
    if (!isExecutableFile(files, program)) {
      continue;
    }
    auto plist = System::readFile(contents / "Info.plist");
    if (!plist || plistString(*plist, "CFBundleIdentifier") != desktopBundleIdentifier) {
      continue;
    }
    auto versionText = plistString(*plist, "CFBundleShortVersionString");
    auto version = versionText ? DshVersion::parse(*versionText) : std::nullopt;
    if (!version) {
      continue;
    }
    if (!bestVersion || *bestVersion < *version) {
      bestVersion = version;
      best = DshInstallation{DshInstallation::Kind::binary, program, {}, *versionText, node};
    }
  }
  return best;
}

Sources::Sources(std::shared_ptr<Clock> clock)
    : locate([](const std::string &name) { return AgentBinary::detect(name); }),
      nodeVersion([clock = Clock::required(std::move(clock), "DshDetection")](
                      const std::string &path) { return cachedNodeVersion(path, clock); }) {}

std::optional<DshInstallation> detectInstallation(const Sources &sources) {
  if (!sources.desktopBundles.empty()) {
    auto node = selectNode(sources.nodeCandidates, sources.nodeVersion, sources.files);
    if (auto desktop = detectDesktop(sources.desktopBundles, node, sources.files)) {
      return desktop;
    }
  }
  if (auto program = sources.locate("dsh")) {
    std::vector<std::string> candidates;
    for (const auto &folder : AgentBinary::pathDirectories(*program)) {
      candidates.push_back((fs::path(folder) / "node").string());
    }
    candidates.insert(candidates.end(), sources.nodeCandidates.begin(),
                      sources.nodeCandidates.end());
    auto node = selectNode(candidates, sources.nodeVersion, sources.files);
    return DshInstallation{DshInstallation::Kind::binary, *program, {}, std::nullopt, node};
  }
  auto package = newestNpxPackage(sources.npxRoot);
  if (!package) {
    return std::nullopt;
  }
  auto node = selectNode(sources.nodeCandidates, sources.nodeVersion, sources.files);
  if (!node) {
    return std::nullopt;
  }
  return DshInstallation{DshInstallation::Kind::npxCache,
                         *node,
                         {(package->directory / "lib" / "bin.js").string()},
                         package->version.description(),
                         node};
}

} // namespace DshDetection

DshInstallationProbe::DshInstallationProbe(Detect detect) : detect_(std::move(detect)) {}

DshInstallationProbe &DshInstallationProbe::shared(std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "DshInstallationProbe::shared");
  static DshInstallationProbe probe(defaultDetect(std::move(clock)));
  return probe;
}

DshInstallationProbe::Detect DshInstallationProbe::defaultDetect(std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "DshInstallationProbe");
  return [clock] {
    DshDetection::Sources sources(clock);
    sources.desktopBundles.clear();
    return DshDetection::detectInstallation(sources);
  };
}

std::optional<DshInstallation> DshInstallationProbe::current() {
  {
    std::lock_guard guard(lock_);
    if (cached_) {
      return *cached_;
    }
  }
  return refresh();
}

std::optional<DshInstallation> DshInstallationProbe::refresh() {
  auto result = detect_();
  std::lock_guard guard(lock_);
  cached_ = result;
  return result;
}

} // namespace kestro::dsh
