/*
 * Keeps the uploads under way in a table guarded by `lock_`, each with a temporary file that grows
 * chunk by chunk until a commit lands it. Each operation decides under the lock, does its file
 * work without it, then locks again and looks the upload up anew, because a cancel may have
 * emptied the table meanwhile. Idle entries are dropped both by the timer and at the start of
 * `begin`, `append` and `commit`. `saveRecord` takes `recordLock_` first and `lock_` second, so it
 * must not be called with `lock_` held.
 */
#include "agent_core/workspace/files/WorkspaceUploads.hpp"

#include "agent_core/workspace/files/PosixPathSyntax.hpp"
#include "agent_core/workspace/files/WorkspaceFiles.hpp"
#include "connector_kit/store/UUID.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

using Code = WorkspaceFailure::Code;

// The text without whole characters at its end until it fits `budget` bytes.
std::string cutToBytes(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) {
    return std::string(text);
  }
  std::size_t characters = text::characterCount(text);
  std::string cut(text);
  // Drops one character per round instead of cutting at a byte, so a multi-byte character is never
  // split.
  while (cut.size() > budget && characters > 0) {
    cut = text::prefix(text, --characters);
  }
  return cut;
}

void deleteInBackground(std::vector<std::string> paths) {
  if (paths.empty()) {
    return;
  }
  // The task owns the paths and refers to no upload object, so it can finish after that object is
  // gone.
  detail::postBlocking([paths = std::move(paths)] {
    for (const auto &path : paths) {
      WorkspaceDisk::remove(path);
    }
  });
}

} // namespace

std::shared_ptr<WorkspaceUploads>
WorkspaceUploads::create(std::shared_ptr<Clock> clock, Executor executor, Duration sweepInterval,
                         std::optional<std::filesystem::path> record) {
  // Owned by a shared_ptr from the start because the timer and the background save rely on
  // `weak_from_this`.
  auto uploads = std::shared_ptr<WorkspaceUploads>(new WorkspaceUploads(
      std::move(clock), std::move(executor), sweepInterval, std::move(record)));
  uploads->sweepRecordedLeftovers();
  return uploads;
}

WorkspaceUploads::WorkspaceUploads(std::shared_ptr<Clock> clock, Executor executor,
                                   Duration sweepInterval,
                                   std::optional<std::filesystem::path> record)
    : clock_(std::move(clock)), executor_(std::move(executor)), sweepInterval_(sweepInterval),
      record_(std::move(record)) {}

void WorkspaceUploads::sweepRecordedLeftovers() {
  if (!record_) {
    return;
  }
  // A record that cannot be read counts as empty.
  const std::string recorded = System::readFile(*record_).value_or("");
  const auto minimumAge = std::chrono::duration_cast<std::chrono::seconds>(idleTimeout).count();
  std::vector<std::string> kept;
  for (const auto &path : text::splitDroppingEmpty(recorded, "\n")) {
    // Only a temporary file of an upload, by its name, whatever else the record holds.
    const std::filesystem::path file(path);
    if (!file.is_absolute() || !file.filename().string().starts_with(".kestro-upload-")) {
      continue;
    }
    // Only a file that is too recent keeps its line; with any other outcome the path drops out of
    // the record.
    if (WorkspaceDisk::removeLeftover(path, minimumAge) == WorkspaceDisk::Leftover::tooRecent) {
      kept.push_back(path);
    }
  }
  {
    std::lock_guard guard(lock_);
    keptLeftovers_ = std::move(kept);
  }
  saveRecord();
}

void WorkspaceUploads::saveRecord() {
  if (!record_) {
    return;
  }
  // Taken before the tables are read: otherwise a slower writer holding an older snapshot could
  // overwrite a newer record.
  std::lock_guard writing(recordLock_);
  std::string lines;
  {
    std::lock_guard guard(lock_);
    for (const auto &path : keptLeftovers_) {
      lines += path + "\n";
    }
    for (const auto &[id, upload] : uploads_) {
      lines += upload.temporary + "\n";
    }
  }
  try {
    System::writePrivateFile(lines, *record_);
  } catch (const std::exception &) {
    // A record that cannot be written costs only the sweep after a crash.
  }
}

