/*
 * Saves the images sent with a command into a folder named after its id, and later deletes old
 * folders. receive checks its arguments, downloads side by side, waits for the downloads to end,
 * then writes the files and, if an uploader was given, registers each image with it. A failed
 * download or save removes the folder, so the files of a receipt are kept together or not at all.
 * cleanUp goes by the same retention as the registrations and depends on the folder names that
 * isValidCommandId permits.
 */
#include "agent_core/artifacts/AttachmentInbox.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent_core/artifacts/MessageAttachmentUploader.hpp"
#include "async/TaskHandle.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

std::string inboxErrorDescription(AttachmentInboxError::Kind kind) {
  switch (kind) {
  case AttachmentInboxError::Kind::tooMany:
    return "too many attachments";
  case AttachmentInboxError::Kind::downloadFailed:
    return "attachment download failed";
  case AttachmentInboxError::Kind::saveFailed:
    return "attachment could not be saved";
  case AttachmentInboxError::Kind::invalidCommandId:
    return "attachment command id is invalid";
  case AttachmentInboxError::Kind::notPaired:
    return "attachments need a paired phone";
  }
  // Reached only by a value outside the enumeration; the switch names the known kinds without a
  // default.
  return "attachment refused";
}

} // namespace

// Error gets two texts: the English description joined with the reason, and the reason alone.
AttachmentInboxError::AttachmentInboxError(Kind kind, std::string text)
    : Error(inboxErrorDescription(kind) + ": " + text, text), kind_(kind) {}

AttachmentInboxError AttachmentInboxError::tooMany(int maximum) {
  return AttachmentInboxError(Kind::tooMany, "一次最多发 " + std::to_string(maximum) + " 张图");
}
AttachmentInboxError AttachmentInboxError::downloadFailed(std::string reason) {
  return AttachmentInboxError(Kind::downloadFailed, "图片下载失败：" + reason);
}
AttachmentInboxError AttachmentInboxError::saveFailed(std::string reason) {
  return AttachmentInboxError(Kind::saveFailed, "图片保存失败：" + reason);
}
AttachmentInboxError AttachmentInboxError::invalidCommandId() {
  return AttachmentInboxError(Kind::invalidCommandId, "命令 id 不合法，无法接收图片");
}
AttachmentInboxError AttachmentInboxError::notPaired() {
  return AttachmentInboxError(Kind::notPaired, "尚未配对手机");
}

namespace {

// The longest part of a relay's own answer text that a reason quotes.
constexpr std::size_t maxQuotedRelayCharacters = 200;

// The relay's answer text as it may stand in a reason, which reaches the phone and the
// dispatcher's log line: one line (control characters become blanks, so the relay cannot
// begin lines of its own in the log) of at most `maxQuotedRelayCharacters` characters (the
// answer may be megabytes).
std::string quotedRelayText(std::string_view body) {
  // Cutting first bounds the loop below, however long the body is.
  std::string line = text::prefix(body, maxQuotedRelayCharacters);
  for (char &c : line) {
    // char may be signed. Without the cast the bytes of non-ASCII characters would be negative,
    // fall below 0x20 and be blanked.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      c = ' ';
    }
  }
  // Blanks replace bytes one for one, so a shorter line can only mean that the text was cut.
  if (line.size() < body.size()) {
    line += "…";
  }
  return line;
}

// The reason text of a failed download or save.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RelayAPIError &error) {
    if (error.status() == 404) {
      return error.body();
    }
    if (!error.userMessage().empty()) {
      return error.userMessage();
    }
    return "relay HTTP " + std::to_string(error.status()) + ": " + quotedRelayText(error.body());
  } catch (...) {
    return describeForUserOrLog(failure);
  }
}

