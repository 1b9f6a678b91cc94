/*
 * Checks what is shared, uploads the bytes of anything but a link, and records the resulting
 * artifact in the task store. shareFile opens the path once and hands that open file on: images
 * and plain files are read and go through upload, videos go through shareVideo and uploadVideo.
 * File work runs through runBlocking, and the members that use the service's fields hold a
 * shared_ptr to it for as long as they run. The store comes last, so a refusal or a failed upload
 * leaves no artifact behind.
 */
#include "agent_core/artifacts/ArtifactService.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <boost/url/parse.hpp>

#include "connector_kit/files/MediaType.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/SystemSupport.hpp"
#include "util/ByteCount.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

constexpr std::size_t maxTitle = Artifact::maxTitleLength;

// Gives the extension without its dot: "a.tar.gz" yields "gz", while "notes" and ".profile" yield
// an empty string. The empty case is split off because substr(1) on an empty string throws.
std::string extensionOf(const std::string &path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

std::string lastComponent(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

// A leading "~" (alone or before "/") becomes the home folder.
std::string expandingTilde(const std::string &path) {
  // Dropping only the "~" keeps the slash, so with the home folder /home/u, "~/a.txt" becomes
  // /home/u/a.txt. A form such as "~name/a.txt" is left as it is and later fails the absolute path
  // check.
  if (path == "~" || path.starts_with("~/")) {
    return System::homeDirectory() + path.substr(1);
  }
  return path;
}

// Works on the text alone, without looking at the disk: "/a/./b/../c.txt" becomes "/a/c.txt".
std::string standardised(const std::string &path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  return PlatformPath::normalized(normal);
}

// What one open of a shared file gave: the file, or the refusal.
struct OpenedShare {
  // openShared sets exactly one of the two: each refusal returns before file is filled.
  std::shared_ptr<System::RegularFile> file;
  std::optional<ArtifactServiceError> refusal;
};

// Resolves the path once, opens the result once without following a link or blocking on a FIFO,
// and judges what the descriptor is.
OpenedShare openShared(const std::string &path) {
  OpenedShare out;
  // Links in the requested path are resolved here, because the open that follows does not follow
  // one.
  const auto resolved = System::finalPath(path);
  if (!resolved) {
    out.refusal = ArtifactServiceError::invalid("文件不存在：" + path);
    return out;
  }
  auto opened = System::openNoFollow(*resolved);
  if (!opened.entry) {
    // The file can vanish between the resolving and the open, so these two codes get the same text
    // as a path that did not resolve. Other codes are reported with the system's message.
    out.refusal = ArtifactServiceError::invalid(opened.error == ENOENT || opened.error == ENOTDIR
                                                    ? "文件不存在：" + path
                                                    : "读不了文件 " + path + "：" +
                                                          System::errorMessage(opened.error));
    return out;
  }
  // Tested before regularFile so that a directory gets its own advice instead of the general
  // refusal for things that are not regular files.
  if (opened.entry->type == System::OpenedEntry::Type::directory) {
    out.refusal = ArtifactServiceError::invalid(
        path + " 是目录。要把静态网页给手机看，请用 share_preview 的 directory");
    return out;
  }
  auto file = System::regularFile(std::move(*opened.entry));
  if (!file) {
    out.refusal = ArtifactServiceError::invalid("读不了文件 " + path + "：不是普通文件");
    return out;
  }
  out.file = std::make_shared<System::RegularFile>(std::move(*file));
  return out;
}

// Up to limit + 1 bytes of the file from its start, or the read's errno.
struct ReadOutcome {
  std::optional<Bytes> bytes;
  int error = 0;
};
// The extra byte lets the caller tell a file of exactly limit bytes from a longer one. With a
// limit of 10,485,760, a result of 10,485,761 bytes means too large, without reading the rest.
ReadOutcome readWhole(const System::RegularFile &file, std::uint64_t limit) {
  // Cleared so that a value left by an earlier call is not reported as this read's error.
  errno = 0;
  auto text = System::readAt(file, 0, limit + 1);
  ReadOutcome out;
  if (!text) {
    // EIO stands in when the read fails without setting errno, so a result without bytes has a
    // nonzero error.
    out.error = errno ? errno : EIO;
    return out;
  }
  out.bytes = Bytes(text->begin(), text->end());
  return out;
}

} // namespace

std::shared_ptr<ArtifactService> ArtifactService::make(std::shared_ptr<TaskStore> store,
                                                       RelayUploader uploader,
                                                       std::shared_ptr<Clock> clock, MakeId makeId,
                                                       PrepareVideo prepareVideo) {
  // Calling an empty std::function throws std::bad_function_call, so both defaults are filled in
  // before the service exists.
  if (!makeId) {
    makeId = ArtifactUpload::makeArtifactId;
  }
  if (!prepareVideo) {
    prepareVideo = passThroughVideo();
  }
  // The constructor is private, which rules out std::make_shared. The object must be owned by a
  // shared_ptr, since its members call shared_from_this.
  return std::shared_ptr<ArtifactService>(new ArtifactService(std::move(store), std::move(uploader),
                                                              std::move(clock), std::move(makeId),
                                                              std::move(prepareVideo)));
}

ArtifactService::ArtifactService(std::shared_ptr<TaskStore> store, RelayUploader uploader,
                                 std::shared_ptr<Clock> clock, MakeId makeId,
                                 PrepareVideo prepareVideo)
    : store_(std::move(store)), uploader_(std::move(uploader)),
      clock_(Clock::required(std::move(clock), "ArtifactService")), makeId_(std::move(makeId)),
      prepareVideo_(std::move(prepareVideo)), log_(PlatformLogger::agent("artifact")) {}

ArtifactService::PrepareVideo ArtifactService::passThroughVideo() {
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // own frame and do not depend on the std::function that started it.
  return [](std::string path, std::shared_ptr<System::RegularFile> file,
            std::uint64_t limit) -> Awaitable<VideoPreparer::Prepared> {
    auto job = [path = std::move(path), file = std::move(file), limit] {
      // An open file is checked through its descriptor; only a null file makes the check go by
      // path.
      return file ? VideoPreparer::check(file, path, limit)
                  : VideoPreparer::prepareWithoutTranscoding(path, limit);
    };
    co_return co_await runBlocking(std::move(job));
  };
}

// Compares the whole string, so a type with parameters, such as "image/png; x=1", or one outside
// the list, such as "image/svg+xml", is not an image here and upload records it as a file.
bool ArtifactService::isPhoneImageType(std::string_view contentType) {
  const std::string lower = text::asciiLowercased(contentType);
  for (std::string_view type : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp",
                                "image/heic", "image/heif"}) {
    if (lower == type) {
      return true;
    }
  }
  return false;
}

