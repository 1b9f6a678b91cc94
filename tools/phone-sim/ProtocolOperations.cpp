/*
 * Turns one JSON object into one JSON value by sealing or opening a record, or by making or
 * opening a key envelope. The seal and open entry points check the input's shape, resolve the pair
 * key, then look up the type in a shared table whose functions do the conversion; artifacts skip
 * the table because they are raw bytes. Nothing changes between calls: per-call data travels in a
 * Context, and the table is built once. The small readers at the top throw UsageError for unusable
 * fields.
 */
#include "phone-sim/ProtocolOperations.hpp"

#include <functional>
#include <map>
#include <string>

#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "util/Base64URL.hpp"

namespace kestro::sim {

namespace {

// Null counts as missing. The contains test has to come first because indexing a const object does
// not insert an absent key. The result refers into the input, so the input must outlive it.
const Json &member(const Json &input, const char *key) {
  if (!input.contains(key) || input[key].is_null()) {
    throw UsageError(std::string("the input needs \"") + key + "\"");
  }
  return input[key];
}

std::string text(const Json &input, const char *key) {
  const Json &value = member(input, key);
  if (!value.is_string()) {
    throw UsageError(std::string("\"") + key + "\" must be a string");
  }
  return value.get<std::string>();
}

Bytes base64(const Json &input, const char *key) {
  auto bytes = Base64URL::decode(text(input, key));
  if (!bytes) {
    throw UsageError(std::string("\"") + key + "\" is not base64url");
  }
  return *bytes;
}

// Runs first in each operation, since the keyed lookups that follow assume an object and not an
// array or a bare value.
void requireObject(const Json &input) {
  if (!input.is_object()) {
    throw UsageError("the input must be a JSON object");
  }
}

// A key in the input wins over the one from the state. Presence alone decides: {"pairKey": null}
// ends in an error from member() even when a state key exists, so a bad key never falls back
// silently to another one.
PairKey pairKey(const Json &input, const std::optional<PairKey> &stateKey) {
  if (input.contains("pairKey")) {
    auto key = PairKey::fromBase64URL(text(input, "pairKey"));
    if (!key) {
      throw UsageError("\"pairKey\" is not a 32-byte base64url key");
    }
    return *key;
  }
  if (stateKey) {
    return *stateKey;
  }
  throw UsageError("no pair key: give \"pairKey\" or --state");
}

Sealer::NonceSource nonceSource(const Json &input) {
  if (input.value("fixtureNonce", false)) {
    return Sealer::fixtureNonce;
  }
  return Sealer::randomNonce;
}

template <typename T> T read(const Json &value) { return ProtocolJSON::decodeValue<T>(value); }
template <typename T> Json write(const T &value) { return toJSONValue(value); }

// Lives for a single operation. It holds the input by reference so that seal functions can fetch
// extra fields such as "agentId", which are not part of the record itself.
struct Context {
  const Json &input;
  PairSealer sealer;
};

struct RecordType {
  std::function<Json(const Json &record, Context &context)> seal;
  std::function<Json(const Json &sealed, Context &context)> open;
};

// Built on the first call and kept for the life of the process, so references into it stay valid.
// The lambdas capture nothing and get keys and input through Context. Both halves of an entry must
// use the same sealer: "notify" uses the notify one, "event" takes the whole pair, and the rest
// use content.
const std::map<std::string, RecordType> &recordTypes() {
  static const std::map<std::string, RecordType> types = {
      {"command",
       {[](const Json &r, Context &c) {
          return write(SealedCommand::seal(read<Command>(r), c.sealer.content));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedCommand>(s).open(c.sealer.content));
        }}},
      {"event",
       {[](const Json &r, Context &c) {
          return write(SealedEvent::seal(read<Event>(r), text(c.input, "agentId"), c.sealer));
        },
        [](const Json &s, Context &c) { return write(read<SealedEvent>(s).open(c.sealer)); }}},
      {"snapshot",
       {[](const Json &r, Context &c) {
          return write(SealedSnapshot::seal(read<Snapshot>(r), c.sealer.content));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedSnapshot>(s).open(c.sealer.content));
        }}},
      {"agent",
       {[](const Json &r, Context &c) {
          return write(SealedAgent::seal(read<AgentInfo>(r), c.sealer.content));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedAgent>(s).open(c.sealer.content));
        }}},
      {"task",
       {[](const Json &r, Context &c) {
          return write(SealedTask::seal(read<TaskRecord>(r), c.sealer.content));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedTask>(s).open(c.sealer.content));
        }}},
      {"result",
       {[](const Json &r, Context &c) {
          return write(SealedResult::seal(read<CommandResult>(r), c.sealer.content));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedResult>(s).open(c.sealer.content));
        }}},
      {"notify",
       {[](const Json &r, Context &c) {
          return write(
              SealedNotify::seal(read<Notify>(r), text(c.input, "agentId"), c.sealer.notify));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedNotify>(s).open(c.sealer.notify));
        }}},
      {"messages",
       {[](const Json &r, Context &c) {
          return write(SealedMessages::seal(read<TaskMessages>(r), c.sealer.content));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedMessages>(s).open(c.sealer.content));
        }}},
      {"projects",
       {[](const Json &r, Context &c) {
          return write(SealedProjects::seal(read<std::vector<Project>>(r), text(c.input, "agentId"),
                                            c.sealer.content));
        },
        [](const Json &s, Context &c) {
          return write(read<SealedProjects>(s).opened(c.sealer.content));
        }}},
      {"name",
       {[](const Json &r, Context &c) {
          // A name is a bare JSON string with no record type of its own, so the context is passed
          // by hand here and must be the same one when opening.
          return write(
              c.sealer.content.sealValue(read<std::string>(r), SealingContext::clientName));
        },
        [](const Json &s, Context &c) {
          return write(
              c.sealer.content.openValue<std::string>(read<Sealed>(s), SealingContext::clientName));
        }}},
  };
  return types;
}