// The error_code overload does not report file system errors by throwing, and a missing folder is
// not an error to it. Callers may therefore use it before the folder exists and inside a catch
// block.
void removeQuietly(const std::filesystem::path &folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

Awaitable<RelayAPI::Download> downloadFromRelay(CredentialsProvider credentials,
                                                ArtifactUpload::APIFactory api, std::string id) {
  // Asked for on every download rather than once when the downloader is built, so a change of
  // pairing takes effect.
  std::optional<RelayCredentials> current = co_await credentials();
  if (!current) {
    // Within receive this is caught like any other download failure and reaches the caller as
    // downloadFailed.
    throw AttachmentInboxError::notPaired();
  }
  const RelayAPI client = api(current->relayURL);
  // Awaited here instead of returning the awaitable, so client and current stay alive until the
  // download ends.
  co_return co_await client.downloadUpload(std::move(id), *current);
}

// The downloads of one receipt, run side by side; the first failure cancels the rest.
struct Downloads {
  // One slot per attachment, filled by index, so the order stays that of the attachments whichever
  // download ends first.
  std::vector<std::optional<RelayAPI::Download>> results;
  std::exception_ptr failure;
  std::vector<TaskHandle> tasks;
};

} // namespace

AttachmentInbox::AttachmentInbox(std::filesystem::path root, Download download,
                                 std::shared_ptr<Clock> clock, Register registerUpload)
    : root_(std::move(root)), download_(std::move(download)), register_(std::move(registerUpload)),
      clock_(Clock::required(std::move(clock), "AttachmentInbox")),
      log_(PlatformLogger::agent("inbox")) {}

std::shared_ptr<AttachmentInbox>
AttachmentInbox::make(std::filesystem::path root, Download download,
                      std::shared_ptr<MessageAttachmentUploader> uploader,
                      std::shared_ptr<Clock> clock) {
  // Without an uploader this stays empty, and receive then skips the registration.
  Register announce;
  if (uploader) {
    announce = [uploader](Bytes bytes, MessageAttachment attachment, std::string agentId,
                          WallTime expiresAt) {
      return uploader->registerClientUpload(std::move(bytes), std::move(attachment),
                                            std::move(agentId), expiresAt);
    };
  }
  return std::make_shared<AttachmentInbox>(std::move(root), std::move(download), std::move(clock),
                                           std::move(announce));
}

AttachmentInbox::Download AttachmentInbox::relayDownloader(CredentialsProvider credentials,
                                                           ArtifactUpload::APIFactory api) {
  return [credentials = std::move(credentials), api = std::move(api)](std::string id) {
    // The captures are copied into the coroutine's parameters, so a running download does not
    // depend on this lambda.
    return downloadFromRelay(credentials, api, std::move(id));
  };
}

