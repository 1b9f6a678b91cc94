#pragma once

// The text of the frame that carries one sealed event from the host to the relay, written
// straight from the event with no JSON tree in between, so each sealed text is copied once, into
// the text. The bytes are those of ProtocolJSON::encode(AgentFrame).

#include <string>

#include "protocol/relay/SealedEvent.hpp"

namespace kestro {

// An event without the payload of its kind fails with EncodingError, as encoding its frame
// does.
std::string agentFrameText(SealedEvent event);

} // namespace kestro