// Judges the host by its text only and resolves no names.
bool ArtifactService::isLoopbackHost(std::string_view host) {
  // An IPv6 host comes from a URL in brackets, so "[::1]" is reduced to "::1" for the comparison.
  // The size test also keeps front and back off an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string lower = text::asciiLowercased(host);
  constexpr std::string_view localSuffix = ".localhost";
  // The suffix includes the dot: "app.localhost" matches, "mylocalhost" does not. The "127."
  // prefix takes in the other addresses of that range, such as 127.0.0.53.
  return lower.ends_with(localSuffix) || lower == "localhost" || lower == "127.0.0.1" ||
         lower == "::1" || lower == "0.0.0.0" || lower.starts_with("127.");
}

std::string ArtifactService::fileTitle(const std::optional<std::string> &title,
                                       const std::string &path) {
  // A missing title and one of blanks only are treated alike: both fall back to the file's own
  // name.
  std::string base = title ? text::trimmed(*title) : std::string();
  if (base.empty()) {
    base = lastComponent(path);
  }
  base = text::prefix(base, maxTitle);
  const std::string ext = extensionOf(path);
  // Only an extension of 1 to 16 ASCII letters or digits is worth restoring; with any other the
  // title stands as cut.
  const bool plain =
      !ext.empty() && ext.size() <= 16 && std::all_of(ext.begin(), ext.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  if (!plain) {
    return base;
  }
  const std::string own = extensionOf(base);
  // The title's own ending is good enough if it equals the real one apart from case, or if
  // MediaType counts both as the same type; appending would only double it.
  if (text::asciiEqualsIgnoringCase(own, ext) || MediaType::isSameType(own, ext)) {
    return base;
  }
  // Room for the dot and the extension is taken from the base, not added to the limit. With a
  // limit of 80 and "pdf", the base keeps at most 76 characters and ".pdf" brings it to 80. The
  // extension is ASCII here, so its byte size equals its character count.
  return text::prefix(base, maxTitle - (1 + ext.size())) + "." + ext;
}

Awaitable<Artifact> ArtifactService::upload(std::string taskId, Bytes data, std::string contentType,
                                            std::string title) {
  // Keeps the service alive across the await, even if the caller lets go of it meanwhile.
  auto self = shared_from_this();
  // The same id names the upload and the artifact, so it is made once, before sending.
  const std::string id = makeId_();
  const ArtifactUploadResponse response =
      co_await ArtifactUpload::send(uploader_, id, std::move(data), contentType);
  const bool image = isPhoneImageType(contentType);
  Artifact artifact;
  artifact.id = id;
  artifact.kind = image ? ArtifactKind::image : ArtifactKind::file;
  artifact.title = std::move(title);
  artifact.createdAt = ProtocolJSON::timestamp(clock_->wallNow());
  artifact.contentType = contentType;
  // Taken from the response, since data has been moved into the send.
  artifact.size = response.size;
  artifact.expiresAt = response.expiresAt;
  store_->addArtifact(taskId, artifact, std::nullopt);
  log_.info(LogMessage() << "产物已上传：kind=" << logPublic(image ? "image" : "file")
                         << " size=" << logPublic(response.size));
  co_return artifact;
}

Awaitable<Artifact> ArtifactService::shareFile(std::string taskId, std::string path,
                                               std::optional<std::string> title) {
  auto self = shared_from_this();
  const std::string expanded = expandingTilde(text::trimmed(path));
  if (expanded.empty()) {
    throw ArtifactServiceError::invalid("缺少 path");
  }
  // Must follow the tilde expansion, or "~/a.txt" would be refused as relative.
  if (!PlatformPath::isAbsolute(expanded)) {
    throw ArtifactServiceError::invalid("path 必须是绝对路径：" + path);
  }
  const std::string standard = standardised(expanded);
  // Copies the path into the job, because standard is still needed for the type, the title and the
  // error texts.
  auto open = [standard] { return openShared(standard); };
  OpenedShare opened = co_await runBlocking(std::move(open));
  if (opened.refusal) {
    throw *opened.refusal;
  }
  // The type follows from the extension alone; the content is not examined.
  const std::string contentType = MediaType::contentType(extensionOf(standard));
  const bool image = isPhoneImageType(contentType);
  const bool video = contentType.starts_with("video/");
  std::string finalTitle;
  // Images and videos keep the given title without an extension, while other files go through
  // fileTitle, which restores it.
  if (image || video) {
    std::string given = title ? text::trimmed(*title) : std::string();
    finalTitle = text::prefix(given.empty() ? lastComponent(standard) : given, maxTitle);
  } else {
    finalTitle = fileTitle(title, standard);
  }
  // Leaves before the size check below: a video's limit is passed to its preparation, and
  // uploadVideo measures the bytes that result.
  if (video) {
    co_return co_await shareVideo(std::move(taskId), standard, opened.file, contentType,
                                  std::move(finalTitle));
  }
  // Refuses by the size recorded at the open, before reading anything.
  if (opened.file->size > maxFileBytes) {
    throw ArtifactServiceError::invalid("文件太大（" + ByteCount::format(opened.file->size) +
                                        "），单个产物最多 10 MiB。可以先压缩或截取一部分");
  }
  // Sharing ownership of the open file keeps the descriptor valid while the job runs on another
  // thread.
  auto read = [file = opened.file] { return readWhole(*file, maxFileBytes); };
  ReadOutcome bytes = co_await runBlocking(std::move(read));
  if (!bytes.bytes) {
    throw ArtifactServiceError::invalid("读不了文件 " + standard + "：" +
                                        System::errorMessage(bytes.error));
  }
  // The file may have grown since it was opened. One that was 9 MiB then and is 12 MiB now is read
  // up to 10 MiB plus one byte and refused here.
  if (bytes.bytes->size() > maxFileBytes) {
    throw ArtifactServiceError::invalid("文件太大（" + ByteCount::format(bytes.bytes->size()) +
                                        "），单个产物最多 10 MiB");
  }
  co_return co_await upload(std::move(taskId), std::move(*bytes.bytes), contentType,
                            std::move(finalTitle));
}

Awaitable<Artifact> ArtifactService::shareImageData(std::string taskId, Bytes data,
                                                    std::string title) {
  auto self = shared_from_this();
  if (data.empty()) {
    throw ArtifactServiceError::invalid("图片是空的");
  }
  if (data.size() > maxFileBytes) {
    throw ArtifactServiceError::invalid("图片太大（" + ByteCount::format(data.size()) +
                                        "），单个产物最多 10 MiB");
  }
  const std::string given = text::trimmed(title);
  std::string finalTitle = text::prefix(given.empty() ? "截图" : given, maxTitle);
  // The type is fixed and not derived from the bytes, so callers must pass PNG data.
  std::string contentType = "image/png";
  co_return co_await upload(std::move(taskId), std::move(data), std::move(contentType),
                            std::move(finalTitle));
}

// Nothing is sent and nothing is awaited, so the steps run through without a suspension. The
// artifact gets a url but no content type, size or expiry.
Awaitable<Artifact> ArtifactService::shareLink(std::string taskId, std::string url,
                                               std::optional<std::string> title) {
  auto self = shared_from_this();
  const std::string link = text::trimmed(url);
  if (link.empty()) {
    throw ArtifactServiceError::invalid("缺少 url");
  }
  // Comes before refused is built, so an overlong link is not quoted in an error text.
  if (text::characterCount(link) > maxURLLength) {
    throw ArtifactServiceError::invalid("链接太长（超过 " + std::to_string(maxURLLength) +
                                        " 字符）");
  }
  const std::string refused = "只能分享 http 或 https 链接：" + link;
  // parse_uri demands a scheme, so "example.com/a" fails here. The result only refers to link's
  // characters, so link must outlive it.
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed) {
    throw ArtifactServiceError::invalid(refused);
  }
  const std::string scheme = text::asciiLowercased(parsed->scheme());
  const std::string host(parsed->encoded_host());
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || host.empty()) {
    throw ArtifactServiceError::invalid(refused);
  }
  if (isLoopbackHost(host)) {
    throw ArtifactServiceError::invalid(
        host +
        " 是这台电脑自己的地址，手机打不开。本机网页请用 share_preview（port 或 directory）");
  }
  std::string given = title ? text::trimmed(*title) : std::string();
  if (given.empty()) {
    given = link.substr(std::min(link.size(), parsed->scheme().size() + 3));
  }
  Artifact artifact;
  artifact.id = makeId_();
  artifact.kind = ArtifactKind::link;
  artifact.title = text::prefix(given, maxTitle);
  artifact.createdAt = ProtocolJSON::timestamp(clock_->wallNow());
  artifact.url = link;
  store_->addArtifact(taskId, artifact, std::nullopt);
  co_return artifact;
}

