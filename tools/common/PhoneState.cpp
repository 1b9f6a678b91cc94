/*
 * Reads and writes the phone's JSON state file, with the keys in save matching those in load. load
 * tells a folder without state (nothing) from a file that cannot be used (PhoneStateError); save
 * makes the folder before writing into it.
 */
#include "common/PhoneState.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/SystemSupport.hpp"

namespace kestro::sim {

std::optional<PhoneState> PhoneState::load(const std::filesystem::path &folder) {
  const auto path = folder / fileName;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Opening fails for a missing file and an unreadable one alike; a file that exists must not
    // pass for a fresh phone.
    if (std::filesystem::exists(path)) {
      throw PhoneStateError("cannot read " + path.string());
    }
    return std::nullopt;
  }
  std::stringstream content;
  content << file.rdbuf();
  try {
    auto json = nlohmann::json::parse(content.str());
    PhoneState state;
    state.relayURL = json.at("relayURL").get<std::string>();
    state.pairId = json.at("pairId").get<std::string>();
    state.clientToken = json.at("clientToken").get<std::string>();
    auto key = PairKey::fromBase64URL(json.at("pairKey").get<std::string>());
    if (!key) {
      throw PhoneStateError(path.string() + ": pairKey is not a 32-byte base64url key");
    }
    state.pairKey = *key;
    state.agentIds = json.at("agentIds").get<std::vector<std::string>>();
    // The name is optional: when it is absent or not a string, the state still loads, without one.
    if (json.contains("name") && json["name"].is_string()) {
      state.name = json["name"].get<std::string>();
    }
    return state;
  } catch (const nlohmann::json::exception &error) {
    // A missing key, a wrong type and an empty file all end up here, since each makes the JSON
    // library throw.
    throw PhoneStateError(path.string() + " is not a phone state file: " + error.what());
  }
}

void PhoneState::save(const std::filesystem::path &folder) const {
  nlohmann::json json = {{"relayURL", relayURL},
                         {"pairId", pairId},
                         {"clientToken", clientToken},
                         {"pairKey", pairKey.base64url()},
                         {"agentIds", agentIds}};
  if (name) {
    json["name"] = *name;
  }
  System::makePrivateDirectory(folder);
  System::writePrivateFile(json.dump(2) + "\n", folder / fileName);
}

} // namespace kestro::sim
