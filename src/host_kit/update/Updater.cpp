/*
 * Carries the update command from the manifest to the restarted daemon. `run` resolves the base,
 * fetches the manifest, compares versions, picks an archive and downloads it, returning at the
 * first step that fails or leaves nothing to do. The digest and signature are checked on the bytes
 * in memory before `install` receives them, and that order must hold. The constructor fills in
 * absent options once, so later steps use them unchecked, except for the tray hook, which may stay
 * empty. The version helpers at the top serve `isNewer`, which UpdateCheck uses too.
 */
#include "host_kit/update/Updater.hpp"

#include <cctype>
#include <compare>

#include "host_kit/daemon/DaemonControl.hpp"
#include "host_kit/daemon/DaemonLauncher.hpp"
#include "host_kit/install/OldCopies.hpp"
#include "host_kit/install/ServiceError.hpp"
#include "host_kit/install/ServiceInstaller.hpp"
#include "host_kit/paths/RunningProgram.hpp"
#include "host_kit/update/ReleaseSigning.hpp"
#include "host_kit/update/UpdateCheck.hpp"
#include "platform/PlatformTexts.hpp"
#include "platform/SystemSupport.hpp"
#include "util/BuildConfig.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct VersionParts {
  std::vector<std::uint64_t> numbers;
  std::optional<std::string> suffix;
};

// A piece of digits only, within range; anything else counts 0.
std::uint64_t pieceNumber(std::string_view piece) {
  std::uint64_t number = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') {
      return 0;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a 5 still fits and gives UINT64_MAX, while a 6 lowers the
    // limit to 1844674407370955160 and the piece counts 0.
    if (number > (UINT64_MAX - digit) / 10) {
      return 0;
    }
    number = number * 10 + digit;
  }
  return number;
}

// Leading "-" are dropped; the numbers stand before the next "-", the suffix after it.
VersionParts versionParts(std::string_view version) {
  VersionParts parts;
  const std::size_t start = version.find_first_not_of('-');
  if (start == std::string_view::npos) {
    return parts;
  }
  version.remove_prefix(start);
  // Only the first "-" splits: "1.2.0-rc-1" gives 1, 2, 0 and the suffix "rc-1". A bare trailing
  // "-", as in "1.2-", gives no suffix, so it ranks as a release.
  const std::size_t dash = version.find('-');
  for (const auto &piece : text::splitDroppingEmpty(version.substr(0, dash), ".")) {
    parts.numbers.push_back(pieceNumber(piece));
  }
  if (dash != std::string_view::npos && dash + 1 < version.size()) {
    parts.suffix = std::string(version.substr(dash + 1));
  }
  return parts;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Text comparison in which runs of digits compare as numbers ("beta.10" after "beta.9").
std::strong_ordering numericCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t endA = i, endB = j;
      while (endA < a.size() && isDigit(a[endA])) {
        ++endA;
      }
      while (endB < b.size() && isDigit(b[endB])) {
        ++endB;
      }
      std::string_view runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
      // Leading zeros go first, so that a longer run is the larger number and runs of equal length
      // compare as text; nothing is converted and nothing can overflow. For "beta.10" and "beta.9"
      // the runs are "10" and "9", and two digits beat one. A run of zeros only becomes empty,
      // because `min` turns npos into its length.
      runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
      runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
      if (runA.size() != runB.size()) {
        return runA.size() <=> runB.size();
      }
      if (auto order = runA.compare(runB); order != 0) {
        return order <=> 0;
      }
      i = endA;
      j = endB;
      continue;
    }
    if (a[i] != b[j]) {
      // Compared as unsigned bytes, so that the order of non-ASCII text does not depend on whether
      // char is signed.
      return static_cast<unsigned char>(a[i]) <=> static_cast<unsigned char>(b[j]);
    }
    ++i;
    ++j;
  }
  // One text is used up here, and the one with something left is greater: "rc.1" comes after "rc".
  return (a.size() - i) <=> (b.size() - j);
}

// Whole units of 1,000,000 bytes, rounded down but at least "1": 2,999,999 gives "2" and 300 gives
// "1".
std::string megabytes(std::int64_t size) {
  return size < 1'000'000 ? "1" : std::to_string(size / 1'000'000);
}

} // namespace

