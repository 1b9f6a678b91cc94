/*
 * Turns each relay operation into one HTTP request, and its answer into a decoded body or an
 * exception. A public method fills a `Call`; `send` builds the URL, adds the headers and applies
 * the version rule, and `expect` then insists on one status. Artifact transfers use `send`
 * directly, because they judge the status themselves and give the user their own texts; they are
 * sealed before the upload and opened after the download. No call changes the object, so calls do
 * not depend on each other's order.
 */
#include "agent_core/relay/RelayAPI.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "util/Hex.hpp"
#include "util/NetRules.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// One path segment, percent-encoded so that it stays one segment: everything but the unreserved
// characters is encoded, and so are the dots of "." and "..".
std::string encodedSegment(std::string_view segment) {
  if (segment.empty()) {
    throw HTTPClientError(HTTPClientError::Kind::invalidRequest,
                          "HTTP request refused: an empty path segment");
  }
  const bool dotsOnly = segment == "." || segment == "..";
  std::string out;
  for (char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    // "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E", while "v1.2" keeps its dot.
    if (isUnreserved(byte) && !(dotsOnly && c == '.')) {
      out += c;
    } else {
      out += '%';
      out += upperHexDigit(byte >> 4);
      out += upperHexDigit(byte);
    }
  }
  return out;
}

template <typename T> T decodeBody(const HTTPResponse &response) {
  return ProtocolJSON::decode<T>(response.body);
}

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Shared by sealing and opening, so that both use the same key and purpose. A missing pair key is
// reported here, with status 0 because no HTTP answer is involved.
Sealer contentSealer(const RelayCredentials &credentials) {
  auto key = credentials.key();
  if (!key) {
    throw RelayAPIError(0, std::string(RelayAPIError::noPairKey), true);
  }
  return Sealer(*key, PairKey::Purpose::content, Sealer::randomNonce);
}

} // namespace

// The base class is initialised before the members, so its texts are made from `body` before the
// move into `body_` empties it.
RelayAPIError::RelayAPIError(int status, std::string body, bool forUser)
    : Error("relay HTTP " + std::to_string(status) + ": " + body, forUser ? body : std::string()),
      status_(status), body_(std::move(body)) {}

RelayAPI::RelayAPI(std::string baseURL, std::shared_ptr<BeastHTTPClient> session)
    : baseURL_(std::move(baseURL)), session_(std::move(session)) {}

std::string RelayAPI::appendingPath(std::string_view base,
                                    const std::vector<std::string> &segments) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    throw HTTPClientError(HTTPClientError::Kind::invalidRequest,
                          "HTTP request refused: the relay URL is not a URL");
  }
  const std::optional<std::string_view> port =
      parsed->has_port() ? std::optional<std::string_view>(parsed->port()) : std::nullopt;
  if (auto problem = net::addressProblem(port, parsed->encoded_path());
      problem && parsed->has_authority()) {
    throw HTTPClientError(HTTPClientError::Kind::invalidRequest,
                          "HTTP request refused: in the relay URL " + *problem);
  }
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  // Each segment brings its own slash, so those at the end of the base go first: a base path "/r/"
  // with "agent" and "invite" gives "/r/agent/invite", not "/r//agent/invite".
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  for (const auto &segment : segments) {
    path += '/';
    path += encodedSegment(segment);
  }
  url.set_encoded_path(path);
  return std::string(url.buffer());
}

Awaitable<HTTPResponse> RelayAPI::send(Call call) const {
  HTTPRequest request;
  request.method = call.method;
  request.url = appendingPath(baseURL_, call.segments);
  request.timeout = requestTimeout;
  request.maxResponseBytes = call.maxResponseBytes;
  // A call without a body, such as `revoke`, sends no Content-Type.
  if (call.body) {
    request.headers.emplace_back("Content-Type", call.contentType);
    request.body = std::move(call.body);
  }
  for (const auto &[name, value] : ProtocolVersion::requestHeaders()) {
    request.headers.emplace_back(name, value);
  }
  for (const auto &[name, value] : call.headers) {
    request.headers.emplace_back(name, value);
  }
  HTTPResponse response = co_await session_->send(std::move(request));
  // The version is judged before any status, so a 412 reaches callers as a ProtocolIncompatibility
  // and not as a RelayAPIError.
  if (auto problem = ProtocolVersion::incompatibility(
          response.status, response.header("x-protocol-version"), ProtocolVersion::minimumRelay)) {
    throw *problem;
  }
  co_return response;
}

