#include "connectors/claude/ClaudeConnector.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "connector_kit/files/MediaType.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeHookOutput.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

Awaitable<void> terminateTree(std::shared_ptr<ChildProcess> child) { co_await child->terminate(); }

// A run ends before its input does: at the end of its input while a permission waits, Claude
// Code takes the request as failed and asks the model once more.
std::shared_ptr<ClaudeModelOffer> makeOffer(const ClaudeConnector::BinaryFunction &binary,
                                            const std::shared_ptr<TaskStore> &store,
                                            const std::shared_ptr<Clock> &clock) {
  ClaudeModelOffer::Dependencies offer;
  offer.binary = binary;
  offer.registry = store ? store->connectors() : nullptr;
  offer.clock = clock;
  return ClaudeModelOffer::make(std::move(offer));
}

Awaitable<void> endRun(std::shared_ptr<ChildProcess> child,
                       std::shared_ptr<ClaudeControlChannel> channel) {
  co_await child->terminate();
  if (channel) {
    channel->close();
  }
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
      tools_(std::move(configuration.tools)), registry_(std::move(configuration.registry)),
      directoryProbe_(std::move(configuration.directoryProbe)),
      baseEnvironment_(std::move(configuration.baseEnvironment)),
      currentDirectory_(std::move(configuration.currentDirectory)),
      offer_(makeOffer(binary_, store_, clock_)), sessions_(store_, clock_, offer_),
      holds_(sessions_, store_, clock_,
             configuration.approvalTimeout.value_or(defaultApprovalTimeout),
             [this](Duration after, std::function<void(ClaudeHolds &)> job) {
               startCleanup(after, std::move(job));
             }),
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
  markCutRuns();
  // The runs that still live are ended first, and what they wait on is never answered: a
  // denial would reach Claude Code before the signal and let it take one more model step.
  std::map<std::string, std::shared_ptr<ClaudeControlChannel>> ending;
  for (const auto &[id, child] : ownProcesses_) {
    if (!child->exitStatus()) {
      auto control = controls_.find(id);
      ending[id] = control == controls_.end() ? nullptr : control->second;
    }
  }
  holds_.stop(
      [&ending](const std::shared_ptr<ClaudeControlChannel> &channel) {
        return std::any_of(ending.begin(), ending.end(),
                           [&](const auto &run) { return run.second == channel; });
      },
      std::string(stoppedText));
  for (const auto &[id, channel] : controls_) {
    if (!ending.contains(id)) {
      channel->close();
    }
  }
  controls_.clear();
  queued_.clear();
  ++stops_;
  for (const auto &[id, child] : ownProcesses_) {
    if (auto run = ending.find(id); run != ending.end()) {
      terminations_.push_back(tasks_.spawn(executor_, endRun(child, run->second), "claude stop"));
    }
  }
  ownProcesses_.clear();
  // A run still waiting for its session id fails on the stop; its tree ends here.
  for (const auto &[serial, child] : startingRuns_) {
    if (!child->exitStatus()) {
      terminations_.push_back(tasks_.spawn(executor_, terminateTree(child), "claude stop"));
    }
  }
  startingRuns_.clear();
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

void ClaudeConnector::markCutRuns() {
  std::vector<std::string> cut;
  for (const auto &[id, child] : ownProcesses_) {
    auto control = controls_.find(id);
    // A run whose result came has answered its turn; only its exit is left.
    const bool answered = control == controls_.end() || control->second->isClosed();
    if (!child->exitStatus() && !answered && sessions_.contains(id)) {
      cut.push_back(id);
    }
  }
  for (const auto &id : cut) {
    const std::string cwd = sessions_.find(id)->projectPath;
    sessions_.apply(ClaudeSessionTable::synthetic(ClaudeHookEvent::Kind::stop, id, cwd),
                    [](Session &session, const ClaudeHookEvent &) {
                      session.setStatus(TaskStatus::interrupted);
                      session.pendingRequest.reset();
                    });
  }
  if (!cut.empty()) {
    sessions_.publish(true);
  }
}

Awaitable<void> ClaudeConnector::shutdown() {
  auto self = shared_from_this();
  stop();
  // The runs' trees are ended first; then the timers and readers still waiting are cancelled.
  for (const auto &ending : std::exchange(terminations_, {})) {
    co_await ending.join();
  }
  co_await tasks_.shutdown();
}

std::size_t ClaudeConnector::queuedCount(const std::string &sessionId) const {
  auto found = queued_.find(sessionId);
  return found == queued_.end() ? 0 : found->second.size();
}

// ---- helpers ------------------------------------------------------------------------------

std::string ClaudeConnector::nativeId(const std::string &taskId) {
  auto colon = taskId.find(':');
  if (colon == std::string::npos) {
    return taskId;
  }
  std::string id = taskId.substr(colon + 1);
  if (id.empty()) {
    throw ConnectorError::refusal("任务 id 不合法：" + taskId);
  }
  return id;
}

std::string ClaudeConnector::mediaType(const std::filesystem::path &file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) {
    extension.erase(0, 1);
  }
  return MediaType::imageType(extension, {"png", "heic", "webp", "gif"});
}

