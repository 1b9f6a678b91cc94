#pragma once

// Tells its owner when a folder has changed: the ACP manifest folder (~/.kestro/agents), so that
// the host runs discovery again, and the agents' own folders whose files the install probes read.
// It watches one folder, not its subfolders, and reports only that something changed, never what.
// It prefers inotify; when that cannot be set up (the folder is missing, say), or the watch fails
// or ends later (a read error, the folder deleted or moved away), it polls the folder every 2 s
// and compares the entries' names, modification times, sizes and file numbers, and goes back to
// inotify once a poll sees the folder again. A missing folder of another program (one the watcher
// does not make) is not polled: the nearest folder above it that exists is watched for the next
// piece of its path to appear, so an idle daemon is not woken every tick to find it still absent.
// Bursts of changes are coalesced: the callback runs once, `debounce` after the last change
// noticed.
//
// Lives on the main context: start, stop and the callback all run there. After `stop()` returns,
// no callback runs until the next `start()`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"

namespace kestro {

class FolderWatcher : public std::enable_shared_from_this<FolderWatcher> {
public:
  static constexpr Duration pollInterval = std::chrono::seconds(2);

  struct Options {
    // Required.
    std::shared_ptr<Clock> clock{};
    // Polls from the start, as when notifications cannot be set up.
    bool forcePolling = false;
    // Makes the folder (0700: manifests may carry keys) when it is missing. Off for folders
    // that belong to another program, whose existence the probes read.
    bool createFolder = true;
  };

  static std::shared_ptr<FolderWatcher> make(Executor executor, std::filesystem::path directory,
                                             Duration debounce, std::function<void()> onChange,
                                             Options options);
  FolderWatcher(Executor executor, std::filesystem::path directory, Duration debounce,
                std::function<void()> onChange, Options options);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher &) = delete;
  FolderWatcher &operator=(const FolderWatcher &) = delete;

  // Creates the folder when asked to and begins watching. Idempotent while running.
  void start();
  // Ends watching; harmless when not running.
  void stop();

  bool isRunning() const { return running_; }
  bool isPolling() const { return static_cast<bool>(pollTask_); }
  // Waiting, through a folder above it, for the missing folder to appear.
  bool isAwaitingFolder() const { return static_cast<bool>(appearanceTask_); }
  // Changes noticed since the start (for inspection).
  std::uint64_t changesNoticed() const { return changesNoticed_; }

  // A folder entry as polling sees it; a field is absent when it cannot be read.
  struct FileStamp {
    std::optional<std::int64_t> modified; // nanoseconds of the file clock
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> inode;
    bool operator==(const FileStamp &) const = default;
  };
  using Snapshot = std::map<std::string, FileStamp>;

private:
  struct NotificationWatch;
  bool startNotifications();
  void startPolling();
  // Watches the nearest existing folder above the missing one; false when that cannot be done.
  bool awaitFolder();
  // A piece of the missing folder's path has appeared (or the watch above it ended).
  void folderMayHaveAppeared();
  void scheduleChange();
  // Lists the folder; with `makeMissing`, a folder that cannot be listed is made (when the
  // watcher makes its folder).
  Snapshot takeSnapshot(bool makeMissing);
  void createDirectory() const;
  static Awaitable<void> readLoop(std::weak_ptr<FolderWatcher> weak,
                                  std::shared_ptr<NotificationWatch> watch, std::uint64_t serial);
  static Awaitable<void> appearanceLoop(std::weak_ptr<FolderWatcher> weak,
                                        std::shared_ptr<NotificationWatch> watch,
                                        std::uint64_t serial, std::filesystem::path awaited);
  static Awaitable<void> pollLoop(std::weak_ptr<FolderWatcher> weak, std::shared_ptr<Clock> clock,
                                  std::uint64_t serial);

  Executor executor_;
  const std::filesystem::path directory_;
  const Duration debounce_;
  const std::function<void()> onChange_;
  const std::shared_ptr<Clock> clock_;
  const bool forcePolling_;
  const bool createFolder_;

  bool running_ = false;
  // Bumped at every start and stop: work of an earlier run changes nothing.
  std::uint64_t serial_ = 0;
  // Bumped at every noticed change: only the newest pending callback may run.
  std::uint64_t pendingSerial_ = 0;
  std::uint64_t changesNoticed_ = 0;
  TaskHandle pending_;
  std::shared_ptr<NotificationWatch> watch_;
  TaskHandle readTask_;
  TaskHandle pollTask_;
  std::shared_ptr<NotificationWatch> appearanceWatch_;
  TaskHandle appearanceTask_;
  Snapshot snapshot_;
  // The last poll could not list the folder.
  bool folderMissing_ = false;
};

} // namespace kestro
