#pragma once

// Sessions started from the phone, handed to the harness's desktop host while the web link is to
// one, so that its window lists them; a hand-off that fails is tried again after a wait.
//
// Lives on the main context, held by shared_ptr.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "connectors/dsh/DshLiveSessions.hpp"
#include "connectors/dsh/DshWebConnection.hpp"

namespace kestro::dsh {

class DshDesktopHandoff final : public std::enable_shared_from_this<DshDesktopHandoff> {
public:
  struct Configuration {
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<acp::AcpConnector> acp;
    std::shared_ptr<DshWebConnection> link;
    std::shared_ptr<DshLiveSessions> live;
    std::shared_ptr<Clock> clock;
    // The wait before a failed hand-off is tried again.
    Duration retry;
    // Whether the owner's run loop runs: no hand-off starts when it does not.
    std::function<bool()> isRunning;
  };

  static std::shared_ptr<DshDesktopHandoff> make(Configuration configuration);
  explicit DshDesktopHandoff(Configuration configuration);
  DshDesktopHandoff(const DshDesktopHandoff &) = delete;
  DshDesktopHandoff &operator=(const DshDesktopHandoff &) = delete;

  // A session started from the phone in `cwd`, to hand off from the next run on.
  void queue(const std::string &sessionId, std::string cwd);
  void clear() { queued_.clear(); }
  // Hands each queued session whose wait is over to the desktop host, when the link is to one.
  Awaitable<void> run();

private:
  struct Entry {
    std::string cwd;
    WallTime nextAttempt;
  };

  bool isRunning() const { return isRunning_ && isRunning_(); }
  WallTime now() const { return clock_->wallNow(); }

  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<acp::AcpConnector> acp_;
  std::shared_ptr<DshWebConnection> link_;
  std::shared_ptr<DshLiveSessions> live_;
  std::shared_ptr<Clock> clock_;
  Duration retry_;
  std::function<bool()> isRunning_;
  std::map<std::string, Entry> queued_;
  std::set<std::string> handingOff_;
};

} // namespace kestro::dsh
