#include "connectors/pi/PiSessionReader.hpp"

#include <algorithm>
#include <set>

#include "connector_kit/store/SessionFormatting.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::pi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view defaultTitle = "Pi 会话";

// The file's modification time on the wall clock.
std::optional<WallTime> modificationTime(const fs::directory_entry &entry) {
  std::error_code error;
  auto written = entry.last_write_time(error);
  if (error) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(written));
}

} // namespace

std::vector<PiSessionReader::FileInfo> PiSessionReader::recentFiles() const {
  const fs::path folder = paths_.sessionsDirectory();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw SessionSourceUnavailable("未找到 Pi 会话目录：" + folder.string());
  }
  const WallTime cutoff = clock_->wallNow() - std::chrono::duration_cast<WallTime::duration>(
                                                  SessionFormatting::recentWindow);
  std::vector<FileInfo> found;
  fs::directory_iterator projects(folder, error);
  if (error) {
    return found;
  }
  for (const auto &project : projects) {
    std::error_code listing;
    fs::directory_iterator files(project.path(), listing);
    if (listing) {
      continue;
    }
    for (const auto &file : files) {
      if (file.path().extension() != ".jsonl") {
        continue;
      }
      std::error_code kind;
      if (!file.is_regular_file(kind) || kind) {
        continue;
      }
      auto modified = modificationTime(file);
      if (!modified || *modified < cutoff) {
        continue;
      }
      std::error_code sizeError;
      std::uintmax_t size = file.file_size(sizeError);
      found.push_back({file.path(), *modified, sizeError ? 0 : size});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const FileInfo &a, const FileInfo &b) {
    return a.modifiedAt > b.modifiedAt;
  });
  if (found.size() > maxTasks) {
    found.resize(maxTasks);
  }
  return found;
}

TaskRecord PiSessionReader::record(const PiSessionSummary &summary, WallTime modifiedAt,
                                   const std::string &agentId) const {
  const WallTime now = clock_->wallNow();
  const WallTime activity = summary.lastActivity.value_or(modifiedAt);
  TaskStatus status = TaskStatus::idle;
  // Compared without `now - activity`, which overflows for a time centuries away.
  if (activity >= now - SessionFormatting::idleAfter) {
    switch (summary.tail) {
    case PiSessionSummary::Tail::empty:
      status = TaskStatus::idle;
      break;
    case PiSessionSummary::Tail::completed:
      status = TaskStatus::completed;
      break;
    case PiSessionSummary::Tail::failed:
      status = TaskStatus::failed;
      break;
    case PiSessionSummary::Tail::aborted:
      status = TaskStatus::interrupted;
      break;
    case PiSessionSummary::Tail::open:
      status = now - modifiedAt <= runningWindow ? TaskStatus::running : TaskStatus::interrupted;
      break;
    }
  }
  const std::string projectName = SessionFormatting::projectName(summary.cwd);
  TaskRecord task;
  task.id = "pi:" + summary.sessionId;
  task.agentId = agentId;
  task.source = TaskSource::pi;
  task.title = summary.title ? *summary.title
                             : (projectName.empty() ? std::string(defaultTitle) : projectName);
  task.projectPath = summary.cwd;
  task.projectName = projectName;
  task.status = status;
  task.lastMessage = summary.lastAssistantText;
  task.origin = TaskOrigin::desktop;
  task.controllable = status != TaskStatus::running;
  task.startedAt = ProtocolJSON::timestamp(summary.startedAt.value_or(activity));
  task.updatedAt = ProtocolJSON::timestamp(activity);
  return task;
}

std::optional<PiSessionSummary> PiSessionReader::summarise(const fs::path &path) {
  auto content = System::readFile(path);
  if (!content) {
    return std::nullopt;
  }
  auto file = PiSessionFile::parse(*content);
  if (!file) {
    return std::nullopt;
  }
  return file->summary();
}

std::vector<TaskRecord> PiSessionReader::readTasks(const std::string &agentId) const {
  std::vector<TaskRecord> tasks;
  std::set<std::string> shown;
  for (const auto &file : recentFiles()) {
    if (auto summary = summarise(file.path); summary && shown.insert(summary->sessionId).second) {
      tasks.push_back(record(*summary, file.modifiedAt, agentId));
    }
  }
  return tasks;
}

std::optional<fs::path> PiSessionReader::sessionFile(const std::string &sessionId,
                                                     const fs::path &sessionsFolder) {
  if (sessionId.empty() || sessionId.find('/') != std::string::npos) {
    return std::nullopt;
  }
  const std::string suffix = "_" + sessionId + ".jsonl";
  std::error_code error;
  fs::directory_iterator projects(sessionsFolder, error);
  if (error) {
    return std::nullopt;
  }
  // A copied session folder holds a second file of the session: the one written last is the one
  // the session list shows, so it is the one continued and read.
  std::optional<fs::path> found;
  std::optional<WallTime> foundModifiedAt;
  for (const auto &project : projects) {
    std::error_code listing;
    fs::directory_iterator files(project.path(), listing);
    if (listing) {
      continue;
    }
    for (const auto &file : files) {
      if (!file.path().filename().string().ends_with(suffix)) {
        continue;
      }
      auto modified = modificationTime(file);
      if (!found || (modified && (!foundModifiedAt || *modified > *foundModifiedAt))) {
        found = file.path();
        foundModifiedAt = modified;
      }
    }
  }
  return found;
}

// ---- PiSessionSource -------------------------------------------------------------------------

SessionSnapshot PiSessionSource::read(const std::string &agentId) {
  std::lock_guard guard(lock_);
  auto files = reader_.recentFiles();
  std::map<fs::path, Cached> fresh;
  SessionSnapshot snapshot;
  // Files come newest first: of two files of one session, the one written last is shown.
  std::set<std::string> shown;
  for (const auto &file : files) {
    std::optional<PiSessionSummary> summary;
    auto old = cache_.find(file.path);
    if (old != cache_.end() && old->second.modifiedAt == file.modifiedAt &&
        old->second.size == file.size) {
      summary = old->second.summary;
    } else {
      summary = PiSessionReader::summarise(file.path);
      ++filesRead_;
    }
    fresh[file.path] = Cached{file.modifiedAt, file.size, summary};
    if (summary && shown.insert(summary->sessionId).second) {
      snapshot.tasks.push_back(reader_.record(*summary, file.modifiedAt, agentId));
    }
  }
  cache_ = std::move(fresh);
  snapshot.projects = SessionFormatting::projects(snapshot.tasks, agentId);
  return snapshot;
}

std::size_t PiSessionSource::filesRead() const {
  std::lock_guard guard(lock_);
  return filesRead_;
}

} // namespace kestro::pi
