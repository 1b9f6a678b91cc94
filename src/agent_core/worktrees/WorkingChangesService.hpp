#pragma once

// The phone's view of a task's changes: reads the task folder's working changes, encodes them as
// one JSON document, uploads it to the relay as an artifact and gives back its id. A document
// that has not changed since the last upload for the same folder and base (time stamp aside) is
// not uploaded again while the relay keeps the earlier copy for more than ten more minutes and
// the pairing is the same.
//
// A serialised object on the main context; a request waits while it reads, asks for the
// credentials and uploads, and other requests may run in between. The cache lives in memory.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_core/relay/RelayCredentials.hpp"
#include "agent_core/worktrees/WorkingChangesReader.hpp"
#include "async/Clock.hpp"
#include "connector_kit/dispatch/services/WorkingChangesUploading.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

class WorkingChangesService : public WorkingChangesUploading,
                              public std::enable_shared_from_this<WorkingChangesService> {
public:
  // Puts the bytes on the relay under the id; throws when it cannot.
  using Uploader = std::function<Awaitable<ArtifactUploadResponse>(std::string id, Bytes data,
                                                                   std::string contentType)>;
  // The host's relay credentials now; nothing while unpaired.
  using CredentialsProvider = std::function<Awaitable<std::optional<RelayCredentials>>()>;

  static constexpr std::size_t maxDocumentBytes = 10485760;
  static constexpr std::chrono::seconds reuseMargin{600};
  static constexpr std::chrono::seconds fallbackLifetime{604800};

  // `makeId` defaults to 16 random bytes in base64url.
  static std::shared_ptr<WorkingChangesService> make(WorkingChangesReader reader, Uploader uploader,
                                                     CredentialsProvider credentials,
                                                     std::shared_ptr<Clock> clock,
                                                     std::function<std::string()> makeId = {});

  Awaitable<std::optional<std::string>> upload(std::string directory,
                                               std::optional<ManagedWorktree> worktree) override;

private:
  struct Cached {
    std::string fingerprint;
    std::string artifactId;
    std::chrono::system_clock::time_point expiresAt;
    std::optional<RelayCredentials> owner;
  };

  WorkingChangesService(WorkingChangesReader reader, Uploader uploader,
                        CredentialsProvider credentials, std::shared_ptr<Clock> clock,
                        std::function<std::string()> makeId);

  WorkingChangesReader reader_;
  Uploader uploader_;
  CredentialsProvider credentials_;
  std::shared_ptr<Clock> clock_;
  std::function<std::string()> makeId_;
  std::map<std::string, Cached> cache_;
};

} // namespace kestro
