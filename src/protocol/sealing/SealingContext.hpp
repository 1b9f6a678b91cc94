#pragma once

// The associated-data texts bound to every sealing. Both ends must build them identically:
// ids are inserted as the other end reads them from the wire (ill-formed UTF-8 replaced as the
// JSON writer replaces it), numbers in plain decimal (a negative stamp keeps its sign).

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::SealingContext {

std::string agent(std::string_view agentId);
std::string task(std::string_view agentId, std::string_view taskId);
std::string projects(std::string_view agentId);
std::string messages(std::string_view agentId, std::string_view taskId);
std::string result(std::string_view commandId);
std::string notify(std::string_view agentId, std::string_view taskId);
std::string command(std::string_view agentId, std::string_view commandId);
std::string artifact(std::string_view agentId, std::string_view artifactId);
std::string keyEnvelope(std::string_view agentId);
std::string remoteControl(std::string_view agentId);
std::string remoteControlResponse(std::string_view agentId, std::string_view channel,
                                  std::int64_t stamp);
std::string remoteControlPacket(std::string_view agentId, std::string_view channel,
                                std::int64_t stamp, std::uint64_t index);
// `direction` is "m2c" or "c2m".
std::string terminal(std::string_view agentId, std::string_view sessionId,
                     std::string_view clientNonce, std::string_view serverNonce,
                     std::string_view direction);
std::string terminalHello(std::string_view agentId, std::string_view sessionId,
                          std::string_view clientNonce);

// The names of phones and devices in relay bodies.
inline constexpr std::string_view clientName = "client";

} // namespace kestro::SealingContext
