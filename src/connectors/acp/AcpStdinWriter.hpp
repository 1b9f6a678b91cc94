#pragma once

// The one writer of an ACP agent's standard input: a JSON-RPC peer's lines go out in the order
// the peer sent them. A write that fails means the agent no longer reads: the peer is closed with
// the error, so that every waiting request fails with it at once instead of running into its
// time limit, and the process is ended.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/AsyncQueue.hpp"
#include "async/OneShot.hpp"
#include "connector_kit/process/AgentProcess.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

// The lines queued for the agent's standard input and how many of them are written into it,
// so that a start can wait until its prompt is in the agent's hands.
struct AcpStdinProgress {
  std::uint64_t queued = 0;
  std::uint64_t written = 0;
  bool ended = false;
  std::vector<std::pair<std::uint64_t, OneShot<bool>>> waiters;

  void wrote();
  // No more lines are written: every waiter learns it.
  void end();
  // True once the first `count` lines are written; false when the writing ended before.
  Awaitable<bool> writtenUpTo(std::uint64_t count);
};

// Writes the queue's lines, each ended by a newline, until the queue ends or the task is
// cancelled. A failed write closes the peer with "无法写入 agent 的标准输入：" and the reason,
// logs it to `log` when one is given, ends the process and cancels the queue. `progress`, when
// given, counts each line written and learns when the writing ends, however it ends.
Awaitable<void> writeAgentStdin(AsyncQueue<std::string> outgoing,
                                std::shared_ptr<AgentProcess> handle,
                                std::weak_ptr<JSONRPCPeer> peer, const PlatformLogger *log,
                                std::shared_ptr<AcpStdinProgress> progress = nullptr);

} // namespace kestro::acp
