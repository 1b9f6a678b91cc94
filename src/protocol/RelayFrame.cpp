/*
 * Converts protocol frames to and from JSON objects that each carry a "type" member. The writers
 * copy members as they stand, while the readers pull them through JSONReader and name the member
 * at fault when one is refused. Sealed payloads pass through still sealed, so no key is needed
 * here. ClientFrame is the one frame whose type decides which payload member is written and read.
 */
#include "protocol/RelayFrame.hpp"

#include "protocol/ProtocolVersion.hpp"

namespace kestro {

Json AgentReadyFrame::toJSON() const {
  return JSONObjectWriter().set("type", type).set("minClientProtocol", minClientProtocol).take();
}

AgentReadyFrame AgentReadyFrame::fromJSON(const JSONReader &in) {
  AgentReadyFrame frame{in.required<FrameType>("type"),
                        in.optional<std::string>("minClientProtocol")};
  // The version is optional and only a present one is checked, so a frame without it passes.
  if (frame.minClientProtocol && !ProtocolVersion::isWellFormed(*frame.minClientProtocol)) {
    in.fail("minClientProtocol", "not a protocol version: " + *frame.minClientProtocol);
  }
  return frame;
}

Json RelayHelloFrame::toJSON() const {
  return JSONObjectWriter()
      .set("type", type)
      .set("pairId", pairId)
      .set("keyEnvelope", keyEnvelope)
      .take();
}

RelayHelloFrame RelayHelloFrame::fromJSON(const JSONReader &in) {
  return RelayHelloFrame{in.required<FrameType>("type"), in.required<std::string>("pairId"),
                         in.optional<KeyEnvelope>("keyEnvelope")};
}

Json AgentFrame::toJSON() const {
  return JSONObjectWriter().set("type", type).set("event", event).take();
}

AgentFrame AgentFrame::fromJSON(const JSONReader &in) {
  return AgentFrame{in.required<FrameType>("type"), in.required<SealedEvent>("event")};
}

Json RelayFrame::toJSON() const {
  return JSONObjectWriter().set("type", type).set("command", command).take();
}

RelayFrame RelayFrame::fromJSON(const JSONReader &in) {
  return RelayFrame{in.required<FrameType>("type"), in.required<SealedCommand>("command")};
}

Json RelayAckFrame::toJSON() const {
  return JSONObjectWriter().set("type", type).set("commandIds", commandIds).take();
}

RelayAckFrame RelayAckFrame::fromJSON(const JSONReader &in) {
  return RelayAckFrame{in.required<FrameType>("type"),
                       in.required<std::vector<std::string>>("commandIds")};
}

// Pairs the type with its payload and leaves seq empty, so a frame built here or by changedTo
// holds exactly one of the two.
ClientFrame ClientFrame::makeSnapshot(SealedSnapshot snapshot) {
  return ClientFrame{FrameType::snapshot, std::move(snapshot), std::nullopt};
}

ClientFrame ClientFrame::changedTo(std::int64_t seq) {
  return ClientFrame{FrameType::changed, std::nullopt, seq};
}

Json ClientFrame::toJSON() const {
  Json out = JSONObjectWriter().set("type", type).take();
  if (type == FrameType::snapshot) {
    // A snapshot frame without its payload writes null rather than leaving the member out.
    out["snapshot"] = snapshot ? toJSONValue(*snapshot) : Json();
  } else {
    out["seq"] = seq ? Json(*seq) : Json();
  }
  return out;
}

ClientFrame ClientFrame::fromJSON(const JSONReader &in) {
  auto type = in.required<FrameType>("type");
  auto snapshot = in.optional<SealedSnapshot>("snapshot");
  auto seq = in.optional<std::int64_t>("seq");
  if (type == FrameType::snapshot) {
    // This relies on fail not returning, as the payload is dereferenced right below.
    if (!snapshot) {
      in.fail("snapshot", "payload for type snapshot is missing");
    }
    // Going through the factory drops a seq that came along with a snapshot.
    return makeSnapshot(std::move(*snapshot));
  }
  if (!seq) {
    in.fail("seq", "payload for type changed is missing");
  }
  return changedTo(*seq);
}

} // namespace kestro
