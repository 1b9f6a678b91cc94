#pragma once

// What a simulated phone remembers between runs: its relay, pair, credentials, the pair key and
// the computers of its pair. Kept as "phone.json" in a folder of its own (0700), the file 0600
// and written atomically, since it holds the client token and the pair key.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/sealing/PairKey.hpp"
#include "util/Error.hpp"

namespace kestro::sim {

// A state file that exists but cannot be used.
class PhoneStateError : public Error {
public:
  using Error::Error;
};

struct PhoneState {
  static constexpr const char *fileName = "phone.json";

  std::string relayURL;
  std::string pairId;
  std::string clientToken;
  PairKey pairKey = PairKey::random();
  // The computers of the pair, in the order they joined.
  std::vector<std::string> agentIds;
  std::optional<std::string> name;

  // Nothing when the folder holds no state yet.
  static std::optional<PhoneState> load(const std::filesystem::path &folder);
  void save(const std::filesystem::path &folder) const;

  bool operator==(const PhoneState &) const = default;
};

} // namespace kestro::sim
