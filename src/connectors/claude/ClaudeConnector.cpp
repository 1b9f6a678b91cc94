#include "connectors/claude/ClaudeConnector.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

std::shared_ptr<ClaudeModelOffer> makeOffer(const ClaudeConnector::BinaryFunction &binary,
                                            const std::shared_ptr<TaskStore> &store,
                                            const std::shared_ptr<Clock> &clock) {
  ClaudeModelOffer::Dependencies offer;
  offer.binary = binary;
  offer.registry = store ? store->connectors() : nullptr;
  offer.clock = clock;
  return ClaudeModelOffer::make(std::move(offer));
}

} // namespace

// ---- construction and stop ------------------------------------------------------------------

std::vector<Duration> ClaudeConnector::defaultTitleRetryDelays() {
  using std::chrono::seconds;
  return {seconds(0), seconds(3), seconds(10), seconds(30), seconds(60)};
}

ClaudeConnector::ClaudeConnector(Executor executor, Configuration configuration)
    : executor_(std::move(executor)),
      clock_(Clock::required(configuration.clock, "ClaudeConnector")),
      store_(std::move(configuration.store)), paths_(std::move(configuration.paths)),
      binary_(configuration.binary ? std::move(configuration.binary)
                                   : BinaryFunction([clock = clock_] {
                                       return ClaudePaths::detect({.clock = clock});
                                     })),
      offer_(makeOffer(binary_, store_, clock_)), sessions_(store_, clock_, offer_),
      holds_(sessions_, store_, clock_,
             configuration.approvalTimeout.value_or(defaultApprovalTimeout),
             [this](Duration after, std::function<void(ClaudeHolds &)> job) {
               startCleanup(after, std::move(job));
             }),
      runs_({.executor = executor_,
             .tasks = &tasks_,
             .clock = clock_,
             .owner = [this] { return std::shared_ptr<void>(shared_from_this()); },
             .sessions = &sessions_,
             .holds = &holds_,
             .offer = offer_,
             .binary = binary_,
             .tools = std::move(configuration.tools),
             .registry = std::move(configuration.registry),
             .directoryProbe = std::move(configuration.directoryProbe),
             .baseEnvironment = std::move(configuration.baseEnvironment),
             .currentDirectory = std::move(configuration.currentDirectory)}),
      titleRetryDelays_(configuration.titleRetryDelays.value_or(defaultTitleRetryDelays())),
      turnEndCheckInterval_(
          configuration.turnEndCheckInterval.value_or(defaultTurnEndCheckInterval)),
      presenceSweepInterval_(
          configuration.presenceSweepInterval.value_or(defaultPresenceSweepInterval)) {
  sessions_.onApplied([this](const ClaudeHookEvent &event) {
    refreshAppTitle(event);
    scheduleTurnEndCheck();
  });
}

Awaitable<std::shared_ptr<ClaudeConnector>> ClaudeConnector::create(Executor executor,
                                                                    Configuration configuration) {
  auto connector = std::make_shared<ClaudeConnector>(std::move(executor), std::move(configuration));
  co_await connector->offer_->load();
  co_return connector;
}

void ClaudeConnector::stop() {
  runs_.stop();
  sessions_.clearSuperseded();
  for (const auto &[id, refresh] : titleRefreshes_) {
    refresh.second.cancel();
  }
  titleRefreshes_.clear();
  if (turnEndCheck_) {
    turnEndCheck_->cancel();
    turnEndCheck_.reset();
  }
  if (presenceSweep_) {
    presenceSweep_->cancel();
    presenceSweep_.reset();
  }
  transcriptMissing_.clear();
  desktopMissing_.clear();
}

Awaitable<void> ClaudeConnector::shutdown() {
  auto self = shared_from_this();
  stop();
  // The runs' trees are ended first; then the timers and readers still waiting are cancelled.
  for (const auto &ending : runs_.takeTerminations()) {
    co_await ending.join();
  }
  co_await tasks_.shutdown();
}

// ---- the phone's start and follow-up -----------------------------------------------------------

Awaitable<ConnectorOutcome> ClaudeConnector::startTask(StartRequest request) {
  auto self = shared_from_this();
  co_return co_await runs_.start(std::move(request));
}

Awaitable<ConnectorOutcome> ClaudeConnector::followUpTask(FollowUpRequest request) {
  auto self = shared_from_this();
  co_return co_await runs_.followUp(std::move(request));
}

} // namespace kestro
