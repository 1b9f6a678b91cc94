// The traffic of a relay session: commands in, acknowledgements and events out, and the outbox
// that keeps command results while no session is open.

#include "agent_core/relay/RelayClient.hpp"

#include "agent_core/relay/RelayClientLog.hpp"
#include "protocol/AgentFrameText.hpp"
#include "protocol/PairSealer.hpp"
#include "protocol/RelayFrame.hpp"
#include "protocol/SealedEvent.hpp"

namespace kestro {

namespace {

// What an event that fails to go out leaves for the outbox: a copy of a command result, which
// is small; other events are not kept.
std::optional<Event> keptForRetry(const Event &event) {
  if (event.kind == Event::Kind::commandResult && event.commandResult) {
    return Event::makeCommandResult(*event.commandResult);
  }
  return std::nullopt;
}

} // namespace

void RelayClient::handleIncoming(const std::string &text) {
  std::optional<RelayFrame> frame;
  try {
    frame = ProtocolJSON::decode<RelayFrame>(text);
  } catch (const std::exception &) {
  }
  if (frame) {
    std::optional<Command> command;
    if (auto key = credentials_.key()) {
      try {
        PairSealer sealer(*key, Sealer::randomNonce);
        command = frame->command.open(sealer.content);
      } catch (const std::exception &) {
      }
    }
    if (!command) {
      relayClientLog().error(LogMessage() << "命令解不开，丢弃：" << logPublic(frame->command.id));
      return;
    }
    // A command seen within the window is acknowledged again but not run again.
    if (recentCommands_.count(command->id) == 0) {
      recentCommands_[command->id] = clock_->wallNow();
      pruneRecentCommands();
      runCommand(*command);
    }
    acknowledge(command->id);
    return;
  }
  try {
    auto hello = ProtocolJSON::decode<RelayHelloFrame>(text);
    // A key envelope is taken only while the session waits for the key.
    adoptPairId(hello.pairId);
  } catch (const std::exception &) {
    // Neither a command nor a hello: ignored.
  }
}

void RelayClient::runCommand(Command command) {
  std::weak_ptr<RelayClient> weak = weak_from_this();
  // Outside the client: commands run side by side, and a released client runs nothing more.
  auto task = [weak, command = std::move(command)]() -> Awaitable<void> {
    CommandHandler handler;
    if (auto self = weak.lock()) {
      handler = self->commandHandler_;
    }
    if (!handler) {
      co_return;
    }
    CommandResult result = co_await handler(command);
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    Event event = Event::makeCommandResult(std::move(result));
    co_await self->send(std::move(event));
  };
  spawnDetached(executor_, std::move(task), "relay command");
}

void RelayClient::acknowledge(std::string commandId) {
  std::weak_ptr<RelayClient> weak = weak_from_this();
  auto task = [weak, commandId = std::move(commandId)]() -> Awaitable<void> {
    if (auto self = weak.lock()) {
      co_await self->sendAck(commandId);
    }
  };
  spawnDetached(executor_, std::move(task), "relay ack");
}

Awaitable<void> RelayClient::sendAck(std::string commandId) {
  auto connection = connection_;
  if (!connection) {
    co_return;
  }
  std::string text;
  try {
    RelayAckFrame frame;
    frame.commandIds.push_back(std::move(commandId));
    text = ProtocolJSON::encode(frame);
  } catch (const std::exception &) {
    co_return;
  }
  try {
    co_await connection->send(std::move(text));
  } catch (const std::exception &) {
    // Not retried: the relay delivers an unacknowledged command again.
  }
}

void RelayClient::pruneRecentCommands() {
  const WallTime cutoff = clock_->wallNow() - commandMemory;
  std::erase_if(recentCommands_, [&](const auto &entry) { return entry.second < cutoff; });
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
  return std::vector<CommandResult>(outbox_.begin(), outbox_.end());
}

void RelayClient::enqueue(const Event &event) {
  if (event.kind == Event::Kind::commandResult && event.commandResult) {
    outbox_.push_back(*event.commandResult);
    trimOutbox();
  }
}

void RelayClient::trimOutbox() {
  while (outbox_.size() > maxPendingResults) {
    const std::string dropped = outbox_.front().commandId;
    outbox_.pop_front();
    relayClientLog().warning(LogMessage()
                             << "outbox 已满（上限 " << maxPendingResults
                             << "），丢弃最旧的 commandResult：" << logPublic(dropped));
  }
}

Awaitable<void> RelayClient::flushOutbox(std::shared_ptr<WebSocketConnection> connection) {
  if (outbox_.empty()) {
    co_return;
  }
  std::vector<CommandResult> batch(outbox_.begin(), outbox_.end());
  outbox_.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Event event = Event::makeCommandResult(batch[i]);
    const bool ok = co_await write(std::move(event), connection);
    if (!ok) {
      // The undelivered rest goes back in front of whatever arrived meanwhile.
      outbox_.insert(outbox_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i), batch.end());
      trimOutbox();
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
  auto key = credentials_.key();
  if (!key) {
    relayClientLog().error(LogMessage() << "没有组密钥，丢弃事件：" << logPublic(kind));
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
    PairSealer sealer(*key, Sealer::randomNonce);
    text = agentFrameText(SealedEvent::seal(event, credentials_.agentId, sealer));
  } catch (const std::exception &) {
    relayClientLog().error(LogMessage() << "事件编码失败，丢弃：" << logPublic(kind));
    co_return true;
  }
  try {
    co_await connection->send(std::move(text));
  } catch (const std::exception &failure) {
    relayClientLog().info(LogMessage() << "发往 relay 失败（" << logPublic(kind) << "）："
                                       << logPublic(failure.what()));
    co_return false;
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
  forwardTask_ = spawnTask(executor_, std::move(loop), "relay events");
  ownedTasks_.push_back(forwardTask_);
}

} // namespace kestro
