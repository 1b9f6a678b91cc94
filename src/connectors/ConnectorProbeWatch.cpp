/*
 * Turns folder changes into fresh probe runs and reports when the combined answers differ from the
 * previous ones. Watchers created at start or rewatch call requestCheck, which keeps one check
 * task going and folds further requests into a repeat. checkLoop runs the probes through
 * runBlocking, then compares and stores their answers. serial_ ties a check to the run that began
 * it, so answers that arrive after a stop are dropped. The object must be owned by a shared_ptr
 * before start, because watchers and checks reach it through weak references.
 */
#include "connectors/ConnectorProbeWatch.hpp"

namespace kestro {

std::vector<ConnectorProbeWatch::Watched>
ConnectorProbeWatch::catalogue(const ConnectorCatalogue::Inputs &given) {
  const ConnectorCatalogue::Inputs inputs = given.withDefaults();
  std::vector<Watched> watched;
  auto claudePaths = inputs.claudePaths;
  watched.push_back(Watched{[claudePaths] { return claudePaths().claudeHome; },
                            ConnectorCatalogue::claude(inputs.claudePaths, inputs.claudeBinary,
                                                       inputs.claudeHooksInstalled)
                                .probe});
  auto codexPaths = inputs.codexPaths;
  watched.push_back(
      Watched{[codexPaths] { return codexPaths().codexHome; },
              ConnectorCatalogue::codex(inputs.codexPaths, inputs.codexBinary).probe});
  return watched;
}

std::shared_ptr<ConnectorProbeWatch> ConnectorProbeWatch::make(Executor executor,
                                                               std::vector<Watched> watched,
                                                               std::function<void()> onChange,
                                                               Options options) {
  return std::make_shared<ConnectorProbeWatch>(std::move(executor), std::move(watched),
                                               std::move(onChange), std::move(options));
}

ConnectorProbeWatch::ConnectorProbeWatch(Executor executor, std::vector<Watched> watched,
                                         std::function<void()> onChange, Options options)
    : executor_(std::move(executor)), watched_(std::move(watched)), onChange_(std::move(onChange)),
      options_(std::move(options)) {}

ConnectorProbeWatch::~ConnectorProbeWatch() { stop(); }

void ConnectorProbeWatch::start() {
  if (running_) {
    return;
  }
  running_ = true;
  ++serial_;
  // Watching begins before the first check is requested, so a change made while the probes run
  // asks for another check instead of slipping by.
  watchFolders();
  requestCheck();
}

void ConnectorProbeWatch::stop() {
  running_ = false;
  ++serial_;
  for (const auto &watcher : watchers_) {
    watcher->stop();
  }
  watchers_.clear();
  if (checkTask_) {
    checkTask_.cancel();
    checkTask_ = {};
  }
  checkAgain_ = false;
  // Without old answers, the first check after a restart only sets a new baseline and reports
  // nothing.
  answers_.reset();
}

// Keeps serial_ and answers_, unlike a stop and start: a check under way stays valid and is
// repeated, and an answer that differs because the folder moved is still reported.
void ConnectorProbeWatch::rewatch() {
  if (!running_) {
    return;
  }
  for (const auto &watcher : watchers_) {
    watcher->stop();
  }
  watchers_.clear();
  watchFolders();
  requestCheck();
}

void ConnectorProbeWatch::watchFolders() {
  FolderWatcher::Options folderOptions;
  folderOptions.clock = options_.clock;
  folderOptions.forcePolling = options_.forcePolling;
  // The probes read whether these folders exist: the watch must not make them.
  folderOptions.createFolder = false;
  std::weak_ptr<ConnectorProbeWatch> weak = weak_from_this();
  for (const auto &each : watched_) {
    auto watcher = FolderWatcher::make(
        executor_, each.folder(), options_.debounce,
        [weak] {
          if (auto self = weak.lock()) {
            self->requestCheck();
          }
        },
        folderOptions);
    watcher->start();
    watchers_.push_back(std::move(watcher));
  }
}

void ConnectorProbeWatch::requestCheck() {
  if (!running_) {
    return;
  }
  if (checkTask_ && !checkTask_.isFinished()) {
    checkAgain_ = true;
    return;
  }
  checkTask_ = spawnTask(executor_, checkLoop(weak_from_this(), serial_), "connector probe check");
}

Awaitable<void> ConnectorProbeWatch::checkLoop(std::weak_ptr<ConnectorProbeWatch> weak,
                                               std::uint64_t serial) {
  for (;;) {
    std::vector<std::function<ConnectorProbe()>> probes;
    {
      // The strong reference ends with this block, so the object can be destroyed while the probes
      // run.
      auto self = weak.lock();
      if (!self || self->serial_ != serial) {
        co_return;
      }
      // Cleared before the probes run, not after: a request arriving during the run sets it again
      // and earns another pass.
      self->checkAgain_ = false;
      for (const auto &each : self->watched_) {
        probes.push_back(each.probe);
      }
    }
    // The probes test files and look programs up: never on the main context.
    auto run = [probes] {
      std::vector<ConnectorProbe> answers;
      for (const auto &probe : probes) {
        // An empty probe still adds an answer, which keeps the positions in step with watched_.
        answers.push_back(probe ? probe() : ConnectorProbe{});
      }
      return answers;
    };
    std::vector<ConnectorProbe> answers = co_await runBlocking(std::move(run));
    auto self = weak.lock();
    if (!self || self->serial_ != serial) {
      co_return;
    }
    ++self->checksMade_;
    const bool changed = self->answers_ && *self->answers_ != answers;
    self->answers_ = std::move(answers);
    if (changed && self->onChange_) {
      self->onChange_();
    }
    // The callback may have stopped or restarted the watch, so the serial is compared again;
    // otherwise this loop could act on a newer run's flag.
    if (!self->checkAgain_ || self->serial_ != serial) {
      co_return;
    }
  }
}

} // namespace kestro
