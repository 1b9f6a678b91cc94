#pragma once

// The one-shot protocol operations of the phone simulator, so that other programs can cross-check
// their sealing against it. Each takes one JSON object and gives one JSON value:
//
//   seal      {"type": T, "record": <plain record>, "agentId"?, "pairKey"?, "fixtureNonce"?}
//             -> the sealed record of type T
//   open      {"type": T, "sealed": <sealed record>, "pairKey"?} -> the plain record
//   envelope  {"to": <X25519 public key>, "agentId", "pairKey"?, "ephemeralKey"?, "fixtureNonce"?}
//             -> a key envelope
//             {"envelope": <key envelope>, "privateKey": <X25519 private key>, "agentId"}
//             -> {"pairKey": <pair key>}
//             {"keypair": true} -> {"privateKey", "publicKey"}: a fresh X25519 key pair
//
// T is one of command, event, snapshot, agent, task, result, notify, messages, projects
// (records, sealed as the relay carries them; event, notify and projects also take "agentId"),
// name (a phone or device name sealed under "client") and artifact (bytes in base64url under
// "data" with "agentId" and "id"; sealed as base64url of the raw blob under "sealed").
// Keys are base64url. Without "pairKey" the pair key of the phone's state is used.
// "fixtureNonce": true seals with the deterministic nonce, for repeatable output.

#include <optional>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "util/Error.hpp"

namespace kestro::sim {

// Input that cannot be used as given (missing or mistyped fields, unknown types).
class UsageError : public Error {
public:
  using Error::Error;
};

Json sealOperation(const Json &input, const std::optional<PairKey> &stateKey);
Json openOperation(const Json &input, const std::optional<PairKey> &stateKey);
Json envelopeOperation(const Json &input, const std::optional<PairKey> &stateKey);

} // namespace kestro::sim
