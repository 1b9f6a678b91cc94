#pragma once

// Serves one tunnel connection of the workspace preview: assembles the phone's requests from
// request, data and end frames, hands each to the route table in a task of its own and frames
// the reply back; turns WebSocket frames into sockets whose handlers the route table makes; and
// passes whatever the route table does not serve to the screen server's loopback port when
// there is one (there is none on this system: such requests get 404).
//
// The relay sits outside the sealing and nothing is authenticated before a request's body is
// whole, so one connection holds at most 64 requests pending or running (more get 503 "busy")
// and at most 64 MiB of bodies still arriving (past that, 413), besides the 16 MiB per body.
// A relay that stops reading but goes on writing would leave every refusal and every socket
// accept waiting on the sink: at most 64 refusals wait at once (later ones are not sent), and at
// most 64 sockets are open and 64 accepts wait at once (more sockets are closed with 1011
// "busy").

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/previews/PreviewTunnelHandler.hpp"
#include "agent_core/workspace/WorkspaceRouting.hpp"
#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"

namespace kestro {

class LocalHTTPForwarder;

class WorkspaceTunnelHandler : public PreviewTunnelHandler,
                               public std::enable_shared_from_this<WorkspaceTunnelHandler> {
public:
  static constexpr std::size_t maxRequestBodyBytes = 16'777'216;
  static constexpr std::size_t maxOpenRequests = 64;
  static constexpr std::size_t maxPendingBodyBytes = 64 * 1024 * 1024;
  static constexpr std::size_t maxOpenSockets = 64;
  static constexpr std::size_t maxWaitingRefusals = 64;
  static constexpr std::size_t dataFrameBytes = 262'144;
  static constexpr std::size_t retiredForwardersKept = 4;
  static constexpr int socketRefusalCode = 1011;

  using ScreenPort = std::function<std::optional<std::uint16_t>()>;

  static std::shared_ptr<WorkspaceTunnelHandler>
  create(Executor executor, std::shared_ptr<Clock> clock, std::shared_ptr<PreviewFrameSink> sink,
         std::shared_ptr<const WorkspaceRouting> routes, ScreenPort screenPort = {});

  Awaitable<void> receive(PreviewTunnelFrame frame) override;
  Awaitable<void> shutdown() override;

  // The path (never empty: "/" for an empty one) and the query items of a request target; a
  // later item of the same name wins, and a query that does not parse gives none.
  static std::pair<std::string, std::map<std::string, std::string>>
  split(const std::string &target);

  // Frames one reply on the sink, stopping at the first refused frame; a cancelled task sends
  // nothing it has not begun.
  static Awaitable<void> send(WorkspaceHTTPResponse response, std::int64_t id,
                              std::shared_ptr<PreviewFrameSink> sink);

  std::size_t pendingCount() const { return pending_.size(); }
  std::size_t runningCount() const { return running_.size(); }
  std::size_t socketCount() const { return sockets_.size(); }

private:
  struct Pending {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    Bytes body;
  };
  struct Run {
    std::uint64_t token = 0;
    TaskHandle task;
  };

  WorkspaceTunnelHandler(Executor executor, std::shared_ptr<Clock> clock,
                         std::shared_ptr<PreviewFrameSink> sink,
                         std::shared_ptr<const WorkspaceRouting> routes, ScreenPort screenPort);

  std::size_t openRequests() const;
  void dropPending(std::int64_t id);
  void start(std::int64_t id);
  void finished(std::int64_t id, std::uint64_t token);
  void reply(std::int64_t id, int status, std::string text);
  // Closes a socket the phone asked for with 1011 and the reason.
  void refuseSocket(std::int64_t id, std::string reason);
  void openSocket(PreviewTunnelFrame frame);
  std::shared_ptr<LocalHTTPForwarder> screenForwarder();
  Awaitable<void> forwardToScreen(PreviewTunnelFrame frame);

  Executor executor_;
  // The screen forwarder's clock.
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PreviewFrameSink> sink_;
  std::shared_ptr<const WorkspaceRouting> routes_;
  ScreenPort screenPort_;
  std::map<std::int64_t, Pending> pending_;
  std::size_t pendingBytes_ = 0;
  std::map<std::int64_t, Run> running_;
  std::uint64_t nextToken_ = 0;
  std::shared_ptr<LocalHTTPForwarder> forwarder_;
  std::optional<std::uint16_t> forwarderPort_;
  std::vector<std::shared_ptr<LocalHTTPForwarder>> retired_;
  std::map<std::int64_t, std::shared_ptr<WorkspaceSocketHandler>> sockets_;
  // Refusals and socket accepts whose frame the sink has not taken yet.
  std::size_t waitingRefusals_ = 0;
  std::size_t waitingAccepts_ = 0;
  TaskScope tasks_;
  bool isShutDown_ = false;
};

} // namespace kestro
