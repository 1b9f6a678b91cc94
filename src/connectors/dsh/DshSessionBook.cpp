// The disk scan, the `dsh` list handed to the task store, phone-started sessions the harness has
// deleted, and the lookup of a session's log.

#include "connectors/dsh/DshSessionBook.hpp"

#include <system_error>
#include <utility>

#include "connector_kit/store/SessionFormatting.hpp"

namespace kestro::dsh {

namespace {

Awaitable<std::optional<std::set<std::string>>> listSessionTree(std::filesystem::path directory) {
  auto listing = [directory] { return DshSessionScanner::sessionIdsOnDisk(directory); };
  auto ids = co_await runBlocking(std::move(listing));
  co_return ids;
}

// The headers of many logs, read with the node of the installation at hand; none on failure.
Awaitable<std::map<std::filesystem::path, DshSessionHeader>>
readHeaders(std::optional<std::string> node, DshTranscriptDecoder::Runner runner,
            std::vector<std::filesystem::path> files) {
  try {
    DshTranscriptDecoder decoder(std::move(node), std::move(runner));
    auto headers = co_await decoder.headers(std::move(files));
    co_return headers;
  } catch (const std::exception &) {
    co_return std::map<std::filesystem::path, DshSessionHeader>{};
  }
}

} // namespace

std::shared_ptr<DshSessionBook> DshSessionBook::make(Configuration configuration) {
  return std::make_shared<DshSessionBook>(std::move(configuration));
}

DshSessionBook::DshSessionBook(Configuration configuration)
    : paths_(std::move(configuration.paths)), store_(std::move(configuration.store)),
      acp_(std::move(configuration.acp)), link_(std::move(configuration.link)),
      live_(std::move(configuration.live)), installation_(std::move(configuration.installation)),
      sessionTree_(configuration.sessionTree ? std::move(configuration.sessionTree)
                                             : listSessionTree),
      clock_(Clock::required(std::move(configuration.clock), "DshSessionBook")),
      isRunning_(std::move(configuration.isRunning)) {
  if (!installation_) {
    installation_ = [] { return std::optional<DshInstallation>(); };
  }
  auto installation = installation_;
  auto runner = configuration.transcriptRunner;
  auto headers = [installation, runner](std::vector<std::filesystem::path> files) {
    auto found = installation();
    return readHeaders(found ? found->node : std::nullopt, runner, std::move(files));
  };
  scanner_ = std::make_shared<DshSessionScanner>(paths_, clock_, std::move(headers));
}

void DshSessionBook::useWebList() {
  hasBaseline_ = true;
  scanned_.reset();
}

void DshSessionBook::reset() {
  hasBaseline_ = false;
  scanned_.reset();
}

Awaitable<void> DshSessionBook::scan() {
  auto self = shared_from_this();
  auto scanner = scanner_;
  auto summaries = co_await scanner->scan();
  std::map<std::string, DshSessionSummary> byId;
  for (auto &summary : summaries) {
    // Newest first: the first summary of an id wins.
    byId.emplace(summary.sessionId, std::move(summary));
  }
  scanned_ = std::move(byId);
  hasBaseline_ = true;
}

Awaitable<void> DshSessionBook::reconcile() {
  auto self = shared_from_this();
  if (!hasBaseline_ || !isRunning()) {
    co_return;
  }
  const std::int64_t generation = ++reconcileGeneration_;
  const WallTime current = now();

  std::vector<DshSessionFacts> base;
  if (link_->link()) {
    base = live_->facts();
  } else {
    if (!scanned_) {
      co_return;
    }
    for (const auto &[id, summary] : *scanned_) {
      base.push_back(DshSessionFacts::fromScanned(summary, current));
    }
  }
  const bool controllable = link_->link().has_value() || installation_().has_value();

  auto side = acp_;
  auto acpTasks = co_await side->staticTasks();
  const bool forgot = co_await forgetDeletedAcpSessions(acpTasks, base);
  if (forgot) {
    acpTasks = co_await side->staticTasks();
  }
  auto records = DshTaskMapping::merged(base, acpTasks, live_->states(), controllable, current);
  const std::string agentId = store_->identity().agentId;

  // A newer pass started meanwhile, or the connector stopped: this pass's list is stale.
  if (reconcileGeneration_ != generation || !hasBaseline_ || !isRunning()) {
    co_return;
  }
  store_->reconcile(TaskSource::dsh, records, SessionFormatting::projects(records, agentId));
}

Awaitable<bool> DshSessionBook::forgetDeletedAcpSessions(std::vector<TaskRecord> acpTasks,
                                                         std::vector<DshSessionFacts> base) {
  auto self = shared_from_this();
  std::set<std::string> inBase;
  for (const auto &facts : base) {
    inBase.insert(facts.sessionId);
  }
  std::vector<std::string> missing;
  for (const auto &record : acpTasks) {
    auto id = DshTaskMapping::sessionId(record.id);
    if (id && !inBase.contains(*id)) {
      missing.push_back(*id);
    }
  }
  auto side = acp_;
  if (missing.empty()) {
    co_await side->noteSeen(inBase);
    co_return false;
  }
  const auto directory = paths_.sessionsDirectory();
  const WallTime started = now();
  auto tree = sessionTree_;
  auto onDisk = co_await tree(directory);
  if (!onDisk) {
    co_return false;
  }
  std::set<std::string> present = std::move(*onDisk);
  present.insert(inBase.begin(), inBase.end());
  const bool forgot = co_await side->forgetDeleted(std::move(present), WallTime::min(), started);
  co_return forgot;
}

std::optional<std::filesystem::path> DshSessionBook::logFile(const std::string &session) {
  namespace fs = std::filesystem;
  // A phone-supplied id becomes part of a path only as one safe segment.
  if (!isSafeSessionId(session)) {
    return std::nullopt;
  }
  std::optional<fs::path> candidate;
  if (scanned_) {
    if (auto found = scanned_->find(session); found != scanned_->end()) {
      candidate = found->second.logFile;
    }
  }
  if (!candidate) {
    if (auto found = logFiles_.find(session); found != logFiles_.end()) {
      candidate = found->second;
    }
  }
  std::error_code error;
  if (candidate && !candidate->empty() && fs::exists(*candidate, error)) {
    return candidate;
  }
  std::vector<fs::path> groups;
  for (fs::directory_iterator it(paths_.sessionsDirectory(), error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().string().starts_with(".")) {
      groups.push_back(it->path());
    }
  }
  for (const auto &group : groups) {
    if (auto log = DshSessionFiles::logFile(group / session)) {
      logFiles_[session] = *log;
      return log;
    }
  }
  for (const auto &group : groups) {
    std::error_code inner;
    for (fs::directory_iterator it(group, inner), end; !inner && it != end; it.increment(inner)) {
      const std::string name = it->path().filename().string();
      if (name.find('~') == std::string::npos ||
          DshSessionScanner::decodeSegment(name) != session) {
        continue;
      }
      if (auto log = DshSessionFiles::logFile(it->path())) {
        logFiles_[session] = *log;
        return log;
      }
    }
  }
  return std::nullopt;
}

} // namespace kestro::dsh
