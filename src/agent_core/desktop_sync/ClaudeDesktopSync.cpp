#include "agent_core/desktop_sync/ClaudeDesktopSync.hpp"

#include <algorithm>
#include <charconv>

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace {

const PlatformLogger &syncLog() {
  static const PlatformLogger log = PlatformLogger::agent("claude-desktop-sync");
  return log;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view claudePrefix = "claude:";

} // namespace

namespace ClaudeDesktopResume {

std::filesystem::path defaultIndexRoot(const std::string &home) {
  return std::filesystem::path(home) / "Library/Application Support/Claude/claude-code-sessions";
}

std::optional<std::string> sessionId(std::string_view taskId) {
  if (taskId.substr(0, claudePrefix.size()) != claudePrefix) {
    return std::nullopt;
  }
  const std::string_view rest = taskId.substr(claudePrefix.size());
  if (!isUUID(rest)) {
    return std::nullopt;
  }
  return std::string(rest);
}

std::optional<std::string> url(const TaskRecord &task) {
  if (task.source != TaskSource::claude) {
    return std::nullopt;
  }
  auto session = sessionId(task.id);
  if (!session) {
    return std::nullopt;
  }
  return "claude://resume?session=" + *session;
}

std::optional<std::vector<std::uint64_t>> numericComponents(std::string_view version) {
  const auto first = version.find_first_of("0123456789");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = version.substr(first);
  std::vector<std::uint64_t> values;
  for (int part = 0; part < 3; ++part) {
    const auto dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') {
      ++digits;
    }
    if (digits == 0) {
      break;
    }
    std::uint64_t value = 0;
    auto parsed = std::from_chars(piece.data(), piece.data() + digits, value);
    if (parsed.ec != std::errc()) {
      break;
    }
    values.push_back(value);
    if (digits < piece.size() || dot == std::string_view::npos) {
      break;
    }
    rest = rest.substr(dot + 1);
  }
  if (values.empty()) {
    return std::nullopt;
  }
  values.resize(3, 0);
  return values;
}

bool supportsResume(std::string_view version) {
  auto given = numericComponents(version);
  auto minimum = numericComponents(minimumVersion);
  return given && minimum && *given >= *minimum;
}

std::optional<bool> desktopIndexContains(std::string_view taskId,
                                         const std::filesystem::path &indexRoot) {
  auto session = sessionId(taskId);
  if (!session) {
    return std::nullopt;
  }
  const std::string wanted = "local_" + *session + ".json";
  std::error_code error;
  std::filesystem::directory_iterator roots(indexRoot, error);
  if (error) {
    return std::nullopt;
  }
  for (const auto &first : roots) {
    std::error_code inner;
    std::filesystem::directory_iterator seconds(first.path(), inner);
    if (inner) {
      continue;
    }
    for (const auto &second : seconds) {
      std::error_code exists;
      if (std::filesystem::exists(second.path() / wanted, exists)) {
        return true;
      }
    }
  }
  return false;
}

} // namespace ClaudeDesktopResume

ClaudeDesktopSyncRecord::ClaudeDesktopSyncRecord(std::optional<std::filesystem::path> url)
    : url_(std::move(url)) {
  if (url_) {
    load();
  }
}

std::filesystem::path
ClaudeDesktopSyncRecord::defaultURL(const std::filesystem::path &supportDirectory) {
  return supportDirectory / "claude-desktop-sync.json";
}

bool ClaudeDesktopSyncRecord::isDue(const std::string &taskId,
                                    std::chrono::system_clock::time_point now) const {
  auto found = entries_.find(taskId);
  if (found == entries_.end()) {
    return true;
  }
  const Entry &entry = found->second;
  return !entry.done && entry.attempts < maxAttempts &&
         entry.lastAttemptAt <= ProtocolJSON::timestamp(now - retryInterval);
}

bool ClaudeDesktopSyncRecord::wasAttempted(const std::string &taskId) const {
  auto found = entries_.find(taskId);
  return found != entries_.end() && found->second.attempts > 0;
}

std::vector<std::string> ClaudeDesktopSyncRecord::unconfirmed() const {
  std::vector<std::string> ids;
  for (const auto &[id, entry] : entries_) {
    if (!entry.done) {
      ids.push_back(id);
    }
  }
  return ids;
}

void ClaudeDesktopSyncRecord::markAttempted(const std::string &taskId,
                                            std::chrono::system_clock::time_point at) {
  Entry entry = entries_.count(taskId) ? entries_[taskId] : Entry{taskId, 0, "", false};
  entry.attempts += 1;
  entry.lastAttemptAt = ProtocolJSON::timestamp(at);
  entries_[taskId] = entry;
  persist();
}

