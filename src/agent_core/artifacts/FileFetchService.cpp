/*
 * Turns a local file into the id of an uploaded artifact, reusing an earlier upload while it is
 * still valid. A fetch opens the file, derives a key from path, size and modification time, and
 * looks in the index; on a miss it joins the running upload for that key or starts one. The upload
 * task checks and reads the bytes through the opened file, sends them, and records the result in
 * the index in memory and on disk. Callers wait on a shared flight that carries either the entry
 * or the error. File access runs through runBlocking, and refused videos are remembered for a
 * while so that they are not checked again at once.
 */
#include "agent_core/artifacts/FileFetchService.hpp"

#include "agent_core/artifacts/ExpiringIndexFile.hpp"

#include <cerrno>

#include "connector_kit/files/MediaType.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "platform/SystemSupport.hpp"
#include "util/ByteCount.hpp"

namespace kestro {

namespace {

std::string nameOf(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

// The extension alone decides the type: "/a/b.pdf" is looked up as "pdf". An empty extension is
// passed on as it is, since substr(1) on an empty string would throw.
std::string contentTypeOf(const std::string &path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  return MediaType::contentType(ext.empty() ? ext : ext.substr(1));
}

// Works on the text only, without touching the disk, so links are not resolved. "/a/./b/../c/"
// becomes "/a/c/" and then "/a/c"; the size test keeps "/" itself from becoming empty.
std::string lexicallyNormal(const std::string &path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') {
    normal.pop_back();
  }
  return normal;
}

ArtifactServiceError changed(const std::string &path) {
  return ArtifactServiceError::invalid("文件在校验之后变了：" + nameOf(path));
}
ArtifactServiceError gone(const std::string &path) {
  return ArtifactServiceError::invalid("文件已经不在了：" + nameOf(path));
}

// Opens the requested path once and verifies the descriptor: a regular file whose kernel path
// is the request itself. Throws the refusals of the verified read.
std::shared_ptr<System::RegularFile> openVerified(const std::string &path) {
  auto opened = System::openNoFollow(path);
  if (!opened.entry) {
    // ENOTDIR means that a parent in the path is no longer a directory, so for the caller the file
    // is just as absent as with ENOENT.
    if (opened.error == ENOENT || opened.error == ENOTDIR) {
      throw gone(path);
    }
    // ELOOP is how an open that refuses links reports one, so a link now standing at the path
    // counts as a change.
    if (opened.error == ELOOP) {
      throw changed(path);
    }
    throw ArtifactServiceError::invalid("读不了文件 " + nameOf(path) + "：" +
                                        System::errorMessage(opened.error));
  }
  if (opened.entry->type == System::OpenedEntry::Type::directory) {
    throw gone(path);
  }
  auto file = System::regularFile(std::move(*opened.entry));
  if (!file) {
    throw changed(path);
  }
  // Shared, because the upload coroutine and its blocking reads all hold the same opened file. The
  // comparison of finalPath with the request follows in verifiedRead, or in upload's video branch.
  return std::make_shared<System::RegularFile>(std::move(*file));
}

// The bytes of a verified descriptor: it must still lie at exactly the requested path, within
// the limit; read from that descriptor only.
Bytes verifiedRead(const System::RegularFile &file, const std::string &path, std::uint64_t limit,
                   const std::string &tooLargeTail) {
  // A missing finalPath counts as a mismatch. If /a/link points to /a/real, a request for
  // /a/link/x.png ends at /a/real/x.png and is refused, although the last component is an ordinary
  // file.
  if (!file.finalPath || *file.finalPath != lexicallyNormal(path)) {
    throw changed(path);
  }
  // Tested before the read, so an oversized file is not loaded into memory. A file of exactly the
  // limit passes.
  if (file.size > limit) {
    throw ArtifactServiceError::invalid("文件太大（" + ByteCount::format(file.size) + "）" +
                                        tooLargeTail);
  }
  // Cleared so that a failed read which sets no errno is reported as EIO and not as some older
  // error.
  errno = 0;
  auto bytes = System::readAt(file, 0, file.size);
  if (!bytes) {
    throw ArtifactServiceError::invalid("读不了文件 " + nameOf(path) + "：" +
                                        System::errorMessage(errno ? errno : EIO));
  }
  return Bytes(bytes->begin(), bytes->end());
}

} // namespace

// A free gate is taken without waiting. Otherwise the caller queues a OneShot and sleeps until
// release resumes it; by then the gate already belongs to it, so busy_ is not set again.
Awaitable<void> SerialGate::acquire() {
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  OneShot<bool> turn;
  waiters_.push_back(turn);
  co_await turn.value();
}

// Hands the gate straight to the oldest waiter and leaves busy_ true, so a newcomer cannot slip in
// before that waiter runs. With A inside and B and C queued, A's release wakes B, B's wakes C, and
// C's clears busy_. Each acquire needs exactly one release.
void SerialGate::release() {
  if (!waiters_.empty()) {
    OneShot<bool> next = waiters_.front();
    waiters_.pop_front();
    next.resume(true);
    return;
  }
  busy_ = false;
}

// Fills in the defaults for an empty prepareVideo or makeId. The object has to be owned by a
// shared_ptr, because artifactId, fetchOpened and runUpload call shared_from_this.
std::shared_ptr<FileFetchService>
FileFetchService::make(Executor executor, std::filesystem::path indexURL, RelayUploader uploader,
                       std::shared_ptr<Clock> clock, ArtifactService::PrepareVideo prepareVideo,
                       ArtifactService::MakeId makeId) {
  if (!prepareVideo) {
    prepareVideo = ArtifactService::passThroughVideo();
  }
  if (!makeId) {
    makeId = ArtifactUpload::makeArtifactId;
  }
  return std::shared_ptr<FileFetchService>(
      new FileFetchService(std::move(executor), std::move(indexURL), std::move(uploader),
                           std::move(clock), std::move(prepareVideo), std::move(makeId)));
}

FileFetchService::FileFetchService(Executor executor, std::filesystem::path indexURL,
                                   RelayUploader uploader, std::shared_ptr<Clock> clock,
                                   ArtifactService::PrepareVideo prepareVideo,
                                   ArtifactService::MakeId makeId)
    : executor_(std::move(executor)), indexURL_(std::move(indexURL)),
      uploader_(std::move(uploader)), clock_(Clock::required(std::move(clock), "FileFetchService")),
      makeId_(std::move(makeId)), gate_(std::make_shared<SerialGate>()),
      log_(PlatformLogger::agent("fetch-file")) {
  // Every video check passes the gate: one at a time, the rest in arrival order.
  auto gate = gate_;
  // Captures the gate and not the service: the function is stored in the service, so a shared
  // pointer back to it would form a cycle and keep it alive forever.
  prepareVideo_ = [gate, prepare = std::move(prepareVideo)](
                      std::string path, std::shared_ptr<System::RegularFile> file,
                      std::uint64_t limit) -> Awaitable<VideoPreparer::Prepared> {
    co_await gate->acquire();
    std::optional<VideoPreparer::Prepared> prepared;
    // The error is held back until the gate is released. Leaving with the gate still taken would
    // make later video checks wait without end.
    std::exception_ptr failure;
    try {
      prepared = co_await prepare(path, file, limit);
    } catch (...) {
      failure = std::current_exception();
    }
    gate->release();
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return std::move(*prepared);
  };
  loadIndex();
}

// Rounds the time to the nearest millisecond, halves away from zero: 1,234,567,890 ns gives 1235,
// and -1,500,000 ns gives -2. The half needs the sign of the time because integer division
// truncates towards zero. A new size or rounded time gives a new key, so an edited file is
// uploaded afresh. Keys are stored on disk, so changing their form makes saved entries unfindable.
std::string FileFetchService::cacheKey(const std::string &path, std::uint64_t size,
                                       std::int64_t modifiedNanoseconds) {
  const std::int64_t half = modifiedNanoseconds >= 0 ? 500'000 : -500'000;
  const std::int64_t milliseconds = (modifiedNanoseconds + half) / 1'000'000;
  return path + "|" + std::to_string(size) + "|" + std::to_string(milliseconds);
}

void FileFetchService::loadIndex() {
  // No version is demanded, so an index with any integer version is read. An entry without
  // artifactId or contentType is dropped; posterId and agentId may be absent. Expired entries can
  // be loaded too, but answers refuses them and the next save removes them.
  index_ = ExpiringIndexFile::load<IndexEntry>(
      indexURL_, "fetch-index.json", std::nullopt, log_, [](const JSONReader &reader) {
        IndexEntry entry;
        entry.artifactId = reader.required<std::string>("artifactId");
        entry.contentType = reader.required<std::string>("contentType");
        entry.posterId = reader.optional<std::string>("posterId");
        entry.agentId = reader.optional<std::string>("agentId");
        return entry;
      });
}

// Also removes expired entries from index_ itself, not just from the file. Absent optional fields
// are left out and so load as absent again.
void FileFetchService::saveIndex() {
  ExpiringIndexFile::save(
      indexURL_, "fetch-index.json", 1, index_, clock_->wallNow(), log_,
      [](const IndexEntry &entry) {
        Json value{{"artifactId", entry.artifactId}, {"contentType", entry.contentType}};
        if (entry.posterId) {
          value["posterId"] = *entry.posterId;
        }
        if (entry.agentId) {
          value["agentId"] = *entry.agentId;
        }
        return value;
      });
}

// Asks for the credentials on each call, so a change of agent takes effect at the next lookup. No
// source and no current credentials both give nullopt; answers tells them apart by testing
// credentials_.
Awaitable<std::optional<std::string>> FileFetchService::currentAgent() const {
  if (!credentials_) {
    co_return std::nullopt;
  }
  const std::optional<RelayCredentials> credentials = co_await credentials_();
  if (!credentials) {
    co_return std::nullopt;
  }
  co_return credentials->agentId;
}

// The margin keeps an id from being handed out just before it expires; an entry ending exactly at
// now plus the margin is refused. Without a credentials source the agent is not compared. With a
// source but no credentials, only an entry that has no agentId matches.
bool FileFetchService::answers(const IndexEntry &entry, const std::optional<std::string> &agent,
                               WallTime now) const {
  // An upload of another computer (or of one unknown) is not served to this one.
  return entry.expiresAt > now + freshnessMargin && (!credentials_ || entry.agentId == agent);
}

Awaitable<std::string> FileFetchService::fetch(CheckedFile checked) {
  auto file = std::make_shared<System::RegularFile>(std::move(checked.file));
  co_return co_await fetchOpened(std::move(checked.path), std::move(file));
}

// The file is opened before the index is consulted, so a path that is gone or changed throws even
// if an earlier upload of it is still valid.
Awaitable<std::string> FileFetchService::fetchPath(std::string path) {
  auto open = [path] { return openVerified(path); };
  std::shared_ptr<System::RegularFile> file = co_await runBlocking(std::move(open));
  co_return co_await fetchOpened(std::move(path), std::move(file));
}

// Only looks up: it neither starts an upload nor waits for a running one. A path that cannot be
// opened, is not a regular file or has no valid entry gives nullopt. The key must be built as in
// fetchOpened, or finished uploads would not be found.
Awaitable<std::optional<std::string>> FileFetchService::artifactId(std::string path) {
  auto self = shared_from_this();
  auto look = [path]() -> std::optional<std::string> {
    auto opened = System::openNoFollow(path);
    if (!opened.entry || opened.entry->type != System::OpenedEntry::Type::regular) {
      return std::nullopt;
    }
    return cacheKey(path, opened.entry->size, opened.entry->modifiedNanoseconds);
  };
  std::optional<std::string> key = co_await runBlocking(std::move(look));
  if (!key) {
    co_return std::nullopt;
  }
  const std::optional<std::string> agent = co_await currentAgent();
  // Looked up after the last co_await, because an iterator held across a suspension could be
  // invalidated by a save that erases entries.
  auto found = index_.find(*key);
  if (found == index_.end() || !answers(found->second, agent, clock_->wallNow())) {
    co_return std::nullopt;
  }
  co_return found->second.artifactId;
}

// Tries a valid index entry, then a running upload, then a remembered refusal, and only then
// starts an upload. Calls with the same key share one Flight and get the same id or the same
// error.
Awaitable<std::string> FileFetchService::fetchOpened(std::string path,
                                                     std::shared_ptr<System::RegularFile> file) {
  auto self = shared_from_this();
  const std::string key = cacheKey(path, file->size, file->modifiedNanoseconds);
  const std::optional<std::string> agent = co_await currentAgent();
  // From here to the insertion into inFlight_ nothing suspends. A co_await in between would let
  // two calls with the same key both miss and upload twice.
  const WallTime now = clock_->wallNow();
  if (auto found = index_.find(key); found != index_.end() && answers(found->second, agent, now)) {
    co_return found->second.artifactId;
  }
  std::shared_ptr<Flight> flight;
  if (auto running = inFlight_.find(key); running != inFlight_.end()) {
    flight = running->second;
  } else {
    // The same unchanged video gets its earlier error back without another check until the time
    // runs out. Editing the file changes the key and so lifts the refusal at once.
    if (auto refused = videoFailures_.find(key);
        refused != videoFailures_.end() && refused->second.until > now) {
      throw refused->second.error;
    }
    flight = std::make_shared<Flight>();
    // Registered before the task is spawned, since runUpload erases the key when it ends; the
    // other order could leave a finished flight in the map.
    inFlight_[key] = flight;
    auto task = [self, key, path, file, flight, agent]() -> Awaitable<void> {
      co_await self->runUpload(key, path, file, flight, agent);
    };
    flight->task = spawnTask(executor_, std::move(task), "file fetch");
  }
  TaskHandle task = flight->task;
  co_await task.join();
  if (flight->failure) {
    std::rethrow_exception(flight->failure);
  }
  // Neither field is set if the task ended before runUpload could record a result.
  if (!flight->entry) {
    throw ArtifactServiceError("上传到 Relay 失败：取回被中断", ArtifactServiceError::relayFailure);
  }
  co_return flight->entry->artifactId;
}

// Puts the upload's outcome into the flight instead of throwing, so that each waiter in
// fetchOpened can read it after the join.
Awaitable<void> FileFetchService::runUpload(std::string key, std::string path,
                                            std::shared_ptr<System::RegularFile> file,
                                            std::shared_ptr<Flight> flight,
                                            std::optional<std::string> agent) {
  auto self = shared_from_this();
  try {
    // The time is taken before the upload begins, so a fallback expiry counts from the start and
    // not from the relay's answer.
    flight->entry =
        co_await upload(path, file, uploader_, prepareVideo_, makeId_, clock_->wallNow());
    flight->entry->agentId = std::move(agent);
  } catch (...) {
    flight->failure = std::current_exception();
  }
  // Erased on failure as well, so that the next fetch can try again. On success the index entry
  // follows without a suspension, leaving no gap in which the key is in neither map.
  inFlight_.erase(key);
  if (flight->entry) {
    index_[key] = *flight->entry;
    saveIndex();
    log_.info(LogMessage() << "按需取回已上传：type=" << logPublic(flight->entry->contentType)
                           << " poster=" << logPublic(flight->entry->posterId ? "true" : "false"));
    co_return;
  }
  // Rethrown only to sort the error by type; the waiters already get it from the flight. Just a
  // badInput refusal of a video is remembered, while relay failures and other errors can be
  // retried at once.
  try {
    std::rethrow_exception(flight->failure);
  } catch (const ArtifactServiceError &error) {
    if (error.status() == ArtifactServiceError::badInput &&
        contentTypeOf(path).starts_with("video/")) {
      const WallTime now = clock_->wallNow();
      // Clearing old refusals whenever one is added keeps the map from collecting outdated keys.
      std::erase_if(videoFailures_, [now](const auto &item) { return item.second.until <= now; });
      videoFailures_.insert_or_assign(key, VideoFailure{error, now + videoRefusalTime});
    }
  } catch (...) {
  }
}

// Chooses a branch by the extension's type: video, image other than SVG, or PDF; the rest is
// refused. Videos are sent within their own branch, images and PDFs share the sending code at the
// end. The entry comes back without agentId, which runUpload adds.
Awaitable<FileFetchService::IndexEntry>
FileFetchService::upload(std::string path, std::shared_ptr<System::RegularFile> file,
                         RelayUploader uploader, ArtifactService::PrepareVideo prepareVideo,
                         ArtifactService::MakeId makeId, WallTime started) {
  const std::string name = nameOf(path);
  const std::string contentType = contentTypeOf(path);
  Bytes bytes;
  std::string typeSent = contentType;
  if (contentType.starts_with("video/")) {
    // The header and the size are checked on the verified descriptor the bytes come from.
    auto verify = [file, path] {
      if (!file->finalPath || *file->finalPath != lexicallyNormal(path)) {
        throw changed(path);
      }
    };
    co_await runBlocking(std::move(verify));
    const auto prepared =
        co_await ArtifactService::prepareForUpload(prepareVideo, path, file, maxUploadBytes);
    // Preparation may supply a file of its own, which is then sent; without one the bytes come
    // from the original opened file.
    auto source = prepared->file ? prepared->file : file;
    auto read = [source, path]() -> Bytes {
      errno = 0;
      // One byte more than the limit is requested: a video of exactly the limit passes, and a
      // longer one is detected by the size check below without being read whole.
      auto text = System::readAt(*source, 0, maxUploadBytes + 1);
      if (!text) {
        throw ArtifactServiceError::invalid("读不了文件 " + path + "：" +
                                            System::errorMessage(errno ? errno : EIO));
      }
      return Bytes(text->begin(), text->end());
    };
    bytes = co_await runBlocking(std::move(read));
    if (bytes.size() > maxUploadBytes) {
      throw ArtifactServiceError::invalid("视频太大（" + ByteCount::format(bytes.size()) +
                                          "），单个产物最多 10 MiB");
    }
    // A temporary result is sent as MP4 whatever the original extension was; otherwise the
    // extension's type stands.
    typeSent = prepared->isTemporary ? std::string("video/mp4") : contentType;
    const std::string id = makeId();
    const ArtifactUploadResponse response =
        co_await ArtifactUpload::send(uploader, id, std::move(bytes), typeSent);
    IndexEntry entry;
    entry.artifactId = id;
    entry.contentType = typeSent;
    // An expiry that does not parse is replaced by the start time plus fallbackLifetime, so the
    // entry still gets an end.
    entry.expiresAt = parseTimestamp(response.expiresAt).value_or(started + fallbackLifetime);
    co_return entry;
  }
  if (contentType.starts_with("image/") && contentType != "image/svg+xml") {
    auto read = [file, path, name]() -> ImageTranscoder::Output {
      // The source image may exceed the upload limit, since maxImageBytes applies to reading; what
      // is sent is measured again before the upload.
      Bytes data = verifiedRead(*file, path, maxImageBytes, "，图片最多 64 MiB");
      // Taken before the data is moved away, because the re-encoding message needs the original
      // size.
      const std::uint64_t size = data.size();
      try {
        return ImageTranscoder::passThrough(std::move(data));
      } catch (const ImageTranscoder::Failure &failure) {
        using Kind = ImageTranscoder::Failure::Kind;
        switch (failure.kind) {
        case Kind::tooManyPixels:
          throw ArtifactServiceError::invalid("图片尺寸太大（" + std::to_string(failure.width) +
                                              "×" + std::to_string(failure.height) +
                                              "），最多 1 亿像素：" + name);
        case Kind::tooLarge:
          throw ArtifactServiceError::invalid("文件太大（" + ByteCount::format(failure.byteCount) +
                                              "），单个文件最多 10 MiB");
        case Kind::needsReencoding:
          throw ArtifactServiceError::invalid(
              "这台电脑没法缩小图片，只能原样传长边不超过 " +
              std::to_string(ImageTranscoder::maxPixel) + "、不超过 1 MiB 的图（这张 " +
              std::to_string(failure.width) + "×" + std::to_string(failure.height) + "、" +
              ByteCount::format(size) + "）：" + name);
        // Leaves the switch for the general message below it.
        case Kind::unreadable:
          break;
        }
        throw ArtifactServiceError::invalid("读不出这张图：" + name);
      }
    };
    ImageTranscoder::Output output = co_await runBlocking(std::move(read));
    bytes = std::move(output.data);
    // The type comes from the transcoder's output and replaces the one guessed from the extension,
    // both for sending and in the index.
    typeSent = output.contentType;
  } else if (contentType == "application/pdf") {
    auto read = [file, path, name]() -> Bytes {
      Bytes data = verifiedRead(*file, path, maxUploadBytes, "，单个文件最多 10 MiB");
      static constexpr std::string_view magic = "%PDF-";
      // The length is tested first so that the view stays inside the data. The marker must be the
      // very first five bytes; a four-byte file is refused.
      if (data.size() < magic.size() ||
          std::string_view(reinterpret_cast<const char *>(data.data()), magic.size()) != magic) {
        throw ArtifactServiceError::invalid("这不是有效的 PDF：" + name);
      }
      return data;
    };
    bytes = co_await runBlocking(std::move(read));
  } else {
    throw ArtifactServiceError::invalid("不支持取回这种文件：" + name);
  }
  if (bytes.size() > maxUploadBytes) {
    throw ArtifactServiceError::invalid("文件太大（" + ByteCount::format(bytes.size()) +
                                        "），单个文件最多 10 MiB");
  }
  // The id is chosen here and sent along with the bytes. It reaches the index only after send has
  // returned, so a failed upload leaves no entry.
  const std::string id = makeId();
  const ArtifactUploadResponse response =
      co_await ArtifactUpload::send(uploader, id, std::move(bytes), typeSent);
  IndexEntry entry;
  entry.artifactId = id;
  entry.contentType = typeSent;
  entry.expiresAt = parseTimestamp(response.expiresAt).value_or(started + fallbackLifetime);
  co_return entry;
}

} // namespace kestro
