// Which installed `claude` to run: versions read from paths or from "--version" runs, which are
// remembered for the life of the process.

#include <charconv>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudePaths.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace fs = std::filesystem;

namespace {

// A program's version per resolved path, size and modification time; an absent version (the
// run failed) is remembered too, so a broken program is not run again until it changes.
struct VersionCache {
  std::mutex lock;
  std::map<std::string, std::optional<ClaudePaths::Version>> versions;

  static VersionCache &shared() {
    static VersionCache cache;
    return cache;
  }
};

std::string fileKey(const std::string &resolved) {
  std::string size;
  std::string modified;
  std::error_code sizeError;
  std::error_code timeError;
  auto bytes = fs::file_size(resolved, sizeError);
  auto time = fs::last_write_time(resolved, timeError);
  if (!sizeError && !timeError) {
    size = std::to_string(bytes);
    double seconds =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(time).time_since_epoch())
            .count();
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
    modified.assign(buffer, end);
  }
  return resolved + "|" + size + "|" + modified;
}

Awaitable<std::optional<ClaudePaths::Version>>
probeVersion(std::string binary, std::shared_ptr<Clock> clock, Duration limit) {
  ChildProcess::Options options;
  options.arguments = {binary, "--version"};
  options.pipeStandardInput = false;
  options.standardErrorTailLimit = 0;
  options.clock = clock;
  auto output = co_await ChildProcess::printedOutput(std::move(options), limit, 64 * 1024, false);
  if (!output) {
    co_return std::nullopt;
  }
  co_return ClaudePaths::parseVersion(text::trimmed(text::repairedUTF8(*output)));
}

} // namespace

std::optional<ClaudePaths::Version> ClaudePaths::runVersion(const std::string &binary,
                                                            const Detection &detection) {
  auto clock = Clock::required(detection.clock, "ClaudePaths");
  // A context of this thread's own: the caller blocks until the run has ended either way.
  boost::asio::io_context context;
  std::optional<Version> version;
  boost::asio::co_spawn(context, probeVersion(binary, std::move(clock), detection.versionTimeLimit),
                        [&version](std::exception_ptr failure, std::optional<Version> result) {
                          if (!failure) {
                            version = std::move(result);
                          }
                        });
  context.run();
  return version;
}

std::optional<ClaudePaths::Version> ClaudePaths::version(const std::string &binary,
                                                         const Detection &detection) {
  std::string resolved = System::finalPath(binary).value_or(binary);
  if (auto inPath = versionInPath(resolved)) {
    return inPath;
  }
  std::string key = fileKey(resolved);
  auto &cache = VersionCache::shared();
  {
    std::lock_guard guard(cache.lock);
    if (auto found = cache.versions.find(key); found != cache.versions.end()) {
      return found->second;
    }
  }
  // Not under the lock: two threads probing the same new program may both run it.
  auto probed = runVersion(binary, detection);
  std::lock_guard guard(cache.lock);
  cache.versions[key] = probed;
  return probed;
}

std::optional<std::string> ClaudePaths::detectClaudeBinary(const Detection &detection) {
  auto candidates = installedBinaries(detection.context);
  if (candidates.size() <= 1) {
    return candidates.empty() ? std::nullopt : std::optional(candidates.front());
  }
  std::string best = candidates.front();
  std::optional<Version> bestVersion = version(best, detection);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    auto candidateVersion = version(candidates[i], detection);
    if (candidateVersion && (!bestVersion || *bestVersion < *candidateVersion)) {
      best = candidates[i];
      bestVersion = std::move(candidateVersion);
    }
  }
  return best;
}

Awaitable<std::optional<std::string>> ClaudePaths::detect(Detection detection) {
  auto job = [detection = std::move(detection)] { return detectClaudeBinary(detection); };
  co_return co_await runBlocking(std::move(job));
}

} // namespace kestro
