#pragma once

// The one writer of an ACP agent's standard input: a JSON-RPC peer's lines go out in the order
// the peer sent them. A write that fails means the agent no longer reads: the peer is closed with
// the error, so that every waiting request fails with it at once instead of running into its
// time limit, and the process is ended.

#include <memory>
#include <string>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

// Writes the queue's lines, each ended by a newline, until the queue ends or the task is
// cancelled. A failed write closes the peer with "无法写入 agent 的标准输入：" and the reason,
// logs it to `log` when one is given, ends the process and cancels the queue. `progress`, when
// given, counts each line written and learns when the writing ends, however it ends.
Awaitable<void> writeAgentStdin(AsyncQueue<std::string> outgoing,
                                std::shared_ptr<AgentProcess> handle,
                                std::weak_ptr<JSONRPCPeer> peer, const PlatformLogger *log,
                                std::shared_ptr<AcpConnector::StdinProgress> progress = nullptr);

} // namespace kestro::acp
