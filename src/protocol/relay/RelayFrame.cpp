/*
 * Turns the frames of the relay WebSocket into JSON and back. The five frames with a fixed type
 * leave hashing, writing and reading to RecordFields, which works from the members described for
 * each struct. ClientFrame is written by hand because its type decides which payload key appears,
 * so its tree writer, text writer and reader have to agree on that choice.
 */
#include "protocol/relay/RelayFrame.hpp"

#include "protocol/codec/RecordFields.hpp"
#include "protocol/relay/ProtocolVersion.hpp"

namespace kestro {

// RecordFields knows the members listed here and no others, so a new field has to be added to the
// list to be hashed, written and read. The description must stand in the namespace of the struct.
BOOST_DESCRIBE_STRUCT(AgentReadyFrame, (), (type, minClientProtocol))

std::size_t AgentReadyFrame::hashValue() const { return RecordFields::hash(*this); }

Json AgentReadyFrame::toJSON() const { return RecordFields::toJSON(*this); }

void AgentReadyFrame::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

AgentReadyFrame AgentReadyFrame::fromJSON(const JSONReader &in) {
  AgentReadyFrame frame = RecordFields::fromJSON<AgentReadyFrame>(in);
  // An absent minimum is accepted as it is; the check concerns a present one and reports the
  // failure at its own key.
  if (frame.minClientProtocol && !ProtocolVersion::isWellFormed(*frame.minClientProtocol)) {
    in.fail("minClientProtocol", "not a protocol version: " + *frame.minClientProtocol);
  }
  return frame;
}

BOOST_DESCRIBE_STRUCT(RelayHelloFrame, (), (type, pairId, keyEnvelope))

std::size_t RelayHelloFrame::hashValue() const { return RecordFields::hash(*this); }

Json RelayHelloFrame::toJSON() const { return RecordFields::toJSON(*this); }

void RelayHelloFrame::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

RelayHelloFrame RelayHelloFrame::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<RelayHelloFrame>(in);
}

BOOST_DESCRIBE_STRUCT(AgentFrame, (), (type, event))

std::size_t AgentFrame::hashValue() const { return RecordFields::hash(*this); }

Json AgentFrame::toJSON() const { return RecordFields::toJSON(*this); }

void AgentFrame::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

AgentFrame AgentFrame::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<AgentFrame>(in);
}

// Reads straight from the text and reports failure by returning false, where fromJSON goes through
// a JSONReader and fails through it.
bool AgentFrame::readJSON(JSONTextReader &in, AgentFrame &out) {
  return RecordFields::read(in, out);
}

BOOST_DESCRIBE_STRUCT(RelayFrame, (), (type, command))

std::size_t RelayFrame::hashValue() const { return RecordFields::hash(*this); }

Json RelayFrame::toJSON() const { return RecordFields::toJSON(*this); }

void RelayFrame::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

RelayFrame RelayFrame::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<RelayFrame>(in);
}

bool RelayFrame::readJSON(JSONTextReader &in, RelayFrame &out) {
  return RecordFields::read(in, out);
}

BOOST_DESCRIBE_STRUCT(RelayAckFrame, (), (type, commandIds))

std::size_t RelayAckFrame::hashValue() const { return RecordFields::hash(*this); }

Json RelayAckFrame::toJSON() const { return RecordFields::toJSON(*this); }

void RelayAckFrame::writeJSON(JSONTextWriter &out) const { RecordFields::write(*this, out); }

RelayAckFrame RelayAckFrame::fromJSON(const JSONReader &in) {
  return RecordFields::fromJSON<RelayAckFrame>(in);
}

ClientFrame ClientFrame::makeSnapshot(SealedSnapshot snapshot) {
  // The payload that does not belong to the type is left empty, so a frame built here compares
  // equal to the same frame read back.
  return ClientFrame{FrameType::snapshot, std::move(snapshot), std::nullopt};
}

ClientFrame ClientFrame::changedTo(std::int64_t seq) {
  return ClientFrame{FrameType::changed, std::nullopt, seq};
}

Json ClientFrame::toJSON() const {
  Json out = JSONObjectWriter().set("type", type).take();
  if (type == FrameType::snapshot) {
    // Assigned by key so that an absent payload is still written, as null; writeJSON gives the
    // same result by passing on the optional itself.
    out["snapshot"] = snapshot ? toJSONValue(*snapshot) : Json();
  } else {
    out["seq"] = seq ? Json(*seq) : Json();
  }
  return out;
}

// Both payload keys sort before "type".
void ClientFrame::writeJSON(JSONTextWriter &out) const {
  out.beginObject();
  if (type == FrameType::snapshot) {
    out.key("snapshot");
    writeJSONValue(snapshot, out);
  } else {
    out.key("seq");
    writeJSONValue(seq, out);
  }
  out.key("type");
  writeJSONValue(type, out);
  out.endObject();
}

ClientFrame ClientFrame::fromJSON(const JSONReader &in) {
  auto type = in.required<FrameType>("type");
  // Both payloads are read before the type is looked at. A changed frame with seq 7 and a snapshot
  // beside it therefore decodes the snapshot, then returns changedTo(7) without it.
  auto snapshot = in.optional<SealedSnapshot>("snapshot");
  auto seq = in.optional<std::int64_t>("seq");
  if (type == FrameType::snapshot) {
    // The dereference below relies on `fail` not returning.
    if (!snapshot) {
      in.fail("snapshot", "payload for type snapshot is missing");
    }
    return makeSnapshot(std::move(*snapshot));
  }
  if (!seq) {
    in.fail("seq", "payload for type changed is missing");
  }
  return changedTo(*seq);
}

} // namespace kestro
