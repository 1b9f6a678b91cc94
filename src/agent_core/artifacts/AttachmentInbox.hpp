#pragma once

// The images the phone sends with a prompt, turned into ordinary files an agent can open:
// <root>/<command id>/<n>.<ext>, downloaded from the relay and opened with the pair key. Each
// image is also registered with the message attachment uploader, so the same bytes are not
// uploaded again when the agent's transcript shows them. A daily clean-up removes what is older
// than seven days.
//
// No mutable state of its own: the dispatcher runs each command id once, so two receipts never
// share a folder. Folders are 0700, files 0600, written atomically; the clean-up never follows
// a link.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/services/ArtifactUpload.hpp"
#include "agent_core/services/AttachmentInboxing.hpp"
#include "agent_core/services/CredentialsProvider.hpp"
#include "async/Clock.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

class MessageAttachmentUploader;

class AttachmentInboxError : public Error {
public:
  enum class Kind { tooMany, downloadFailed, saveFailed, invalidCommandId, notPaired };

  static AttachmentInboxError tooMany(int maximum);
  static AttachmentInboxError downloadFailed(std::string reason);
  static AttachmentInboxError saveFailed(std::string reason);
  static AttachmentInboxError invalidCommandId();
  static AttachmentInboxError notPaired();

  Kind kind() const { return kind_; }

private:
  AttachmentInboxError(Kind kind, std::string text);
  Kind kind_;
};

class AttachmentInbox : public AttachmentInboxing {
public:
  using Download = std::function<Awaitable<RelayAPI::Download>(std::string uploadId)>;
  using Register = std::function<Awaitable<void>(Bytes bytes, MessageAttachment attachment,
                                                 std::string agentId, WallTime expiresAt)>;

  static constexpr std::chrono::seconds retention{604800};
  static constexpr std::size_t maxAttachments = 4;

  // Retention is measured on `clock`'s wall time.
  AttachmentInbox(std::filesystem::path root, Download download, std::shared_ptr<Clock> clock,
                  Register registerUpload = {});
  // `register` announces each received image to `uploader` (none: no announcement).
  static std::shared_ptr<AttachmentInbox> make(std::filesystem::path root, Download download,
                                               std::shared_ptr<MessageAttachmentUploader> uploader,
                                               std::shared_ptr<Clock> clock);

  // Downloads through a client of the current credentials' relay; throws notPaired without
  // credentials.
  static Download relayDownloader(CredentialsProvider credentials, ArtifactUpload::APIFactory api);

  Awaitable<ImageFiles> receive(std::string commandId, std::vector<MessageAttachment> attachments,
                                std::string agentId) override;
  void cleanUp() override;

  static std::optional<std::string> fileExtension(std::string_view contentType);
  static bool isValidCommandId(std::string_view commandId);

  const std::filesystem::path &root() const { return root_; }

private:
  std::filesystem::path root_;
  Download download_;
  Register register_;
  std::shared_ptr<Clock> clock_;
  PlatformLogger log_;
};

} // namespace kestro