void ClaudeDesktopSyncRecord::markDone(const std::string &taskId,
                                       std::chrono::system_clock::time_point at) {
  if (auto found = entries_.find(taskId); found != entries_.end()) {
    found->second.done = true;
  } else {
    entries_[taskId] = Entry{taskId, 0, ProtocolJSON::timestamp(at), true};
  }
  persist();
}

void ClaudeDesktopSyncRecord::persist() {
  if (entries_.size() > limit) {
    PhoneTaskArchive::Contents times;
    for (const auto &[id, entry] : entries_) {
      times[id] = entry.lastAttemptAt;
    }
    const auto kept = PhoneTaskArchive::trimmed(std::move(times), limit);
    std::erase_if(entries_, [&](const auto &item) { return !kept.count(item.first); });
  }
  if (!url_) {
    return;
  }
  try {
    Json sessions = Json::array();
    for (const auto &[id, entry] : entries_) {
      sessions.push_back(Json{{"taskId", entry.taskId},
                              {"attempts", entry.attempts},
                              {"lastAttemptAt", entry.lastAttemptAt},
                              {"done", entry.done}});
    }
    Json root{{"version", 1}, {"sessions", std::move(sessions)}};
    ArchiveFile::writePrivate(*url_, ProtocolJSON::encode(root));
  } catch (const std::exception &error) {
    syncLog().error(LogMessage() << "写 claude-desktop-sync.json 失败："
                                 << logPublic(error.what()));
  }
}

void ClaudeDesktopSyncRecord::load() {
  auto text = ArchiveFile::read(*url_);
  if (!text) {
    return;
  }
  std::vector<Entry> loaded;
  try {
    Json root = ProtocolJSON::parse(*text);
    JSONReader reader(root);
    reader.object();
    reader.required<std::int64_t>("version");
    for (const auto &value : reader.member("sessions").array()) {
      JSONReader session(value);
      Entry entry;
      entry.taskId = session.required<std::string>("taskId");
      entry.attempts = static_cast<int>(session.required<std::int64_t>("attempts"));
      entry.lastAttemptAt = session.required<std::string>("lastAttemptAt");
      entry.done = session.required<bool>("done");
      loaded.push_back(std::move(entry));
    }
  } catch (const std::exception &error) {
    syncLog().error(LogMessage() << "claude-desktop-sync.json 解析失败，当作没交过："
                                 << logPublic(error.what()));
    loadFailed_ = true;
    return;
  }
  for (auto &entry : loaded) {
    if (!entry.taskId.empty()) {
      entries_[entry.taskId] = std::move(entry);
    }
  }
}

namespace ClaudeDesktopSync {

bool isSettled(TaskStatus status) {
  return status == TaskStatus::completed || status == TaskStatus::interrupted ||
         status == TaskStatus::idle;
}

bool shouldImport(bool desktopRunning, bool desktopJustActivated, bool anotherAppFullscreen,
                  Duration idle) {
  return desktopRunning &&
         (desktopJustActivated || (!anotherAppFullscreen && idle >= idleThreshold));
}

std::vector<TaskRecord> pending(const std::vector<TaskRecord> &tasks,
                                std::chrono::system_clock::time_point since,
                                std::chrono::system_clock::time_point now,
                                const ClaudeDesktopSyncRecord &record) {
  const std::string cutoff = ProtocolJSON::timestamp(std::max(since, now - maxAge));
  std::vector<TaskRecord> due;
  for (const auto &task : tasks) {
    if (task.source == TaskSource::claude && task.updatedAt >= cutoff &&
        record.isDue(task.id, now) && isSettled(task.status) && ClaudeDesktopResume::url(task)) {
      due.push_back(task);
    }
  }
  std::stable_sort(due.begin(), due.end(), [](const TaskRecord &a, const TaskRecord &b) {
    return a.updatedAt != b.updatedAt ? a.updatedAt < b.updatedAt : a.id < b.id;
  });
  return due;
}

std::vector<TaskRecord> toNotify(const std::vector<TaskRecord> &tasks,
                                 const ClaudeDesktopSyncRecord &record) {
  std::vector<TaskRecord> chosen;
  for (const auto &task : tasks) {
    if (chosen.size() >= batchLimit) {
      break;
    }
    if (!record.wasAttempted(task.id)) {
      chosen.push_back(task);
    }
  }
  return chosen;
}

} // namespace ClaudeDesktopSync

} // namespace kestro