WorkspaceUploads::~WorkspaceUploads() {
  sweepTimer_.cancel();
  for (const auto &[id, upload] : uploads_) {
    WorkspaceDisk::remove(upload.temporary);
  }
}

std::string WorkspaceUploads::numberedName(std::string_view name, int n) {
  if (n < 2) {
    return std::string(name);
  }
  std::string suffix = " " + std::to_string(n);
  auto dot = name.rfind('.');
  // A dot at the very start or end marks no extension: ".profile" becomes ".profile 2" and
  // "notes." becomes "notes. 2".
  bool hasExtension = dot != std::string_view::npos && dot != 0 && dot + 1 < name.size();
  if (hasExtension) {
    std::string_view stem = name.substr(0, dot);
    std::string tail = suffix + "." + std::string(name.substr(dot + 1));
    if (tail.size() <= 254) {
      // Only the stem is shortened, so number and extension survive. For "photo.jpg" and n = 2 the
      // tail " 2.jpg" takes 6 bytes, leaving 249 for the stem.
      return cutToBytes(stem, 255 - tail.size()) + tail;
    }
  }
  // Reached without an extension, or with one so long that its tail leaves no room for a stem; the
  // whole name is then cut to fit the number.
  return cutToBytes(name, 255 - suffix.size()) + suffix;
}

std::size_t WorkspaceUploads::activeCount() const {
  std::lock_guard guard(lock_);
  return uploads_.size();
}

// Gives back the place taken by a `begin` whose temporary file could not be created.
void WorkspaceUploads::releaseSlot() {
  std::lock_guard guard(lock_);
  --reserved_;
}

std::string WorkspaceUploads::begin(const std::string &directory, const std::string &name,
                                    std::int64_t size) {
  sweep();
  std::string folder = WorkspaceFiles::checked(directory);
  if (!PosixPathSyntax::isValidComponent(name)) {
    throw WorkspaceFailure(Code::invalid);
  }
  // The unsigned comparison catches negative sizes too: -1 turns into the largest 64-bit value and
  // is refused as too large.
  if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(maxUploadBytes)) {
    throw WorkspaceFailure(Code::tooLarge);
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    // Begins still creating their file count as well, so simultaneous calls cannot pass the limit
    // together: 14 uploads and 2 reservations already refuse the next one.
    if (uploads_.size() + reserved_ >= maxConcurrentUploads) {
      throw WorkspaceFailure(Code::failed, "too many uploads");
    }
    ++reserved_;
    // Remembered to notice a cancel that happens while the file is created outside the lock.
    generation = cancelGeneration_;
  }
  std::string id = UUID::random().text();
  std::string temporaryName = ".kestro-upload-" + id;
  Upload upload{folder, name, size, WorkspaceFiles::join(folder, temporaryName), {}, 0, {}, false};
  try {
    upload.identity = WorkspaceFiles::guarded(
        [&] { return WorkspaceDisk::createTemporaryFile(folder, temporaryName); });
  } catch (...) {
    releaseSlot();
    throw;
  }
  {
    std::unique_lock guard(lock_);
    // The reservation ends under the same lock that adds the upload, so no other `begin` sees the
    // place free in between.
    --reserved_;
    // The cancel could not see this upload, as it was not in the table yet, so its file has to be
    // removed here.
    if (cancelGeneration_ != generation || shutDown_) {
      guard.unlock();
      WorkspaceDisk::remove(upload.temporary);
      throw WorkspaceFailure(Code::uploadGone);
    }
    upload.lastActive = clock_->now();
    uploads_.emplace(id, std::move(upload));
  }
  saveRecord();
  scheduleSweepIfNeeded();
  return id;
}

