/*
 * Seals and opens the frames of one terminal stream for either end. The computer starts with
 * sealHello and the phone with openHello; both set serverNonce_, and until then seal and open fail
 * with notReady. From there sent_ and received_ number the two directions separately. Each method
 * changes this state only after the steps that can fail.
 */
#include "protocol/workspace/TerminalCipher.hpp"

#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"

namespace kestro {

namespace {
// The identifiers are checked before the key reaches the sealer, so a bad token wins.
std::span<const std::uint8_t> checkedKey(std::span<const std::uint8_t> key,
                                         std::string_view sessionId, std::string_view clientNonce) {
  if (!WorkspaceEnvelope::isValidChannel(sessionId) ||
      !WorkspaceEnvelope::isValidChannel(clientNonce)) {
    throw TerminalWireError::badToken();
  }
  return key;
}
} // namespace

// Members are initialized in the order of their declaration, not of this list. The sealer is
// declared after the ids, so checkedKey reads the stored strings; the parameters have been moved
// from by then.
TerminalCipher::TerminalCipher(std::span<const std::uint8_t> key, std::string agentId,
                               std::string sessionId, std::string clientNonce, Role role,
                               Sealer::NonceSource nonce)
    : agentId_(std::move(agentId)), sessionId_(std::move(sessionId)),
      clientNonce_(std::move(clientNonce)), role_(role),
      sealer_(checkedKey(key, sessionId_, clientNonce_), std::move(nonce)) {}

std::string TerminalCipher::newToken() { return WorkspaceEnvelope::newChannel(); }

bool TerminalCipher::isValidToken(std::string_view token) noexcept {
  return WorkspaceEnvelope::isValidChannel(token);
}

TerminalDirection TerminalCipher::sendDirection() const {
  return role_ == Role::computer ? TerminalDirection::computerToPhone
                                 : TerminalDirection::phoneToComputer;
}

TerminalDirection TerminalCipher::receiveDirection() const {
  return role_ == Role::computer ? TerminalDirection::phoneToComputer
                                 : TerminalDirection::computerToPhone;
}

// Needs serverNonce_ to be set, which seal and open check before calling this.
std::string TerminalCipher::frameContext(TerminalDirection direction) const {
  return SealingContext::terminal(agentId_, sessionId_, clientNonce_, *serverNonce_,
                                  rawValue(direction));
}

std::string TerminalCipher::helloContext() const {
  return SealingContext::terminalHello(agentId_, sessionId_, clientNonce_);
}

Bytes TerminalCipher::sealHello(std::optional<std::span<const std::uint8_t>> serverNonce) {
  // A second hello would change the nonce in every later frame context while the counters ran on,
  // so it is refused.
  if (role_ != Role::computer || serverNonce_) {
    throw TerminalWireError::notReady();
  }
  Bytes nonce = serverNonce ? Bytes(serverNonce->begin(), serverNonce->end())
                            : crypto::randomBytes(nonceBytes);
  // Must come before the copy, which would write past the 16-byte array if a longer nonce were
  // given.
  if (nonce.size() != nonceBytes) {
    throw TerminalWireError::malformed();
  }
  TerminalMessage::Hello hello;
  std::copy(nonce.begin(), nonce.end(), hello.serverNonce.begin());
  // The hello carries number 0 but does not advance sent_, so the first ordinary frame is also
  // number 0. Their contexts differ, so one cannot be opened as the other.
  Bytes blob = sealer_.sealRaw(TerminalFrame::plaintext(hello, 0), helloContext());
  serverNonce_ = Base64URL::encode(nonce);
  return blob;
}

void TerminalCipher::openHello(std::span<const std::uint8_t> blob) {
  if (role_ != Role::phone || serverNonce_) {
    throw TerminalWireError::notReady();
  }
  Bytes plain;
  // Any SealingError, whether for a short blob, another version or failed authentication, reaches
  // the caller as cannotOpen.
  try {
    plain = sealer_.openRaw(blob, helloContext());
  } catch (const SealingError &) {
    throw TerminalWireError::cannotOpen();
  }
  auto frame = TerminalFrame::parse(plain);
  if (frame.kind != 0 || frame.seq != 0) {
    throw TerminalWireError::malformed();
  }
  auto message = TerminalMessage::decode(frame.kind, frame.payload);
  // The kind was checked to be 0, for which decode either returns a Hello or throws, so this get
  // always finds one.
  const auto &nonce = std::get<TerminalMessage::Hello>(message.value()).serverNonce;
  serverNonce_ = Base64URL::encode(std::span<const std::uint8_t>(nonce));
}

Bytes TerminalCipher::seal(const TerminalMessage &message) {
  if (!serverNonce_) {
    throw TerminalWireError::notReady();
  }
  // Needs its own check: a Hello counts as computer to phone, so the direction test below would
  // let the computer send it.
  if (std::holds_alternative<TerminalMessage::Hello>(message.value())) {
    throw TerminalWireError::wrongDirection(0);
  }
  if (message.direction() != sendDirection()) {
    throw TerminalWireError::wrongDirection(message.kind());
  }
  Bytes blob =
      sealer_.sealRaw(TerminalFrame::plaintext(message, sent_), frameContext(sendDirection()));
  // Counted only once the sealing has succeeded, so a throw leaves the number for the next attempt
  // and the receiver sees no gap.
  ++sent_;
  return blob;
}

TerminalMessage TerminalCipher::open(std::span<const std::uint8_t> blob) {
  if (!serverNonce_) {
    throw TerminalWireError::notReady();
  }
  Bytes plain;
  try {
    plain = sealer_.openRaw(blob, frameContext(receiveDirection()));
  } catch (const SealingError &) {
    throw TerminalWireError::cannotOpen();
  }
  auto frame = TerminalFrame::parse(plain);
  // With received_ at 3, a repeated frame 2 fails as outOfOrder(3, 2) and a frame 5 that skips
  // ahead as outOfOrder(3, 5).
  if (frame.seq != received_) {
    throw TerminalWireError::outOfOrder(received_, frame.seq);
  }
  auto message = TerminalMessage::decode(frame.kind, frame.payload);
  // The context already proves which direction the frame was sealed for; this refuses a message
  // type that does not belong there, such as an Output sealed by the phone.
  if (frame.kind == 0 || message.direction() != receiveDirection()) {
    throw TerminalWireError::wrongDirection(frame.kind);
  }
  ++received_;
  return message;
}

} // namespace kestro
