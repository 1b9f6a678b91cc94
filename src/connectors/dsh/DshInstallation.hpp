#pragma once

// Finding a runnable DeepSeek harness (a `dsh` program, or its package in the npx cache run by
// node) and a node new enough to decompress its session logs; the ACP description that starts
// it; a probe that caches the detection.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/process/AgentPaths.hpp"
#include "connectors/acp/AcpAgentSpec.hpp"
#include "connectors/dsh/DshPaths.hpp"
#include "connectors/dsh/DshVersion.hpp"

namespace kestro::dsh {

struct DshInstallation {
  enum class Kind { binary, npxCache };

  Kind kind = Kind::binary;
  // The `dsh` program, or node for an npx package.
  std::string executable;
  // Empty for `binary`; the package's "lib/bin.js" for `npxCache`.
  std::vector<std::string> leadingArguments{};
  std::optional<std::string> version{};
  // A node of at least 22.15.0, when one was found.
  std::optional<std::string> node{};

  // `leadingArguments`, "--profile", "acp".
  std::vector<std::string> acpArguments() const;
  acp::AcpAgentSpec acpSpec(const DshPaths &paths) const;

  bool operator==(const DshInstallation &) const = default;
};

using NodeVersionFunction = std::function<std::optional<DshVersion>(const std::string &path)>;

namespace DshDetection {

struct NpxPackage {
  std::filesystem::path directory; // …/node_modules/@deepseek-ai/dsh
  DshVersion version;
  bool operator==(const NpxPackage &) const = default;
};

// The folders of the common install places and of NVM, each joined with "node".
std::vector<std::string>
defaultNodeCandidates(const AgentBinary::Context &context = AgentBinary::Context::current());

// The first candidate that is an executable file, resolves to a program not tried before in this
// call, and reports a version of at least 22.15.0; returned as listed.
std::optional<std::string> selectNode(const std::vector<std::string> &candidates,
                                      const NodeVersionFunction &version,
                                      const FileSystemAccess &files = FileSystemAccess::live());

// Runs `<path> --version` (killed with its group after `limit` on `clock`) and parses what it
// prints, a leading "v" dropped. Absent when it cannot start, fails, or prints no version.
std::optional<DshVersion>
probeNodeVersion(const std::string &path, std::shared_ptr<Clock> clock,
                 std::chrono::milliseconds limit = std::chrono::seconds(3));
// `probeNodeVersion` remembered for the life of the process per resolved path and modification
// time, failures included.
std::optional<DshVersion> cachedNodeVersion(const std::string &path, std::shared_ptr<Clock> clock);

// The newest harness package in the npx cache; of equal versions the folder sorting first.
std::optional<NpxPackage> newestNpxPackage(const std::filesystem::path &npxRoot);

// The desktop application's bundles: its program inside, an Info.plist naming the application
// and a version; the newest wins.
std::optional<DshInstallation>
detectDesktop(const std::vector<std::filesystem::path> &bundles,
              const std::optional<std::string> &node,
              const FileSystemAccess &files = FileSystemAccess::live());
// The identifier the desktop application's Info.plist carries.
inline constexpr std::string_view desktopBundleIdentifier = "com.deepseek.dsh.desktop";

struct Sources {
  // Finds a program by name; the default searches the usual folders and PATH.
  std::function<std::optional<std::string>(const std::string &name)> locate;
  std::filesystem::path npxRoot = DshPaths::defaultNpxRoot();
  std::vector<std::filesystem::path> desktopBundles = DshPaths::defaultDesktopBundles();
  std::vector<std::string> nodeCandidates = defaultNodeCandidates();
  // The default is `cachedNodeVersion` on the clock the sources were made with.
  NodeVersionFunction nodeVersion;
  FileSystemAccess files = FileSystemAccess::live();

  explicit Sources(std::shared_ptr<Clock> clock);
};

// Desktop bundles, then `dsh` on the path (with or without a suitable node), then the npx cache
// (only with a suitable node).
std::optional<DshInstallation> detectInstallation(const Sources &sources);

} // namespace DshDetection

// The detection, cached: `current()` detects once, `refresh()` every time. Detection runs outside
// the lock, so two overlapping first calls may both detect; the later store wins.
class DshInstallationProbe {
public:
  using Detect = std::function<std::optional<DshInstallation>()>;

  explicit DshInstallationProbe(Detect detect);

  // The process's one probe on the default detection, made on first use with the clock of that
  // first caller (later callers' clocks are only checked to be there).
  static DshInstallationProbe &shared(std::shared_ptr<Clock> clock);
  // The detection of this computer's installation, with node versions run on `clock`.
  static Detect defaultDetect(std::shared_ptr<Clock> clock);

  std::optional<DshInstallation> current();
  std::optional<DshInstallation> refresh();

private:
  std::mutex lock_;
  std::optional<std::optional<DshInstallation>> cached_;
  Detect detect_;
};

} // namespace kestro::dsh
