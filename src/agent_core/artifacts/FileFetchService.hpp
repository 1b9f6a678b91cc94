#pragma once

// Uploads one file of this computer on the phone's request and answers with the artifact id the
// phone downloads it under. Only images, PDF documents and videos are served (chosen by the
// extension, then checked by content); every kind has a size bound. What is read is read from
// the one descriptor that was verified to be a regular file at exactly the requested path, so a
// file swapped for a link or a FIFO after the request is refused, never followed or waited on.
//
// Uploads are remembered in fetch-index.json (0600, written atomically) by path, size and
// modification time, so an unchanged file is answered with its earlier upload while that is
// valid and was made for the computer the credentials name now (after a new pairing the relay
// no longer serves the old computer's uploads); concurrent requests for one file share one upload;
// a refused video is refused again for 600 s without being read; video checks run one at a time.
//
// Lives on the main context; reads and checks run on the blocking pool.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/services/CredentialsProvider.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/dispatch/services/FileFetching.hpp"

namespace kestro {

// One caller at a time; the others wait in arrival order.
class SerialGate {
public:
  Awaitable<void> acquire();
  void release();

private:
  bool busy_ = false;
  std::deque<OneShot<bool>> waiters_;
};

class FileFetchService : public FileFetching,
                         public std::enable_shared_from_this<FileFetchService> {
public:
  struct IndexEntry {
    std::string artifactId;
    std::optional<std::string> posterId;
    std::string contentType;
    WallTime expiresAt;
    // The computer the upload was made for, when the service knows its credentials.
    std::optional<std::string> agentId;
    bool operator==(const IndexEntry &) const = default;
  };

  static constexpr std::uint64_t maxUploadBytes = 10 * 1024 * 1024;
  static constexpr std::uint64_t maxImageBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::seconds freshnessMargin{600};
  static constexpr std::chrono::seconds videoRefusalTime{600};
  static constexpr std::chrono::seconds fallbackLifetime{604800};

  // Loads the index (blocks: call at start). Expiries are measured on `clock`'s wall time. Empty
  // `prepareVideo` and `makeId` take the pass-through video check and random ids.
  static std::shared_ptr<FileFetchService> make(Executor executor, std::filesystem::path indexURL,
                                                RelayUploader uploader,
                                                std::shared_ptr<Clock> clock,
                                                ArtifactService::PrepareVideo prepareVideo = {},
                                                ArtifactService::MakeId makeId = {});

  // The credentials the uploads are made with: from now on an earlier upload is answered only
  // when it was made for the computer they name. Without them every valid upload counts.
  void uploadsFor(CredentialsProvider credentials) { credentials_ = std::move(credentials); }

  // A file the dispatcher opened and checked against the task's folder.
  Awaitable<std::string> fetch(CheckedFile file) override;
  // The same for a path: opened here, once, without following a link in the last place.
  Awaitable<std::string> fetchPath(std::string path);
  Awaitable<std::optional<std::string>> artifactId(std::string path) override;

  // "<path>|<size>|<modification in milliseconds, rounded>".
  static std::string cacheKey(const std::string &path, std::uint64_t size,
                              std::int64_t modifiedNanoseconds);
  const std::map<std::string, IndexEntry> &index() const { return index_; }

private:
  struct Flight {
    TaskHandle task;
    std::optional<IndexEntry> entry;
    std::exception_ptr failure;
  };
  struct VideoFailure {
    ArtifactServiceError error;
    WallTime until;
  };

  FileFetchService(Executor executor, std::filesystem::path indexURL, RelayUploader uploader,
                   std::shared_ptr<Clock> clock, ArtifactService::PrepareVideo prepareVideo,
                   ArtifactService::MakeId makeId);
  void loadIndex();
  void saveIndex();
  // The computer the credentials name now; none without credentials.
  Awaitable<std::optional<std::string>> currentAgent() const;
  // Whether the indexed upload still answers a request made now for `agent`.
  bool answers(const IndexEntry &entry, const std::optional<std::string> &agent,
               WallTime now) const;
  Awaitable<std::string> fetchOpened(std::string path, std::shared_ptr<System::RegularFile> file);
  Awaitable<void> runUpload(std::string key, std::string path,
                            std::shared_ptr<System::RegularFile> file,
                            std::shared_ptr<Flight> flight, std::optional<std::string> agent);
  static Awaitable<IndexEntry> upload(std::string path, std::shared_ptr<System::RegularFile> file,
                                      RelayUploader uploader,
                                      ArtifactService::PrepareVideo prepareVideo,
                                      ArtifactService::MakeId makeId, WallTime started);

  Executor executor_;
  std::filesystem::path indexURL_;
  RelayUploader uploader_;
  ArtifactService::PrepareVideo prepareVideo_;
  std::shared_ptr<Clock> clock_;
  ArtifactService::MakeId makeId_;
  CredentialsProvider credentials_;
  std::shared_ptr<SerialGate> gate_;
  std::map<std::string, IndexEntry> index_;
  std::map<std::string, std::shared_ptr<Flight>> inFlight_;
  std::map<std::string, VideoFailure> videoFailures_;
  PlatformLogger log_;
};

} // namespace kestro