// Shared by sealing and opening, so both build the context alike; the ids given to open an
// artifact must be those it was sealed with.
std::string artifactContext(const Json &input) {
  return SealingContext::artifact(text(input, "agentId"), text(input, "id"));
}

// The message also lists artifact, which is not in the table because the callers handle it before
// they get here.
const RecordType &recordType(const Json &input) {
  auto type = text(input, "type");
  auto found = recordTypes().find(type);
  if (found == recordTypes().end()) {
    throw UsageError("unknown type \"" + type +
                     "\": use command, event, snapshot, agent, task, result, notify, messages, "
                     "projects, name or artifact");
  }
  return found->second;
}

} // namespace

Json sealOperation(const Json &input, const std::optional<PairKey> &stateKey) {
  requireObject(input);
  if (text(input, "type") == "artifact") {
    Sealer sealer(pairKey(input, stateKey), PairKey::Purpose::content, nonceSource(input));
    Bytes blob = sealer.sealRaw(base64(input, "data"), artifactContext(input));
    return Json{{"sealed", Base64URL::encode(blob)}};
  }
  // The lookup precedes the key, so an unknown type is reported even when no pair key is
  // available.
  const RecordType &type = recordType(input);
  Context context{input, PairSealer(pairKey(input, stateKey), nonceSource(input))};
  return type.seal(member(input, "record"), context);
}

Json openOperation(const Json &input, const std::optional<PairKey> &stateKey) {
  requireObject(input);
  if (text(input, "type") == "artifact") {
    // Opening does not read "fixtureNonce"; the random source merely fills the constructor's
    // argument.
    Sealer sealer(pairKey(input, stateKey), PairKey::Purpose::content, Sealer::randomNonce);
    Bytes plain = sealer.openRaw(base64(input, "sealed"), artifactContext(input));
    return Json{{"data", Base64URL::encode(plain)}};
  }
  const RecordType &type = recordType(input);
  Context context{input, PairSealer(pairKey(input, stateKey), Sealer::randomNonce)};
  return type.open(member(input, "sealed"), context);
}

// The mode follows from the fields, tested in order: a true "keypair" wins, then the presence of
// "envelope", and otherwise a new envelope is sealed. The key pair comes first because it needs no
// "agentId".
Json envelopeOperation(const Json &input, const std::optional<PairKey> &stateKey) {
  requireObject(input);
  if (input.value("keypair", false)) {
    auto key = X25519PrivateKey::generate();
    return Json{{"privateKey", Base64URL::encode(key.raw())},
                {"publicKey", key.publicKey().base64url()}};
  }
  const std::string agentId = text(input, "agentId");
  if (input.contains("envelope")) {
    auto envelope = read<KeyEnvelope>(member(input, "envelope"));
    auto privateRaw = base64(input, "privateKey");
    // The length is checked before the key is constructed, so 31 bytes, for example, give a usage
    // error.
    if (privateRaw.size() != X25519PrivateKey::length) {
      throw UsageError("\"privateKey\" must be 32 bytes");
    }
    PairKey key = envelope.open(X25519PrivateKey(privateRaw), agentId);
    return Json{{"pairKey", key.base64url()}};
  }
  auto recipient = X25519PublicKey::fromBase64URL(text(input, "to"));
  if (!recipient) {
    throw UsageError("\"to\" is not a 32-byte base64url public key");
  }
  PairKey key = pairKey(input, stateKey);
  // Tests presence, not value: {"fixtureNonce": false} takes the longer path below, yet still ends
  // with a random nonce and a generated ephemeral key.
  if (!input.contains("ephemeralKey") && !input.contains("fixtureNonce")) {
    return write(KeyEnvelope::seal(key, *recipient, agentId));
  }
  // Empty bytes stand for "no key given" and lead to a generated one, which is why the length
  // check lets them through.
  auto ephemeralRaw = input.contains("ephemeralKey") ? base64(input, "ephemeralKey") : Bytes{};
  if (!ephemeralRaw.empty() && ephemeralRaw.size() != X25519PrivateKey::length) {
    throw UsageError("\"ephemeralKey\" must be 32 bytes");
  }
  auto ephemeral =
      ephemeralRaw.empty() ? X25519PrivateKey::generate() : X25519PrivateKey(ephemeralRaw);
  // Repeatable output needs both fields: with "fixtureNonce" alone, the ephemeral key is still
  // fresh on each run and the envelope differs.
  return write(KeyEnvelope::seal(key, *recipient, agentId, ephemeral, nonceSource(input)));
}

} // namespace kestro::sim
