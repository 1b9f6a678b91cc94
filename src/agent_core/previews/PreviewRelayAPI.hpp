#pragma once

// The relay's side of a preview: its record, created and deleted, and the WebSocket URL of its
// tunnel. HTTPPreviewRelayAPI makes the calls with the host's relay HTTP client.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "agent_core/previews/PreviewTunnel.hpp"
#include "agent_core/relay/RelayCredentials.hpp"
#include "protocol/relay/RelayBodies.hpp"

namespace kestro {

class PreviewRelayAPI {
public:
  virtual ~PreviewRelayAPI() = default;

  virtual boost::asio::awaitable<PreviewCreateResponse>
  createPreview(std::optional<std::string> title, RelayCredentials credentials) = 0;
  virtual boost::asio::awaitable<void> deletePreview(std::string id,
                                                     RelayCredentials credentials) = 0;
  virtual PreviewTunnelEndpoint tunnelEndpoint(const std::string &previewId,
                                               const RelayCredentials &credentials) const = 0;
};

} // namespace kestro
