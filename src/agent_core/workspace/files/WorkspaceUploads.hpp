#pragma once

// Files the phone uploads in chunks. An upload is begun with the destination folder, the file's
// name and its total size; its chunks are appended in order to a temporary file
// ".kestro-upload-<id>" in that folder; the commit moves the finished file to its name, or to
// "name 2.ext", "name 3.ext" … when that is taken, never replacing anything. The temporary file
// is created exclusively and every later step reopens it without following a link and checks it
// is still that file, so a link swapped in at its name ends the upload (`uploadGone`) and is never
// written through. Uploads idle for 10 minutes are swept away with their temporary files, by a
// timer on the injected clock that runs only while uploads exist. Temporary files are owner-only
// until the commit gives the file the mode a new file gets. With a record file, the paths of the
// temporary files under way are kept there, so that a daemon killed mid-upload has its
// leftovers swept by the next one at start: only files named so, of this user and unchanged for
// the idle time-out (a younger one stays in the record for a later start).
//
// `begin`, `append` and `commit` are synchronous and may block: callers run them on the
// workspace's blocking executor, several at once. One mutex guards the tables and is never held
// across a file call; a per-upload busy flag makes a second chunk or commit of the same upload
// fail with `timeout` "busy" instead of waiting.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/workspace/files/WorkspaceUploading.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "platform/WorkspaceDisk.hpp"

namespace kestro {

class WorkspaceUploads final : public WorkspaceUploading,
                               public std::enable_shared_from_this<WorkspaceUploads> {
public:
  static constexpr Duration idleTimeout = std::chrono::seconds(600);
  static constexpr Duration defaultSweepInterval = std::chrono::seconds(60);
  static constexpr std::size_t maxConcurrentUploads = 16;
  static constexpr std::int64_t maxUploadBytes = 2'147'483'648;
  static constexpr std::int64_t maxUploadChunkBytes = 4'194'304;

  // The sweep timer sleeps on `clock` and runs on `executor`. With `record`, the leftovers it
  // names are swept now (blocking) and the temporary files under way are kept in it.
  static std::shared_ptr<WorkspaceUploads>
  create(std::shared_ptr<Clock> clock, Executor executor,
         Duration sweepInterval = defaultSweepInterval,
         std::optional<std::filesystem::path> record = std::nullopt);
  ~WorkspaceUploads() override;
  WorkspaceUploads(const WorkspaceUploads &) = delete;
  WorkspaceUploads &operator=(const WorkspaceUploads &) = delete;

  // The new upload's id (a lower-case UUID). `invalid` for a bad folder or name, `notDirectory`,
  // `tooLarge` past 2 GiB or below 0, `failed` "too many uploads" with 16 under way.
  std::string begin(const std::string &directory, const std::string &name,
                    std::int64_t size) override;
  // Appends one chunk at `offset` (which must be the bytes received so far; a chunk wholly
  // inside them is a harmless repeat) and answers the bytes received.
  std::int64_t append(const std::string &uploadId, std::int64_t offset, std::string_view bytes);
  std::int64_t append(const std::string &uploadId, std::int64_t offset,
                      const Bytes &bytes) override;
  // Lands the complete file and answers its final path; a repeated commit within 10 minutes
  // answers the same path.
  std::string commit(const std::string &uploadId) override;

  // Drops every upload; their temporary files are deleted in the background.
  void cancelAllInBackground() override;
  // Drops uploads idle past the time-out (with their files) and forgets old commits.
  void sweep();
  // Cancels everything, the sweep timer included (the service's tear-down).
  void shutdown();

  std::size_t activeCount() const;

  // The n-th name tried for a file: the name itself for n below 2, else " n" before the
  // extension (photo.jpg → photo 2.jpg, README → README 2), at most 255 bytes.
  static std::string numberedName(std::string_view name, int n);

private:
  struct Upload {
    std::string directory;
    std::string name;
    std::int64_t size = 0;
    std::string temporary;
    WorkspaceDisk::FileIdentity identity;
    std::int64_t received = 0;
    SteadyTime lastActive{};
    bool busy = false;
  };
  struct Committed {
    std::string path;
    SteadyTime at{};
  };

  WorkspaceUploads(std::shared_ptr<Clock> clock, Executor executor, Duration sweepInterval,
                   std::optional<std::filesystem::path> record);
  std::string land(const Upload &upload);
  // Removes the leftovers the record names that are old enough and keeps the others.
  void sweepRecordedLeftovers();
  // Writes the record anew: the leftovers still kept and the temporary files under way.
  void saveRecord();
  // The same on the blocking pool, for a caller on the main executor.
  void saveRecordInBackground();
  void scheduleSweepIfNeeded();
  void releaseSlot();

  std::shared_ptr<Clock> clock_;
  Executor executor_;
  Duration sweepInterval_;
  const std::optional<std::filesystem::path> record_;
  // Held across a write of the record, so that the last write holds the latest tables.
  std::mutex recordLock_;
  std::vector<std::string> keptLeftovers_;

  mutable std::mutex lock_;
  std::map<std::string, Upload> uploads_;
  std::size_t reserved_ = 0;
  std::map<std::string, Committed> committed_;
  bool sweepScheduled_ = false;
  bool shutDown_ = false;
  std::uint64_t cancelGeneration_ = 0;
  TaskHandle sweepTimer_;
};

} // namespace kestro
