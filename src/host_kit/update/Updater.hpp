#pragma once

// `kestro update`: reads the release manifest below the download base, picks this machine's
// archive, downloads it (capped at the size the manifest states), checks its SHA-256 digest and
// its Ed25519 signature against the release key, unpacks it with tar in a staging folder inside
// the program folder, checks that the new `kestro --version` names the released version, and
// only then swaps the new entries into the program folder. Every replaced entry keeps an
// old-copy name (OldCopies.hpp), and each new file replaces the old one in a single rename, so
// that a process killed halfway leaves every entry in place, old or new; when a move fails,
// everything already swapped is put back. Finally the daemon is brought onto the new version.
//
// Nothing in the program folder changes before the digest, the signature and the version check
// have passed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "host_kit/console/Output.hpp"
#include "host_kit/daemon/DaemonRestarting.hpp"
#include "host_kit/install/ProcessResult.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "host_kit/process/DetachedSpawn.hpp"
#include "host_kit/update/ReleaseManifest.hpp"
#include "platform/Environment.hpp"
#include "util/Error.hpp"

namespace kestro {

// A download that failed: a bad download base, an HTTP refusal, a broken or slow transfer, an
// unreadable manifest, with its user text.
class DownloadError : public Error {
public:
  // `text` for the user; `detail`, when given, is the English description of what failed.
  explicit DownloadError(std::string text, const std::string &detail = {})
      : Error("update download failed: " + (detail.empty() ? text : detail), text) {}
};

class Updater {
public:
  // Everything the updater reaches beyond its paths and environment; the defaults are the real
  // ones.
  struct Options {
    Output output = Output();
    // Manifest and archive requests; a client on `clock` when absent.
    std::shared_ptr<BeastHTTPClient> session;
    // The time written into the update-check cache and the tools' time limits; required.
    std::shared_ptr<Clock> clock;
    // The release key's public half in standard base64; the built-in key when empty.
    std::string publicKeyBase64;
    // The console program to update; the running program when empty.
    std::string programPath;
    // `architectureCandidates()` when empty.
    std::vector<std::string> architectures;
    ToolRunner run;
    DetachedSpawner spawn;
    // Brings a running daemon onto the new version; daemon control of these paths and this
    // environment (with `run`, `spawn`, `output` and `clock`) when absent.
    std::shared_ptr<DaemonRestarting> daemon;
    // Closes a running tray; true when there was one. Absent: no tray to close.
    std::function<bool()> closeRunningTray;
    // Moves `source` onto `destination` (a rename); `System::replaceFile` when absent.
    std::function<void(const std::filesystem::path &destination,
                       const std::filesystem::path &source)>
        move;
  };

  // The largest archive the updater downloads. The archive is held in memory until it has been
  // checked, and the size it is capped at comes from the same unsigned manifest as the archive,
  // so a manifest naming a larger size is refused before anything is fetched.
  static constexpr std::int64_t maxArchiveBytes = 512LL * 1024 * 1024;

  Updater(HostPaths paths, Environment environment, Options options);

  // The `update` command; returns its exit code.
  Awaitable<int> run();

  // The base of all release URLs: KESTRO_DOWNLOAD_BASE when set and not empty, else the
  // built-in endpoint. It must be an https URL with a host; http is taken only with
  // KESTRO_ALLOW_INSECURE_DOWNLOAD exactly "1" and then only for a loopback host. Throws
  // DownloadError.
  static std::string downloadBase(const Environment &environment);

  // The manifest's Linux release; nothing when the manifest has none. Throws DownloadError.
  static Awaitable<std::optional<LinuxRelease>>
  latestRelease(std::string base, Duration timeout, std::shared_ptr<BeastHTTPClient> session);

  // Whether version text `a` is newer than `b`: dotted numbers compared piece by piece (a piece
  // that is not a number counts 0, a missing one 0), then a release is newer than a pre-release
  // ("-suffix") of the same numbers, and two suffixes compare with digit runs as numbers.
  static bool isNewer(std::string_view a, std::string_view b);

  // The architectures whose archives this build can run, preferred first.
  static const std::vector<std::string> &architectureCandidates();

  // Deletes the old copies that updates left in the running program's folder.
  static void removeReplacedBinaries();

  // The archive's URL: base + "downloads/linux/" + file (each one path segment).
  static std::string archiveURL(const std::string &base, const std::string &file);
  // "release.json" below the base.
  static std::string manifestURL(const std::string &base);

private:
  // "更新失败：" and the failure's user text on the console; its English description goes to
  // the daemon log.
  void reportFailure(std::exception_ptr failure) const;
  // One GET; the body of a 2xx answer. Throws DownloadError.
  static Awaitable<std::string> fetch(HTTPRequest request,
                                      std::shared_ptr<BeastHTTPClient> session);
  Awaitable<void> install(std::string archive, std::string programPath, std::string version) const;
  Awaitable<void> unpackAndSwap(std::filesystem::path staging, std::string archive,
                                std::filesystem::path folder, std::string version) const;
  Awaitable<int> restartDaemon(std::string binary, std::string version) const;

  HostPaths paths_;
  Environment environment_;
  Options options_;
};

} // namespace kestro
