/*
 * Builds the pairing link from an offer plus whatever credentials are current, and renders
 * ISO-8601 texts as relative times. Unusable input gives a reduced result here, not an error for
 * the caller.
 */
#include "agent_core/host/PairingOffer.hpp"

#include <boost/url/url.hpp>

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "util/RelativeTime.hpp"

namespace kestro {

std::string PairingOffer::link(const std::optional<RelayCredentials> &credentials,
                               const std::string &relayURLString) const {
  try {
    boost::urls::url url;
    url.set_scheme("kestro");
    url.set_encoded_host("pair");
    auto params = url.params();
    // append percent-encodes the value, so an & inside a relay URL cannot start a parameter of its
    // own.
    params.append({"relay", credentials ? credentials->relayURL : relayURLString});
    params.append({"code", code});
    if (kind == Kind::newPair) {
      if (credentials) {
        // agent and pk go in together or not at all, since both depend on the offer key.
        if (auto offerKey = credentials->offerPrivateKey()) {
          params.append({"agent", credentials->agentId});
          params.append({"pk", offerKey->publicKey().base64url()});
        }
      }
    } else if (credentials) {
      if (auto key = credentials->key()) {
        params.append({"key", key->base64url()});
      }
    }
    return std::string(url.buffer());
  } catch (const std::exception &) {
    return {};
  }
}

std::string relativeTime(std::string_view iso8601, std::chrono::system_clock::time_point now) {
  auto time = parseTimestamp(iso8601);
  if (!time) {
    return std::string(iso8601);
  }
  return RelativeTime::format(*time, now);
}

} // namespace kestro
