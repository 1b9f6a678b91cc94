#pragma once

// Reads OpenCode's own history database (never writing to it) and turns it into task records of
// the "opencode" ACP agent, with a status taken from each session's last message, and into
// transcript pages. Each call opens the file read-only for itself: OpenCode keeps it in WAL mode
// while it runs, and nothing is cached between calls.
//
// Only the tables and members below are relied on:
//   session  id, directory, title, time_created, time_updated (ms), parent_id, time_archived
//   message  id, session_id, time_created (ms), data (JSON: role, error.name, time.completed,
//            finish)
//   part     id, message_id, data (JSON: type; text/synthetic, tool/state.title, url)

#include <filesystem>
#include <optional>
#include <string>

#include "connectors/acp/AcpHistoryReader.hpp"

namespace kestro {
class SQLiteDatabase;
}

namespace kestro::opencode {

class OpenCodeSessionReader : public acp::AcpHistoryReader {
public:
  // The connector id of OpenCode's ACP agent.
  static constexpr std::string_view connectorId = "opencode";
  // The most sessions one scan returns.
  static constexpr int maxSessions = 200;

  explicit OpenCodeSessionReader(std::filesystem::path databaseURL)
      : databaseURL_(std::move(databaseURL)) {}

  // "$XDG_DATA_HOME/opencode/opencode.db" when that variable holds an absolute path, else
  // "<home>/.local/share/opencode/opencode.db": where OpenCode keeps it for the user of `home`.
  static std::filesystem::path databaseURL(const std::filesystem::path &home);
  // `databaseURL` of this user's home folder.
  static std::filesystem::path defaultDatabaseURL();
  // The installed `opencode` program, OpenCode's own install folder searched first.
  static std::optional<std::string> detectBinary();

  const std::filesystem::path &databaseURL() const { return databaseURL_; }

  bool exists() const override;
  // The sessions updated in the last 7 days that are neither sub-sessions nor archived, newest
  // first, at most 200.
  Scan scan(WallTime now) const override;
  // Runs on the shared pool.
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;

  // The newest page of one session's transcript from an open database.
  static TranscriptPage readEntries(SQLiteDatabase &database, const std::string &sessionId,
                                    int limit);

private:
  std::filesystem::path databaseURL_;
};

} // namespace kestro::opencode
