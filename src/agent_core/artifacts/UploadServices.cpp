#include "agent_core/artifacts/UploadServices.hpp"

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/artifacts/AttachmentInbox.hpp"
#include "agent_core/artifacts/FileFetchService.hpp"
#include "agent_core/artifacts/MessageAttachmentUploader.hpp"

namespace kestro {

void installUploadServices(AgentHostDependencies &dependencies, const Executor &executor) {
  dependencies.artifactService = [](ArtifactServiceSettings settings) {
    return ArtifactService::make(std::move(settings.store), std::move(settings.uploader));
  };
  dependencies.messageAttachments = [executor](std::filesystem::path indexURL,
                                               RelayUploader uploader) {
    return MessageAttachmentUploader::make(executor, std::move(indexURL), std::move(uploader));
  };
  ArtifactUpload::APIFactory api = dependencies.api;
  if (!api) {
    api = AgentHostDependencies::defaultAPI;
  }
  dependencies.attachmentInbox = [api](std::filesystem::path root, CredentialsProvider credentials,
                                       std::shared_ptr<MessageAttachmentResolving> attachments) {
    return AttachmentInbox::make(std::move(root),
                                 AttachmentInbox::relayDownloader(std::move(credentials), api),
                                 std::dynamic_pointer_cast<MessageAttachmentUploader>(attachments));
  };
  dependencies.fileFetch = [executor](std::filesystem::path indexURL, RelayUploader uploader) {
    return FileFetchService::make(executor, std::move(indexURL), std::move(uploader));
  };
}

} // namespace kestro
