#pragma once

// The host's client of the relay's plain HTTP endpoints: registering this computer, pairing
// invitations, the pair's phones and devices, removing a phone, revoking the pairing, and moving
// end-to-end sealed artifacts. A small immutable value (a base URL and a session); each call is
// one HTTP exchange with its own 60-second time-out, nothing is retried or cached.
//
// Every call carries the protocol version header and applies the version rule to the answer
// (412: ProtocolIncompatibility::appOutdated; a success status with a relay older than 3.0 or
// without a version: relayOutdated). A status outside the call's success set is a
// RelayAPIError with the relay's body text; transport failures pass through unchanged.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/relay/RelayCredentials.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "util/Base64URL.hpp"
#include "util/Error.hpp"

namespace kestro {

// `status` is the HTTP status, or 0 for a failure found here; `body` is the relay's answer text
// (ill-formed UTF-8 replaced, never shortened) or a text chosen here for the user.
class RelayAPIError : public Error {
public:
  // `forUser`: the body is a text chosen here for the user (it then is the user message too).
  RelayAPIError(int status, std::string body, bool forUser = false);

  int status() const { return status_; }
  const std::string &body() const { return body_; }

  static constexpr std::string_view noPairKey = "这台电脑还没有组密钥，请重新配对手机";
  static constexpr std::string_view cannotOpen = "图片解不开（组密钥不一致或内容被改动过）";
  static constexpr std::string_view tooLarge = "文件超过 Relay 的 10 MiB 上限";
  static constexpr std::string_view uploadGone = "图片已过期或不存在";

private:
  int status_;
  std::string body_;
};

class RelayAPI {
public:
  // The content type of every sealed artifact body, both ways.
  static constexpr std::string_view sealedContentType = "application/octet-stream";
  // Time-out of each request.
  static constexpr std::chrono::seconds requestTimeout{60};
  // Largest JSON answer taken.
  static constexpr std::size_t maxJSONBytes = 1024 * 1024;
  // Largest sealed artifact the relay stores (10 MiB) plus the sealing overhead.
  static constexpr std::size_t maxArtifactBytes = 10 * 1024 * 1024 + 29;

  struct Download {
    Bytes data;
    std::string contentType;
  };

  RelayAPI(std::string baseURL, std::shared_ptr<BeastHTTPClient> session);

  const std::string &baseURL() const { return baseURL_; }
  const std::shared_ptr<BeastHTTPClient> &session() const { return session_; }

  // POST agent/register (201), with the version header only.
  boost::asio::awaitable<AgentRegisterResponse> registerAgent() const;
  // POST agent/invite (201).
  boost::asio::awaitable<AgentInviteResponse> invite(RelayCredentials credentials) const;
  // GET agent/devices (200).
  boost::asio::awaitable<AgentDevicesResponse> devices(RelayCredentials credentials) const;
  // DELETE pair/clients/<id> (exactly 204).
  boost::asio::awaitable<void> removeClient(std::string id, RelayCredentials credentials) const;
  // POST pair/revoke (exactly 204).
  boost::asio::awaitable<void> revoke(RelayCredentials credentials) const;
  // Seals `data` for the artifact id and PUTs it to agent/artifacts/<id> (200 or 201; 413 is
  // the relay's size limit). The answer's `size` is the plaintext's length. Without a usable
  // pair key nothing is sent. `contentType` is not used: the body is always sealed bytes.
  boost::asio::awaitable<ArtifactUploadResponse> uploadArtifact(std::string id, Bytes data,
                                                                std::string contentType,
                                                                RelayCredentials credentials) const;
  // GETs agent/uploads/<id> (exactly 200; 404: gone) and opens it.
  boost::asio::awaitable<Download> downloadUpload(std::string artifactId,
                                                  RelayCredentials credentials) const;

  // The sealed body of an artifact: content key, "artifact:<agentId>:<artifactId>", raw blob.
  static Bytes sealArtifact(const Bytes &data, std::string_view id,
                            const RelayCredentials &credentials);
  static Bytes openArtifact(const Bytes &sealed, std::string_view id,
                            const RelayCredentials &credentials);

  // `base` with each segment appended as one percent-encoded path segment ("." and ".." too);
  // for tests and the other relay callers. Throws HTTPClientError for a base that is not a URL
  // or an empty segment.
  static std::string appendingPath(std::string_view base, const std::vector<std::string> &segments);

private:
  struct Call {
    std::string method{};
    std::vector<std::string> segments{};
    std::map<std::string, std::string> headers{};
    std::optional<std::string> body{};
    std::string contentType = "application/json";
    std::size_t maxResponseBytes = maxJSONBytes;
  };

  // One exchange with the version rule applied; the status is not judged.
  boost::asio::awaitable<HTTPResponse> send(Call call) const;
  // `send`, then exactly the status `success` or a RelayAPIError.
  boost::asio::awaitable<HTTPResponse> expect(Call call, int success) const;

  std::string baseURL_;
  std::shared_ptr<BeastHTTPClient> session_;
};

} // namespace kestro
