// The traffic of a relay session: commands in, acknowledgements and events out, and the outbox
// that keeps command results while no session is open.

#include "agent_core/relay/RelayClient.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include "agent_core/relay/RelayClientLog.hpp"
#include "agent_core/relay/RelayCommandRefusal.hpp"
#include "protocol/relay/AgentFrameText.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/PairSealer.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"

namespace kestro {

namespace {

const Json *findMember(const Json &object, const char *key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// What an event that fails to go out leaves for the outbox: a copy of a command result, which
// is small; other events are not kept.
std::optional<Event> keptForRetry(const Event &event) {
  if (event.kind == Event::Kind::commandResult && event.commandResult) {
    return Event::makeCommandResult(*event.commandResult);
  }
  return std::nullopt;
}

// The command a frame carries, as SealedCommand::open reads it, except that a frame that does
// not open (all a relay without the pair key can send) gives nothing instead of an exception, so
// that a flood of them costs no unwinding. A command that opens but does not read, or whose
// sealed copy names another id, agent or creation time than its frame, still throws.
std::optional<Command> openCommand(const SealedCommand &sealed, const Sealer &sealer) {
  std::optional<Command> command = sealer.openValueIfItOpens<Command>(
      sealed.sealed, SealingContext::command(sealed.agentId, sealed.id));
  if (!command) {
    return std::nullopt;
  }
  if (command->id != sealed.id || command->agentId != sealed.agentId) {
    throw SealingError::mismatch("command id");
  }
  if (command->createdAt != sealed.createdAt) {
    throw SealingError::mismatch("createdAt");
  }
  return command;
}

} // namespace

void RelayClient::handleIncoming(const std::string &text) {
  // A command frame reads straight from the text; anything else is parsed once and told apart
  // by its type.
  RelayFrame frame;
  if (ProtocolJSON::readDirectlyInto(text, frame)) {
    handleCommand(frame);
    return;
  }
  Json json;
  std::string unparsed; // why the decoder's parse refused the text
  try {
    json = ProtocolJSON::parse(text);
  } catch (const std::exception &failure) {
    unparsed = failure.what();
  }
  if (!unparsed.empty()) {
    // Nested too deeply for the decoder, yet JSON: read only to find a command's id.
    json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
      logUnreadableOnce(text, "not JSON");
      return;
    }
  }
  const Json *type = json.is_object() ? findMember(json, "type") : nullptr;
  if (!type || !type->is_string()) {
    return; // neither a command nor a hello: a frame of a newer relay
  }
  const std::string &kind = type->get_ref<const std::string &>();
  if (kind == "command") {
    std::string why = unparsed;
    if (why.empty()) {
      try {
        frame = ProtocolJSON::decodeValue<RelayFrame>(json);
      } catch (const std::exception &failure) {
        why = failure.what();
      }
    }
    if (why.empty()) {
      handleCommand(frame);
    } else {
      handleUnreadableCommand(json, text, why);
    }
  } else if (kind == "hello" && unparsed.empty()) {
    std::optional<RelayHelloFrame> hello;
    try {
      hello = ProtocolJSON::decodeValue<RelayHelloFrame>(json);
    } catch (const std::exception &) {
    }
    if (hello) {
      // A key envelope is taken only while the session waits for the key.
      adoptPairId(hello->pairId);
    }
  }
}

void RelayClient::handleCommand(const RelayFrame &frame) {
  const std::string &id = frame.command.id;
  if (!takesCommandId(id)) {
    return;
  }
  std::optional<Command> command;
  const PairSealer *sealer = pairSealer();
  std::exception_ptr failure;
  if (sealer) {
    try {
      command = openCommand(frame.command, sealer->content);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!command && sealer && !failure) {
    const RelayCommandRefusal &refusal = RelayCommandRefusal::forUnopened();
    refuseCommand(id, refusal.userText, refusal.logText);
    return;
  }
  if (!command) {
    auto refusal = RelayCommandRefusal::forCommand(frame.command, sealer, failure);
    refuseCommand(id, refusal.userText, refusal.logText);
    return;
  }
  // A command seen before is acknowledged again and answered with its first result, never run
  // again. A new one is on disk before it runs or is acknowledged.
  if (journal_->knows(command->id)) {
    answerRepeat(command->id);
  } else if (const auto replay = journal_->checkReplay(command->createdAt);
             replay.kind != RelayCommandJournal::Replay::no) {
    const auto refusal = RelayCommandRefusal::forReplay(replay);
    refuseCommand(command->id, refusal.userText, refusal.logText, "命令没有执行，回复失败：");
    return;
  } else if (journal_->record(command->id, command->createdAt)) {
    runOnceStored(*command);
  }
  acknowledge(command->id);
}

void RelayClient::answerRepeat(const std::string &commandId) {
  const RelayCommandJournal::Entry *entry = journal_->find(commandId);
  if (!entry || !entry->answered) {
    return; // still running: its result goes out when it is done
  }
  if (!entry->result) {
    relayClientLog().info(LogMessage()
                          << "命令 " << logPublic(commandId) << " 重复到达，早已回复过，不再执行");
    return;
  }
  relayClientLog().info(LogMessage()
                        << "命令 " << logPublic(commandId) << " 重复到达，沿用第一次的结果");
  sendResult(*entry->result);
}

void RelayClient::runOnceStored(Command command) {
  std::weak_ptr<RelayClient> weak = weak_from_this();
  std::weak_ptr<RelayCommandJournal> weakJournal = journal_;
  // In the journal's scope, not the client's: commands run side by side, a released client runs
  // nothing more, and a command that finishes after its client went still leaves its result.
  auto task = [weak, weakJournal, clock = clock_,
               command = std::move(command)]() -> Awaitable<void> {
    // Run only once the command is on disk, so that a restart never runs it again.
    const auto stored = co_await RelayCommandJournal::durable(weakJournal);
    auto journal = weakJournal.lock();
    if (stored == RelayCommandJournal::Stored::gone || !journal) {
      co_return;
    }
    if (stored == RelayCommandJournal::Stored::failed) {
      // Run as if it were on disk, a restart could run it again: refused instead.
      CommandResult failure = journal->interrupted(command.id);
      failure.error = RelayCommandRefusal::forUnstoredJournal().userText;
      relayClientLog().error(LogMessage()
                             << "命令记录写不进磁盘，命令没有执行：" << logPublic(command.id));
      journal->answer(command.id, failure);
      // Neither the command nor this answer reached the disk: a restart finds neither, and a
      // later write holds both. It goes out at once.
      co_await deliverResult(weak, std::move(journal), std::move(failure), clock, false);
      co_return;
    }
    CommandHandler handler;
    if (auto self = weak.lock()) {
      handler = self->commandHandler_;
    } else {
      // The client went away before the command could run: it is answered, not run later.
      CommandResult failure = journal->interrupted(command.id);
      journal->answer(command.id, failure);
      co_await deliverResult(weak, std::move(journal), std::move(failure), clock);
      co_return;
    }
    if (!handler) {
      co_return;
    }
    CommandResult result = co_await handler(command);
    journal->answer(command.id, result);
    co_await deliverResult(weak, std::move(journal), std::move(result), clock);
  };
  journal_->spawn("relay command", std::move(task));
}

void RelayClient::sendResult(CommandResult result) {
  auto task = [weak = weak_from_this(), weakJournal = std::weak_ptr(journal_), clock = clock_,
               result = std::move(result)]() -> Awaitable<void> {
    auto journal = weakJournal.lock();
    if (journal) {
      co_await deliverResult(weak, std::move(journal), result, clock);
    }
  };
  journal_->spawn("relay result", std::move(task));
}

Awaitable<void> RelayClient::deliverResult(std::weak_ptr<RelayClient> weak,
                                           std::shared_ptr<RelayCommandJournal> journal,
                                           CommandResult result, std::shared_ptr<Clock> clock,
                                           bool mustBeStored) {
  // The result is on disk before it goes out: sent, then lost to a restart, it would have the
  // command answered a second time, differently ("did not complete"). A failed write is tried
  // again, more slowly each time, until the disk takes it. A client released meanwhile leaves
  // the result in the outbox for the next one.
  std::weak_ptr<RelayCommandJournal> weakJournal = journal;
  journal.reset();
  Duration retry = std::chrono::seconds(1);
  bool told = false;
  for (;;) {
    const auto stored = co_await RelayCommandJournal::durable(weakJournal);
    if (stored == RelayCommandJournal::Stored::gone) {
      co_return;
    }
    if (stored == RelayCommandJournal::Stored::yes || !mustBeStored) {
      break;
    }
    if (!told) {
      told = true;
      relayClientLog().error(LogMessage()
                             << "命令 " << logPublic(loggableCommandId(result.commandId))
                             << " 的结果写不进磁盘，写进去以后再回复");
    }
    co_await clock->sleepFor(retry);
    retry = std::min<Duration>(2 * retry, std::chrono::minutes(1));
    if (auto kept = weakJournal.lock()) {
      kept->writeAgain();
    } else {
      co_return;
    }
  }
  journal = weakJournal.lock();
  if (!journal) {
    co_return;
  }
  auto self = weak.lock();
  if (!self) {
    warnDropped(journal->keepResult(std::move(result)));
    co_return;
  }
  Event event = Event::makeCommandResult(std::move(result));
  co_await self->send(std::move(event));
}

void RelayClient::acknowledge(std::string commandId) {
  std::weak_ptr<RelayClient> weak = weak_from_this();
  std::weak_ptr<RelayCommandJournal> weakJournal = journal_;
  auto task = [weak, weakJournal, commandId = std::move(commandId)]() -> Awaitable<void> {
    // The relay forgets an acknowledged command: it must be on disk here first.
    const auto stored = co_await RelayCommandJournal::durable(weakJournal);
    if (stored == RelayCommandJournal::Stored::gone) {
      co_return;
    }
    if (auto self = weak.lock()) {
      co_await self->sendAck(commandId);
    }
  };
  journal_->spawn("relay ack", std::move(task));
}

Awaitable<void> RelayClient::sendAck(std::string commandId) {
  // Not retried when it fails: the relay delivers an unacknowledged command again.
  std::vector<std::string> ids{std::move(commandId)};
  co_await sendAcks(std::move(ids));
}

void RelayClient::adoptPairId(const std::string &pairId) {
  if (pairId.empty() || credentials_.pairId == pairId) {
    return;
  }
  credentials_.pairId = pairId;
  if (pairIdObserver_) {
    pairIdObserver_(pairId);
  }
}

const PairSealer *RelayClient::pairSealer() {
  if (!credentials_.pairKey) {
    return nullptr;
  }
  if (sealer_ && sealerKey_ == *credentials_.pairKey) {
    return &*sealer_;
  }
  sealer_.reset();
  if (auto key = credentials_.key()) {
    try {
      sealer_.emplace(*key, Sealer::randomNonce);
      sealerKey_ = *credentials_.pairKey;
    } catch (const std::exception &failure) {
      relayClientLog().error(LogMessage() << "组密钥派生失败：" << logPublic(failure.what()));
    }
  }
  return sealer_ ? &*sealer_ : nullptr;
}

Awaitable<void> RelayClient::send(Event event) {
  if (!connection_) {
    enqueue(event);
    co_return;
  }
  if (awaitingSnapshot_) {
    pendingEvents_.push_back(std::move(event));
    co_return;
  }
  auto connection = connection_;
  // Only a command result waits in the outbox for another try: nothing else is kept.
  std::optional<Event> retry = keptForRetry(event);
  const bool ok = co_await write(std::move(event), connection);
  if (!ok && retry) {
    enqueue(*retry);
  }
}

std::vector<CommandResult> RelayClient::pendingResults() const {
  const auto &outbox = journal_->outbox();
  return std::vector<CommandResult>(outbox.begin(), outbox.end());
}

Awaitable<void> RelayClient::noteTaskMade(std::string commandId, std::string taskId) {
  std::weak_ptr<RelayCommandJournal> journal = journal_;
  // Told again (the start's end repeats what its connector reported), it waits for nothing.
  const RelayCommandJournal::Entry *entry = journal_->find(commandId);
  const bool known = entry && entry->taskId && *entry->taskId == taskId;
  if (journal_->madeTask(commandId, taskId) && !known) {
    co_await RelayCommandJournal::durable(journal);
  }
}

void RelayClient::notePromptSent(const std::string &commandId, const std::string &taskId) {
  journal_->promptSent(commandId, taskId);
}

void RelayClient::enqueue(const Event &event) {
  if (event.kind == Event::Kind::commandResult && event.commandResult) {
    warnDropped(journal_->keepResult(*event.commandResult));
  }
}

void RelayClient::warnDropped(const std::vector<std::string> &dropped) {
  for (const auto &id : dropped) {
    relayClientLog().warning(LogMessage()
                             << "outbox 已满（上限 " << RelayCommandJournal::outboxBoundText
                             << "），丢弃最旧的 commandResult：" << logPublic(loggableCommandId(id)));
  }
}

void RelayClient::confirmResults(std::optional<SteadyTime> before, std::size_t keep) {
  while (unconfirmed_.size() > keep && (!before || unconfirmed_.front().second <= *before)) {
    const std::string id = std::move(unconfirmed_.front().first);
    unconfirmed_.pop_front();
    journal_->delivered(id);
  }
}

void RelayClient::startConfirming(std::shared_ptr<WebSocketConnection> connection) {
  if (confirmTask_ && !confirmTask_.isFinished()) {
    return;
  }
  // A result is taken as at the relay once its connection has outlived it by the time within
  // which the connection's own checks (keep-alive, pings) show a dead one. A connection whose
  // death nothing shows confirms nothing by time: its results go out again after a drop.
  const auto within = connection->deathShownWithin(
      std::chrono::duration_cast<std::chrono::milliseconds>(pingInterval_));
  if (!within) {
    return;
  }
  const Duration wait = *within;
  confirmAfter_ = wait;
  // Each result is confirmed as soon as its own time has passed.
  auto loop = [weak = weak_from_this(), connection, clock = clock_, wait]() -> Awaitable<void> {
    for (;;) {
      SteadyTime due;
      if (auto self = weak.lock();
          self && self->connection_ == connection && !self->unconfirmed_.empty()) {
        due = self->unconfirmed_.front().second + wait;
      } else {
        co_return;
      }
      co_await clock->sleepUntil(due);
      auto self = weak.lock();
      if (!self || self->connection_ != connection) {
        co_return;
      }
      self->confirmResults(clock->now() - wait);
    }
  };
  confirmTask_ = spawnTask(executor_, std::move(loop), "relay result confirmation");
}

Awaitable<void> RelayClient::flushOutbox(std::shared_ptr<WebSocketConnection> connection) {
  auto journal = journal_;
  std::vector<CommandResult> batch = journal->takeOutbox();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Event event = Event::makeCommandResult(batch[i]);
    const bool ok = co_await write(std::move(event), connection);
    if (!ok) {
      // The undelivered rest goes back in front of whatever arrived meanwhile, behind the ones
      // of this batch that went out before and came back with the connection's end.
      std::unordered_set<std::string> before;
      for (std::size_t k = 0; k < i; ++k) {
        before.insert(batch[k].commandId);
      }
      const auto &now = journal->outbox();
      std::size_t after = 0;
      while (after < now.size() && before.count(now[after].commandId) != 0) {
        ++after;
      }
      std::vector<CommandResult> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
                                      std::make_move_iterator(batch.end()));
      warnDropped(journal->keepResultsFirst(std::move(rest), after));
      co_return;
    }
  }
}

