#pragma once

// Keeps the install probes of the connectors whose state lives in files of their own (the
// Claude hooks in Claude Code's settings file, the Codex databases in the Codex home) in step
// with those files, whoever changes them: it watches each probe's folder (FolderWatcher: inotify,
// polling as the fallback), runs the probes again off the main context when one of them changed,
// and calls `onChange` only when a probe's answer differs from the one it saw before. A busy
// folder (a Codex database being written) thus costs a few file tests per second at most and no
// republishing.
//
// Lives on the main context: start, stop, rewatch and the callback all run there.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connectors/ConnectorCatalogue.hpp"
#include "connectors/FolderWatcher.hpp"

namespace kestro {

class ConnectorProbeWatch : public std::enable_shared_from_this<ConnectorProbeWatch> {
public:
  // Quiet time after the last change in a folder before the probes run again.
  static constexpr Duration defaultDebounce = std::chrono::milliseconds(500);

  struct Watched {
    // The folder whose entries the probe reads; asked again at every start and rewatch.
    std::function<std::filesystem::path()> folder;
    std::function<ConnectorProbe()> probe;
  };

  struct Options {
    // Required.
    std::shared_ptr<Clock> clock{};
    Duration debounce = defaultDebounce;
    bool forcePolling = false;
  };

  // The Claude Code probe over its home folder and the Codex probe over the Codex home, with the
  // catalogue's inputs.
  static std::vector<Watched> catalogue(const ConnectorCatalogue::Inputs &inputs);

  static std::shared_ptr<ConnectorProbeWatch> make(Executor executor, std::vector<Watched> watched,
                                                   std::function<void()> onChange, Options options);
  ConnectorProbeWatch(Executor executor, std::vector<Watched> watched,
                      std::function<void()> onChange, Options options);
  ~ConnectorProbeWatch();
  ConnectorProbeWatch(const ConnectorProbeWatch &) = delete;
  ConnectorProbeWatch &operator=(const ConnectorProbeWatch &) = delete;

  // Takes the probes' first answers, then watches. Idempotent while running.
  void start();
  void stop();
  // Watches each probe's folder anew (a setting moved it) and runs the probes again.
  void rewatch();

  bool isRunning() const { return running_; }
  // Probe runs finished since the start (for tests).
  std::uint64_t checksMade() const { return checksMade_; }

private:
  void watchFolders();
  void requestCheck();
  static Awaitable<void> checkLoop(std::weak_ptr<ConnectorProbeWatch> weak, std::uint64_t serial);

  Executor executor_;
  const std::vector<Watched> watched_;
  const std::function<void()> onChange_;
  const Options options_;

  bool running_ = false;
  // Bumped at every start and stop: a check of an earlier run changes nothing.
  std::uint64_t serial_ = 0;
  std::uint64_t checksMade_ = 0;
  // A check was asked for while one ran: it runs again when it ends.
  bool checkAgain_ = false;
  TaskHandle checkTask_;
  std::vector<std::shared_ptr<FolderWatcher>> watchers_;
  // The answers of the last check, one per watched probe; none before the first.
  std::optional<std::vector<ConnectorProbe>> answers_;
};

} // namespace kestro
