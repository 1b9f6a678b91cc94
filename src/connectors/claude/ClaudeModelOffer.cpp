#include "connectors/claude/ClaudeModelOffer.hpp"

#include <utility>

#include "platform/SystemSupport.hpp"

namespace kestro {

namespace {

// The path with every link resolved; a path that cannot be resolved stays as it is.
Awaitable<std::optional<std::string>> resolved(std::optional<std::string> path) {
  if (!path) {
    co_return std::nullopt;
  }
  auto job = [path = *path] { return System::finalPath(path).value_or(path); };
  co_return co_await runBlocking(std::move(job));
}

std::string versionText(const ClaudeModels::Version &version) {
  std::string text;
  for (auto number : version) {
    if (!text.empty()) {
      text += '.';
    }
    text += std::to_string(number);
  }
  return text;
}

} // namespace

std::shared_ptr<ClaudeModelOffer> ClaudeModelOffer::make(Dependencies dependencies) {
  return std::shared_ptr<ClaudeModelOffer>(new ClaudeModelOffer(std::move(dependencies)));
}

ClaudeModelOffer::ClaudeModelOffer(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
  dependencies_.clock = Clock::required(std::move(dependencies_.clock), "ClaudeModelOffer");
}

Awaitable<void> ClaudeModelOffer::load() {
  auto self = shared_from_this();
  auto binary = co_await dependencies_.binary();
  auto program = co_await resolved(binary);
  effortsBinary_ = program;
  auto efforts = co_await ClaudeModels::effortsForBinary(binary, dependencies_.clock,
                                                         dependencies_.helpTimeLimit);
  if (effortsBinary_ == program) {
    supportedEfforts_ = std::move(efforts);
  }
  publish();
}

Awaitable<void> ClaudeModelOffer::refreshSupportedEfforts() {
  auto self = shared_from_this();
  auto binary = co_await dependencies_.binary();
  auto program = co_await resolved(binary);
  if (program == effortsBinary_) {
    co_return;
  }
  effortsBinary_ = program;
  auto efforts = co_await ClaudeModels::effortsForBinary(binary, dependencies_.clock,
                                                         dependencies_.helpTimeLimit);
  // A refresh begun meanwhile for another program has the newer answer.
  if (effortsBinary_ != program || efforts == supportedEfforts_) {
    co_return;
  }
  supportedEfforts_ = std::move(efforts);
  publish();
}

void ClaudeModelOffer::noteModel(std::string_view name) {
  auto parsed = ClaudeModels::parse(name);
  if (!parsed || !parsed->version) {
    return;
  }
  auto known = modelVersions_.find(parsed->family);
  if (known != modelVersions_.end() && !ClaudeModels::isOlder(known->second, *parsed->version)) {
    return;
  }
  modelVersions_[parsed->family] = std::move(*parsed->version);
  if (supportedEfforts_) {
    publish();
  }
}

std::optional<std::vector<ModelOption>> ClaudeModelOffer::modelOptions() const {
  if (!supportedEfforts_) {
    return std::nullopt;
  }
  std::vector<ModelOption> options;
  for (const auto &family : ClaudeModels::families) {
    ModelOption option;
    option.id = std::string(family.id);
    option.displayName = std::string(family.name);
    if (auto version = modelVersions_.find(option.id); version != modelVersions_.end()) {
      option.displayName += " " + versionText(version->second);
    }
    if (family.adjustable) {
      option.efforts = supportedEfforts_;
    }
    options.push_back(std::move(option));
  }
  return options;
}

void ClaudeModelOffer::publish() {
  if (dependencies_.registry &&
      dependencies_.registry->setModels(modelOptions(), ConnectorKind::claude)) {
    modelsChanged_ = true;
  }
}

} // namespace kestro
