#pragma once

// The requests of Claude sessions held for the phone: the control requests of the connector's
// own runs, the permission requests of desktop sessions held on their hook calls, the questions
// among them, and the requests the phone may still answer after they stopped waiting. It
// answers, releases and expires them, and shows each session's requests on the phone one at a
// time through the session table.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/Clock.hpp"
#include "connector_kit/dispatch/TaskConnector.hpp"
#include "connector_kit/net/LocalHookServer.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connector_kit/store/UUID.hpp"
#include "connectors/claude/ClaudeAskedQuestions.hpp"
#include "connectors/claude/ClaudeControl.hpp"
#include "connectors/claude/ClaudeControlChannel.hpp"
#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/claude/ClaudeLateRequest.hpp"
#include "connectors/claude/ClaudeSessionTable.hpp"
#include "protocol/records/Command.hpp"

namespace kestro {

class ClaudeHolds {
public:
  using Session = ClaudeSessionTable::Session;

  // A request held for the phone: a hook call kept open, or a control request of a run.
  struct PendingHold {
    struct Hook {
      std::shared_ptr<LocalHookServer::Hold> hold;
      // Set when the hook server's time limit ended the call (the hold's time-out answer); the
      // server may run it on its own thread.
      std::shared_ptr<std::atomic<bool>> timedOut = std::make_shared<std::atomic<bool>>(false);
    };
    struct Control {
      std::shared_ptr<ClaudeControlChannel> channel;
      std::string requestId;
      std::string input;
    };
    std::variant<Hook, Control> channel;
    UUID token = UUID::random();
    // The session that asked and the request it showed the phone. A session shows one request
    // at a time; one held behind a newer request of the same session (sub-agents ask at once)
    // is shown again from these, oldest first by `serial`, once the newer is answered.
    std::string sessionId;
    std::optional<PendingRequest> request;
    std::uint64_t serial = 0;

    bool isOn(const std::shared_ptr<ClaudeControlChannel> &control) const;
    bool isHook() const { return std::holds_alternative<Hook>(channel); }
    // The hook call gets the decision (200); the run gets a control response. False when the
    // call has ended or the channel is closed.
    bool answer(const ClaudePermissionDecision &decision) const;
    // The hook call gets 204 (Claude Code then asks on the desktop); the run gets a deny.
    void release(const std::string &message) const;
    // A hook call that ended before its time limit without being answered: the hook script
    // went away, as it does when the user answers the prompt in Claude Code itself.
    bool wasDropped() const;
  };

  struct QuestionHold {
    std::string sessionId;
    ClaudeAskedQuestions asked;
  };

  // A request that no longer waits, taken for the phone's late answer, and the follow-up prompt
  // that answer becomes (none for a denial).
  struct LateAnswer {
    ClaudeLateRequest late;
    std::optional<std::string> prompt;
  };

  // Runs `job` on the holds once `after` has passed, unless their owner is gone by then.
  using Cleanup = std::function<void(Duration after, std::function<void(ClaudeHolds &)> job)>;
  using ChannelTest = std::function<bool(const std::shared_ptr<ClaudeControlChannel> &)>;

  static constexpr std::chrono::seconds hookHoldLimit{1800};
  static constexpr std::chrono::seconds hookHoldCleanup{1801};
  static constexpr std::size_t maxLateRequests = 64;
  static constexpr std::size_t detailLimit = 2000;

  ClaudeHolds(ClaudeSessionTable &sessions, std::shared_ptr<TaskStore> store,
              std::shared_ptr<Clock> clock, Duration approvalTimeout, Cleanup cleanup);
  ClaudeHolds(const ClaudeHolds &) = delete;
  ClaudeHolds &operator=(const ClaudeHolds &) = delete;

  std::size_t count() const { return holds_.size(); }
  bool holds(const std::string &key) const { return holds_.contains(key); }
  std::size_t questionCount() const { return questionHolds_.size(); }
  std::size_t lateCount() const { return lateRequests_.size(); }
  bool remembersLate(const std::string &key) const { return lateRequests_.contains(key); }
  Duration approvalTimeout() const { return approvalTimeout_; }

  // A control request line of a run on `channel`: a permission request is held for the phone
  // (or allowed at once where the project approves by itself), a cancel takes its request back.
  void handleControl(const std::string &line, const std::optional<std::string> &sessionId,
                     const std::shared_ptr<ClaudeControlChannel> &channel,
                     const std::string &workingDirectory);
  // Holds a desktop session's permission request on its hook call.
  LocalHookServer::Reply holdForApproval(const ClaudeHookEvent &event);
  // Forgets the hook holds whose calls ended without an answer and takes their requests off
  // the phone; true when a session changed.
  bool dropEndedHolds();
  // Lets go of every request the session still holds.
  void releaseHold(const Session &session);
  // Takes the session's held requests out of the books without answering them; their callers
  // are let go with `releaseDetached`.
  std::vector<PendingHold> detachHold(const Session &session);
  static void releaseDetached(std::vector<PendingHold> &holds);
  // A session without a pending request shows the oldest other request it still holds; true
  // when it did.
  bool showNextHold(Session &session) const;
  bool answerQuestion(const std::string &key, const std::string &sessionId,
                      const ClaudePermissionDecision &answer);
  // The phone's answer to a request of session `id`; true when the request no longer waits, so
  // that the answer is a late one. Throws for an approved question without a choice.
  bool answer(const std::string &id, const std::string &requestId,
              Command::Approve::Decision decision, const std::optional<ApprovalAnswers> &answers);
  // Takes the request out for a late answer (its transcript looked at unless `ownTurn`); throws
  // when the phone's answer has nothing left to answer.
  LateAnswer takeLate(const std::string &id, const std::string &requestId,
                      Command::Approve::Decision decision,
                      const std::optional<ApprovalAnswers> &answers, bool ownTurn);
  // The question behind a request, none when it is not one.
  const QuestionHold *question(const std::string &key) const;
  // Whether the request `key` is held on `channel`.
  bool isOn(const std::string &key, const std::shared_ptr<ClaudeControlChannel> &channel) const;
  // Forgets what was held on a closed run's channel.
  void forgetOn(const std::shared_ptr<ClaudeControlChannel> &channel);
  // Lets go of every hold with `message`, except those on a channel that `ending` names or that
  // is closed: their runs end without an answer.
  void stop(const ChannelTest &ending, const std::string &message);

private:
  void replaceHold(const std::string &key, PendingHold hold);
  void expire(const std::string &key, const UUID &token);
  bool settle(const std::string &key);
  void rememberLate(ClaudeLateRequest late, const std::string &key);
  void pend(const ClaudeHookEvent &event, const std::string &requestId,
            const std::optional<std::string> &toolName, const std::optional<std::string> &detail,
            const std::optional<ClaudeAskedQuestions> &asked);

  ClaudeSessionTable &sessions_;
  const std::shared_ptr<TaskStore> store_;
  const std::shared_ptr<Clock> clock_;
  const Duration approvalTimeout_;
  const Cleanup cleanup_;
  std::map<std::string, PendingHold> holds_;
  std::uint64_t holdSerial_ = 0;
  std::map<std::string, QuestionHold> questionHolds_;
  std::map<std::string, ClaudeLateRequest> lateRequests_;
};

} // namespace kestro
