// The command journal's log written: its batches of changes, its rewrites and compactions.

#include "agent_core/relay/RelayCommandJournalLog.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "agent_core/relay/RelayClientLog.hpp"
#include "agent_core/relay/RelayCommandJournalFormat.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

using namespace journal_log;

std::string RelayCommandJournalLog::header() const {
  Json header = {{"format", journalFormat}, {"agentId", agentId_}};
  if (const auto &forgotten = memory_.forgottenCreated()) {
    // With the recording time an earlier version of the log reads its line from.
    header["forgottenCreated"] = *forgotten;
    header["forgottenUntil"] = *forgotten - allowanceMilliseconds;
  }
  return lineOf(header);
}

RelayCommandJournalLog::Snapshot RelayCommandJournalLog::snapshot() const {
  Snapshot snapshot;
  snapshot.header = header();
  snapshot.items = memory_.items();
  return snapshot;
}

void RelayCommandJournalLog::Snapshot::write(
    std::size_t pieceBytes, const std::function<void(std::string_view)> &put) {
  // In answer order, so that a reader sees the answers in the order they came.
  std::sort(items.items.begin(), items.items.end(),
            [](const auto &a, const auto &b) { return a.order < b.order; });
  // Written by hand: a rewrite of a large journal must not build a tree per entry.
  std::string out = header;
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  for (const auto &item : items.items) {
    out += R"({"op":"entry","id":)";
    out += Json(items.idOf(item)).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += R"(,"recordedAt":)" + std::to_string(item.recordedAt);
    out += R"(,"createdAt":)" + std::to_string(item.createdAt);
    out += std::string(R"(,"answered":)") + flag(item.answered);
    out += std::string(R"(,"delivered":)") + flag(item.delivered);
    out += std::string(R"(,"acknowledged":)") + flag(item.acknowledged);
    if (item.wentOut && !item.delivered) {
      out += R"(,"wentOut":true)";
    }
    if (item.taskId) {
      out += R"(,"taskId":)";
      out += Json(*item.taskId).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += std::string(R"(,"promptSent":)") + flag(item.promptSent);
    }
    if (item.result) {
      out += R"(,"result":)";
      out += toJSONValue(*item.result).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += "}\n";
    // Whole pieces only, the rest carried over: a piece then fills the room a piece of the
    // file's room left, instead of growing it at every append.
    if (out.size() >= pieceBytes) {
      std::size_t at = 0;
      for (; out.size() - at >= pieceBytes; at += pieceBytes) {
        put(std::string_view(out).substr(at, pieceBytes));
      }
      out.erase(0, at);
    }
  }
  if (!out.empty()) {
    put(out);
  }
}

std::string RelayCommandJournalLog::Snapshot::text() {
  // Sized ahead, about what the lines take: a large text is then one block of its own, given
  // back whole when it goes, instead of one grown through the heap, which keeps what it grew to.
  std::size_t estimate = header.size() + items.ids.size();
  for (const auto &item : items.items) {
    estimate += 160 + (item.taskId ? item.taskId->size() + 32 : 0) + (item.result ? 256 : 0);
  }
  std::string text;
  text.reserve(estimate);
  write(compactionPieceBytes, [&](std::string_view piece) { text += piece; });
  return text;
}

void RelayCommandJournalLog::changed() {
  ++version_;
  if (!file_ || detached_) {
    written_ = version_;
    return;
  }
  if (writing_) {
    return;
  }
  auto owner = owner_.lock();
  if (!owner) {
    return; // the journal is going: its tasks are stopping
  }
  writing_ = true;
  auto loop = [owner, this]() -> Awaitable<void> { co_await writeLoop(); };
  tasks_.spawn(executor_, std::move(loop), "relay command journal");
}

Awaitable<void> RelayCommandJournalLog::writeLoop() {
  for (;;) {
    co_await writeBatches();
    if (detached_ || failing_) {
      break;
    }
    // Between batches the room is grown a piece at a time, so that no batch's append carries
    // the growth: a batch that comes meanwhile waits for one piece at most, and goes next.
    const bool grew = co_await growRoom();
    if (!grew && written_ >= version_) {
      break;
    }
  }
  if (detached_) {
    written_ = version_;
    compaction_.reset();
    // Another computer's journal took the file: this one's commands go on as in memory.
    for (const auto &waiter : waiters_) {
      waiter.second.resume(true);
    }
    waiters_.clear();
  }
  writing_ = false;
}

Awaitable<bool> RelayCommandJournalLog::growRoom() {
  auto job = [appender = appender_, lock = fileLock_, stopped = stopped_] {
    std::lock_guard guard(*lock);
    return !*stopped && appender->growRoom(lowRoomBytes);
  };
  co_return co_await runBlocking(std::move(job));
}

Awaitable<void> RelayCommandJournalLog::writeBatches() {
  while (written_ < version_ && !detached_) {
    // The changes the current work makes next (a delivery seen, then the command it brought)
    // join this batch instead of waiting behind it.
    co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    const std::uint64_t version = version_;
    const std::filesystem::path file = *file_;
    const std::size_t live = memory_.entries().size() + memory_.refusals().size() + 1;
    const std::size_t appended =
        static_cast<std::size_t>(std::count(pending_.begin(), pending_.end(), '\n'));
    // Rewritten in series only when the log cannot take appends (its first write, a failed
    // append, a cut last line); grown past what it describes, it is compacted beside the
    // commands' batches.
    const bool rewrite = rewriteDue_ || loggedLines_ == 0;
    if (rewrite) {
      compaction_.reset();
    }
    const bool compact = !rewrite && !compaction_ &&
                         loggedLines_ + appended > std::max(minRewriteLines, rewriteFactor * live);
    // A rewrite's state is copied here and made into text on the pool.
    std::shared_ptr<Snapshot> state;
    if (rewrite) {
      state = std::make_shared<Snapshot>(snapshot());
    }
    std::string bytes = rewrite ? std::string() : std::move(pending_);
    pending_.clear();
    rewriteDue_ = false;
    const std::size_t lines =
        rewrite ? live : static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (compact) {
      // The state as it stands includes this batch: the compacted log takes only what comes
      // after it.
      startCompaction(live);
    } else if (compaction_) {
      compaction_->tail += bytes;
    }
    bool ok = true;
    try {
      if (rewrite) {
        auto job = [file, appender = appender_, lock = fileLock_, stopped = stopped_, state] {
          const std::string text = state->text();
          std::lock_guard guard(*lock);
          if (*stopped) {
            return; // a journal of another pairing has the file now
          }
          appender->close();
          System::writePrivateFile(text, file);
        };
        co_await runBlocking(std::move(job));
        loggedLines_ = lines;
      } else {
        // Into the log as it stands, compacted log being written or not: this batch waits for
        // no more than its own append.
        auto job = [appender = appender_, lock = fileLock_, stopped = stopped_,
                    bytes = std::move(bytes)] {
          std::lock_guard guard(*lock);
          // A wake with no line (a compaction done) costs no sync.
          if (!*stopped && !bytes.empty()) {
            appender->append(bytes);
          }
        };
        co_await runBlocking(std::move(job));
        loggedLines_ += lines;
      }
      if (failing_) {
        relayClientLog().info("命令记录又写得进磁盘了");
      }
      failing_ = false;
      if (legacyFile_ && rewrite) {
        std::error_code ignored;
        std::filesystem::remove(*legacyFile_, ignored);
        legacyFile_.reset();
      }
    } catch (const std::exception &failure) {
      // What was not written is in the state: the next write rewrites the whole journal.
      if (!failing_) {
        relayClientLog().error(LogMessage() << "命令记录写不进磁盘：" << logPublic(failure.what()));
      }
      failing_ = true;
      rewriteDue_ = true;
      compaction_.reset();
      ok = false;
    }
    written_ = version;
    std::erase_if(waiters_, [&](const auto &waiter) {
      if (waiter.first > written_) {
        return false;
      }
      waiter.second.resume(ok);
      return true;
    });
    if (compaction_ && compaction_->ready && !detached_) {
      // Between two batches, with every change so far in the log: the compacted log takes
      // those made since its state was taken and replaces the log.
      co_await replaceWithCompaction();
    }
  }
}

Awaitable<void> RelayCommandJournalLog::replaceWithCompaction() {
  const std::filesystem::path file = *file_;
  auto compaction = std::move(compaction_);
  std::string tail = std::move(compaction->tail);
  const std::size_t tailLines =
      static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n'));
  // Until the rename the log holds everything; after it, the compacted log does, and a failure
  // to make the rename itself durable has the whole state written again.
  auto renamed = std::make_shared<bool>(false);
  // The old log is kept under a temporary name across the rename, so that neither the rename's
  // sync nor this switch waits for its blocks to be freed (with online discard the slowest part
  // of the file system's commit; for a log of tens of MB, tens of milliseconds): it is removed
  // afterwards, beside the batches. Without the link the rename frees it itself.
  auto kept = std::make_shared<std::filesystem::path>(temporaryBeside(file));
  auto job = [file, compaction, appender = appender_, lock = fileLock_, stopped = stopped_,
              tail = std::move(tail), renamed, kept] {
    std::lock_guard guard(*lock);
    std::error_code ignored;
    if (*stopped) {
      std::filesystem::remove(compaction->path, ignored);
      kept->clear();
      return;
    }
    try {
      if (!tail.empty()) {
        compaction->file->append(tail);
      }
      compaction->file->close();
      std::error_code linked;
      std::filesystem::create_hard_link(file, *kept, linked);
      std::filesystem::rename(compaction->path, file);
      if (linked) {
        kept->clear();
      }
    } catch (...) {
      std::filesystem::remove(compaction->path, ignored);
      std::filesystem::remove(*kept, ignored);
      kept->clear();
      throw;
    }
    *renamed = true;
    appender->close();
    System::flushToDisk(file.parent_path());
  };
  // Removed without a sync: a start removes a temporary that a crash left.
  const auto removeKept = [this, kept] {
    auto owner = owner_.lock();
    if (kept->empty() || !owner) {
      return;
    }
    ++removals_;
    auto removal = [this, owner, kept]() -> Awaitable<void> {
      auto job = [kept] {
        std::error_code ignored;
        std::filesystem::remove(*kept, ignored);
      };
      co_await runBlocking(std::move(job));
      --removals_;
    };
    tasks_.spawn(executor_, std::move(removal), "relay command journal old log");
  };
  try {
    co_await runBlocking(std::move(job));
    removeKept();
    loggedLines_ = compaction->lines + tailLines;
  } catch (const std::exception &failure) {
    removeKept();
    if (*renamed) {
      if (!failing_) {
        relayClientLog().error(LogMessage() << "命令记录写不进磁盘：" << logPublic(failure.what()));
      }
      failing_ = true;
      rewriteDue_ = true;
      changed();
    } else {
      relayClientLog().error(LogMessage()
                             << "命令记录整理不了，暂时照旧追加：" << logPublic(failure.what()));
      // Tried again once the log has grown by as much again.
      loggedLines_ = std::min(loggedLines_, compaction->lines);
    }
  }
}

void RelayCommandJournalLog::startCompaction(std::size_t lines) {
  auto compaction = std::make_shared<Compaction>();
  compaction->lines = lines;
  compaction->path = temporaryBeside(*file_);
  compaction->file = std::make_shared<System::AppendFile>(compaction->path);
  compaction_ = compaction;
  std::weak_ptr<void> weak = owner_;
  // Written and synced on the pool, room and all, while the batches go on into the log.
  // Only the copy of the state is made here; its text is made on the pool.
  auto task = [this, weak, compaction,
               state = std::make_shared<Snapshot>(snapshot())]() -> Awaitable<void> {
    bool ok = true;
    try {
      auto job = [compaction, state] {
        // Made and written in pieces, each synced on its own: a disk busy with one large
        // write holds up the log's syncs beside it for as long, and the whole text is never
        // held at once.
        state->write(compactionPieceBytes,
                     [&](std::string_view piece) { compaction->file->append(piece); });
      };
      co_await runBlocking(std::move(job));
    } catch (const std::exception &failure) {
      relayClientLog().error(LogMessage()
                             << "命令记录整理不了，暂时照旧追加：" << logPublic(failure.what()));
      ok = false;
    }
    auto owner = weak.lock();
    if (!ok || !owner || compaction_ != compaction) {
      compaction->file->close();
      std::error_code ignored;
      std::filesystem::remove(compaction->path, ignored);
      if (owner && compaction_ == compaction) {
        // Tried again once the log has grown by as much again.
        compaction_.reset();
        loggedLines_ = std::min(loggedLines_, compaction->lines);
      }
      co_return;
    }
    compaction->ready = true;
    changed();
  };
  tasks_.spawn(executor_, std::move(task), "relay command journal compaction");
}

void RelayCommandJournalLog::writeAgain() {
  if (failing_) {
    rewriteDue_ = true;
    changed();
  }
}

std::optional<OneShot<bool>> RelayCommandJournalLog::waitForDisk() {
  if (written_ >= version_) {
    return std::nullopt;
  }
  OneShot<bool> box;
  waiters_.emplace_back(version_, box);
  return box;
}

Awaitable<bool> RelayCommandJournalLog::durable() {
  auto box = waitForDisk();
  if (!box) {
    co_return !failing_;
  }
  auto owner = owner_.lock();
  co_return co_await box->value();
}

Awaitable<void> RelayCommandJournalLog::quiet() {
  auto owner = owner_.lock();
  for (;;) {
    if (!pending_.empty() && !writing_) {
      changed();
    }
    co_await durable();
    co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    if (written_ >= version_ && !writing_ && !compaction_ && removals_ == 0) {
      co_return;
    }
  }
}

} // namespace kestro
