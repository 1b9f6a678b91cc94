#pragma once

// The host's typed side of the Agent Client Protocol towards one agent: builds the requests the
// host sends, gives each its time limit, checks the replies and reads them into the message
// types. It covers only the host-to-agent direction; what the agent sends on its own reaches the
// handlers its owner installs on the same peer. The peer may run over the agent's standard
// streams or over a reverse link; the client does not know which.
//
// A small value: copies share the peer. Call it on the peer's executor. Nothing is retried and
// the peer is never closed here.
//
// Failures: a JSON-RPC error reply passes through as JSONRPCError; no reply in time, a closed
// peer or unencodable params as JSONRPCPeerError; the checks below as ConnectorError.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connectors/acp/AcpMessages.hpp"

namespace kestro::acp {

class AcpClient {
public:
  // The limit of `initialize` that the probe command uses; the connector passes its own.
  static constexpr std::chrono::seconds initializeTimeout{10};
  // The limit of `session/new`, `session/load`, `session/resume` and each `session/list` page.
  static constexpr std::chrono::seconds sessionTimeout{60};

  explicit AcpClient(std::shared_ptr<JSONRPCPeer> peer) : peer_(std::move(peer)) {}

  const std::shared_ptr<JSONRPCPeer> &peer() const { return peer_; }

  // Fails with "不支持的 ACP 版本：<n>" unless the agent answers protocol version 1.
  Awaitable<AcpCapabilities> initialize(std::string clientVersion, Duration timeout);
  // The new session's id; fails with "agent 没有返回会话 id" when the reply has none.
  Awaitable<std::string> newSession(std::string cwd, std::vector<AcpMcpServer> mcpServers);
  // A prompt turn, without a time limit. Fails with "消息不能为空" (nothing sent) when there is
  // neither text nor an image; an unknown or missing stop reason reads as end_turn.
  Awaitable<AcpStopReason> prompt(std::string sessionId, std::string text,
                                  std::vector<AcpImage> images);
  // The reply's result is ignored; only an error, a time-out or a close fails the call.
  Awaitable<void> loadSession(std::string sessionId, std::string cwd,
                              std::vector<AcpMcpServer> mcpServers);
  Awaitable<void> resumeSession(std::string sessionId, std::string cwd,
                                std::vector<AcpMcpServer> mcpServers);
  // A notification; sends nothing on a closed peer and never fails.
  void cancel(const std::string &sessionId);

  struct SessionList {
    std::vector<AcpSessionInfo> sessions;
    // The agent had no further page.
    bool complete = false;
  };
  // Follows `nextCursor` for at most `maxPages` requests; an error on any page fails the whole
  // listing.
  Awaitable<SessionList> listAllSessions(std::size_t maxPages);
  Awaitable<std::vector<AcpSessionInfo>> listSessions(std::size_t maxPages);

private:
  std::shared_ptr<JSONRPCPeer> peer_;
};

} // namespace kestro::acp