Awaitable<std::shared_ptr<VideoPreparer::Prepared>>
ArtifactService::prepareForUpload(const PrepareVideo &prepare, std::string path,
                                  std::shared_ptr<System::RegularFile> file, std::uint64_t limit) {
  std::optional<VideoPreparer::Prepared> prepared;
  try {
    prepared = co_await prepare(path, file, limit);
  } catch (const ArtifactServiceError &) {
    // Passed on unchanged, so a reason written by the check does not get the general prefix below.
    throw;
  } catch (const std::exception &error) {
    throw ArtifactServiceError::invalid(std::string("处理视频失败：") + error.what());
  }
  // The deleter ties the temporary file to the last owner. uploadVideo holds one until it ends, so
  // the file outlives the read and is removed on a throw as well.
  co_return std::shared_ptr<VideoPreparer::Prepared>(
      new VideoPreparer::Prepared(std::move(*prepared)), [](VideoPreparer::Prepared *done) {
        done->removeTemporaryFile();
        delete done;
      });
}

// Static, with what it needs passed by value, so it runs without a service object and does not
// touch the store.
Awaitable<ArtifactService::UploadedVideo>
ArtifactService::uploadVideo(std::string path, std::shared_ptr<System::RegularFile> file,
                             std::string contentType, PrepareVideo prepare, bool includePoster,
                             MakeId makeId, RelayUploader uploader) {
  const auto prepared = co_await prepareForUpload(prepare, path, file, maxFileBytes);
  std::shared_ptr<System::RegularFile> source = prepared->file;
  // Reads from the file the check returned, or opens its url when there is none. Failures come
  // back as error codes, so both routes share the one throw below.
  auto read = [source, url = prepared->url]() -> ReadOutcome {
    if (source) {
      return readWhole(*source, maxFileBytes);
    }
    auto opened = System::openNoFollow(url);
    if (!opened.entry) {
      return ReadOutcome{std::nullopt, opened.error};
    }
    auto regular = System::regularFile(std::move(*opened.entry));
    // There is no errno for an entry that is not a regular file, so EINVAL takes that place.
    if (!regular) {
      return ReadOutcome{std::nullopt, EINVAL};
    }
    return readWhole(*regular, maxFileBytes);
  };
  ReadOutcome bytes = co_await runBlocking(std::move(read));
  if (!bytes.bytes) {
    throw ArtifactServiceError::invalid("读不了文件 " + path + "：" +
                                        System::errorMessage(bytes.error));
  }
  // Measured after preparation, so the limit applies to the bytes that will really be sent.
  // readWhole's extra byte makes the excess visible.
  if (bytes.bytes->size() > maxFileBytes) {
    throw ArtifactServiceError::invalid("视频太大（" + ByteCount::format(bytes.bytes->size()) +
                                        "），单个产物最多 10 MiB");
  }
  UploadedVideo result;
  // The poster goes first under an id of its own. If its upload throws, the video is not sent and
  // the share fails as a whole.
  if (includePoster && prepared->poster) {
    result.posterId = makeId();
    std::string posterType = "image/jpeg";
    Bytes poster = *prepared->poster;
    co_await ArtifactUpload::send(uploader, *result.posterId, std::move(poster),
                                  std::move(posterType));
  }
  // A temporary file marks a transcoded result, which is MP4 whatever the source was; otherwise
  // the type found from the extension still holds.
  result.contentType = prepared->isTemporary ? std::string("video/mp4") : contentType;
  result.id = makeId();
  result.response = co_await ArtifactUpload::send(uploader, result.id, std::move(*bytes.bytes),
                                                  result.contentType);
  result.duration = prepared->duration;
  result.transcoded = prepared->isTemporary;
  co_return result;
}

