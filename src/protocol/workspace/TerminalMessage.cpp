/*
 * Converts terminal messages to and from their binary form. The payload method writes the body of
 * a message and decode reads it back, while TerminalFrame puts the kind byte and the sequence
 * number in front. The kind is the position in the variant, so the labels in decode must follow
 * the order of the variant's cases. Input of the wrong form ends in TerminalWireError::malformed.
 */
#include "protocol/workspace/TerminalMessage.hpp"

#include <algorithm>
#include <string>

#include "util/Overloaded.hpp"

namespace kestro {

std::string_view rawValue(TerminalDirection direction) {
  return direction == TerminalDirection::computerToPhone ? "m2c" : "c2m";
}

std::optional<TerminalDirection> terminalDirection(std::string_view raw) {
  if (raw == "m2c") {
    return TerminalDirection::computerToPhone;
  }
  if (raw == "c2m") {
    return TerminalDirection::phoneToComputer;
  }
  return std::nullopt;
}

TerminalDirection TerminalMessage::direction() const {
  // A case added to the variant counts as computer to phone unless it is listed here.
  if (std::holds_alternative<Input>(value_) || std::holds_alternative<Resize>(value_)) {
    return TerminalDirection::phoneToComputer;
  }
  return TerminalDirection::computerToPhone;
}

namespace {

// Appends the low `width` bytes of the value, highest first; the cast drops the bits above each
// byte. With width 2, 300 is written as 0x01 0x2C.
void putBigEndian(Bytes &out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Each step shifts the earlier bytes up by eight bits: 0x01 0x2C gives 1, then 256 + 44 = 300. The
// callers pass at most 8 bytes, which just fit the result.
std::uint64_t readBigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (auto byte : bytes) {
    value = (value << 8) | byte;
  }
  return value;
}

} // namespace

Bytes TerminalMessage::payload() const {
  Bytes out;
  std::visit(Overloaded{
                 [&](const Hello &m) { out.assign(m.serverNonce.begin(), m.serverNonce.end()); },
                 [&](const Output &m) { out = m.data; },
                 [&](const Input &m) { out = m.data; },
                 [&](const Resize &m) {
                   // Columns go before rows, the order decode reads: 80 by 24 becomes 00 50 00 18
                   // in hexadecimal.
                   putBigEndian(out, m.cols, 2);
                   putBigEndian(out, m.rows, 2);
                 },
                 [&](const Exit &m) { putBigEndian(out, static_cast<std::uint32_t>(m.code), 4); },
                 [&](const Lock &m) { out.push_back(m.armed ? 1 : 0); },
                 [&](const ReplayEnd &) {},
             },
             value_);
  return out;
}

TerminalMessage TerminalMessage::decode(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // Kinds with a fixed form need the exact size, so surplus bytes are refused too; a mismatch
  // breaks out to the throw at the end. Output and input take any length, even none.
  switch (kind) {
  case 0:
    if (payload.size() == serverNonceLength) {
      Hello hello;
      std::copy(payload.begin(), payload.end(), hello.serverNonce.begin());
      return hello;
    }
    break;
  case 1:
    return Output{Bytes(payload.begin(), payload.end())};
  case 2:
    return Input{Bytes(payload.begin(), payload.end())};
  case 3:
    if (payload.size() == 4) {
      return Resize{static_cast<std::uint16_t>(readBigEndian(payload.subspan(0, 2))),
                    static_cast<std::uint16_t>(readBigEndian(payload.subspan(2, 2)))};
    }
    break;
  case 4:
    if (payload.size() == 4) {
      // Going through the unsigned 32-bit type keeps the bit pattern, so a code of -1, sent as
      // four 0xFF bytes, reads back as -1.
      return Exit{static_cast<std::int32_t>(static_cast<std::uint32_t>(readBigEndian(payload)))};
    }
    break;
  case 5:
    // Bytes above 1 are refused, so each lock state has a single encoding.
    if (payload.size() == 1 && payload[0] <= 1) {
      return Lock{payload[0] == 1};
    }
    break;
  case 6:
    if (payload.empty()) {
      return ReplayEnd{};
    }
    break;
  default:
    break;
  }
  throw TerminalWireError::malformed();
}

std::size_t TerminalMessage::hashValue() const {
  WireHasher hasher;
  // The kind goes in first so that an Output and an Input with the same data feed the hasher
  // different bytes.
  hasher.add(kind());
  for (auto byte : payload()) {
    hasher.add(byte);
  }
  return hasher.value();
}

namespace {
std::string describe(TerminalWireError::Case errorCase) {
  switch (errorCase) {
  case TerminalWireError::Case::outOfOrder:
    return "terminal frame out of order";
  case TerminalWireError::Case::wrongDirection:
    return "terminal message in the wrong direction";
  case TerminalWireError::Case::badToken:
    return "terminal session id or client nonce is not a channel identifier";
  case TerminalWireError::Case::notReady:
    return "terminal stream not ready";
  case TerminalWireError::Case::cannotOpen:
    return "terminal frame does not open";
  case TerminalWireError::Case::malformed:
    return "terminal frame malformed";
  }
  return "terminal stream error";
}
} // namespace

// Arguments a factory leaves out default to 0, so errors of the same case without details compare
// equal.
TerminalWireError::TerminalWireError(Case errorCase, std::uint64_t expected, std::uint64_t got,
                                     std::uint8_t kind)
    : Error(describe(errorCase)), case_(errorCase), expected_(expected), got_(got), kind_(kind) {}

TerminalWireError TerminalWireError::outOfOrder(std::uint64_t expected, std::uint64_t got) {
  return TerminalWireError(Case::outOfOrder, expected, got);
}

TerminalWireError TerminalWireError::wrongDirection(std::uint8_t kind) {
  return TerminalWireError(Case::wrongDirection, 0, 0, kind);
}

namespace TerminalFrame {

// A resize to 80 by 24 with number 1 gives 13 bytes: 03, the number in eight bytes ending in 01,
// then 00 50 00 18.
Bytes plaintext(const TerminalMessage &message, std::uint64_t seq) {
  Bytes out;
  Bytes payload = message.payload();
  out.reserve(headerLength + payload.size());
  out.push_back(message.kind());
  putBigEndian(out, seq, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Parsed parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < headerLength) {
    throw TerminalWireError::malformed();
  }
  // Byte 0 is the kind, bytes 1 to 8 the number, and the rest is copied, so the result does not
  // depend on the caller's buffer. Exactly 9 bytes give an empty payload.
  return Parsed{bytes[0], readBigEndian(bytes.subspan(1, 8)),
                Bytes(bytes.begin() + headerLength, bytes.end())};
}

} // namespace TerminalFrame
} // namespace kestro
