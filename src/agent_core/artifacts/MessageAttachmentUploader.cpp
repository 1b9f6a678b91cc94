/*
 * Turns the images of transcript messages into attachments the relay holds, each under an id
 * derived from the computer and the image bytes. resolve identifies the images, answers from the
 * index what is still valid and queues the rest; drainPending starts the queued uploads and waits
 * for them; a later resolve then finds their results in the index. registerClientUpload enters an
 * image that is already uploaded, so it is not sent again. Hashing, file reads and checks run on
 * the blocking pool over copies, while the index, the queue and the other tables are changed only
 * outside it.
 */
#include "agent_core/artifacts/MessageAttachmentUploader.hpp"

#include "agent_core/artifacts/ExpiringIndexFile.hpp"

#include <cerrno>

#include <boost/system/system_error.hpp>

#include "agent_core/artifacts/MediaChecks.hpp"
#include "agent_core/services/ArtifactUpload.hpp"
#include "async/Async.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/sealing/Crypto.hpp"

namespace kestro {

namespace {

// Transcript images larger than this are never read (no image this large passes the check).
constexpr std::uint64_t maxIdentifiedBytes = 64 * 1024 * 1024;

// A size of 0 means there is no usable file, since empty files are refused. A size without bytes
// means they were not asked for or could not be read, so callers that need them must test the
// bytes.
struct ReadFile {
  std::optional<std::string> bytes;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

// One open of the path (no link in the last place, never blocking), judged on the descriptor;
// the bytes only when `read` and the file is a non-empty regular file within the bound.
ReadFile readImageFile(const std::string &path, bool read) {
  ReadFile out;
  auto opened = System::openNoFollow(path);
  if (!opened.entry || opened.entry->type != System::OpenedEntry::Type::regular) {
    return out;
  }
  auto file = System::regularFile(std::move(*opened.entry));
  if (!file || file->size == 0 || file->size > maxIdentifiedBytes) {
    return out;
  }
  out.size = file->size;
  out.modified = file->modifiedNanoseconds;
  if (read) {
    // Asks for one byte more than the bound, so a file that grew past it after it was opened shows
    // up as too long and is refused rather than cut short.
    auto bytes = System::readAt(*file, 0, maxIdentifiedBytes + 1);
    if (bytes && !bytes->empty() && bytes->size() <= maxIdentifiedBytes) {
      out.bytes = std::move(bytes);
    }
  }
  return out;
}

// Works on the text alone: "/a/./b/../c.png" becomes "/a/c.png", so different spellings of a path
// share one stamp. The disk is not consulted.
std::string standardPath(const std::string &path) {
  return std::filesystem::path(path).lexically_normal().string();
}

} // namespace

std::shared_ptr<MessageAttachmentUploader>
MessageAttachmentUploader::make(Executor executor, std::filesystem::path indexURL,
                                RelayUploader uploader, std::shared_ptr<Clock> clock) {
  // The object has to be owned by a shared_ptr, because its coroutines call shared_from_this to
  // stay alive while they are suspended.
  return std::shared_ptr<MessageAttachmentUploader>(new MessageAttachmentUploader(
      std::move(executor), std::move(indexURL), std::move(uploader), std::move(clock)));
}

MessageAttachmentUploader::MessageAttachmentUploader(Executor executor,
                                                     std::filesystem::path indexURL,
                                                     RelayUploader uploader,
                                                     std::shared_ptr<Clock> clock)
    : executor_(std::move(executor)), indexURL_(std::move(indexURL)),
      uploader_(std::move(uploader)),
      clock_(Clock::required(std::move(clock), "MessageAttachmentUploader")),
      log_(PlatformLogger::agent("attachments")) {
  // Uses the member, as the parameter has already been moved from. The index is only useful with
  // the key its ids were made with: under another key the same images get other ids and match none
  // of its entries.
  idKey_ = loadOrCreateIdKey(idKeyURL(indexURL_));
  loadIndex();
}

std::filesystem::path MessageAttachmentUploader::idKeyURL(const std::filesystem::path &indexURL) {
  return indexURL.parent_path() / "attachment-id-key";
}

Bytes MessageAttachmentUploader::loadOrCreateIdKey(const std::filesystem::path &keyURL) {
  // A missing key, or a stored one that is not exactly 32 bytes, is replaced by a new random one.
  if (auto stored = ArchiveFile::read(keyURL); stored && stored->size() == 32) {
    return Bytes(stored->begin(), stored->end());
  }
  Bytes key = crypto::randomBytes(32);
  // A failed write is not fatal: the key serves this run from memory, and the next start makes a
  // new one.
  try {
    ArchiveFile::writePrivate(
        keyURL, std::string_view(reinterpret_cast<const char *>(key.data()), key.size()));
  } catch (const std::exception &) {
    PlatformLogger::agent("attachments")
        .error(LogMessage() << "写不下附件 id 钥匙，重启后对话图片会重新上传");
  }
  return key;
}

// Takes the first 16 bytes of an HMAC-SHA256 over the computer's id, a NUL and the image bytes.
// The same image therefore has one id per computer, however often it appears and whether it came
// as data or as a file.
std::string MessageAttachmentUploader::artifactId(const std::string &agentId,
                                                  std::string_view bytes, const Bytes &key) {
  std::string message = agentId;
  // The separator keeps the two parts apart: "a" with "bc" and "ab" with "c" would otherwise hash
  // the same text.
  message.push_back('\0');
  message.append(bytes);
  Bytes mac = crypto::hmacSha256(key, crypto::bytesOf(message));
  mac.resize(16);
  return Base64URL::encode(mac);
}

void MessageAttachmentUploader::loadIndex() {
  // The member name read here must stay the one saveIndex writes, or stored entries no longer
  // load.
  index_ = ExpiringIndexFile::load<IndexEntry>(
      indexURL_, "attachment-index.json", indexVersion, log_, [](const JSONReader &reader) {
        IndexEntry entry;
        entry.attachment = reader.member("attachment").read<MessageAttachment>();
        return entry;
      });
}

void MessageAttachmentUploader::saveIndex() {
  ExpiringIndexFile::save(indexURL_, "attachment-index.json", indexVersion, index_,
                          clock_->wallNow(), log_, [](const IndexEntry &entry) {
                            return Json{{"attachment", entry.attachment.toJSON()}};
                          });
}

// The first request for an id wins; a repeat, or one whose upload is running, is dropped. The map
// and the order list must hold the same ids, so whoever removes from one removes from the other.
void MessageAttachmentUploader::enqueue(const std::string &id, Pending pending) {
  if (inFlight_.count(id) || queue_.count(id)) {
    return;
  }
  queue_[id] = std::move(pending);
  queueOrder_.push_back(id);
}

// Gives one message and one pending flag per entry, in the order of the entries. It starts no
// upload itself: a message with images still missing is marked pending and carries only the
// attachments known now.
Awaitable<ResolvedAttachments>
MessageAttachmentUploader::resolve(std::vector<TranscriptEntry> entries, std::string agentId) {
  auto self = shared_from_this();
  // One moment for the whole call, so that all its images are judged against the same time.
  const WallTime t = clock_->wallNow();

  struct Identified {
    std::string id;
    Pending pending;
  };
  struct Identification {
    std::vector<std::vector<Identified>> perEntry;
    std::map<std::string, FileStamp> stamps;
  };
  std::vector<std::vector<ImageSource>> images;
  for (const auto &entry : entries) {
    images.push_back(entry.images);
  }
  // Reading and hashing run on the pool, over copies of the tables they consult.
  auto identify = [images = std::move(images), agentId, key = idKey_, unusable = unusable_,
                   stamps = fileStamps_]() mutable {
    Identification out;
    for (const auto &list : images) {
      std::vector<Identified> chosen;
      std::set<std::string> seen;
      for (const auto &image : list) {
        // Counts the distinct images accepted so far, so duplicates, unreadable files and unusable
        // images do not use up a place.
        if (seen.size() >= maxImagesPerMessage) {
          break;
        }
        std::optional<Identified> found;
        if (const auto *data = image.asData()) {
          if (!data->bytes.empty()) {
            const std::string_view bytes(reinterpret_cast<const char *>(data->bytes.data()),
                                         data->bytes.size());
            // Image data travels with the queued item, whereas a file is queued by path only and
            // read again when its turn comes.
            found = Identified{artifactId(agentId, bytes, key),
                               Pending{std::nullopt, data->bytes, agentId}};
          }
        } else if (const auto *file = image.asFile()) {
          const std::string path = standardPath(file->path);
          // The stamp holds a finished id, and ids differ per computer, so the computer is part of
          // the key.
          std::string stampKey = agentId;
          stampKey.push_back('\0');
          stampKey += path;
          // A first look without the bytes: if size and modification time match the stamp, the id
          // is taken from there and a large image is not read and hashed on each call.
          ReadFile look = readImageFile(path, false);
          if (look.size > 0) {
            auto stamp = stamps.find(stampKey);
            if (stamp != stamps.end() && stamp->second.size == look.size &&
                stamp->second.modified == look.modified) {
              found = Identified{stamp->second.id, Pending{path, {}, agentId}};
            } else {
              ReadFile read = readImageFile(path, true);
              if (read.bytes) {
                std::string id = artifactId(agentId, *read.bytes, key);
                // A full table is emptied as a whole. A stamp is only a shortcut, so losing it
                // costs one more read and hash of that file.
                if (stamps.size() >= maxStamps) {
                  stamps.clear();
                }
                // Size and time come from the second open, the one that gave the bytes, so the
                // stamp describes what was hashed even if the file changed after the first look.
                stamps[stampKey] = FileStamp{read.size, read.modified, id};
                found = Identified{std::move(id), Pending{path, {}, agentId}};
              }
            }
          }
        }
        if (!found || unusable.count(found->id) || seen.count(found->id)) {
          continue;
        }
        seen.insert(found->id);
        chosen.push_back(std::move(*found));
      }
      out.perEntry.push_back(std::move(chosen));
    }
    out.stamps = std::move(stamps);
    return out;
  };
  Identification identified = co_await runBlocking(std::move(identify));
  fileStamps_ = std::move(identified.stamps);

  ResolvedAttachments result;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::vector<MessageAttachment> attachments;
    bool pending = false;
    for (auto &image : identified.perEntry[i]) {
      // Asked again because the pool worked on a copy, and an upload may have found the image
      // unusable in the meantime.
      if (unusable_.count(image.id)) {
        continue;
      }
      auto known = index_.find(image.id);
      // An upload that expires within the margin counts as gone and is queued anew, so an
      // attachment is not handed out just before it stops working.
      if (known != index_.end() && known->second.expiresAt > t + freshnessMargin) {
        attachments.push_back(known->second.attachment);
      } else {
        enqueue(image.id, std::move(image.pending));
        pending = true;
      }
    }
    Message message = std::move(entries[i].message);
    // Without any known attachment the message keeps the attachments it came with.
    if (!attachments.empty()) {
      message.attachments = std::move(attachments);
    }
    result.messages.push_back(std::move(message));
    result.pending.push_back(pending);
  }
  co_return result;
}

// Takes the whole queue at once, starts the uploads in the order they were queued and returns when
// they and those already running have ended. What is queued during the wait is left for the next
// call.
Awaitable<void> MessageAttachmentUploader::drainPending() {
  auto self = shared_from_this();
  std::vector<std::string> order = std::exchange(queueOrder_, {});
  std::map<std::string, Pending> queue = std::exchange(queue_, {});
  for (const auto &id : order) {
    auto found = queue.find(id);
    if (found == queue.end() || inFlight_.count(id)) {
      continue;
    }
    Pending pending = std::move(found->second);
    queue.erase(found);
    auto task = [self, id, pending = std::move(pending)]() -> Awaitable<void> {
      co_await self->uploadOne(id, pending);
    };
    inFlight_[id] = spawnTask(executor_, std::move(task), "attachment upload");
  }
  // The handles are copied first because uploadOne erases its own entry from the table while this
  // waits; walking the table itself across the waits would leave an invalid iterator.
  std::vector<TaskHandle> running;
  for (const auto &[id, handle] : inFlight_) {
    running.push_back(handle);
  }
  for (const auto &handle : running) {
    co_await handle.join();
  }
}

// Counts up while there is room; otherwise waits in arrival order. A waiter does not touch the
// count when it wakes, as the slot it receives is already counted.
Awaitable<void> MessageAttachmentUploader::acquireSlot() {
  if (runningUploads_ < maxConcurrentUploads) {
    ++runningUploads_;
    co_return;
  }
  OneShot<bool> turn;
  slotWaiters_.push_back(turn);
  co_await turn.value();
}

void MessageAttachmentUploader::releaseSlot() {
  // The slot passes straight to the longest waiter with the count unchanged. Counting down first
  // would let a newcomer take the slot before the waiter runs, and one upload too many would
  // start.
  if (!slotWaiters_.empty()) {
    OneShot<bool> next = slotWaiters_.front();
    slotWaiters_.pop_front();
    next.resume(true);
    return;
  }
  --runningUploads_;
}

// Checks and sends one image while holding a slot, then records the result in the tables. It
// removes its own entry from the in-flight table on each way out after the slot is taken and
// released.
Awaitable<void> MessageAttachmentUploader::uploadOne(std::string id, Pending pending) {
  auto self = shared_from_this();
  co_await acquireSlot();
  auto uploader = uploader_;
  // Taken before the check and the upload, so a lifetime counted from it errs on the short side.
  const WallTime started = clock_->wallNow();

  struct Checked {
    // The starting value is the answer of the early returns below: the file could not be read, or
    // its bytes are no longer the ones that were identified.
    Outcome::Kind kind = Outcome::Kind::vanished;
    std::optional<ImageTranscoder::Output> output;
  };
  auto check = [id, pending, key = idKey_]() -> Checked {
    Checked out;
    Bytes bytes;
    if (pending.file) {
      ReadFile read = readImageFile(*pending.file, true);
      if (!read.bytes) {
        return out;
      }
      bytes.assign(read.bytes->begin(), read.bytes->end());
    } else {
      bytes = pending.data;
    }
    const std::string_view view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // Time has passed since the id was made, so the bytes are hashed again. Sending changed bytes
    // would store a different image under the old id.
    if (artifactId(pending.agentId, view, key) != id) {
      return out;
    }
    try {
      auto output = ImageTranscoder::passThrough(std::move(bytes));
      if (!output.contentType.starts_with("image/")) {
        out.kind = Outcome::Kind::unusable;
        return out;
      }
      out.kind = Outcome::Kind::uploaded;
      out.output = std::move(output);
    } catch (const ImageTranscoder::Failure &) {
      out.kind = Outcome::Kind::unusable;
    }
    return out;
  };

  Outcome outcome;
  // The exception is held until the slot has been given back; leaving at once would keep the slot
  // taken and the uploads behind it waiting.
  std::exception_ptr cancelled;
  try {
    Checked checked = co_await runBlocking(std::move(check));
    outcome.kind = checked.kind;
    if (checked.output) {
      // Size and type are copied out before the bytes are moved into the upload.
      const auto size = static_cast<std::int64_t>(checked.output->data.size());
      const std::string contentType = checked.output->contentType;
      std::optional<ArtifactUploadResponse> response;
      std::string failure;
      // Every failure comes back as the relay texts of the other uploads (the status of a
      // refusal, never the relay's own text); a cancellation passes through.
      try {
        response = co_await ArtifactUpload::send(uploader, id, std::move(checked.output->data),
                                                 contentType);
      } catch (const ArtifactServiceError &error) {
        failure = error.message();
      }
      if (response) {
        IndexEntry entry;
        entry.attachment =
            MessageAttachment{id, contentType, size, checked.output->width, checked.output->height};
        // An expiry that cannot be parsed is replaced by the fallback lifetime, counted from the
        // start of this upload.
        entry.expiresAt = parseTimestamp(response->expiresAt).value_or(started + fallbackLifetime);
        outcome.kind = Outcome::Kind::uploaded;
        outcome.entry = std::move(entry);
      } else {
        outcome.kind = Outcome::Kind::failed;
        outcome.message = std::move(failure);
      }
    }
  } catch (...) {
    cancelled = std::current_exception();
  }
  releaseSlot();
  // Neither the index nor the unusable set is touched here, so a later resolve can queue the image
  // again.
  if (cancelled) {
    inFlight_.erase(id);
    std::rethrow_exception(cancelled);
  }
  switch (outcome.kind) {
  case Outcome::Kind::uploaded:
    // The entry is present in this case: a checked image leaves the block above either with a
    // response and an entry or as failed.
    index_[id] = *outcome.entry;
    unusable_.erase(id);
    saveIndex();
    break;
  // Nothing is remembered but the log line, so the next resolve that meets the image queues it
  // again.
  case Outcome::Kind::failed:
    log_.error(LogMessage() << "图片上传失败 " << logPublic(id) << "："
                            << logPublic(outcome.message));
    break;
  case Outcome::Kind::unusable:
    // From now on resolve passes over this id, until registerClientUpload takes it out of the set.
    unusable_.insert(id);
    log_.notice(LogMessage() << "图片解不出，不上传：" << logPublic(id));
    break;
  case Outcome::Kind::vanished:
    // The id belongs to bytes that are gone. If the file is still there with a new size or time,
    // the next resolve hashes it and queues it under its new id.
    log_.notice(LogMessage() << "图片在排队期间变了或没了：" << logPublic(id));
    break;
  }
  // Comes after the result is recorded; from here on enqueue accepts the id again.
  inFlight_.erase(id);
}

// Enters an upload made elsewhere under the id resolve would compute for the same bytes and
// computer, so the image is answered from the index when it turns up in the transcript.
Awaitable<void> MessageAttachmentUploader::registerClientUpload(Bytes bytes,
                                                                MessageAttachment attachment,
                                                                std::string agentId,
                                                                WallTime expiresAt) {
  auto self = shared_from_this();
  auto hash = [bytes = std::move(bytes), agentId, key = idKey_] {
    return artifactId(
        agentId, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), key);
  };
  const std::string id = co_await runBlocking(std::move(hash));
  // The table key is the computed id; the attachment is kept as the caller gave it, with its own
  // id.
  index_[id] = IndexEntry{std::move(attachment), expiresAt};
  unusable_.erase(id);
  // Taken out of both the map and the order list to keep them in step. An upload of this image
  // that is already running is not stopped.
  queue_.erase(id);
  std::erase(queueOrder_, id);
  saveIndex();
}

} // namespace kestro
