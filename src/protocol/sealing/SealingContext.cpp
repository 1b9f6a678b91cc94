/*
 * Builds the associated-data texts that tie a sealed blob to its purpose and ids. The public
 * functions put a fixed prefix and the caller's ids, separated by colons, through join, which
 * replaces ill-formed UTF-8 part by part. Nothing is stored between calls, so equal arguments give
 * equal texts. Changing a prefix, a separator or the order of parts keeps blobs sealed under the
 * earlier text from opening.
 */
#include "protocol/sealing/SealingContext.hpp"

#include <initializer_list>

#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::SealingContext {
namespace {

// Ids enter the text as the other end reads them from the wire: the JSON writer replaces
// ill-formed UTF-8, so such an id would otherwise bind a text the other end can never rebuild.
std::string asOnTheWire(std::string_view part) {
  if (text::isValidUTF8(part)) {
    return std::string(part);
  }
  // The round trip through the writer and the parser yields what a reader of the wire gets, so the
  // replacement rule is not repeated here.
  return ProtocolJSON::parse(ProtocolJSON::encode(Json(std::string(part)))).get<std::string>();
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (auto part : parts) {
    // Counts the bytes before replacement, so it is only a reservation: a replaced part may come
    // out longer, and the string then grows by itself.
    length += part.size();
  }
  std::string out;
  out.reserve(length);
  for (auto part : parts) {
    // Each part is checked alone, so a sequence cut off at the end of one id cannot merge with the
    // bytes that follow. Valid parts skip the temporary copy.
    if (text::isValidUTF8(part)) {
      out += part;
    } else {
      out += asOnTheWire(part);
    }
  }
  return out;
}

} // namespace

std::string agent(std::string_view agentId) { return join({"agent:", agentId}); }

std::string task(std::string_view agentId, std::string_view taskId) {
  return join({"task:", agentId, ":", taskId});
}

std::string projects(std::string_view agentId) { return join({"projects:", agentId}); }

std::string messages(std::string_view agentId, std::string_view taskId) {
  return join({"messages:", agentId, ":", taskId});
}

std::string result(std::string_view commandId) { return join({"result:", commandId}); }

std::string notify(std::string_view agentId, std::string_view taskId) {
  return join({"notify:", agentId, ":", taskId});
}

std::string command(std::string_view agentId, std::string_view commandId) {
  return join({"command:", agentId, ":", commandId});
}

std::string artifact(std::string_view agentId, std::string_view artifactId) {
  return join({"artifact:", agentId, ":", artifactId});
}

std::string keyEnvelope(std::string_view agentId) { return join({"key-envelope:", agentId}); }

std::string remoteControl(std::string_view agentId) { return join({"rc:", agentId}); }

std::string remoteControlResponse(std::string_view agentId, std::string_view channel,
                                  std::int64_t stamp) {
  // The temporary number text lives until the full expression ends, so its view stays valid inside
  // join. Agent "a", channel "c" and stamp -5 give "rc:a:res:c:-5".
  return join({"rc:", agentId, ":res:", channel, ":", std::to_string(stamp)});
}

std::string remoteControlPacket(std::string_view agentId, std::string_view channel,
                                std::int64_t stamp, std::uint64_t index) {
  // Adds the index to the response text, as in "rc:a:res:c:5:0", so packets of one response have
  // different texts.
  return remoteControlResponse(agentId, channel, stamp) + ":" + std::to_string(index);
}

std::string terminal(std::string_view agentId, std::string_view sessionId,
                     std::string_view clientNonce, std::string_view serverNonce,
                     std::string_view direction) {
  return join(
      {"rc:", agentId, ":term:", sessionId, ":", clientNonce, ":", serverNonce, ":", direction});
}

std::string terminalHello(std::string_view agentId, std::string_view sessionId,
                          std::string_view clientNonce) {
  // The server nonce is absent because the hello is what delivers it.
  return join({"rc:", agentId, ":term:", sessionId, ":", clientNonce, ":hello"});
}

} // namespace kestro::SealingContext
