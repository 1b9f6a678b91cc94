#pragma once

// The phone's side of the workspace channel: one request, sealed as the phone seals it, sent to
// a preview's visitor host at the relay, and the reply opened.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/PhoneState.hpp"

namespace kestro::sim {

struct WorkspaceCall {
  PhoneState state;
  std::string agentId;
  std::string previewId;
  std::string path;
  // The request's own members (a JSON object); unused for a GET.
  std::string body;
  bool get = false;
  bool channel = true;
  std::optional<std::int64_t> stamp;
  bool repeat = false;
};

// Prints one line per reply: the opened reply (a failure included) or, for a plain refusal,
// {"status": N, "text": T}. 0 when the last reply opened and is not a failure, else 1.
boost::asio::awaitable<int> workspaceRequest(WorkspaceCall call);

} // namespace kestro::sim
