#pragma once

// Turns the images agents' transcripts show (files on this computer or inline bytes) into
// attachments that name a sealed copy on the relay. `resolve` maps what is already uploaded and
// queues the rest; `drainPending` uploads the queue, at most two at a time; what was uploaded is
// remembered across restarts in attachment-index.json.
//
// Ids are derived, not random: HMAC-SHA-256 under a private key (attachment-id-key, 0600) over
// the agent id, a zero byte and the bytes, so the same picture under the same computer always
// has the same id and is recognised again after a restart. Images the phone itself sent (through
// the inbox) are registered under their phone upload and never uploaded again.
//
// Lives on the main context. Reading, hashing and checking run on the blocking pool; files are
// read from one descriptor each, and an upload re-reads its file and gives up when the bytes no
// longer have the queued id.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_core/services/RelayUploader.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/dispatch/services/MessageAttachmentResolving.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class MessageAttachmentUploader : public MessageAttachmentResolving,
                                  public std::enable_shared_from_this<MessageAttachmentUploader> {
public:
  struct IndexEntry {
    MessageAttachment attachment;
    WallTime expiresAt;
    bool operator==(const IndexEntry &) const = default;
  };

  static constexpr int maxConcurrentUploads = 2;
  static constexpr std::chrono::seconds freshnessMargin{600};
  static constexpr std::chrono::seconds fallbackLifetime{604800};
  static constexpr std::size_t maxStamps = 2048;
  static constexpr std::size_t maxImagesPerMessage = 4;
  static constexpr std::int64_t indexVersion = 2;

  // Loads or creates the id key beside the index and loads the index (blocks: call at start).
  // Expiries are measured on `clock`'s wall time.
  static std::shared_ptr<MessageAttachmentUploader> make(Executor executor,
                                                         std::filesystem::path indexURL,
                                                         RelayUploader uploader,
                                                         std::shared_ptr<Clock> clock);

  Awaitable<ResolvedAttachments> resolve(std::vector<TranscriptEntry> entries,
                                         std::string agentId) override;
  Awaitable<void> drainPending() override;
  // An image the phone uploaded itself: its bytes now resolve to the phone's attachment.
  // The bytes are hashed on the blocking pool.
  Awaitable<void> registerClientUpload(Bytes bytes, MessageAttachment attachment,
                                       std::string agentId, WallTime expiresAt);

  static std::filesystem::path idKeyURL(const std::filesystem::path &indexURL);
  // The 32-byte key in the file, or a new one written there (0600).
  static Bytes loadOrCreateIdKey(const std::filesystem::path &keyURL);
  static std::string artifactId(const std::string &agentId, std::string_view bytes,
                                const Bytes &key);

  const std::map<std::string, IndexEntry> &index() const { return index_; }

private:
  struct Pending {
    std::optional<std::string> file; // a standardised path, or
    Bytes data;                      // the inline bytes
    std::string agentId;
  };
  struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::string id;
  };
  struct Outcome {
    enum class Kind { uploaded, failed, unusable, vanished };
    Kind kind = Kind::failed;
    std::optional<IndexEntry> entry;
    std::string message;
  };

  MessageAttachmentUploader(Executor executor, std::filesystem::path indexURL,
                            RelayUploader uploader, std::shared_ptr<Clock> clock);
  void loadIndex();
  void saveIndex();
  void enqueue(const std::string &id, Pending pending);
  Awaitable<void> acquireSlot();
  void releaseSlot();
  Awaitable<void> uploadOne(std::string id, Pending pending);

  Executor executor_;
  std::filesystem::path indexURL_;
  RelayUploader uploader_;
  std::shared_ptr<Clock> clock_;
  Bytes idKey_;
  std::map<std::string, IndexEntry> index_;
  std::map<std::string, Pending> queue_;
  std::vector<std::string> queueOrder_;
  std::map<std::string, TaskHandle> inFlight_;
  std::set<std::string> unusable_;
  std::map<std::string, FileStamp> fileStamps_;
  int runningUploads_ = 0;
  std::deque<OneShot<bool>> slotWaiters_;
  PlatformLogger log_;
};

} // namespace kestro