Updater::Updater(HostPaths paths, Environment environment, Options options)
    : paths_(std::move(paths)), environment_(std::move(environment)), options_(std::move(options)) {
  // The clock comes first because the default session, tool runner and daemon control are built on
  // it.
  options_.clock = Clock::required(std::move(options_.clock), "Updater");
  if (!options_.session) {
    options_.session = std::make_shared<BeastHTTPClient>(options_.clock);
  }
  if (options_.publicKeyBase64.empty()) {
    options_.publicKeyBase64 = LinuxReleaseSigning::publicKeyBase64();
  }
  if (options_.programPath.empty()) {
    options_.programPath = RunningProgram::executablePath();
  }
  if (options_.architectures.empty()) {
    options_.architectures = architectureCandidates();
  }
  if (!options_.run) {
    options_.run = systemToolRunner(options_.clock);
  }
  if (!options_.spawn) {
    options_.spawn = DetachedSpawn::spawn;
  }
  if (!options_.move) {
    options_.move = System::replaceFile;
  }
  // Stays last: the default daemon control takes `run` and `spawn`, which must already be filled
  // in.
  if (!options_.daemon) {
    options_.daemon = std::make_shared<DaemonControl>(
        paths_, environment_, ServiceInstaller(paths_, environment_, options_.run, options_.spawn),
        options_.output, options_.clock);
  }
}

const std::vector<std::string> &Updater::architectureCandidates() {
#if defined(__x86_64__)
  static const std::vector<std::string> candidates = {"x86_64"};
#elif defined(__aarch64__)
  static const std::vector<std::string> candidates = {"aarch64", "x86_64"};
#else
  // On other processors the list stays empty, and `run` then finds no archive unless the options
  // name an architecture.
  static const std::vector<std::string> candidates;
#endif
  return candidates;
}

bool Updater::isNewer(std::string_view a, std::string_view b) {
  const VersionParts left = versionParts(a), right = versionParts(b);
  const std::size_t length = std::max(left.numbers.size(), right.numbers.size());
  for (std::size_t i = 0; i < length; ++i) {
    // Missing pieces count 0, so "1.2" and "1.2.0" tie here and the suffixes decide.
    const std::uint64_t x = i < left.numbers.size() ? left.numbers[i] : 0;
    const std::uint64_t y = i < right.numbers.size() ? right.numbers[i] : 0;
    if (x != y) {
      return x > y;
    }
  }
  // With equal numbers, "1.0.0" is newer than "1.0.0-beta.2", but two plain versions are equal and
  // give false, so the same version is not installed again.
  if (!left.suffix) {
    return right.suffix.has_value();
  }
  if (!right.suffix) {
    return false;
  }
  return numericCompare(*left.suffix, *right.suffix) == std::strong_ordering::greater;
}

void Updater::removeReplacedBinaries() {
  OldCopies::removeIn(fs::path(RunningProgram::executablePath()).parent_path());
}

