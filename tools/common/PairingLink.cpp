/*
 * Turns pairing links into text and back, and refuses text that does not describe one clear way of
 * pairing. newPair and joinExisting each fill one of two shapes, and text writes whichever shape
 * is set as query items. parse goes the other way: it trims, checks scheme and host, gathers the
 * query into a map, then takes either the pair-key branch or the agent-and-pk branch. A check that
 * fails throws PairingLinkError, so a caller gets a complete link or none.
 */
#include "common/PairingLink.hpp"

#include <boost/url.hpp>

#include <cctype>
#include <map>

#include "protocol/relay/RelayEnvironment.hpp"
#include "util/Text.hpp"

namespace kestro::sim {

namespace {

// The result is a view into the caller's buffer and must not outlive it; text of whitespace alone
// comes back empty.
std::string_view trimmed(std::string_view text) {
  // isspace needs an unsigned char value: passing a negative char, as a UTF-8 byte is where char
  // is signed, would be undefined.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

PairingLink PairingLink::newPair(std::string relay, std::string code, std::string agentId,
                                 X25519PublicKey offerKey) {
  PairingLink link;
  link.relay = std::move(relay);
  link.code = std::move(code);
  link.agentId = std::move(agentId);
  link.offerKey = offerKey;
  return link;
}

PairingLink PairingLink::joinExisting(std::string relay, std::string code, PairKey pairKey) {
  PairingLink link;
  link.relay = std::move(relay);
  link.code = std::move(code);
  link.pairKey = std::move(pairKey);
  return link;
}

std::string PairingLink::text() const {
  boost::urls::url url;
  url.set_scheme("kestro");
  url.set_host("pair");
  auto params = url.params();
  params.append({"relay", relay});
  params.append({"code", code});
  // The offer key alone decides that this is a new pair. parse refuses an empty agent, so agentId
  // must be set along with it.
  if (offerKey) {
    params.append({"agent", agentId.value_or("")});
    params.append({"pk", offerKey->base64url()});
  }
  if (pairKey) {
    params.append({"key", pairKey->base64url()});
  }
  return std::string(url.buffer());
}

PairingLink PairingLink::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(trimmed(text));
  if (!parsed) {
    throw PairingLinkError("not a pairing link: the text is not a URL");
  }
  if (text::asciiLowercased(parsed->scheme()) != "kestro" ||
      text::asciiLowercased(parsed->host()) != "pair") {
    throw PairingLinkError("not a pairing link: it must begin with kestro://pair?");
  }
  std::map<std::string, std::string> items;
  for (auto param : parsed->params()) {
    // A repeated item such as code=A&code=B fails here instead of letting the last one win. Items
    // with unknown names land in the map and are not read.
    if (items.count(param.key) != 0) {
      throw PairingLinkError("the pairing link repeats its item \"" + param.key + "\"");
    }
    items[param.key] = param.has_value ? param.value : std::string();
  }
  // Keeps absent and empty apart: "key=" counts as present, so it leads to the pair-key branch and
  // not to the agent-and-pk one.
  auto item = [&](const char *name) -> std::optional<std::string> {
    auto found = items.find(name);
    if (found == items.end()) {
      return std::nullopt;
    }
    return found->second;
  };

  PairingLink link;
  auto relay = item("relay");
  if (!relay || trimmed(*relay).empty()) {
    throw PairingLinkError("the pairing link has no relay");
  }
  if (!RelayEnvironment::fromURLString(*relay)) {
    throw PairingLinkError("the pairing link's relay is not an acceptable relay URL "
                           "(https, or http on this computer): " +
                           *relay);
  }
  link.relay = std::string(trimmed(*relay));
  auto code = item("code");
  if (!code || code->empty()) {
    throw PairingLinkError("the pairing link has no pairing code");
  }
  link.code = *code;

  auto agent = item("agent");
  auto pk = item("pk");
  auto key = item("key");
  if (key && (agent || pk)) {
    throw PairingLinkError("the pairing link carries both a pair key and an offer key");
  }
  if (key) {
    link.pairKey = PairKey::fromBase64URL(*key);
    if (!link.pairKey) {
      throw PairingLinkError("the pairing link's key is not a 32-byte base64url key");
    }
    return link;
  }
  if (!agent || !pk) {
    throw PairingLinkError("the pairing link needs either key, or both agent and pk");
  }
  if (agent->empty()) {
    throw PairingLinkError("the pairing link's agent id is empty");
  }
  link.agentId = *agent;
  link.offerKey = X25519PublicKey::fromBase64URL(*pk);
  if (!link.offerKey) {
    throw PairingLinkError("the pairing link's pk is not a 32-byte base64url key");
  }
  return link;
}

} // namespace kestro::sim
