#include "agent_core/previews/HTTPPreviewRelayAPI.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "agent_core/relay/RelayAPI.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The version rule first, then the status as it is.
int checkedStatus(const HTTPResponse &response) {
  if (auto problem = ProtocolVersion::incompatibility(
          response.status, response.header("x-protocol-version"), ProtocolVersion::minimumRelay)) {
    throw *problem;
  }
  return response.status;
}

RelayAPIError refused(const HTTPResponse &response) {
  const std::string_view body(response.body);
  return RelayAPIError(response.status,
                       text::repairedUTF8(body.substr(0, HTTPPreviewRelayAPI::errorBodyBytes)));
}

} // namespace

HTTPPreviewRelayAPI::HTTPPreviewRelayAPI(std::shared_ptr<BeastHTTPClient> session,
                                         std::chrono::seconds timeout)
    : session_(std::move(session)), timeout_(timeout) {}

bool HTTPPreviewRelayAPI::isSafePreviewId(std::string_view id) {
  if (id.empty() || id.size() > 64) {
    return false;
  }
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

boost::asio::awaitable<PreviewCreateResponse>
HTTPPreviewRelayAPI::createPreview(std::optional<std::string> title, RelayCredentials credentials) {
  HTTPRequest request;
  request.method = "POST";
  request.url = RelayAPI::appendingPath(credentials.relayURL, {"agent", "previews"});
  request.timeout = timeout_;
  request.maxResponseBytes = RelayAPI::maxJSONBytes;
  for (const auto &[name, value] : credentials.headers()) {
    request.headers.emplace_back(name, value);
  }
  request.headers.emplace_back("Content-Type", "application/json");
  PreviewCreateRequest body{std::move(title)};
  request.body = ProtocolJSON::encode(body);
  HTTPResponse response = co_await session_->send(std::move(request));
  if (checkedStatus(response) != 201) {
    throw refused(response);
  }
  auto created = ProtocolJSON::decode<PreviewCreateResponse>(response.body);
  if (!isSafePreviewId(created.previewId)) {
    throw RelayAPIError(201, "invalid previewId");
  }
  co_return created;
}

boost::asio::awaitable<void> HTTPPreviewRelayAPI::deletePreview(std::string id,
                                                                RelayCredentials credentials) {
  if (!isSafePreviewId(id)) {
    co_return;
  }
  HTTPRequest request;
  request.method = "DELETE";
  request.url = RelayAPI::appendingPath(credentials.relayURL, {"agent", "previews", id});
  request.timeout = timeout_;
  request.maxResponseBytes = RelayAPI::maxJSONBytes;
  for (const auto &[name, value] : credentials.headers()) {
    request.headers.emplace_back(name, value);
  }
  HTTPResponse response = co_await session_->send(std::move(request));
  const int status = checkedStatus(response);
  if (status != 200 && status != 204 && status != 404) {
    throw refused(response);
  }
}

PreviewTunnelEndpoint
HTTPPreviewRelayAPI::tunnelEndpoint(const std::string &previewId,
                                    const RelayCredentials &credentials) const {
  std::string url;
  try {
    url = RelayAPI::appendingPath(credentials.relayURL, {"agent", "previews", previewId, "tunnel"});
  } catch (const std::exception &) {
    url = credentials.relayURL;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (parsed) {
    boost::urls::url changed(*parsed);
    changed.set_scheme(changed.scheme() == "http" ? "ws" : "wss");
    url = std::string(changed.buffer());
  }
  return {url, credentials.headers()};
}

} // namespace kestro
