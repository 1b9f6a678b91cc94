#pragma once

// The relay command journal's log on disk: a header line, then one JSON line per change that
// its memory hands over, each batch of changes in one append and one sync (System::AppendFile,
// with its zeroed room); rewritten whole when it cannot take appends, and compacted beside
// itself once it has grown to several times what it describes. At open it is read back into
// the memory. Without a file it keeps nothing and every wait for the disk ends at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_core/relay/RelayCommandJournalMemory.hpp"
#include "async/Async.hpp"
#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"

namespace kestro::System {
class AppendFile;
} // namespace kestro::System

namespace kestro {

namespace journal_log {
struct DocumentTop;
}

class RelayCommandJournalLog final : public RelayCommandJournalMemory::Changes {
public:
  // The longest line and journal of the earlier form (one line) read back; longer ones are
  // damage.
  static constexpr std::size_t maxLineBytes = 1 << 20;
  static constexpr std::size_t maxDocumentBytes = 64 << 20;

  // Writes the changes of `memory` to `file` (none without one); its work runs in `tasks`,
  // holding `owner`, which keeps the memory and this log alive.
  RelayCommandJournalLog(Executor executor, std::optional<std::filesystem::path> file,
                         std::string agentId, RelayCommandJournalMemory &memory, TaskScope &tasks);
  RelayCommandJournalLog(const RelayCommandJournalLog &) = delete;
  RelayCommandJournalLog &operator=(const RelayCommandJournalLog &) = delete;

  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Held by each write, and by the opening of a journal that replaces this one.
  void setFileLock(std::shared_ptr<std::mutex> lock) { fileLock_ = std::move(lock); }
  // A journal of the earlier form, read when there is no log yet and removed once the log
  // holds it.
  void setLegacyFile(std::filesystem::path file) { legacyFile_ = std::move(file); }
  const std::optional<std::filesystem::path> &file() const { return file_; }
  const std::string &agentId() const { return agentId_; }

  // Reads the file into the memory (see RelayCommandJournal::open). Throws only on a failure
  // to read it, after which `startAfresh` begins again.
  void load();
  // Forgets what the file held (or could not be read) and has the whole state written.
  void startAfresh();
  // A journal of another computer took the file: nothing more is written to it.
  void detach();

  bool takesLines() const override { return file_ && !detached_ && !rewriteDue_; }
  void add(std::string line) override { pending_ += line; }
  void changed() override;

  Awaitable<bool> durable();
  // A wait for what was changed so far to reach the disk; none when it is there already.
  std::optional<OneShot<bool>> waitForDisk();
  bool failing() const { return failing_; }
  void writeAgain();
  Awaitable<void> quiet();

private:
  std::string header() const;
  // The log's first line: its header, or a whole journal of the earlier form. False when the
  // journal began again instead.
  bool readFirstLine(std::string_view text);
  bool loadLegacy(std::string_view text, const journal_log::DocumentTop &top,
                  const std::unordered_set<std::string> &inOutbox);
  Awaitable<void> writeLoop();
  // The batches of changes until none is left, and the compactions' switches between them.
  Awaitable<void> writeBatches();
  // Grows the log's zeroed room by a piece when it runs low; whether it grew.
  Awaitable<bool> growRoom();
  // The compacted log, given the changes made since its state was taken, replaces the log.
  Awaitable<void> replaceWithCompaction();
  // Writes the state as it stands, as the log's next form, beside the log; `lines` is what it
  // holds.
  void startCompaction(std::size_t lines);
  // The state as the log's lines write it: copied on the executor, written out anywhere.
  struct Snapshot {
    std::string header;
    RelayCommandJournalMemory::Items items;
    // The text in pieces of `pieceBytes` (but the last), handed to `put` in order.
    void write(std::size_t pieceBytes, const std::function<void(std::string_view)> &put);
    std::string text();
  };
  Snapshot snapshot() const;

  Executor executor_;
  std::optional<std::filesystem::path> file_;
  std::string agentId_;
  RelayCommandJournalMemory &memory_;
  TaskScope &tasks_;
  std::weak_ptr<void> owner_;
  // The log kept open between appends; closed by every rewrite, which replaces the file.
  std::shared_ptr<System::AppendFile> appender_;
  std::optional<std::filesystem::path> legacyFile_;
  // A log replaced by one of another computer for the same file stops writing it. The flag is
  // read by the writes on the pool under the file's lock, which the replacing journal takes to
  // set it, so that no write of this one lands after the other has read the file.
  bool detached_ = false;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> fileLock_ = std::make_shared<std::mutex>();

  // Lines not yet written, and the lines the log holds (a rewrite is due past a multiple of
  // what it describes, or after a failed append).
  std::string pending_;
  std::size_t loggedLines_ = 0;
  bool rewriteDue_ = false;
  // A compacted log being written beside the log: the changes logged since its state was taken
  // go into it too before it replaces the log.
  struct Compaction {
    std::filesystem::path path;
    std::shared_ptr<System::AppendFile> file;
    std::size_t lines = 0;
    std::string tail;
    // Its state is written: the next pause between batches puts it in the log's place.
    bool ready = false;
  };
  std::shared_ptr<Compaction> compaction_;
  // Replaced logs still being removed beside the batches.
  std::size_t removals_ = 0;
  std::uint64_t version_ = 0;
  std::uint64_t written_ = 0;
  bool writing_ = false;
  bool failing_ = false;
  std::vector<std::pair<std::uint64_t, OneShot<bool>>> waiters_;
};

} // namespace kestro