Awaitable<HTTPResponse> RelayAPI::expect(Call call, int success) const {
  HTTPResponse response = co_await send(std::move(call));
  // Other success statuses are refused as well: a 200 where 201 is expected throws.
  if (response.status != success) {
    throw RelayAPIError(response.status, text::repairedUTF8(response.body));
  }
  co_return response;
}

Awaitable<AgentRegisterResponse> RelayAPI::registerAgent() const {
  Call call{"POST", {"agent", "register"}};
  auto response = co_await expect(std::move(call), 201);
  co_return decodeBody<AgentRegisterResponse>(response);
}

Awaitable<AgentInviteResponse> RelayAPI::invite(RelayCredentials credentials) const {
  Call call{"POST", {"agent", "invite"}, credentials.headers()};
  auto response = co_await expect(std::move(call), 201);
  co_return decodeBody<AgentInviteResponse>(response);
}

Awaitable<AgentDevicesResponse> RelayAPI::devices(RelayCredentials credentials) const {
  Call call{"GET", {"agent", "devices"}, credentials.headers()};
  auto response = co_await expect(std::move(call), 200);
  co_return decodeBody<AgentDevicesResponse>(response);
}

Awaitable<void> RelayAPI::removeClient(std::string id, RelayCredentials credentials) const {
  Call call{"DELETE", {"pair", "clients", std::move(id)}, credentials.headers()};
  co_await expect(std::move(call), 204);
}

Awaitable<void> RelayAPI::revoke(RelayCredentials credentials) const {
  Call call{"POST", {"pair", "revoke"}, credentials.headers()};
  co_await expect(std::move(call), 204);
}

// The sealing context names the agent and this id, so `openArtifact` has to be given the same two
// to open the blob.
Bytes RelayAPI::sealArtifact(const Bytes &data, std::string_view id,
                             const RelayCredentials &credentials) {
  Sealer sealer = contentSealer(credentials);
  return sealer.sealRaw(data, SealingContext::artifact(credentials.agentId, id));
}

Bytes RelayAPI::openArtifact(const Bytes &sealed, std::string_view id,
                             const RelayCredentials &credentials) {
  // Made outside the `try`, so a missing pair key keeps its own message instead of turning into
  // `cannotOpen`.
  Sealer sealer = contentSealer(credentials);
  try {
    return sealer.openRaw(sealed, SealingContext::artifact(credentials.agentId, id));
  } catch (const std::exception &) {
    throw RelayAPIError(0, std::string(RelayAPIError::cannotOpen), true);
  }
}

Awaitable<ArtifactUploadResponse> RelayAPI::uploadArtifact(std::string id, Bytes data,
                                                           std::string /*contentType*/,
                                                           RelayCredentials credentials) const {
  // Sealing comes before the request is built, so a failure here sends nothing. The same id goes
  // into the seal and the path.
  Bytes sealed = sealArtifact(data, id, credentials);
  Call call{"PUT", {"agent", "artifacts", id}, credentials.headers()};
  call.body = std::string(sealed.begin(), sealed.end());
  call.contentType = std::string(sealedContentType);
  HTTPResponse response = co_await send(std::move(call));
  // Checked before the general case, to give the user a text in place of the relay's answer.
  if (response.status == 413) {
    throw RelayAPIError(413, std::string(RelayAPIError::tooLarge), true);
  }
  if (response.status != 200 && response.status != 201) {
    throw RelayAPIError(response.status, text::repairedUTF8(response.body));
  }
  auto stored = decodeBody<ArtifactUploadResponse>(response);
  // The relay receives only the sealed body, which is longer by the sealing overhead, so the size
  // is set from the plaintext: a 1,000-byte file reports 1,000.
  stored.size = static_cast<std::int64_t>(data.size());
  co_return stored;
}

Awaitable<RelayAPI::Download> RelayAPI::downloadUpload(std::string artifactId,
                                                       RelayCredentials credentials) const {
  Call call{"GET", {"agent", "uploads", artifactId}, credentials.headers()};
  // The default limit is meant for JSON, 1 MiB; a sealed upload may take up to 10,485,789 bytes.
  call.maxResponseBytes = maxArtifactBytes;
  HTTPResponse response = co_await send(std::move(call));
  if (response.status == 404) {
    throw RelayAPIError(404, std::string(RelayAPIError::uploadGone), true);
  }
  if (response.status != 200) {
    throw RelayAPIError(response.status, text::repairedUTF8(response.body));
  }
  Download download{openArtifact(bytesOf(response.body), artifactId, credentials),
                    std::string(sealedContentType)};
  co_return download;
}

} // namespace kestro