Awaitable<int> Updater::run() {
  const Output &output = options_.output;
  std::string base;
  try {
    base = downloadBase(environment_);
  } catch (const DownloadError &error) {
    output.error("更新失败：" + error.userMessage());
    co_return 1;
  }

  std::optional<LinuxRelease> release;
  std::exception_ptr failure;
  try {
    release = co_await latestRelease(base, 60s, options_.session);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportFailure(failure);
    co_return 1;
  }
  if (!release) {
    output.error(PlatformTexts::releaseEntryMissing);
    co_return 1;
  }
  if (!release->available || !release->version) {
    output.note(release->note.value_or(std::string(PlatformTexts::releaseNotPublished)));
    co_return 0;
  }
  const std::string version = *release->version;
  // Recorded before the comparison, so that a run with nothing to install still renews the cached
  // answer.
  UpdateCheck(paths_, environment_, options_.clock).record(version, options_.clock->wallNow());
  if (!isNewer(version, build::version)) {
    output.ok("已经是最新版本（" + std::string(build::version) + "）");
    co_return 0;
  }

  std::optional<LinuxRelease::Artifact> artifact;
  // The first listed architecture with an archive wins: an aarch64 build takes "aarch64" when
  // present and falls back to "x86_64".
  for (const auto &architecture : options_.architectures) {
    if (release->artifacts && release->artifacts->contains(architecture)) {
      artifact = release->artifacts->at(architecture);
      break;
    }
  }
  if (!artifact) {
    output.error("没有这台机器架构的安装包");
    co_return 1;
  }
  // Refused before the download is spent, and it guarantees that the signature dereferenced after
  // the download exists.
  if (!artifact->signature || artifact->signature->empty()) {
    output.error("release.json 里 " + artifact->file + " 没有签名，没有替换");
    co_return 1;
  }

  if (artifact->size > maxArchiveBytes) {
    output.error("release.json 里 " + artifact->file + " 的大小（" + megabytes(artifact->size) +
                 " MB）超过了 " + megabytes(maxArchiveBytes) + " MB 的上限，没有下载");
    co_return 1;
  }

  output.print("正在下载 kestro " + version + "（" + megabytes(artifact->size) + " MB）…");
  HTTPRequest request;
  request.url = archiveURL(base, artifact->file);
  // A slow link may take long over a large archive: the download fails when the server sends
  // nothing for five minutes, and runs for two hours at most.
  request.timeout = 2h;
  request.idleTimeout = 300s;
  // The clamp matters because the size is signed: cast directly, -1 would become the largest
  // size_t and lift the cap.
  request.maxResponseBytes = static_cast<std::size_t>(std::max<std::int64_t>(artifact->size, 0));
  std::string archive;
  try {
    archive = co_await fetch(request, options_.session);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportFailure(failure);
    co_return 1;
  }
  // Our digest is lower case while the manifest may use either, so the manifest's is folded. A
  // match shows only that the bytes agree with the manifest; the signature below ties them to the
  // release key.
  if (SHA256Hex::digest(crypto::bytesOf(archive)) != text::asciiLowercased(artifact->sha256)) {
    output.error("下载的文件校验不通过（SHA-256 不符），没有替换");
    co_return 1;
  }
  const std::optional<Bytes> publicKey =
      LinuxReleaseSigning::decodeBase64(options_.publicKeyBase64);
  // A configured key that does not decode ends here too, with the same message as a wrong
  // signature.
  if (!publicKey ||
      !LinuxReleaseSigning::verify(crypto::bytesOf(archive), *artifact->signature, *publicKey)) {
    output.error("下载的文件签名不对（不是 Kestro 发布的包），没有替换");
    co_return 1;
  }

  try {
    co_await install(std::move(archive), options_.programPath, version);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reportFailure(failure);
    co_return 1;
  }
  output.ok("已更新到 " + version);

  // Reached only after the swap, so the tray started here comes from the updated folder. A failed
  // start is ignored, since the update itself has succeeded.
  if (options_.closeRunningTray && options_.closeRunningTray()) {
    try {
      options_.spawn((fs::path(options_.programPath).parent_path() / "kestrow").string(), {"tray"},
                     {});
    } catch (const std::exception &) {
    }
  }
  // The exit code is now the daemon's: 1 can mean that the new files are in place but the daemon
  // did not move to them.
  int code = co_await restartDaemon(options_.programPath, version);
  co_return code;
}

void Updater::reportFailure(std::exception_ptr failure) const {
  options_.output.error("更新失败：" + describeForUser(failure));
  try {
    HostPaths::makePrivateDirectory(paths_.dataDirectory);
  } catch (...) {
    // Then the line is dropped with the log it cannot go to.
  }
  DaemonLauncher::appendLog("更新失败：" + describeForLog(failure), paths_, "kestro update");
}

Awaitable<int> Updater::restartDaemon(std::string binary, std::string version) const {
  const Output &output = options_.output;
  std::shared_ptr<DaemonRestarting> daemon = options_.daemon;
  const bool running = co_await daemon->daemonRunning();
  // A stopped daemon is left stopped and counts as success, because its next start uses the new
  // files.
  if (!running) {
    output.note("后台没有在运行：运行 kestro up 启动");
    co_return 0;
  }
  std::optional<std::string> failure;
  try {
    co_await daemon->restart(binary, version);
  } catch (const ServiceError &error) {
    failure = error.message();
  } catch (...) {
    failure = describeForUser(std::current_exception());
  }
  if (failure) {
    output.error("二进制已更新，但后台没能换成新版本：" + *failure +
                 "。运行 kestro down && kestro up 再试");
    co_return 1;
  }
  // Asked only to choose the wording below; the restart is already done.
  ServiceInstaller installer(paths_, environment_, options_.run, options_.spawn);
  const bool service = co_await installer.taskInstalled();
  output.ok((service ? "后台服务已重启，现在是 " : "后台已重启，现在是 ") + version);
  co_return 0;
}

} // namespace kestro
