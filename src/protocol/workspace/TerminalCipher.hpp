#pragma once

// One end's sealing state of a terminal stream. The computer seals a hello carrying a fresh
// server nonce, then both ends number their frames from 0 and seal them under a context that
// names the session, both nonces and the sender's direction, so that replayed, reordered,
// reflected and foreign frames do not open. Every failure leaves the cipher unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/sealing/Sealer.hpp"
#include "protocol/workspace/TerminalMessage.hpp"

namespace kestro {

class TerminalCipher {
public:
  enum class Role { computer, phone };

  static constexpr std::size_t nonceBytes = 16;

  // Fails with TerminalWireError::badToken when the session id or client nonce is not a channel
  // identifier, then with SealingError::badKey when the key is not 32 bytes.
  TerminalCipher(std::span<const std::uint8_t> key, std::string agentId, std::string sessionId,
                 std::string clientNonce, Role role,
                 Sealer::NonceSource nonce = Sealer::randomNonce);

  // Channel identifiers serve as session ids and client nonces.
  static std::string newToken();
  static bool isValidToken(std::string_view token) noexcept;

  // Computer side: seals the hello with the given 16-byte server nonce, or a random one.
  // notReady for a phone or a second hello; malformed for a nonce that is not 16 bytes.
  Bytes sealHello(std::optional<std::span<const std::uint8_t>> serverNonce = std::nullopt);
  // Phone side: opens the hello and takes its server nonce.
  void openHello(std::span<const std::uint8_t> blob);

  // Seals the next frame in this role's direction.
  Bytes seal(const TerminalMessage &message);
  // Opens the next frame of the other direction; it must carry exactly the expected sequence
  // number.
  TerminalMessage open(std::span<const std::uint8_t> blob);

  const std::string &agentId() const { return agentId_; }
  const std::string &sessionId() const { return sessionId_; }
  const std::string &clientNonce() const { return clientNonce_; }
  Role role() const { return role_; }
  // Base64url of the server nonce, once the hello is through.
  const std::optional<std::string> &serverNonce() const { return serverNonce_; }
  // Sequence number of the next frame this end seals, and of the next one it expects.
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }

private:
  TerminalDirection sendDirection() const;
  TerminalDirection receiveDirection() const;
  std::string frameContext(TerminalDirection direction) const;
  std::string helloContext() const;

  std::string agentId_;
  std::string sessionId_;
  std::string clientNonce_;
  Role role_;
  std::optional<std::string> serverNonce_;
  Sealer sealer_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

} // namespace kestro