std::int64_t WorkspaceUploads::append(const std::string &uploadId, std::int64_t offset,
                                      std::string_view bytes) {
  if (offset < 0) {
    throw WorkspaceFailure(Code::invalid, "negative offset");
  }
  auto count = static_cast<std::int64_t>(bytes.size());
  if (count > maxUploadChunkBytes) {
    throw WorkspaceFailure(Code::tooLarge);
  }
  sweep();
  std::string temporary;
  WorkspaceDisk::FileIdentity identity;
  std::int64_t at = 0;
  {
    std::lock_guard guard(lock_);
    auto found = uploads_.find(uploadId);
    if (found == uploads_.end()) {
      throw WorkspaceFailure(Code::uploadGone);
    }
    Upload &upload = found->second;
    // Tested before the busy flag, so a repeat is answered even during another write. With 100
    // bytes received, a 40-byte chunk at 60 is a repeat (60 <= 100 - 40), while one at 80 fails
    // the offset check below. Subtracting the count avoids an overflow that adding it to a huge
    // offset could cause.
    if (offset <= upload.received - count) {
      return upload.received;
    }
    if (upload.busy) {
      throw WorkspaceFailure(Code::timeout, "busy");
    }
    if (offset != upload.received) {
      throw WorkspaceFailure(Code::invalid, "offset " + std::to_string(offset) + " != received " +
                                                std::to_string(upload.received));
    }
    if (offset > upload.size - count) {
      throw WorkspaceFailure(Code::tooLarge);
    }
    // Keeps other chunks, a commit and the sweep away from this upload while the lock is released
    // for the write.
    upload.busy = true;
    temporary = upload.temporary;
    identity = upload.identity;
    at = upload.received;
  }
  std::exception_ptr writeFailure;
  try {
    WorkspaceFiles::guarded([&] { WorkspaceDisk::writeChunk(temporary, identity, at, bytes); });
  } catch (...) {
    writeFailure = std::current_exception();
  }
  std::unique_lock guard(lock_);
  auto found = uploads_.find(uploadId);
  if (found == uploads_.end()) {
    throw WorkspaceFailure(Code::uploadGone);
  }
  // A failed write ends the whole upload: later chunks for this id get `uploadGone`.
  if (writeFailure) {
    uploads_.erase(found);
    guard.unlock();
    // A link swapped in at the temporary name is removed itself; its target is never touched.
    WorkspaceDisk::remove(temporary);
    std::rethrow_exception(writeFailure);
  }
  found->second.received += count;
  found->second.lastActive = clock_->now();
  found->second.busy = false;
  return found->second.received;
}

