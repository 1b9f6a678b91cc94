#pragma once

// The frames of the relay WebSocket: each text message is one JSON object whose `type` names the
// frame. A computer sends ready, event and ack frames and receives hello and command frames;
// phones receive client frames. Each frame type accepts only its own `type` text, so a message
// reads as at most one of the frames a connection can receive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"

namespace kestro {

// Computer to relay, first frame of a connection.
struct AgentReadyFrame {
  enum class FrameType { ready };
  // Sent when writing the frame fails.
  static constexpr std::string_view fallbackText = R"({"type":"ready"})";

  FrameType type = FrameType::ready;
  // The oldest protocol version a phone must speak to drive this computer.
  std::optional<std::string> minClientProtocol{};

  bool operator==(const AgentReadyFrame &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  // A present minimum must be a well-formed version: "not a protocol version: <value>".
  static AgentReadyFrame fromJSON(const JSONReader &in);
};

// Relay to computer: the pair id and, while the computer waits for its pair key, the key
// envelope that carries it.
struct RelayHelloFrame {
  enum class FrameType { hello };

  FrameType type = FrameType::hello;
  std::string pairId{};
  std::optional<KeyEnvelope> keyEnvelope{};

  bool operator==(const RelayHelloFrame &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static RelayHelloFrame fromJSON(const JSONReader &in);
};

// Computer to relay: one sealed event for the phones of the pair.
struct AgentFrame {
  enum class FrameType { event };

  FrameType type = FrameType::event;
  SealedEvent event{};

  bool operator==(const AgentFrame &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static AgentFrame fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, AgentFrame &out);
};

// Relay to computer: one sealed command of a phone.
struct RelayFrame {
  enum class FrameType { command };

  FrameType type = FrameType::command;
  SealedCommand command{};

  bool operator==(const RelayFrame &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static RelayFrame fromJSON(const JSONReader &in);
  static bool readJSON(JSONTextReader &in, RelayFrame &out);
};

// Computer to relay: the ids of commands received.
struct RelayAckFrame {
  enum class FrameType { ack };

  FrameType type = FrameType::ack;
  std::vector<std::string> commandIds{};

  bool operator==(const RelayAckFrame &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  static RelayAckFrame fromJSON(const JSONReader &in);
};

// Relay to phone: a whole sealed snapshot, or the sequence number of a newer one. Built and
// read frames hold exactly the payload of their type.
struct ClientFrame {
  enum class FrameType { snapshot, changed };

  FrameType type = FrameType::snapshot;
  std::optional<SealedSnapshot> snapshot{};
  std::optional<std::int64_t> seq{};

  static ClientFrame makeSnapshot(SealedSnapshot snapshot);
  static ClientFrame changedTo(std::int64_t seq);

  bool operator==(const ClientFrame &) const = default;
  std::size_t hashValue() const { return WireHasher().add(type).add(snapshot).add(seq).value(); }
  // Writes `type` and the payload key of the type only, as null when that payload is absent.
  Json toJSON() const;
  void writeJSON(JSONTextWriter &out) const;
  // A present snapshot must decode whatever the type; the payload of the type must be present
  // ("payload for type <type> is missing", at the payload's key); the other is dropped.
  static ClientFrame fromJSON(const JSONReader &in);
};

template <> struct WireEnumTable<AgentReadyFrame::FrameType> {
  static constexpr std::string_view name = "AgentReadyFrame.FrameType";
  static constexpr std::array<std::pair<AgentReadyFrame::FrameType, std::string_view>, 1> cases{
      {{AgentReadyFrame::FrameType::ready, "ready"}}};
};
template <> struct WireEnumTable<RelayHelloFrame::FrameType> {
  static constexpr std::string_view name = "RelayHelloFrame.FrameType";
  static constexpr std::array<std::pair<RelayHelloFrame::FrameType, std::string_view>, 1> cases{
      {{RelayHelloFrame::FrameType::hello, "hello"}}};
};
template <> struct WireEnumTable<AgentFrame::FrameType> {
  static constexpr std::string_view name = "AgentFrame.FrameType";
  static constexpr std::array<std::pair<AgentFrame::FrameType, std::string_view>, 1> cases{
      {{AgentFrame::FrameType::event, "event"}}};
};
template <> struct WireEnumTable<RelayFrame::FrameType> {
  static constexpr std::string_view name = "RelayFrame.FrameType";
  static constexpr std::array<std::pair<RelayFrame::FrameType, std::string_view>, 1> cases{
      {{RelayFrame::FrameType::command, "command"}}};
};
template <> struct WireEnumTable<RelayAckFrame::FrameType> {
  static constexpr std::string_view name = "RelayAckFrame.FrameType";
  static constexpr std::array<std::pair<RelayAckFrame::FrameType, std::string_view>, 1> cases{
      {{RelayAckFrame::FrameType::ack, "ack"}}};
};
template <> struct WireEnumTable<ClientFrame::FrameType> {
  static constexpr std::string_view name = "ClientFrame.FrameType";
  static constexpr std::array<std::pair<ClientFrame::FrameType, std::string_view>, 2> cases{
      {{ClientFrame::FrameType::snapshot, "snapshot"},
       {ClientFrame::FrameType::changed, "changed"}}};
};

} // namespace kestro
