/*
 * Holds the archive's lists in memory and mirrors them to the file. The constructor loads the file
 * once; after that records() answers from byConnector_, while remember() and forget() change the
 * map first and then call save(), which writes all of it. Records pass through cleaned() on the
 * way in, whether from the file or from a caller, and pruned() applies the age rule after loading
 * and on every remember().
 */
#include "connectors/acp/AcpSessionArchive.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

using Lists = std::map<std::string, std::vector<TaskRecord>>;

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

// A whole-second ISO-8601 time; records with anything else are never aged out.
std::optional<WallTime> recordTime(const std::string &text) {
  if (text.find('.') != std::string::npos) {
    return std::nullopt;
  }
  auto instant = parseTimestamp(text);
  if (!instant) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<WallTime::duration>(*instant);
}

} // namespace

std::filesystem::path AcpSessionArchive::defaultURL() {
  return System::defaultSupportDirectory() / fileName;
}

AcpSessionArchive::AcpSessionArchive(std::optional<std::filesystem::path> url,
                                     std::shared_ptr<Clock> clock)
    : url_(std::move(url)), clock_(std::move(clock)) {
  load();
}

TaskRecord AcpSessionArchive::cleaned(TaskRecord record) {
  record.lastMessage.reset();
  record.pendingRequest.reset();
  record.artifacts.reset();
  record.systemPermission.reset();
  return record;
}

Lists AcpSessionArchive::pruned(Lists lists, WallTime now) {
  for (auto entry = lists.begin(); entry != lists.end();) {
    std::erase_if(entry->second, [&](const TaskRecord &record) {
      auto updated = recordTime(record.updatedAt);
      // Strictly greater, so a record aged exactly 168 hours stays and one a second older goes.
      return updated && now - *updated > maxAge;
    });
    // erase() hands back the following entry, so the walk goes on after the current one is gone.
    entry = entry->second.empty() ? lists.erase(entry) : std::next(entry);
  }
  return lists;
}

void AcpSessionArchive::load() {
  if (!url_) {
    return;
  }
  auto bytes = ArchiveFile::read(*url_);
  if (!bytes) {
    return;
  }
  Lists lists;
  try {
    lists = ProtocolJSON::decode<Lists>(*bytes);
  } catch (const std::exception &error) {
    // The map stays empty on this path. A failed move only changes the log text, and construction
    // still succeeds.
    std::filesystem::path aside = *url_;
    aside += std::string(corruptSuffix);
    std::string outcome;
    try {
      System::replaceFile(aside, *url_);
      outcome = "kept as " + aside.filename().string();
    } catch (...) {
      outcome = "could not move it aside: " + describeForLog(std::current_exception());
    }
    logger().error(LogMessage() << "acp archive " << logPublic(url_->filename().string())
                                << " does not decode (" << logPrivate(std::string(error.what()))
                                << "); " << logPublic(outcome));
    return;
  }
  // The file is not rewritten here: fields and records dropped while loading leave it with the
  // next save.
  for (auto &[connectorId, records] : lists) {
    for (auto &record : records) {
      record = cleaned(std::move(record));
    }
  }
  byConnector_ = pruned(std::move(lists), clock_->wallNow());
}

std::vector<TaskRecord> AcpSessionArchive::records(const std::string &connectorId) const {
  auto found = byConnector_.find(connectorId);
  return found == byConnector_.end() ? std::vector<TaskRecord>{} : found->second;
}

void AcpSessionArchive::remember(const std::string &connectorId, const TaskRecord &record) {
  std::vector<TaskRecord> list = records(connectorId);
  std::erase_if(list, [&](const TaskRecord &kept) { return kept.id == record.id; });
  list.push_back(cleaned(record));
  // Times are compared as text, which follows the clock only while they share one format and zone.
  // The sort is stable and the new record was appended last, so among equal times it comes after
  // those already kept.
  std::stable_sort(list.begin(), list.end(), [](const TaskRecord &a, const TaskRecord &b) {
    return a.updatedAt > b.updatedAt;
  });
  // Cut after sorting, so the oldest go: with 200 kept, a 201st record older than all of them is
  // itself dropped.
  if (list.size() > maxPerConnector) {
    list.resize(maxPerConnector);
  }
  byConnector_[connectorId] = std::move(list);
  byConnector_ = pruned(std::move(byConnector_), clock_->wallNow());
  save();
}

void AcpSessionArchive::forget(const std::string &connectorId,
                               const std::set<std::string> &taskIds) {
  auto found = byConnector_.find(connectorId);
  if (found == byConnector_.end()) {
    return;
  }
  const auto erased = std::erase_if(
      found->second, [&](const TaskRecord &record) { return taskIds.contains(record.id); });
  if (erased == 0) {
    return;
  }
  if (found->second.empty()) {
    byConnector_.erase(found);
  }
  save();
}

void AcpSessionArchive::save() {
  if (!url_) {
    return;
  }
  try {
    ArchiveFile::writePrivate(*url_, ProtocolJSON::encode(byConnector_));
    saveFailure_ = nullptr;
  } catch (...) {
    // Kept for saveFailure() instead of thrown: callers of remember() and forget() see no error,
    // and the next successful write clears it.
    saveFailure_ = std::current_exception();
    logger().error(LogMessage() << "acp archive save failed: "
                                << logPrivate(describeForLog(std::current_exception())));
  }
}

} // namespace kestro::acp