std::int64_t WorkspaceUploads::append(const std::string &uploadId, std::int64_t offset,
                                      const Bytes &bytes) {
  return append(uploadId, offset,
                std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

std::string WorkspaceUploads::commit(const std::string &uploadId) {
  sweep();
  Upload planned;
  {
    std::lock_guard guard(lock_);
    // Looked up first because a landed upload has left `uploads_`; a client that missed the answer
    // gets the same path instead of a second file.
    if (auto done = committed_.find(uploadId); done != committed_.end()) {
      return done->second.path;
    }
    auto found = uploads_.find(uploadId);
    if (found == uploads_.end()) {
      throw WorkspaceFailure(Code::uploadGone);
    }
    Upload &upload = found->second;
    if (upload.busy) {
      throw WorkspaceFailure(Code::timeout, "busy");
    }
    if (upload.received != upload.size) {
      throw WorkspaceFailure(Code::invalid, "incomplete");
    }
    upload.busy = true;
    planned = upload;
  }
  std::string path;
  try {
    path = land(planned);
  } catch (...) {
    std::lock_guard guard(lock_);
    // The upload stays in the table, so the commit can be tried again. It is searched anew because
    // a cancel may have removed it.
    if (auto found = uploads_.find(uploadId); found != uploads_.end()) {
      found->second.busy = false;
    }
    throw;
  }
  {
    std::lock_guard guard(lock_);
    uploads_.erase(uploadId);
    committed_[uploadId] = Committed{path, clock_->now()};
  }
  saveRecord();
  return path;
}

std::string WorkspaceUploads::land(const Upload &upload) {
  // n = 1 tries the plain name, then come "name 2", "name 3" and so on. Only a false result moves
  // on to the next name; an exception ends the search.
  for (int n = 1; n <= 1000; ++n) {
    std::string candidate = WorkspaceFiles::join(upload.directory, numberedName(upload.name, n));
    bool landed = WorkspaceFiles::guarded(
        [&] { return WorkspaceDisk::land(upload.temporary, upload.identity, candidate); });
    if (landed) {
      return candidate;
    }
  }
  throw WorkspaceFailure(Code::exists, "too many name collisions");
}

void WorkspaceUploads::sweep() {
  std::vector<std::string> stale;
  {
    std::lock_guard guard(lock_);
    SteadyTime cutoff = clock_->now() - idleTimeout;
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      // Busy uploads are spared however old, since a write or a commit is using their file.
      if (!it->second.busy && it->second.lastActive < cutoff) {
        stale.push_back(it->second.temporary);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(committed_, [&](const auto &entry) { return entry.second.at < cutoff; });
  }
  for (const auto &path : stale) {
    WorkspaceDisk::remove(path);
  }
  if (!stale.empty()) {
    saveRecordInBackground();
  }
}

void WorkspaceUploads::saveRecordInBackground() {
  if (!record_) {
    return;
  }
  // Holds only a weak reference, so a waiting save does not prolong the object's life and does
  // nothing once it is gone.
  detail::postBlocking([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->saveRecord();
    }
  });
}

void WorkspaceUploads::scheduleSweepIfNeeded() {
  {
    std::lock_guard guard(lock_);
    if (sweepScheduled_ || uploads_.empty() || shutDown_) {
      return;
    }
    // Set under the lock that tested it, so two concurrent begins cannot both start a timer.
    sweepScheduled_ = true;
  }
  std::weak_ptr<WorkspaceUploads> weak = weak_from_this();
  auto clock = clock_;
  auto interval = sweepInterval_;
  auto timer = spawnTask(
      executor_,
      [weak, clock, interval]() -> Awaitable<void> {
        co_await clock->sleepFor(interval);
        // The object is locked only after the sleep, so a sleeping timer does not keep it alive.
        auto self = weak.lock();
        if (!self) {
          co_return;
        }
        {
          std::lock_guard guard(self->lock_);
          // Cleared before rescheduling, which would otherwise return at once and end the sweeps.
          self->sweepScheduled_ = false;
        }
        self->sweep();
        self->scheduleSweepIfNeeded();
      },
      "workspace upload sweep");
  std::lock_guard guard(lock_);
  sweepTimer_ = std::move(timer);
  // A shutdown that ran before the handle was stored could not cancel this timer, so it is done
  // here.
  if (shutDown_) {
    sweepTimer_.cancel();
  }
}

void WorkspaceUploads::cancelAllInBackground() {
  std::vector<std::string> temporaries;
  {
    std::lock_guard guard(lock_);
    for (const auto &[id, upload] : uploads_) {
      temporaries.push_back(upload.temporary);
    }
    uploads_.clear();
    committed_.clear();
    // Tells each `begin` still creating its file that it was cancelled too. `reserved_` stays as
    // it is, because those calls give their places back themselves.
    ++cancelGeneration_;
  }
  deleteInBackground(std::move(temporaries));
  saveRecordInBackground();
}

void WorkspaceUploads::shutdown() {
  TaskHandle timer;
  {
    std::lock_guard guard(lock_);
    // Set before the cancel below, so from here on no `begin` can add an upload and no new sweep
    // is scheduled.
    shutDown_ = true;
    timer = sweepTimer_;
  }
  timer.cancel();
  cancelAllInBackground();
}

} // namespace kestro
