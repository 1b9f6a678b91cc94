/*
 * Keeps one table of sessions that `create` fills, `close` and `endAll` empty, and the queries
 * read; a test may also edit it directly, for example to mark a shell as exited. Attaching leaves
 * the table alone and hands out a recorder that the test can inspect later.
 */
#pragma once

// Terminal sessions for route-table and service tests: a table of scripted sessions, every call
// recorded ("create:<cwd>:<cols>x<rows>", "close:<id>", "endAll", "attach:<id>"), and an
// attachment that records what the tunnel tells it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/workspace/terminals/TerminalSessionManaging.hpp"
#include "agent_core/workspace/terminals/WorkspaceSocket.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro::testing {

class FakeTerminalAttachment : public WorkspaceSocketHandler {
public:
  void start() override { events.push_back("start"); }
  void receive(Bytes message, bool text) override {
    // The prefix keeps the frame type visible: the bytes of "ls" are recorded as "text:ls" or
    // "binary:ls".
    events.push_back(std::string(text ? "text:" : "binary:") +
                     std::string(message.begin(), message.end()));
  }
  void closed() override { events.push_back("closed"); }

  std::vector<std::string> events;
  std::shared_ptr<WorkspaceSocket> socket;
  std::uint64_t generation = 0;
  std::int64_t maxQueuedBytes = 0;
};

class FakeTerminalSessionManaging : public TerminalSessionManaging {
public:
  // Session id → whether its shell has exited.
  std::map<std::string, bool> sessions;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<FakeTerminalAttachment>> attachments;
  std::function<void(std::int64_t)> observer;

  Awaitable<std::int64_t> liveCount() override {
    std::int64_t live = 0;
    for (const auto &[id, exited] : sessions) {
      // An exited session stays in the table but does not count: one running and one exited give
      // 1.
      live += exited ? 0 : 1;
    }
    co_return live;
  }
  Awaitable<void> setObserver(std::function<void(std::int64_t)> newObserver) override {
    // Only stored: changes to the table do not call it, so a test that wants a count reported
    // calls `observer` itself.
    observer = std::move(newObserver);
    co_return;
  }
  Awaitable<std::vector<TerminalSessionInfo>> list() override {
    calls.push_back("list");
    std::vector<TerminalSessionInfo> out;
    // The map sorts ids as strings, so "session-10" is listed before "session-2".
    for (const auto &[id, exited] : sessions) {
      TerminalSessionInfo info;
      info.id = id;
      if (exited) {
        info.exited = TerminalSessionInfo::Exit{0};
      }
      out.push_back(info);
    }
    co_return out;
  }
  Awaitable<std::string> create(std::string cwd, std::int64_t cols, std::int64_t rows) override {
    calls.push_back("create:" + cwd + ":" + std::to_string(cols) + "x" + std::to_string(rows));
    // The number follows the table's size rather than a running counter, so the first session
    // after `endAll` is "session-1" again.
    const std::string id = "session-" + std::to_string(sessions.size() + 1);
    sessions[id] = false;
    co_return id;
  }
  Awaitable<std::optional<bool>> isExited(std::string id) override {
    auto found = sessions.find(id);
    if (found == sessions.end()) {
      // An unknown id answers nullopt, distinct from false for a session still running.
      co_return std::nullopt;
    }
    co_return found->second;
  }
  Awaitable<void> close(std::string id) override {
    calls.push_back("close:" + id);
    // `erase` returns how many entries it removed, so 0 means an unknown id. The call is already
    // recorded by then, so failed closes show in `calls` too.
    if (sessions.erase(id) == 0) {
      throw WorkspaceFailure(WorkspaceFailure::Code::notFound);
    }
    co_return;
  }
  Awaitable<void> endAll() override {
    calls.push_back("endAll");
    sessions.clear();
    co_return;
  }
  // The session id is recorded but not looked up, so an unknown one gets an attachment as well.
  // The unnamed parameters are ignored.
  std::shared_ptr<WorkspaceSocketHandler>
  attach(std::shared_ptr<WorkspaceSocket> socket, std::string sessionId, TerminalCipher,
         std::uint64_t generation, std::shared_ptr<RemoteControlSealing>,
         std::shared_ptr<WorkspaceArm>, std::int64_t maxQueuedBytes) override {
    calls.push_back("attach:" + sessionId);
    auto attachment = std::make_shared<FakeTerminalAttachment>();
    attachment->socket = std::move(socket);
    attachment->generation = generation;
    attachment->maxQueuedBytes = maxQueuedBytes;
    // The list shares the object returned to the caller, so events that arrive later are visible
    // to the test.
    attachments.push_back(attachment);
    return attachment;
  }
};

} // namespace kestro::testing
