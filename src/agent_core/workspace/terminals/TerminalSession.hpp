#pragma once

// One phone-opened terminal: it owns the running pseudo-terminal, pumps its output into the
// replay buffer and, coalesced, out to the attached listeners (the phones' attachments), passes
// input and size changes to the terminal, records the shell's exit code and tracks how long
// nobody verified has been attached.
//
// Lives on the main context; its operations are plain calls and so run one at a time. Its
// background tasks (output pump, exit watcher, coalescing timer) hold it weakly and are its own:
// a session that everybody dropped goes away and cancels them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/workspace/terminals/PseudoTerminal.hpp"
#include "agent_core/workspace/terminals/TerminalReplayBuffer.hpp"
#include "async/Clock.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"
#include "protocol/workspace/TerminalSessionInfo.hpp"

namespace kestro {

// What a session hands a listener: output (at most 64 KiB) or the shell's exit code.
struct TerminalEvent {
  struct Output {
    std::string data;
    bool operator==(const Output &) const = default;
  };
  struct Exit {
    std::int32_t code = 0;
    bool operator==(const Exit &) const = default;
  };
  std::variant<Output, Exit> value;

  static TerminalEvent output(std::string data) { return {Output{std::move(data)}}; }
  static TerminalEvent exit(std::int32_t code) { return {Exit{code}}; }
  bool operator==(const TerminalEvent &) const = default;
};

// A party attached to a session. Both calls come from inside the session's operations and must
// return at once.
class TerminalListener {
public:
  virtual ~TerminalListener() = default;
  // The key under which the session keeps the listener.
  virtual const std::string &listenerId() const = 0;
  virtual void deliver(TerminalEvent event) = 0;
  // The session ended; the listener is already detached.
  virtual void sessionEnded() = 0;
};

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
public:
  static constexpr std::size_t maxListeners = 4;
  // Pending output is handed out at once from this size, in slices of at most this size.
  static constexpr std::size_t maxOutputChunk = 65'536;
  // After the exit code, how long the last output may take to arrive, and how often it is looked
  // for.
  static constexpr Duration exitOutputWait = std::chrono::seconds(1);
  static constexpr Duration exitOutputPoll = std::chrono::milliseconds(50);

  struct Attached {
    std::string replay;
    std::optional<std::int32_t> exited;
  };

  // Idle from now until a verified listener appears.
  static std::shared_ptr<TerminalSession> make(TerminalSessionInfo info,
                                               std::shared_ptr<PseudoTerminal> pty,
                                               std::size_t replayBytes, Duration coalesce,
                                               std::shared_ptr<Clock> clock, Executor executor);

  TerminalSession(TerminalSessionInfo info, std::shared_ptr<PseudoTerminal> pty,
                  std::size_t replayBytes, Duration coalesce, std::shared_ptr<Clock> clock,
                  Executor executor);
  ~TerminalSession();

  const std::string &id() const { return id_; }
  const TerminalSessionInfo &info() const { return info_; }

  // Starts the output pump and the exit watcher; `onExit` runs once after the exit has been
  // published (also when the session is gone by then). Called once.
  void start(std::function<void()> onExit);

  // Flushes pending output to the listeners already attached, then adds this one (replacing one
  // under the same id); nothing when 4 others are attached. The replay and, once the shell has
  // exited, its code.
  std::optional<Attached> attach(std::shared_ptr<TerminalListener> listener);
  // The attached listener has proven itself: the session is no longer idle.
  void markActive(const std::string &listenerId);
  void detach(const std::string &listenerId);
  // Input for the shell: dropped (true) after the exit; false when the terminal refuses it.
  bool write(std::string_view bytes);
  // Sizes already within 1 to 1000; ignored after the exit.
  void resize(std::uint16_t cols, std::uint16_t rows);
  bool isLive() const { return !info_.exited.has_value(); }
  bool isIdle(Duration idle, SteadyTime at) const;
  // Flushes, terminates the terminal and detaches every listener with sessionEnded. The exit
  // watcher still calls onExit when the process dies.
  void end();
  // Returns once the terminal's clean-up after terminate() has finished.
  Awaitable<void> waitUntilTerminated();

  std::size_t listenerCount() const { return listeners_.size(); }

private:
  static Awaitable<void> pump(std::weak_ptr<TerminalSession> weak,
                              std::shared_ptr<PseudoTerminal> pty);
  static Awaitable<void> watchExit(std::weak_ptr<TerminalSession> weak,
                                   std::shared_ptr<PseudoTerminal> pty,
                                   std::shared_ptr<Clock> clock, std::function<void()> onExit);
  void append(std::string chunk);
  void startFlushTimer();
  void flush();
  void publishExit(std::int32_t code);

  std::string id_;
  TerminalSessionInfo info_;
  std::shared_ptr<PseudoTerminal> pty_;
  TerminalReplayBuffer replay_;
  std::string pending_;
  TaskHandle flushTask_;
  std::uint64_t flushGeneration_ = 0;
  std::map<std::string, std::shared_ptr<TerminalListener>> listeners_;
  std::set<std::string> verified_;
  bool outputEnded_ = false;
  std::optional<SteadyTime> idleSince_;
  Duration coalesce_;
  std::shared_ptr<Clock> clock_;
  Executor executor_;
  // The output pump and the exit watcher.
  TaskScope loops_;
};

} // namespace kestro
