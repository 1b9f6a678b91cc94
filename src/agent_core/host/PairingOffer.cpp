#include "agent_core/host/PairingOffer.hpp"

#include <boost/url/url.hpp>

#include "connector_kit/store/TaskStoreArchives.hpp"

namespace kestro {

std::string PairingOffer::link(const std::optional<RelayCredentials> &credentials,
                               const std::string &relayURLString) const {
  try {
    boost::urls::url url;
    url.set_scheme("kestro");
    url.set_encoded_host("pair");
    auto params = url.params();
    params.append({"relay", credentials ? credentials->relayURL : relayURLString});
    params.append({"code", code});
    if (kind == Kind::newPair) {
      if (credentials) {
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
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *time).count();
  if (seconds < 60) {
    return "刚刚";
  }
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " 分钟前";
  }
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + " 小时前";
  }
  return std::to_string(seconds / 86400) + " 天前";
}

} // namespace kestro
