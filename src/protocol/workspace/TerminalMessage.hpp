#pragma once

// Typed messages of a terminal stream, the plaintext frame that numbers them, and the errors of
// the stream. Integers in frames are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/codec/WireHasher.hpp"
#include "util/Base64URL.hpp"
#include "util/Error.hpp"

namespace kestro {

enum class TerminalDirection { computerToPhone, phoneToComputer };

// "m2c" or "c2m".
std::string_view rawValue(TerminalDirection direction);
// Case-sensitive; any other text gives nothing.
std::optional<TerminalDirection> terminalDirection(std::string_view raw);

class TerminalMessage {
public:
  static constexpr std::size_t serverNonceLength = 16;

  struct Hello {
    std::array<std::uint8_t, serverNonceLength> serverNonce{};
    bool operator==(const Hello &) const = default;
  };
  struct Output {
    Bytes data;
    bool operator==(const Output &) const = default;
  };
  struct Input {
    Bytes data;
    bool operator==(const Input &) const = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize &) const = default;
  };
  struct Exit {
    std::int32_t code = 0;
    bool operator==(const Exit &) const = default;
  };
  struct Lock {
    bool armed = false;
    bool operator==(const Lock &) const = default;
  };
  struct ReplayEnd {
    bool operator==(const ReplayEnd &) const = default;
  };

  // The kind byte of each case is its position here.
  using Value = std::variant<Hello, Output, Input, Resize, Exit, Lock, ReplayEnd>;

  // From any case (Output{...}) or a Value.
  template <typename M>
  requires(!std::is_same_v<std::decay_t<M>, TerminalMessage> &&
           std::is_constructible_v<Value, M &&>) TerminalMessage(M &&message)
      : value_(std::forward<M>(message)) {}

  static TerminalMessage hello(const std::array<std::uint8_t, serverNonceLength> &nonce) {
    return Hello{nonce};
  }
  static TerminalMessage output(Bytes data) { return Output{std::move(data)}; }
  static TerminalMessage input(Bytes data) { return Input{std::move(data)}; }
  static TerminalMessage resize(std::uint16_t cols, std::uint16_t rows) {
    return Resize{cols, rows};
  }
  static TerminalMessage exit(std::int32_t code) { return Exit{code}; }
  static TerminalMessage lock(bool armed) { return Lock{armed}; }
  static TerminalMessage replayEnd() { return ReplayEnd{}; }

  const Value &value() const { return value_; }
  std::uint8_t kind() const { return static_cast<std::uint8_t>(value_.index()); }
  // `phoneToComputer` for input and resize, `computerToPhone` for every other case.
  TerminalDirection direction() const;
  Bytes payload() const;

  // Builds a message from its kind byte and payload; a payload of the wrong form, or a kind
  // of 7 or above, fails with TerminalWireError::malformed.
  static TerminalMessage decode(std::uint8_t kind, std::span<const std::uint8_t> payload);

  bool operator==(const TerminalMessage &) const = default;
  std::size_t hashValue() const;

private:
  Value value_;
};

// Errors of the terminal stream; they carry no user text and compare by case and payload.
class TerminalWireError : public Error {
public:
  enum class Case { outOfOrder, wrongDirection, badToken, notReady, cannotOpen, malformed };

  static TerminalWireError outOfOrder(std::uint64_t expected, std::uint64_t got);
  static TerminalWireError wrongDirection(std::uint8_t kind);
  static TerminalWireError badToken() { return TerminalWireError(Case::badToken); }
  static TerminalWireError notReady() { return TerminalWireError(Case::notReady); }
  static TerminalWireError cannotOpen() { return TerminalWireError(Case::cannotOpen); }
  static TerminalWireError malformed() { return TerminalWireError(Case::malformed); }

  Case errorCase() const { return case_; }
  // Payload of `outOfOrder`.
  std::uint64_t expected() const { return expected_; }
  std::uint64_t got() const { return got_; }
  // Payload of `wrongDirection`.
  std::uint8_t kind() const { return kind_; }

  bool operator==(const TerminalWireError &other) const {
    return case_ == other.case_ && expected_ == other.expected_ && got_ == other.got_ &&
           kind_ == other.kind_;
  }

private:
  explicit TerminalWireError(Case errorCase, std::uint64_t expected = 0, std::uint64_t got = 0,
                             std::uint8_t kind = 0);

  Case case_;
  std::uint64_t expected_;
  std::uint64_t got_;
  std::uint8_t kind_;
};

// The plaintext a terminal cipher seals: kind byte, 8-byte sequence number, payload.
namespace TerminalFrame {

inline constexpr std::size_t headerLength = 9;

struct Parsed {
  std::uint8_t kind = 0;
  std::uint64_t seq = 0;
  Bytes payload;
  bool operator==(const Parsed &) const = default;
};

Bytes plaintext(const TerminalMessage &message, std::uint64_t seq);
// Fewer than 9 bytes fails with TerminalWireError::malformed; the kind is not checked here.
Parsed parse(std::span<const std::uint8_t> bytes);

} // namespace TerminalFrame

} // namespace kestro
