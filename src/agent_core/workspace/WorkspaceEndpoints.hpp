#pragma once

// The route table of the workspace channel. Apart from the plain status read, every request is
// a sealed envelope that the remote-control sealing opens and admits before anything else
// happens, and every reply is sealed for that very request. Changes need the arm; file and
// upload work runs on the blocking executor, terminal work on the terminal sessions, and a file
// read comes back as a stream of sealed packets. Refusals before a request is opened are plain
// texts. Files, uploads, git marks and terminals are reached through their roles; a missing
// role makes its paths answer 501 "unsupported".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/remote_control/RemoteControlSealing.hpp"
#include "agent_core/remote_control/WorkspaceArm.hpp"
#include "agent_core/workspace/WorkspaceRouting.hpp"
#include "agent_core/workspace/files/WorkspaceBlockingExecutor.hpp"
#include "agent_core/workspace/files/WorkspaceFileAccess.hpp"
#include "agent_core/workspace/files/WorkspaceGitMarking.hpp"
#include "agent_core/workspace/files/WorkspaceUploading.hpp"
#include "agent_core/workspace/terminals/TerminalSessionManaging.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {

class WorkspaceEndpoints : public WorkspaceRouting {
public:
  static constexpr std::int64_t defaultTerminalQueueLimit = 1'048'576;
  // The longest base64 texts of a write's content and an upload chunk (of 1,000,000 and
  // 4,194,304 bytes).
  static constexpr std::size_t maxWriteContentText = 1'333'336;
  static constexpr std::size_t maxUploadChunkText = 5'592'408;
  // Bytes of file per data packet of a streamed read.
  static constexpr std::size_t readChunkBytes = 262'144;

  static constexpr std::string_view noPairingText =
      "remote control needs an end-to-end encrypted pairing";
  static constexpr std::string_view methodNotAllowedText = "method not allowed";
  static constexpr std::string_view busyText = "busy";
  static constexpr std::string_view rejectedText = "rejected";
  static constexpr std::string_view unsupportedText = "unsupported";

  struct Parts {
    std::shared_ptr<RemoteControlSealing> sealing;
    std::shared_ptr<WorkspaceArm> arm;
    // Each may be none: its paths then answer 501.
    std::shared_ptr<WorkspaceFileAccess> files;
    std::shared_ptr<WorkspaceUploading> uploads;
    // None: listings go without git marks.
    std::shared_ptr<WorkspaceGitMarking> git;
    std::shared_ptr<WorkspaceBlockingExecutor> executor;
    std::shared_ptr<TerminalSessionManaging> terminals;
    std::int64_t terminalQueueLimit = defaultTerminalQueueLimit;
    // The current status, as "/status" and "/arm" answer it.
    std::function<WorkspaceStatus()> status;
  };

  explicit WorkspaceEndpoints(Parts parts);

  bool handles(const std::string &method, const std::string &path) const override;
  Awaitable<WorkspaceHTTPResponse> handle(WorkspaceHTTPRequest request) const override;
  bool handlesSocket(const std::string &path) const override;
  std::shared_ptr<WorkspaceSocketHandler>
  openSocket(const std::string &path, const std::map<std::string, std::string> &query,
             std::shared_ptr<WorkspaceSocket> socket) const override;

private:
  using Opened = RemoteControlSealing::OpenedRequest;
  using Handler = Awaitable<WorkspaceHTTPResponse> (WorkspaceEndpoints::*)(const Opened &) const;

  // What a request must have before its route's handler runs.
  enum class Needs {
    nothing, // answered before any request is opened; the handler gets an empty one
    request, // a sealed request, opened and admitted
    channel, // that request on a channel
    arming,  // that, with the arm armed (and extended)
  };

  struct Route {
    std::string_view method;
    std::string_view path;
    Needs needs;
    Handler handler;
  };

  // The route for the method and path; none when this table has none (a missing role's routes
  // are left out).
  const Route *find(std::string_view method, std::string_view path) const;

  Awaitable<WorkspaceHTTPResponse> plainStatus(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> status(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> setArm(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> list(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> read(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> write(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> makeDirectory(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> createFile(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> rename(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> trash(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> beginUpload(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> appendUpload(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> commitUpload(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> listTerminals(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> createTerminal(const Opened &request) const;
  Awaitable<WorkspaceHTTPResponse> closeTerminal(const Opened &request) const;
  // Runs `change` on the request's target path on the blocking executor; an empty reply.
  Awaitable<WorkspaceHTTPResponse>
  onTarget(const Opened &request, void (WorkspaceFileAccess::*change)(const std::string &)) const;
  // Fails with `locked` unless the arm was armed (and is now extended).
  void gate() const;
  WorkspaceHTTPResponse sealed(const std::string &json, const Opened *request) const;
  template <typename T>
  WorkspaceHTTPResponse sealedValue(const T &value, const Opened &request) const;

  Parts parts_;
  std::vector<Route> routes_;
};

} // namespace kestro
