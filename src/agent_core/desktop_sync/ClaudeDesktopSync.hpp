#pragma once

// Handing finished Claude Code tasks over to the Claude desktop app: whether the app can open a
// session and with which link (ClaudeDesktopResume), which finished tasks are due and whether now
// is a good moment (ClaudeDesktopSync), and the record of hand-over attempts kept in
// claude-desktop-sync.json (ClaudeDesktopSyncRecord, 0600, written atomically).
//
// Complete on its own; nothing in the host calls it yet, and on this computer no desktop app
// stands behind the index folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/Clock.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro {

namespace ClaudeDesktopResume {

inline constexpr std::string_view bundleIdentifier = "com.anthropic.claudefordesktop";
inline constexpr std::string_view minimumVersion = "1.1.9669";

// <home>/Library/Application Support/Claude/claude-code-sessions, as the desktop app keeps it.
std::filesystem::path defaultIndexRoot(const std::string &home);
// The session id after "claude:" when it is a UUID (returned as written).
std::optional<std::string> sessionId(std::string_view taskId);
// "claude://resume?session=<id>" for a Claude task with a session id.
std::optional<std::string> url(const TaskRecord &task);
bool supportsResume(std::string_view version);
// Whether "local_<session>.json" lies two folder levels below the root; nothing when the task
// has no session id or the root cannot be listed.
std::optional<bool> desktopIndexContains(std::string_view taskId,
                                         const std::filesystem::path &indexRoot);
// Up to three numbers of a version text, padded with zeros; nothing without a digit.
std::optional<std::vector<std::uint64_t>> numericComponents(std::string_view version);

} // namespace ClaudeDesktopResume

class ClaudeDesktopSyncRecord {
public:
  static constexpr int maxAttempts = 3;
  static constexpr std::chrono::seconds retryInterval{600};
  static constexpr std::size_t limit = 500;

  struct Entry {
    std::string taskId;
    int attempts = 0;
    std::string lastAttemptAt;
    bool done = false;
    bool operator==(const Entry &) const = default;
  };

  // Loads the file when a location is given; none keeps the record in memory only.
  explicit ClaudeDesktopSyncRecord(std::optional<std::filesystem::path> url = std::nullopt);
  static std::filesystem::path defaultURL(const std::filesystem::path &supportDirectory);

  bool isDue(const std::string &taskId, std::chrono::system_clock::time_point now) const;
  bool wasAttempted(const std::string &taskId) const;
  std::vector<std::string> unconfirmed() const;
  void markAttempted(const std::string &taskId, std::chrono::system_clock::time_point at);
  void markDone(const std::string &taskId, std::chrono::system_clock::time_point at);
  bool loadFailed() const { return loadFailed_; }
  const std::map<std::string, Entry> &entries() const { return entries_; }

private:
  void load();
  void persist();

  std::optional<std::filesystem::path> url_;
  std::map<std::string, Entry> entries_;
  bool loadFailed_ = false;
};

namespace ClaudeDesktopSync {

inline constexpr std::chrono::seconds idleThreshold{60};
inline constexpr std::chrono::seconds maxAge{86400};
inline constexpr std::size_t batchLimit = 3;

bool isSettled(TaskStatus status);
bool shouldImport(bool desktopRunning, bool desktopJustActivated, bool anotherAppFullscreen,
                  Duration idle);
std::vector<TaskRecord> pending(const std::vector<TaskRecord> &tasks,
                                std::chrono::system_clock::time_point since,
                                std::chrono::system_clock::time_point now,
                                const ClaudeDesktopSyncRecord &record);
std::vector<TaskRecord> toNotify(const std::vector<TaskRecord> &tasks,
                                 const ClaudeDesktopSyncRecord &record);

} // namespace ClaudeDesktopSync

} // namespace kestro
