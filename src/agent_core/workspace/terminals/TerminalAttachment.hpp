#pragma once

// One phone connection joined to one terminal session over a WebSocket. It seals the hello,
// sends the session's replay, the end-of-replay marker and the lock state, then live output;
// passes the phone's sealed input and size changes to the session; tells the phone when remote
// control is not armed; and ends every connection with a definite close code and reason.
//
// The socket and the session only put work items into an unbounded inbox and never wait; one run
// loop takes them in order, so everything sent is serialised (and the cipher needs no lock), and
// the phone sees hello, replay, replay end, lock state, then live output. Output waiting for a
// slow phone is bounded: past `maxQueuedBytes` the phone is dropped with 4008. So are the phone's
// own messages that pile up while a send waits (a relay that stops reading but goes on writing):
// past `maxQueuedIncomingBytes` the rest is dropped and the phone closed with 4008 as well.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "agent_core/workspace/terminals/TerminalSession.hpp"
#include "agent_core/workspace/terminals/WorkspaceSocket.hpp"
#include "async/AsyncQueue.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "protocol/workspace/TerminalCipher.hpp"
#include "protocol/workspace/TerminalMessage.hpp"

namespace kestro {

class TerminalSessions;

class TerminalAttachment final : public TerminalListener,
                                 public WorkspaceSocketHandler,
                                 public std::enable_shared_from_this<TerminalAttachment> {
public:
  // The WebSocket, as the attachment uses it.
  struct Socket {
    // Sends one binary message; false when the socket refused it (closed, say).
    std::function<Awaitable<bool>(Bytes frame)> send;
    // Closes with a code and reason; nothing when already closed.
    std::function<Awaitable<void>(std::uint16_t code, std::string reason)> close;
    // The phone side closed: the socket is closed without a close frame, every send fails.
    std::function<void()> markClosed;
  };

  // Remote control as the attachment reads it.
  struct Control {
    // The sealing's generation: it changes when the pair key does.
    std::function<std::uint64_t()> generation;
    // Whether remote control is armed (read only).
    std::function<bool()> isArmed;
    // Extends an armed arming and answers true; false when not armed.
    std::function<bool()> touch;
  };

  struct Settings {
    std::size_t maxQueuedBytes = 1'048'576;
    // The phone's messages waiting for the run loop, in bytes; as much as the terminal itself
    // holds of pending input. A lone message may be larger.
    std::size_t maxQueuedIncomingBytes = PseudoTerminalLimits::maxPendingInput;
    // Required.
    std::shared_ptr<Clock> clock{};
    // The main context, where the run loop and the sessions live.
    Executor executor;
  };

  // Least time between two lock notices answering input while disarmed.
  static constexpr Duration lockNoticeSpacing = std::chrono::seconds(1);

  // Makes the attachment and starts its run loop, which keeps it alive until it ends.
  static std::shared_ptr<TerminalAttachment> open(Socket socket, std::string sessionId,
                                                  std::shared_ptr<TerminalSessions> terminals,
                                                  TerminalCipher cipher, std::uint64_t generation,
                                                  Control control, Settings settings);

  TerminalAttachment(Socket socket, std::string sessionId,
                     std::shared_ptr<TerminalSessions> terminals, std::uint64_t generation,
                     Control control, Settings settings);

  // The socket's side; each returns at once.
  // The tunnel accepted the WebSocket: the handshake begins.
  void start() override;
  // One message from the phone.
  void receive(Bytes data, bool text) override;
  // The phone side closed the WebSocket.
  void closed() override;

  // The session's side.
  const std::string &listenerId() const override { return listenerId_; }
  void deliver(TerminalEvent event) override;
  void sessionEnded() override;

  // Stops the run loop (detaching from the session) without closing the socket; for shutdown.
  void cancel();
  // Waits until the run loop has ended.
  Awaitable<void> join();

private:
  struct Incoming {
    Bytes data;
    bool text = false;
  };
  struct Event {
    TerminalEvent event;
  };
  struct Start {};
  struct Ended {};
  struct Overflow {};
  struct ClosedByRelay {};
  using Work = std::variant<Incoming, Event, Start, Ended, Overflow, ClosedByRelay>;

  struct Loop;

  static Awaitable<void> run(std::shared_ptr<TerminalAttachment> self, TerminalCipher cipher);

  std::string listenerId_;
  Socket socket_;
  std::string sessionId_;
  // Weak: the table holds its sessions and they their listeners.
  std::weak_ptr<TerminalSessions> terminals_;
  std::uint64_t generation_;
  Control control_;
  Settings settings_;
  AsyncQueue<Work> inbox_ = AsyncQueue<Work>::unbounded();
  std::mutex mutex_;
  std::size_t queuedBytes_ = 0;
  bool overflowed_ = false;
  std::size_t queuedIncomingBytes_ = 0;
  bool incomingOverflowed_ = false;
  TaskHandle loop_;
};

} // namespace kestro
