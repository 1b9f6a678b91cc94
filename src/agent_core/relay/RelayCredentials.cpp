#include "agent_core/relay/RelayCredentials.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

#include "protocol/relay/ProtocolVersion.hpp"
#include "util/Base64URL.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

bool isHTTPScheme(std::string_view scheme) { return text::asciiEqualsIgnoringCase(scheme, "http"); }

} // namespace

std::optional<PairKey> RelayCredentials::key() const {
  if (!pairKey) {
    return std::nullopt;
  }
  return PairKey::fromBase64URL(*pairKey);
}

std::optional<X25519PrivateKey> RelayCredentials::offerPrivateKey() const {
  if (!offerKey) {
    return std::nullopt;
  }
  auto raw = Base64URL::decode(*offerKey);
  if (!raw || raw->size() != X25519PrivateKey::length) {
    return std::nullopt;
  }
  return X25519PrivateKey(*raw);
}

RelayCredentials RelayCredentials::withNewOfferKey() const {
  RelayCredentials copy = *this;
  copy.offerKey = Base64URL::encode(X25519PrivateKey::generate().raw());
  return copy;
}

RelayCredentials RelayCredentials::adopting(const PairKey &key) const {
  RelayCredentials copy = *this;
  copy.pairKey = key.base64url();
  copy.offerKey = std::nullopt;
  return copy;
}

std::map<std::string, std::string> RelayCredentials::headers() const {
  std::map<std::string, std::string> headers{{"Authorization", "Bearer " + agentToken},
                                             {"X-Agent-Id", agentId}};
  for (const auto &[name, value] : ProtocolVersion::requestHeaders()) {
    headers.emplace(name, value);
  }
  if (pairId && !pairId->empty()) {
    headers[std::string(pairHintHeader)] = *pairId;
  }
  return headers;
}

std::string RelayCredentials::webSocketURL() const {
  auto parsed = boost::urls::parse_uri(relayURL);
  if (!parsed) {
    return {};
  }
  boost::urls::url url(*parsed);
  const bool plain = isHTTPScheme(url.scheme());
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) {
    segments.pop_back();
  }
  if (segments.empty()) {
    url.set_path_absolute(true);
  }
  segments.push_back("agent");
  segments.push_back("ws");
  url.set_scheme(plain ? "ws" : "wss");
  return std::string(url.buffer());
}

Json RelayCredentials::toJSON() const {
  return JSONObjectWriter()
      .set("relayURL", relayURL)
      .set("agentId", agentId)
      .set("agentToken", agentToken)
      .set("pairId", pairId)
      .set("pairKey", pairKey)
      .set("offerKey", offerKey)
      .take();
}

RelayCredentials RelayCredentials::fromJSON(const JSONReader &in) {
  RelayCredentials credentials;
  credentials.relayURL = in.required<std::string>("relayURL");
  if (!boost::urls::parse_uri(credentials.relayURL)) {
    in.fail("relayURL", "Invalid URL string.");
  }
  credentials.agentId = in.required<std::string>("agentId");
  credentials.agentToken = in.required<std::string>("agentToken");
  credentials.pairId = in.optional<std::string>("pairId");
  credentials.pairKey = in.optional<std::string>("pairKey");
  credentials.offerKey = in.optional<std::string>("offerKey");
  return credentials;
}

} // namespace kestro
