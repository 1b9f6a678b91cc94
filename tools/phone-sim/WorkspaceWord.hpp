#pragma once

// The phone's side of the workspace channel: one request, sealed as the phone seals it, sent to
// a preview's visitor host at the relay, and the reply opened.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/PhoneState.hpp"
#include "protocol/workspace/WorkspacePath.hpp"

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

// A file of the computer read as the phone reads it: one "/fs/read" on a fresh channel, its
// packet stream checked and opened in order.
struct WorkspaceReadCall {
  PhoneState state;
  std::string agentId;
  std::string previewId;
  std::string path;
  // Where the file's bytes go; standard output when absent.
  std::optional<std::string> out;
};

// The bytes go to `out` (or standard output) only once the stream is whole and its end record
// counts them; the header and the end record go to standard error as JSON lines, and so does a
// failure or a plain refusal. 0 when the file was written, else 1.
boost::asio::awaitable<int> workspaceRead(WorkspaceReadCall call);

// A file of this computer uploaded as the phone uploads it: "/fs/upload/begin" with the file's
// name and size, the chunks in order, then "/fs/upload/commit", all on one channel.
struct WorkspaceUploadCall {
  PhoneState state;
  std::string agentId;
  std::string previewId;
  std::string file;
  // The folder of the computer that receives it.
  std::string directory;
  // Most file bytes one chunk carries.
  std::int64_t chunkBytes = WorkspaceLimits::maxUploadChunkBytes;
};

// Prints the final path of the landed file on standard output; each chunk's progress
// ({"received": N}) and a failure or plain refusal go to standard error as JSON lines. 0 when
// the upload was committed, else 1.
boost::asio::awaitable<int> workspaceUpload(WorkspaceUploadCall call);

} // namespace kestro::sim