Awaitable<Artifact> ArtifactService::shareVideo(std::string taskId, std::string path,
                                                std::shared_ptr<System::RegularFile> file,
                                                std::string contentType, std::string title) {
  auto self = shared_from_this();
  // The callbacks are passed as copies, so uploadVideo does not depend on the service's fields.
  UploadedVideo video = co_await uploadVideo(std::move(path), std::move(file), contentType,
                                             prepareVideo_, true, makeId_, uploader_);
  Artifact artifact;
  artifact.id = video.id;
  artifact.kind = ArtifactKind::video;
  artifact.title = std::move(title);
  artifact.createdAt = ProtocolJSON::timestamp(clock_->wallNow());
  artifact.contentType = video.contentType;
  artifact.size = video.response.size;
  artifact.expiresAt = video.response.expiresAt;
  artifact.posterId = video.posterId;
  artifact.duration = video.duration;
  // Reached only when the video, and the poster if there is one, are uploaded, so posterId does
  // not point to a failed upload.
  store_->addArtifact(taskId, artifact, std::nullopt);
  log_.info(LogMessage() << "视频已上传：size=" << logPublic(video.response.size)
                         << " transcoded=" << logPublic(video.transcoded ? "true" : "false")
                         << " poster=" << logPublic(video.posterId ? "true" : "false"));
  co_return artifact;
}

} // namespace kestro
