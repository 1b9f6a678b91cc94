#pragma once

// The phone's side of a terminal stream: a WebSocket on "/term/attach" at a preview's visitor
// host, the phone's end of the terminal cipher, the session's output on standard output and the
// stream's events as JSON lines on standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/PhoneState.hpp"

namespace kestro::sim {

struct TerminalAttachCall {
  PhoneState state;
  std::string agentId;
  std::string previewId;
  std::string sessionId;
  // A resize sent right after the hello.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
  // Typed, in order, once the replay is through.
  std::vector<std::string> inputs;
  // Stops once the output so far (replay included) holds this text.
  std::optional<std::string> until;
  double timeout = 30;
  // Sends one input frame with a flipped byte after the replay.
  bool tamper = false;
};

// Events on standard error, one JSON object a line: {"event":"replayEnd"},
// {"event":"lock","armed":B}, {"event":"exit","code":N}, {"event":"close","code":N,"reason":T},
// {"event":"timeout"}. 0 when --until was seen, or without --until when the computer closed the
// stream; 1 otherwise.
boost::asio::awaitable<int> terminalAttach(TerminalAttachCall call);

// "\n", "\r", "\t", "\e" and "\\" of a typed text made the bytes they name.
std::string unescapedInput(const std::string &text);

} // namespace kestro::sim
