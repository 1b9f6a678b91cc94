#include "agent_core/services/ArtifactUpload.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/RandomId.hpp"
#include "protocol/relay/ProtocolVersion.hpp"

namespace kestro::ArtifactUpload {

namespace {

// A coroutine of its own, so that its state never depends on the lambda that started it.
Awaitable<ArtifactUploadResponse> uploadToRelay(CredentialsProvider credentials, APIFactory api,
                                                std::string id, Bytes data,
                                                std::string contentType) {
  std::optional<RelayCredentials> current = co_await credentials();
  if (!current) {
    throw ArtifactServiceError::notPaired();
  }
  const RelayAPI client = api(current->relayURL);
  co_return co_await client.uploadArtifact(std::move(id), std::move(data), std::move(contentType),
                                           *current);
}

} // namespace

RelayUploader relayUploader(CredentialsProvider credentials, APIFactory api) {
  return [credentials = std::move(credentials), api = std::move(api)](std::string id, Bytes data,
                                                                      std::string contentType) {
    return uploadToRelay(credentials, api, std::move(id), std::move(data), std::move(contentType));
  };
}

std::string describe(const RelayAPIError &error) {
  switch (error.status()) {
  case 401:
  case 403:
    return "Relay 拒绝了本机的凭据：配对可能已被撤销，请在电脑上重新配对";
  case 409:
    return "产物 id 冲突，请重试一次";
  case 413:
    return error.body().empty() ? std::string(RelayAPIError::tooLarge) : error.body();
  case 429:
    return "上传太频繁（Relay 限速每小时 120 次），请稍后再试";
  default:
    return "上传到 Relay 失败（HTTP " + std::to_string(error.status()) + "）";
  }
}

Awaitable<ArtifactUploadResponse> send(RelayUploader uploader, std::string id, Bytes data,
                                       std::string contentType) {
  try {
    co_return co_await uploader(std::move(id), std::move(data), std::move(contentType));
  } catch (const ArtifactServiceError &) {
    throw;
  } catch (const RelayAPIError &error) {
    throw ArtifactServiceError(describe(error), ArtifactServiceError::relayFailure);
  } catch (const ProtocolIncompatibility &error) {
    throw ArtifactServiceError(error.errorCase() == ProtocolIncompatibility::Case::relayOutdated
                                   ? "Relay 版本太旧，低于这版 Kestro 的要求，请先升级 Relay"
                                   : "电脑上的 Kestro 版本太旧，Relay 已不再接受，请先升级 Kestro",
                               ArtifactServiceError::relayFailure);
  } catch (const boost::system::system_error &error) {
    rethrowIfCancelled(error);
    throw ArtifactServiceError(std::string("上传到 Relay 失败：") + error.what(),
                               ArtifactServiceError::relayFailure);
  } catch (const std::exception &error) {
    throw ArtifactServiceError(std::string("上传到 Relay 失败：") + error.what(),
                               ArtifactServiceError::relayFailure);
  }
}

std::string makeArtifactId() { return RandomId::base64url(16); }

} // namespace kestro::ArtifactUpload
