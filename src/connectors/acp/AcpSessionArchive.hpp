#pragma once

// The task records of the sessions a family of ACP-driven connectors has driven, kept in one
// JSON file so the phone still sees those tasks after a restart, after the agent process ends,
// or when the agent cannot list its own sessions. The host keeps one archive on
// "acp-sessions.json" for every ACP agent; a connector of another kind that drives its own agent
// over ACP keeps another on a file of its own (the same code, another path).
//
// The file is one object: connector id → list of task records in their JSON form, newest first,
// at most 200 per connector and none older than 7 days (by `updatedAt`; a time that does not
// read is kept). Records never keep their last message, pending request, artifacts or
// system-permission notice.
//
// Reading happens once, at construction: a missing or unreadable file gives an empty archive; a
// file that is there but does not decode is logged and moved aside to "<name>.corrupt" first, so
// the next save cannot destroy what the user may want back. Every change rewrites the whole file
// atomically with mode 0600 in an owner-only folder; a failed save is logged and memory keeps
// the change (the next change tries again).
//
// Lives on the main context; its operations are synchronous, so each runs whole, write
// included, before the next one starts.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/Clock.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::acp {

class AcpSessionArchive {
public:
  static constexpr std::size_t maxPerConnector = 200;
  static constexpr Duration maxAge = std::chrono::hours(7 * 24);
  static constexpr std::string_view fileName = "acp-sessions.json";
  static constexpr std::string_view corruptSuffix = ".corrupt";

  // "acp-sessions.json" in the host's support folder.
  static std::filesystem::path defaultURL();

  // Without a file the archive lives in memory only.
  AcpSessionArchive(std::optional<std::filesystem::path> url, std::shared_ptr<Clock> clock);

  // The connector's records as stored, newest first (no age rule on reading).
  std::vector<TaskRecord> records(const std::string &connectorId) const;
  // Stores the cleaned record in place of any of the same id, keeps the list ordered and short,
  // applies the age rule to every connector and saves.
  void remember(const std::string &connectorId, const TaskRecord &record);
  // Drops the records with these ids; saves only when something was dropped.
  void forget(const std::string &connectorId, const std::set<std::string> &taskIds);

  const std::optional<std::filesystem::path> &url() const { return url_; }
  // Why the last save failed; none when the file holds what memory holds.
  std::exception_ptr saveFailure() const { return saveFailure_; }

  // The records kept by the age rule at `now`, lists emptied by it removed.
  static std::map<std::string, std::vector<TaskRecord>>
  pruned(std::map<std::string, std::vector<TaskRecord>> lists, WallTime now);
  // The record without its last message, pending request, artifacts and system permission.
  static TaskRecord cleaned(TaskRecord record);

private:
  void load();
  void save();

  std::optional<std::filesystem::path> url_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, std::vector<TaskRecord>> byConnector_;
  std::exception_ptr saveFailure_;
};

} // namespace kestro::acp
