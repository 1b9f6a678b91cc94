#pragma once

// The text of the frame that carries one sealed event from the host to the relay, written from
// an event that is given up: its sealed texts move into the frame instead of being copied, so
// each is copied once, into the text. The bytes are those of ProtocolJSON::encode(AgentFrame).

#include <string>

#include "protocol/SealedEvent.hpp"

namespace kestro {

// An event without the payload of its kind fails with EncodingError, as encoding its frame
// does.
std::string agentFrameText(SealedEvent event);

} // namespace kestro
