#pragma once

// Opens the phone's sealed workspace requests, seals the computer's replies and hands out
// terminal ciphers, all under the remote-control key derived from the pair key. It also keeps
// the channel's replay protection: every request carries a millisecond stamp that must lie
// within two minutes of this computer's clock; requests without a channel must come in strictly
// increasing stamp order, and each channel remembers the stamps it has seen. Up to 64 channels
// are remembered; a further one takes the place of the least recently used, whose stamps and
// all older ones are refused from then on. A change of key
// bumps the generation and forgets everything, so no request sealed or opened before it is
// admitted afterwards. One instance is shared by the workspace's service, route table,
// terminal attachments and screen; any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "async/Clock.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/workspace/TerminalCipher.hpp"
#include "util/Error.hpp"

namespace kestro {

class RemoteControlSealing {
public:
  static constexpr std::int64_t clockSkewMs = 120'000;
  static constexpr std::size_t maxChannels = 64;
  static constexpr std::size_t maxStampsPerChannel = 4096;

  // Why a request was not opened or not admitted.
  class Rejection : public Error {
  public:
    enum class Case { noKey, malformed, cannotOpen, wrongPath, replayed, stale, badChannel, busy };
    explicit Rejection(Case which);
    Case which;
    bool operator==(const Rejection &other) const { return which == other.which; }
  };

  // The "c" member of a request: a well-formed channel id, none, or something else.
  struct ChannelField {
    enum class Kind { valid, absent, invalid };
    Kind kind = Kind::absent;
    std::string channel;
  };

  // Opened but not yet admitted.
  struct UnsealedRequest {
    std::string path;
    std::int64_t stamp = 0;
    ChannelField channelField;
    std::string plaintext;
    std::uint64_t generation = 0;
  };

  // Admitted.
  struct OpenedRequest {
    std::string path;
    std::int64_t stamp = 0;
    std::optional<std::string> channel;
    // The whole decrypted JSON object, reserved members included.
    std::string plaintext;

    // The plaintext read as a record with its JSON decoder (members it does not know are
    // ignored); throws the decoder's error.
    template <typename T> T decode() const { return ProtocolJSON::decode<T>(plaintext); }
    // The plaintext as a JSON object; an empty object when it is not one.
    Json fields() const;
  };

  struct TerminalCipherGrant {
    TerminalCipher cipher;
    std::uint64_t generation;
  };

  // Unkeyed; reads the clock's calendar time.
  explicit RemoteControlSealing(std::shared_ptr<Clock> clock);

  // Installs, replaces or drops (either absent) the key. The same agent id and key again
  // change nothing; any effective change forgets every stamp and channel, raises both floors to
  // the millisecond before now and bumps the generation.
  void update(std::optional<std::string> agentId, std::optional<PairKey> key);

  bool isAvailable() const;
  std::uint64_t generation() const;

  // A computer-side cipher for a terminal stream and the generation it was made under; none
  // while unkeyed or when the session id or nonce is not a valid token.
  std::optional<TerminalCipherGrant> terminalCipher(std::string_view sessionId,
                                                    std::string_view clientNonce) const;

  // Throws Rejection.
  UnsealedRequest unseal(std::string_view body, std::string_view path) const;
  OpenedRequest admit(const UnsealedRequest &request);
  OpenedRequest openRequest(std::string_view body, std::string_view path);
  // How many channels' stamps are remembered now, for watching the memory's bound.
  std::size_t rememberedChannels() const;

  // {"sealed": text} of the reply: under the response context of the request's channel and
  // stamp, or under the base context for no request or one without a channel. Throws
  // Rejection noKey while unkeyed, or the sealer's error.
  std::string sealJSON(std::string_view reply, const OpenedRequest *request) const;
  // The context of packet `index` of the reply to a channel request; none without a channel.
  std::optional<std::string> packetAAD(const OpenedRequest &request, std::uint64_t index) const;
  // The packet sealed raw under `aad` (the base context when none) and framed with its length.
  Bytes sealPacket(std::span<const std::uint8_t> packet,
                   const std::optional<std::string> &aad) const;

private:
  std::int64_t nowMs() const;
  void admitOnChannel(const std::string &channel, std::int64_t stamp, std::int64_t now);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Sealer> sealer_;
  std::string agentId_;
  std::optional<PairKey> key_;
  std::string aad_;
  std::int64_t lastInputAt_ = 0;
  std::int64_t replayFloor_ = 0;
  std::map<std::string, std::set<std::int64_t>> channels_;
  std::uint64_t generation_ = 0;
};

} // namespace kestro
