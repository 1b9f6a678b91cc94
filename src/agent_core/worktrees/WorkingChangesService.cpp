/*
 * Turns a folder's changes into the id of an uploaded document, reusing an earlier id when it can.
 * `upload` reads the changes, fingerprints them, asks for the credentials and looks in the cache;
 * only on a miss does it upload and store a new entry. A failed upload throws before the cache is
 * touched.
 */
#include "agent_core/worktrees/WorkingChangesService.hpp"

#include "connector_kit/agent_tools/RandomId.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/ByteCount.hpp"

namespace kestro {

std::shared_ptr<WorkingChangesService>
WorkingChangesService::make(WorkingChangesReader reader, Uploader uploader,
                            CredentialsProvider credentials, std::shared_ptr<Clock> clock,
                            std::function<std::string()> makeId) {
  clock = Clock::required(std::move(clock), "WorkingChangesService");
  if (!makeId) {
    makeId = [] { return RandomId::base64url(16); };
  }
  return std::shared_ptr<WorkingChangesService>(
      new WorkingChangesService(std::move(reader), std::move(uploader), std::move(credentials),
                                std::move(clock), std::move(makeId)));
}

WorkingChangesService::WorkingChangesService(WorkingChangesReader reader, Uploader uploader,
                                             CredentialsProvider credentials,
                                             std::shared_ptr<Clock> clock,
                                             std::function<std::string()> makeId)
    : reader_(std::move(reader)), uploader_(std::move(uploader)),
      credentials_(std::move(credentials)), clock_(std::move(clock)), makeId_(std::move(makeId)) {}

Awaitable<std::optional<std::string>>
WorkingChangesService::upload(std::string directory, std::optional<ManagedWorktree> worktree) {
  // Keeps this object alive while the coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  const auto reader = reader_;
  auto document = co_await reader.changes(directory, worktree);
  if (document.totalFiles == 0) {
    co_return std::nullopt;
  }
  WorkingChanges blank = document;
  // The time stamp differs on each read and would make every fingerprint new.
  blank.generatedAt.clear();
  const std::string fingerprint = ProtocolJSON::encode(blank.toJSON());
  const std::string key = directory + "\n" + (worktree ? worktree->baseBranch : std::string());

  auto credentials = credentials_;
  const auto owner = co_await credentials();
  // No suspension lies between this lookup and the use of the entry, so no other request can
  // replace it meanwhile.
  if (auto found = cache_.find(key); found != cache_.end()) {
    const Cached &cached = found->second;
    if (cached.owner == owner && cached.fingerprint == fingerprint &&
        cached.expiresAt > clock_->wallNow() + reuseMargin) {
      co_return cached.artifactId;
    }
  }
  const std::string bytes = ProtocolJSON::encode(document.toJSON());
  if (bytes.size() > maxDocumentBytes) {
    throw ConnectorError::refusal("改动太多了（" + ByteCount::format(bytes.size()) +
                                  "），在电脑上看吧");
  }
  const std::string id = makeId_();
  Bytes data(bytes.begin(), bytes.end());
  const std::string contentType(WorkingChanges::contentType);
  auto uploader = uploader_;
  const auto response = co_await uploader(id, std::move(data), contentType);
  const auto expiresAt =
      parseTimestamp(response.expiresAt).value_or(clock_->wallNow() + fallbackLifetime);
  const auto ownerNow = co_await credentials();
  // The pairing may have changed during the upload. The id is then still returned, but not
  // remembered for either owner.
  if (ownerNow == owner) {
    cache_[key] = Cached{fingerprint, id, expiresAt, owner};
  }
  co_return id;
}

} // namespace kestro
