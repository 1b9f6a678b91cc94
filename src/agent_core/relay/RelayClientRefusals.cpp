// Frames that do not open as a command of this pairing: each is refused once per id, logged at
// a bounded rate, and acknowledged and answered in batches by one task, so that a relay flooding
// the computer with them costs it a small, fixed amount per frame.

#include "agent_core/relay/RelayClient.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/relay/RelayClientLog.hpp"
#include "agent_core/relay/RelayCommandRefusal.hpp"
#include "protocol/relay/RelayFrame.hpp"

namespace kestro {

namespace {

// Turns of the event loop without a new refused frame after which the waiting ones are
// acknowledged; a flood adds some within every few turns.
constexpr std::size_t quietTurnsBeforeAck = 16;

const Json *memberOf(const Json &object, const char *key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

} // namespace

bool RelayClient::takesCommandId(const std::string &commandId) {
  if (commandId.size() > maxCommandIdLength) {
    // Not answered: a result would carry the id along. Acknowledged, so the relay drops it.
    if (refusalLineDue()) {
      logRefusal(LogMessage() << "命令编号太长（" << logPublic(commandId.size()) << " 字节），丢弃");
    }
    queueRefused(commandId, std::nullopt);
    return false;
  }
  if (loggableCommandId(commandId) != commandId) {
    auto refusal = RelayCommandRefusal::forId();
    refuseCommand(commandId, refusal.userText, refusal.logText, "命令没有执行，回复失败：");
    return false;
  }
  return true;
}

void RelayClient::handleUnreadableCommand(const Json &json, const std::string &text,
                                          const std::string &why) {
  const Json *command = memberOf(json, "command");
  const Json *id = command && command->is_object() ? memberOf(*command, "id") : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string &>().empty()) {
    logUnreadableOnce(text, "a command frame without an id: " + why);
    return;
  }
  const std::string commandId = id->get<std::string>();
  if (!takesCommandId(commandId)) {
    return;
  }
  auto refusal = RelayCommandRefusal::forFrame(why);
  refuseCommand(commandId, refusal.userText, refusal.logText);
}

void RelayClient::refuseCommand(const std::string &commandId, const std::string &userText,
                                const std::string &logText, const char *logLead) {
  // The refused ids have a memory of their own: a frame the relay made up never pushes out a
  // command this computer ran, and never gets that command a second, different answer.
  std::optional<CommandResult> answer;
  if (!journal_->knows(commandId) && journal_->recordRefusal(commandId)) {
    if (refusalLineDue()) {
      logRefusal(LogMessage() << logPublic(logLead) << logPublic(loggableCommandId(commandId))
                              << " (" << logPublic(logText) << ")");
    }
    // A flood gets a few answers a minute, enough for a phone whose command did not open to
    // hear why; the rest is only acknowledged, and no answer is made for it. A frame the queue
    // has no room for is neither: the relay delivers it again later.
    const bool room = refused_.size() < maxWaitingRefusals &&
                      refusedBytes_ + commandId.size() <= maxWaitingRefusalBytes;
    const bool answered = room && refusalAnswers_.take(clock_->now(), refusalAnswersPerMinute);
    if (answered) {
      CommandResult result;
      result.commandId = commandId;
      result.ok = false;
      result.error = userText;
      result.finishedAt = ProtocolJSON::timestamp(clock_->wallNow());
      answer = std::move(result);
    }
    journal_->refusalAnswered(commandId, answered);
  }
  queueRefused(commandId, std::move(answer));
}

bool RelayClient::MinuteBudget::take(SteadyTime now, std::size_t limit) {
  if (!since || now - *since >= std::chrono::minutes(1)) {
    since = now;
    used = 0;
  }
  if (used >= limit) {
    return false;
  }
  ++used;
  return true;
}

bool RelayClient::refusalLineDue() {
  if (!refusalLines_.take(clock_->now(), refusalLinesPerMinute)) {
    ++refusalLinesLeftOut_;
    return false;
  }
  return true;
}

void RelayClient::logRefusal(LogMessage line) {
  if (refusalLinesLeftOut_ > 0) {
    line << "；此前另有 " << logPublic(refusalLinesLeftOut_) << " 条同类的没有记下";
    refusalLinesLeftOut_ = 0;
  }
  relayClientLog().error(line);
}

void RelayClient::queueRefused(std::string commandId, std::optional<CommandResult> answer) {
  if (refused_.size() >= maxWaitingRefusals ||
      refusedBytes_ + commandId.size() > maxWaitingRefusalBytes) {
    // Not acknowledged: the relay delivers it again later, and it is refused again then.
    if (answer) {
      journal_->refusalDelivered(answer->commandId);
    }
    return;
  }
  refusedBytes_ += commandId.size();
  refused_.push_back(Refused{std::move(commandId), std::move(answer)});
  if (!drainingRefused_) {
    drainingRefused_ = true;
    auto drain = [weak = weak_from_this(), journal = std::weak_ptr(journal_)]() -> Awaitable<void> {
      co_await drainRefused(weak, journal);
    };
    tasks_.spawn(executor_, std::move(drain), "relay refusals");
  }
}

Awaitable<void> RelayClient::drainRefused(std::weak_ptr<RelayClient> weak,
                                          std::weak_ptr<RelayCommandJournal> journal) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // What waits when the drain starts goes out at once. After that a flood comes in a few frames
  // per turn of the event loop: the acknowledgement waits while frames keep coming, up to a full
  // one, so that a flood costs one write per few hundred frames instead of one per few, and a
  // frame after a lone one waits only for those few turns.
  for (bool first = true;; first = false) {
    std::size_t waiting = 0;
    for (std::size_t quiet = first ? quietTurnsBeforeAck : 0; quiet < quietTurnsBeforeAck;) {
      if (auto self = weak.lock()) {
        const std::size_t now = self->refused_.size();
        quiet = now == waiting ? quiet + 1 : 0;
        waiting = now;
        if (now >= maxAckBatch) {
          break;
        }
      } else {
        co_return;
      }
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    std::deque<Refused> batch;
    if (auto self = weak.lock()) {
      if (self->refused_.empty()) {
        self->drainingRefused_ = false;
        co_return;
      }
      batch.swap(self->refused_);
      self->refusedBytes_ = 0;
    } else {
      co_return;
    }
    // The relay forgets an acknowledged frame: its refusal is on disk here first.
    const auto stored = co_await RelayCommandJournal::durable(journal);
    auto self = weak.lock();
    if (stored == RelayCommandJournal::Stored::gone || !self) {
      co_return;
    }
    std::vector<std::string> ids;
    for (const auto &item : batch) {
      ids.push_back(item.commandId);
      if (ids.size() == maxAckBatch) {
        std::vector<std::string> full = std::exchange(ids, {});
        co_await self->sendAcks(std::move(full));
      }
    }
    if (!ids.empty()) {
      co_await self->sendAcks(std::move(ids));
    }
    // An answer goes out on the connection its frame came on, or not at all: a flood's
    // answers never wait in the outbox beside real results.
    for (auto &item : batch) {
      if (!item.answer) {
        continue;
      }
      auto connection = self->connection_;
      const std::string id = item.commandId;
      if (connection && !self->awaitingSnapshot_) {
        Event event = Event::makeCommandResult(std::move(*item.answer));
        co_await self->write(std::move(event), connection);
      }
      if (auto kept = journal.lock()) {
        kept->refusalDelivered(id);
      }
    }
  }
}

Awaitable<void> RelayClient::sendAcks(std::vector<std::string> commandIds) {
  auto connection = connection_;
  if (!connection || commandIds.empty()) {
    co_return;
  }
  std::string text;
  try {
    RelayAckFrame frame;
    frame.commandIds = commandIds;
    text = ProtocolJSON::encode(frame);
  } catch (const std::exception &) {
    co_return;
  }
  try {
    co_await connection->send(std::move(text));
  } catch (const std::exception &) {
    co_return; // the relay delivers an unacknowledged command again
  }
  for (const auto &id : commandIds) {
    // A refused frame's mark stays in memory; an opened command's goes to the file.
    if (journal_->knows(id)) {
      journal_->acknowledged(id);
    } else {
      journal_->refusalAcknowledged(id);
    }
  }
}

void RelayClient::logUnreadableOnce(const std::string &text, const std::string &why) {
  constexpr std::size_t remembered = 64;
  const std::size_t fingerprint = std::hash<std::string>()(text);
  if (std::find(loggedUnreadable_.begin(), loggedUnreadable_.end(), fingerprint) !=
      loggedUnreadable_.end()) {
    return;
  }
  loggedUnreadable_.push_back(fingerprint);
  if (loggedUnreadable_.size() > remembered) {
    loggedUnreadable_.pop_front();
  }
  relayClientLog().error(LogMessage() << "收到读不懂的消息，丢弃（" << logPublic(text.size())
                                      << " 字节）：" << logPublic(why));
}

} // namespace kestro
