/*
 * Makes each phone request to the relay and turns the answer into a typed result or an exception.
 * The request methods share one path: they build an HttpCall below relayURL_, add the credentials
 * where the call needs them, and pass it to call with the statuses they accept. call adds the
 * version headers, awaits the exchange and checks version and status before a method decodes the
 * body. The object holds no state but the relay URL, so the credentials a claim yields must be
 * passed in by the caller for later calls.
 */
#include "common/PhoneRelayAPI.hpp"

#include "common/HttpClient.hpp"
#include "protocol/relay/ProtocolVersion.hpp"

namespace kestro::sim {

namespace {

// Sends one call and applies the version rule and the success statuses (0 for none).
boost::asio::awaitable<HttpResponse> call(HttpCall request, int success, int alsoSuccess = 0) {
  // emplace leaves a header the caller has already set as it is, so these fill in only what is
  // missing.
  for (const auto &[name, value] : ProtocolVersion::requestHeaders()) {
    request.headers.emplace(name, value);
  }
  HttpResponse response = co_await httpExchange(std::move(request));
  // The version is judged before the status: a mismatch then surfaces as a version problem and not
  // as a plain RelayCallError for whatever status came with it.
  if (auto problem = ProtocolVersion::incompatibility(response.status,
                                                      response.header("x-protocol-version"))) {
    throw *problem;
  }
  if (response.status != success && response.status != alsoSuccess) {
    throw RelayCallError(response.status, response.body);
  }
  co_return response;
}

std::map<std::string, std::string> clientHeaders(const ClientCredentials &credentials) {
  return {{"Authorization", "Bearer " + credentials.clientToken},
          {"X-Pair-Id", credentials.pairId}};
}

} // namespace

// The base class is initialised before the members, so the message has copied the body by the time
// body_ takes it over by move.
RelayCallError::RelayCallError(int status, std::string body)
    : Error("relay HTTP " + std::to_string(status) + ": " + body), status_(status),
      body_(std::move(body)) {}

PhoneRelayAPI::PhoneRelayAPI(std::string relayURL) : relayURL_(std::move(relayURL)) {}

// Arguments come by value because the coroutine may suspend: its frame then owns them. The
// PhoneRelayAPI itself is reached through this and must stay alive until the call is done. No
// credentials go along, since the response is what brings the pair id and client token.
boost::asio::awaitable<PairClaimResponse> PhoneRelayAPI::claim(PairClaimRequest request) const {
  HttpCall http;
  http.method = "POST";
  http.url = appendingPath(relayURL_, {"pair", "claim"});
  http.body = ProtocolJSON::encode(request);
  auto response = co_await call(std::move(http), 201);
  co_return ProtocolJSON::decode<PairClaimResponse>(response.body);
}

boost::asio::awaitable<PairAgentsResponse>
PhoneRelayAPI::joinPair(PairClaimRequest request, ClientCredentials credentials) const {
  HttpCall http;
  http.method = "POST";
  http.url = appendingPath(relayURL_, {"pair", "agents"});
  http.headers = clientHeaders(credentials);
  http.body = ProtocolJSON::encode(request);
  auto response = co_await call(std::move(http), 201);
  co_return ProtocolJSON::decode<PairAgentsResponse>(response.body);
}

boost::asio::awaitable<std::optional<SealedSnapshot>>
PhoneRelayAPI::snapshot(std::int64_t since, ClientCredentials credentials) const {
  HttpCall http;
  http.url = appendingPath(relayURL_, {"client", "snapshot"}, {{"since", std::to_string(since)}});
  http.headers = clientHeaders(credentials);
  auto response = co_await call(std::move(http), 200, 304);
  // 304 is a success for this call but carries nothing to decode, so it must be handled before the
  // JSON step.
  if (response.status == 304) {
    co_return std::nullopt;
  }
  co_return ProtocolJSON::decode<std::optional<SealedSnapshot>>(response.body);
}

boost::asio::awaitable<CommandAccepted>
PhoneRelayAPI::postCommand(SealedCommand command, ClientCredentials credentials) const {
  HttpCall http;
  http.method = "POST";
  http.url = appendingPath(relayURL_, {"client", "commands"});
  http.headers = clientHeaders(credentials);
  http.body = ProtocolJSON::encode(command);
  auto response = co_await call(std::move(http), 202);
  co_return ProtocolJSON::decode<CommandAccepted>(response.body);
}

boost::asio::awaitable<void> PhoneRelayAPI::revoke(ClientCredentials credentials) const {
  HttpCall http;
  http.method = "POST";
  http.url = appendingPath(relayURL_, {"pair", "revoke"});
  http.headers = clientHeaders(credentials);
  co_await call(std::move(http), 204);
}

boost::asio::awaitable<void> PhoneRelayAPI::registerDevice(DeviceRegistration device,
                                                           ClientCredentials credentials) const {
  HttpCall http;
  http.method = "POST";
  http.url = appendingPath(relayURL_, {"client", "devices"});
  http.headers = clientHeaders(credentials);
  http.body = ProtocolJSON::encode(device);
  co_await call(std::move(http), 204);
}

boost::asio::awaitable<PairClientsResponse>
PhoneRelayAPI::clients(ClientCredentials credentials) const {
  HttpCall http;
  http.url = appendingPath(relayURL_, {"client", "clients"});
  http.headers = clientHeaders(credentials);
  auto response = co_await call(std::move(http), 200);
  co_return ProtocolJSON::decode<PairClientsResponse>(response.body);
}

boost::asio::awaitable<ArtifactUploadResponse>
PhoneRelayAPI::upload(std::string id, std::string sealedBytes,
                      ClientCredentials credentials) const {
  HttpCall http;
  http.method = "PUT";
  http.url = appendingPath(relayURL_, {"client", "uploads", id});
  http.headers = clientHeaders(credentials);
  // The sealed bytes travel as the raw body, not as JSON, which is why the content type is set
  // explicitly here.
  http.body = std::move(sealedBytes);
  http.contentType = "application/octet-stream";
  // Either 200 or 201 counts as stored, and the body is decoded the same way for both.
  auto response = co_await call(std::move(http), 200, 201);
  co_return ProtocolJSON::decode<ArtifactUploadResponse>(response.body);
}

boost::asio::awaitable<std::string> PhoneRelayAPI::artifact(std::string id,
                                                            ClientCredentials credentials) const {
  HttpCall http;
  http.url = appendingPath(relayURL_, {"client", "artifacts", id});
  http.headers = clientHeaders(credentials);
  auto response = co_await call(std::move(http), 200);
  // A member of a local is not moved implicitly on co_return; without std::move the whole artifact
  // would be copied.
  co_return std::move(response.body);
}

std::string PhoneRelayAPI::eventsURL() const {
  return webSocketURL(appendingPath(relayURL_, {"client", "ws"}));
}

// Credentials are laid over the version headers, so on an equal name the credential wins, as it
// does in call.
WebSocketHeaders PhoneRelayAPI::headers(const ClientCredentials &credentials) {
  WebSocketHeaders headers = ProtocolVersion::requestHeaders();
  for (const auto &[name, value] : clientHeaders(credentials)) {
    headers[name] = value;
  }
  return headers;
}

} // namespace kestro::sim
