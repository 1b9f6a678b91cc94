#pragma once

// The phone's side of the relay: the HTTP calls a phone makes and the address and headers of
// its event WebSocket. Every call carries the protocol version header and checks the relay's.
//
// Besides the calls of the protocol (claim, join, snapshot, commands, revoke), the simulated
// relay offers a phone: "client/ws" (its WebSocket: the sealed snapshot, then the computers'
// event frames and "changed" notices), "client/devices" (register a device), "client/clients"
// (the phones of the pair), "client/uploads/<id>" (store a sealed upload for a computer) and
// "client/artifacts/<id>" (fetch a sealed artifact a computer stored).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "connector_kit/net/WebSocketTransport.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "util/Error.hpp"

namespace kestro::sim {

// An answer outside the call's success statuses: "relay HTTP <status>: <body>".
class RelayCallError : public Error {
public:
  RelayCallError(int status, std::string body);
  int status() const { return status_; }
  const std::string &body() const { return body_; }

private:
  int status_;
  std::string body_;
};

struct ClientCredentials {
  std::string pairId;
  std::string clientToken;
};

class PhoneRelayAPI {
public:
  explicit PhoneRelayAPI(std::string relayURL);

  const std::string &relayURL() const { return relayURL_; }

  boost::asio::awaitable<PairClaimResponse> claim(PairClaimRequest request) const;
  boost::asio::awaitable<PairAgentsResponse> joinPair(PairClaimRequest request,
                                                      ClientCredentials credentials) const;
  // Nothing on 304 or a null body.
  boost::asio::awaitable<std::optional<SealedSnapshot>>
  snapshot(std::int64_t since, ClientCredentials credentials) const;
  boost::asio::awaitable<CommandAccepted> postCommand(SealedCommand command,
                                                      ClientCredentials credentials) const;
  boost::asio::awaitable<void> revoke(ClientCredentials credentials) const;
  boost::asio::awaitable<void> registerDevice(DeviceRegistration device,
                                              ClientCredentials credentials) const;
  boost::asio::awaitable<PairClientsResponse> clients(ClientCredentials credentials) const;
  boost::asio::awaitable<ArtifactUploadResponse> upload(std::string id, std::string sealedBytes,
                                                        ClientCredentials credentials) const;
  // The stored sealed bytes.
  boost::asio::awaitable<std::string> artifact(std::string id, ClientCredentials credentials) const;

  // The phone's WebSocket and the headers of its handshake.
  std::string eventsURL() const;
  static WebSocketHeaders headers(const ClientCredentials &credentials);

private:
  std::string relayURL_;
};

} // namespace kestro::sim
