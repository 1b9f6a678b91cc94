#pragma once

// The relay's preview calls over HTTP with the host's relay HTTP client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/previews/PreviewRelayAPI.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"

namespace kestro {

class HTTPPreviewRelayAPI : public PreviewRelayAPI {
public:
  static constexpr std::chrono::seconds defaultTimeout{15};
  // Of a refused call's answer, this much is kept as the error's text.
  static constexpr std::size_t errorBodyBytes = 512;

  explicit HTTPPreviewRelayAPI(std::shared_ptr<BeastHTTPClient> session,
                               std::chrono::seconds timeout = defaultTimeout);

  // POST <relay>/agent/previews with `{"title":…}` or `{}`; exactly 201 with a valid preview id,
  // else RelayAPIError (status and the answer's first 512 bytes; "invalid previewId" for a bad
  // id). The version rule applies first.
  boost::asio::awaitable<PreviewCreateResponse>
  createPreview(std::optional<std::string> title, RelayCredentials credentials) override;
  // DELETE <relay>/agent/previews/<id>; 200, 204 and 404 count as deleted. An invalid id sends
  // nothing.
  boost::asio::awaitable<void> deletePreview(std::string id, RelayCredentials credentials) override;
  // <relay>/agent/previews/<id>/tunnel with ws for an http relay, wss otherwise, and the
  // credentials' headers.
  PreviewTunnelEndpoint tunnelEndpoint(const std::string &previewId,
                                       const RelayCredentials &credentials) const override;

  // 1–64 ASCII letters, digits, "-" and "_".
  static bool isSafePreviewId(std::string_view id);

private:
  std::shared_ptr<BeastHTTPClient> session_;
  std::chrono::seconds timeout_;
};

} // namespace kestro
