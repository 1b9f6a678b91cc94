#include "host_kit/daemon/UploadServices.hpp"

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/artifacts/AttachmentInbox.hpp"
#include "agent_core/artifacts/FileFetchService.hpp"
#include "agent_core/artifacts/MessageAttachmentUploader.hpp"

namespace kestro {

void installUploadServices(AgentHostDependencies &dependencies, const Executor &executor) {
  auto clock = Clock::required(dependencies.clock, "installUploadServices");
  dependencies.artifactService = [clock](ArtifactServiceSettings settings) {
    return ArtifactService::make(std::move(settings.store), std::move(settings.uploader), clock);
  };
  dependencies.messageAttachments = [executor, clock](std::filesystem::path indexURL,
                                                      RelayUploader uploader) {
    return MessageAttachmentUploader::make(executor, std::move(indexURL), std::move(uploader),
                                           clock);
  };
  // The phone images are fetched with the relay client the host will use.
  dependencies.fillClockedDefaults();
  ArtifactUpload::APIFactory api = dependencies.api;
  dependencies.attachmentInbox =
      [api, clock](std::filesystem::path root, CredentialsProvider credentials,
                   std::shared_ptr<MessageAttachmentResolving> attachments) {
        return AttachmentInbox::make(
            std::move(root), AttachmentInbox::relayDownloader(std::move(credentials), api),
            std::dynamic_pointer_cast<MessageAttachmentUploader>(attachments), clock);
      };
  dependencies.fileFetch = [executor, clock](std::filesystem::path indexURL, RelayUploader uploader,
                                             CredentialsProvider credentials) {
    auto service =
        FileFetchService::make(executor, std::move(indexURL), std::move(uploader), clock);
    service->uploadsFor(std::move(credentials));
    return service;
  };
}

} // namespace kestro