bool AttachmentInbox::isValidCommandId(std::string_view id) {
  // The id becomes a folder name under root_. Barring a leading dot excludes "." and ".." as well
  // as the hidden names that cleanUp passes over; barring slashes keeps the folder directly under
  // root_.
  if (id.empty() || id.size() > 128 || id.front() == '.') {
    return false;
  }
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> AttachmentInbox::fileExtension(std::string_view contentType) {
  // Without a ';' find returns npos and the whole text is taken. "image/JPEG; q=1" is reduced to
  // "image/jpeg" and gives "jpg".
  const std::string_view head = contentType.substr(0, contentType.find(';'));
  const std::string type = text::asciiLowercased(text::trimmed(head));
  if (type == "image/jpeg" || type == "image/jpg") {
    return "jpg";
  }
  for (std::string_view known : {"png", "heic", "webp", "gif"}) {
    if (type == "image/" + std::string(known)) {
      return std::string(known);
    }
  }
  return std::nullopt;
}

Awaitable<ImageFiles> AttachmentInbox::receive(std::string commandId,
                                               std::vector<MessageAttachment> attachments,
                                               std::string agentId) {
  if (!isValidCommandId(commandId)) {
    throw AttachmentInboxError::invalidCommandId();
  }
  if (attachments.size() > maxAttachments) {
    throw AttachmentInboxError::tooMany(static_cast<int>(maxAttachments));
  }
  // Comes after the id check, so a bad id is refused even without images. An empty list leaves the
  // disk alone.
  if (attachments.empty()) {
    co_return ImageFiles{};
  }
  const std::filesystem::path folder = root_ / commandId;

  auto state = std::make_shared<Downloads>();
  state->results.resize(attachments.size());
  const Executor executor = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    auto job = [state, i, download = download_,
                id = attachments[i].artifactId]() -> Awaitable<void> {
      try {
        state->results[i] = co_await download(id);
      } catch (...) {
        // Only the first failure is kept. The cancellations it sets off may end the other jobs
        // with exceptions too, and those must not replace the real cause.
        if (!state->failure) {
          state->failure = std::current_exception();
          for (const auto &task : state->tasks) {
            task.cancel();
          }
        }
      }
    };
    state->tasks.push_back(spawnTask(executor, std::move(job), "inbox download"));
  }
  // Cancelled jobs are waited for as well, so none is still writing to state when the results are
  // read or the folder is removed.
  for (std::size_t i = 0; i < state->tasks.size(); ++i) {
    TaskHandle task = state->tasks[i];
    co_await task.join();
  }
  if (state->failure) {
    // This call has written nothing yet; what goes here is a folder left by an earlier receipt
    // with the same command id.
    auto remove = [folder] { removeQuietly(folder); };
    co_await runBlocking(std::move(remove));
    throw AttachmentInboxError::downloadFailed(describe(state->failure));
  }

  std::vector<std::pair<std::filesystem::path, Bytes>> files;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    // The type declared by the attachment comes first, then the one reported by the download, then
    // "bin".
    auto extension = fileExtension(attachments[i].contentType);
    if (!extension) {
      extension = fileExtension(state->results[i]->contentType);
    }
    // Numbering from 1 keeps the names distinct even for equal types: two PNG images become 1.png
    // and 2.png.
    files.emplace_back(folder / (std::to_string(i + 1) + "." + extension.value_or("bin")),
                       state->results[i]->data);
  }
  auto write = [folder, files]() -> std::exception_ptr {
    // Starts from an empty folder, so files of an earlier receipt with this id do not mix with the
    // new ones.
    removeQuietly(folder);
    try {
      System::makePrivateDirectory(folder);
      for (const auto &[path, bytes] : files) {
        System::writePrivateFile(
            std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), path);
      }
      return nullptr;
    } catch (...) {
      // Clears away what was written before the failure. The exception is returned as a value and
      // wrapped in saveFailed by the caller.
      removeQuietly(folder);
      return std::current_exception();
    }
  };
  std::exception_ptr saveFailure = co_await runBlocking(std::move(write));
  if (saveFailure) {
    throw AttachmentInboxError::saveFailed(describe(saveFailure));
  }

  if (register_) {
    // One expiry serves all images of the receipt, the same retention after now that cleanUp
    // allows the folder.
    const WallTime expiry = clock_->wallNow() + retention;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      Bytes bytes = files[i].second;
      MessageAttachment attachment = attachments[i];
      co_await register_(std::move(bytes), std::move(attachment), agentId, expiry);
    }
  }
  ImageFiles paths;
  for (const auto &[path, bytes] : files) {
    paths.push_back(path);
  }
  co_return paths;
}

void AttachmentInbox::cleanUp() {
  std::error_code error;
  // A root that cannot be opened, for instance because nothing was ever received, simply ends the
  // clean-up.
  std::filesystem::directory_iterator entries(root_, error);
  if (error) {
    return;
  }
  const WallTime cutoff = clock_->wallNow() - retention;
  for (const auto &entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') {
      continue;
    }
    std::error_code timeError;
    // The inbox writes no links; one found there is left alone and never followed.
    const auto status = entry.symlink_status(timeError);
    if (timeError) {
      continue;
    }
    if (std::filesystem::is_symlink(status)) {
      continue;
    }
    // For a folder this is when its entries last changed, in effect when its last image was
    // created.
    const auto written = entry.last_write_time(timeError);
    if (timeError) {
      continue;
    }
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared.
    const auto modified =
        std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(written));
    // An entry exactly as old as the retention is still kept; only older ones go.
    if (modified >= cutoff) {
      continue;
    }
    std::error_code removeError;
    std::filesystem::remove_all(entry.path(), removeError);
    // A folder that cannot be removed is logged and the loop goes on, so it does not hold up the
    // others.
    if (removeError) {
      log_.error(LogMessage() << "清理手机发来的图失败 " << logPublic(name) << "："
                              << logPublic(removeError.message()));
    }
  }
}

} // namespace kestro