Awaitable<void> RelayClient::deliverHeldEvents(std::shared_ptr<WebSocketConnection> connection) {
  // Events sent meanwhile join the list and go out too.
  while (!pendingEvents_.empty()) {
    Event event = std::move(pendingEvents_.front());
    pendingEvents_.pop_front();
    std::optional<Event> retry = keptForRetry(event);
    const bool ok = co_await write(std::move(event), connection);
    if (!ok && retry) {
      enqueue(*retry);
    }
  }
}

Awaitable<bool> RelayClient::write(Event event, std::shared_ptr<WebSocketConnection> connection) {
  const Event::Kind kind = event.kind;
  // A result done with here is out of the journal's hands.
  const std::string resultId = kind == Event::Kind::commandResult && event.commandResult
                                   ? event.commandResult->commandId
                                   : std::string();
  auto journal = journal_;
  auto doneWith = [&] {
    if (!resultId.empty()) {
      journal->delivered(resultId);
    }
  };
  const PairSealer *sealer = pairSealer();
  if (!sealer) {
    relayClientLog().error(LogMessage() << "没有组密钥，丢弃事件：" << logPublic(kind));
    doneWith();
    co_return true;
  }
  if (kind == Event::Kind::notify && event.notify && !event.notify->agentName) {
    event.notify->agentName = agentName_;
  }
  if (kind == Event::Kind::snapshot && event.snapshot && !event.snapshot->agents.empty() &&
      !event.snapshot->agents.front().name.empty()) {
    agentName_ = event.snapshot->agents.front().name;
  }
  std::string text;
  try {
    text = agentFrameText(SealedEvent::seal(event, credentials_.agentId, *sealer));
  } catch (const std::exception &) {
    relayClientLog().error(LogMessage() << "事件编码失败，丢弃：" << logPublic(kind));
    doneWith();
    co_return true;
  }
  try {
    co_await connection->send(std::move(text));
  } catch (const std::exception &failure) {
    relayClientLog().info(LogMessage() << "发往 relay 失败（" << logPublic(kind) << "）："
                                       << logPublic(failure.what()));
    co_return false;
  }
  if (!resultId.empty() && journal->refusals().count(resultId) != 0 && !journal->knows(resultId)) {
    // A refused frame's answer is not sent again: it never counts toward the results kept for
    // a drop.
    co_return true;
  }
  if (!resultId.empty()) {
    // In the socket's buffer is not at the relay: the result stays in the journal until the
    // relay shows it has it, and goes out again on the next connection otherwise.
    if (connection_ != connection) {
      co_return false;
    }
    // Held until the connection has outlived it long enough, however many there are: only the
    // outbox's bound in bytes, applied when a drop puts them back, ever drops one.
    unconfirmed_.emplace_back(resultId, clock_->now());
    journal->wentOut(resultId);
    startConfirming(connection);
  }
  co_return true;
}

RelayClient::EventStream::EventStream(AsyncQueue<Event> queue)
    : next_([queue] { return queue.next(); }), cancel_([queue] { queue.cancel(); }) {}

RelayClient::EventStream::EventStream(TaskEventStream stream)
    : next_([stream]() mutable { return stream.next(); }),
      cancel_([stream]() mutable { stream.cancel(); }) {}

void RelayClient::startForwardingEvents() {
  if (!events_ || forwardTask_) {
    return;
  }
  std::weak_ptr<RelayClient> weak = weak_from_this();
  auto loop = [weak]() -> Awaitable<void> {
    std::optional<EventStream> stream;
    if (auto self = weak.lock()) {
      stream = self->events_();
    }
    if (!stream) {
      co_return;
    }
    for (;;) {
      std::optional<Event> event = co_await stream->next();
      if (!event) {
        break;
      }
      auto self = weak.lock();
      if (!self) {
        break;
      }
      co_await self->send(std::move(*event));
    }
    stream->cancel();
  };
  forwardTask_ = tasks_.spawn(executor_, std::move(loop), "relay events");
}

} // namespace kestro