std::string
ClaudeConnector::stdinPayload(const std::string &prompt,
                              const std::vector<std::pair<std::string, std::string>> &images) {
  Json content = Json::array();
  for (const auto &[data, type] : images) {
    content.push_back({{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", type}, {"data", data}}}});
  }
  if (!text::isBlank(prompt) || images.empty()) {
    content.push_back({{"type", "text"}, {"text", prompt}});
  }
  Json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
  return claude::compactText(line) + "\n";
}

std::pair<std::optional<std::string>, std::optional<std::string>>
ClaudeConnector::resolve(const ModelSelection &selection, const Session *current,
                         const std::vector<ModelOption> &options) {
  std::optional<std::string> model;
  if (selection.model) {
    if (!ClaudeModels::option(selection.model, options)) {
      throw ConnectorError::refusal("Claude Code 没有「" + *selection.model + "」这个模型");
    }
    model = selection.model;
  } else if (current) {
    model = current->chosenModel;
  }
  std::optional<std::string> lookup = selection.model;
  if (!lookup && current) {
    lookup = current->chosenModel ? current->chosenModel : current->model;
  }
  std::vector<std::string> efforts;
  if (auto option = ClaudeModels::option(lookup, options)) {
    efforts = option->efforts.value_or(std::vector<std::string>{});
  } else if (!options.empty()) {
    efforts = options.front().efforts.value_or(std::vector<std::string>{});
  }
  std::optional<std::string> effort;
  if (selection.effort) {
    if (std::find(efforts.begin(), efforts.end(), *selection.effort) == efforts.end()) {
      if (efforts.empty()) {
        throw ConnectorError::refusal("这个模型不能调思考强度");
      }
      throw ConnectorError::refusal("Claude Code 没有「" + *selection.effort + "」这档思考强度");
    }
    effort = selection.effort;
  } else if (current && current->chosenEffort &&
             std::find(efforts.begin(), efforts.end(), *current->chosenEffort) != efforts.end()) {
    effort = current->chosenEffort;
  }
  return {model, effort};
}

std::optional<std::string> ClaudeConnector::sessionName(const std::string &prompt) {
  std::string cut = text::prefix(text::trimmed(prompt), titleLimit);
  std::string name;
  bool gap = false;
  for (std::size_t at = 0; at < cut.size();) {
    auto point = text::codePointAt(cut, at);
    std::size_t length = point ? point->length : 1;
    char32_t value = point ? point->value : 0xFFFD;
    bool control = value < 0x20 || (value >= 0x7F && value <= 0x9F);
    if (control || text::isWhiteSpace(value)) {
      gap = true;
    } else {
      if (gap && !name.empty()) {
        name += ' ';
      }
      gap = false;
      name.append(cut, at, length);
    }
    at += length;
  }
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

void ClaudeConnector::applyPromptTitle(Session &session, const std::string &prompt,
                                       bool hasImages) {
  std::string title = text::prefix(text::trimmed(prompt), titleLimit);
  if (!title.empty()) {
    session.title = std::move(title);
    session.titleSource = TitleSource::prompt;
  } else if (hasImages) {
    session.title = "图片";
    session.titleSource = TitleSource::placeholder;
  }
}

} // namespace kestro
