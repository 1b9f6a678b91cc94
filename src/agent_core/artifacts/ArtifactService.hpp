#pragma once

// What an agent shares during a phone-started task, turned into an artifact of that task: a
// file, image bytes, a video or a web link. The input is checked, the bytes are uploaded sealed
// through the relay (links are not uploaded), the artifact is added to the task in the store,
// which publishes it with the next task update, and returned.
//
// Lives on the main context; it holds no mutable state, so shares may overlap at their awaits.
// Every failure is an ArtifactServiceError; the store is touched only after a successful upload.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/artifacts/MediaChecks.hpp"
#include "agent_core/services/ArtifactServiceError.hpp"
#include "agent_core/services/ArtifactSharing.hpp"
#include "agent_core/services/ArtifactUpload.hpp"
#include "agent_core/services/RelayUploader.hpp"
#include "async/Clock.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class TaskStore;

class ArtifactService : public ArtifactSharing,
                        public std::enable_shared_from_this<ArtifactService> {
public:
  // Checks a video the caller opened (`file` is the descriptor its bytes will be read from).
  using PrepareVideo = std::function<Awaitable<VideoPreparer::Prepared>(
      std::string path, std::shared_ptr<System::RegularFile> file, std::uint64_t limit)>;
  using MakeId = std::function<std::string()>;

  struct UploadedVideo {
    std::string id;
    std::optional<std::string> posterId;
    std::string contentType;
    ArtifactUploadResponse response;
    std::optional<double> duration;
    bool transcoded = false;
  };

  static constexpr std::uint64_t maxFileBytes = 10 * 1024 * 1024;
  static constexpr std::size_t maxURLLength = 2048;

  // Artifacts are stamped with `clock`'s wall time. Empty `makeId` and `prepareVideo` take the
  // defaults: random ids and the pass-through video check.
  static std::shared_ptr<ArtifactService> make(std::shared_ptr<TaskStore> store,
                                               RelayUploader uploader, std::shared_ptr<Clock> clock,
                                               MakeId makeId = {}, PrepareVideo prepareVideo = {});

  Awaitable<Artifact> shareFile(std::string taskId, std::string path,
                                std::optional<std::string> title);
  Awaitable<Artifact> shareImageData(std::string taskId, Bytes data, std::string title) override;
  Awaitable<Artifact> shareLink(std::string taskId, std::string url,
                                std::optional<std::string> title);

  // The standard video check, run on the blocking pool.
  static PrepareVideo passThroughVideo();
  // Runs the video check for an upload of at most `limit` bytes; a failure that is not an
  // ArtifactServiceError becomes an invalid one ("处理视频失败：…"). The temporary file the check
  // made, if any, is removed when the result goes, whatever happens in between.
  static Awaitable<std::shared_ptr<VideoPreparer::Prepared>>
  prepareForUpload(const PrepareVideo &prepare, std::string path,
                   std::shared_ptr<System::RegularFile> file, std::uint64_t limit);
  // Checks and uploads a video (and a poster when the check made one and `includePoster`).
  static Awaitable<UploadedVideo>
  uploadVideo(std::string path, std::shared_ptr<System::RegularFile> file, std::string contentType,
              PrepareVideo prepare, bool includePoster, MakeId makeId, RelayUploader uploader);
  // A title for a shared file that keeps the file's real extension and at most 80 characters.
  static std::string fileTitle(const std::optional<std::string> &title, const std::string &path);
  static bool isLoopbackHost(std::string_view host);
  // Whether the phone shows the content type as an image (lower-cased comparison).
  static bool isPhoneImageType(std::string_view contentType);

private:
  ArtifactService(std::shared_ptr<TaskStore> store, RelayUploader uploader,
                  std::shared_ptr<Clock> clock, MakeId makeId, PrepareVideo prepareVideo);

  Awaitable<Artifact> upload(std::string taskId, Bytes data, std::string contentType,
                             std::string title);
  Awaitable<Artifact> shareVideo(std::string taskId, std::string path,
                                 std::shared_ptr<System::RegularFile> file, std::string contentType,
                                 std::string title);

  std::shared_ptr<TaskStore> store_;
  RelayUploader uploader_;
  std::shared_ptr<Clock> clock_;
  MakeId makeId_;
  PrepareVideo prepareVideo_;
  PlatformLogger log_;
};

} // namespace kestro
