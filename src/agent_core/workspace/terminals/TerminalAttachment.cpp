#include "agent_core/workspace/terminals/TerminalAttachment.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent_core/workspace/terminals/TerminalSessions.hpp"
#include "connector_kit/store/UUID.hpp"
#include "protocol/workspace/TerminalSessionInfo.hpp"

namespace kestro {

namespace {

// A size from the phone moved into 1 to 1000.
std::uint16_t clampSize(std::uint16_t value) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(value, TerminalLimits::sizeRange.lower,
                                                             TerminalLimits::sizeRange.upper));
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

} // namespace

// The run loop's own state: the cipher (every seal and open advances it), the attached session,
// when the last lock notice went out and whether the phone has spoken correctly yet.
struct TerminalAttachment::Loop {
  std::shared_ptr<TerminalAttachment> self;
  TerminalCipher cipher;
  std::shared_ptr<TerminalSession> session;
  std::optional<SteadyTime> lastLockNotice;
  bool spoke = false;

  // Seals and sends one message; false when either fails.
  Awaitable<bool> send(const TerminalMessage &message) {
    Bytes frame;
    try {
      frame = cipher.seal(message);
    } catch (const std::exception &) {
      co_return false;
    }
    auto sending = self->socket_.send(std::move(frame));
    const bool sent = co_await std::move(sending);
    co_return sent;
  }

  Awaitable<void> close(std::uint16_t code, const char *reason) {
    auto closing = self->socket_.close(code, reason);
    co_await std::move(closing);
  }

  // Leaves the session, then closes the socket.
  Awaitable<void> finish(std::uint16_t code, const char *reason) {
    detach();
    co_await close(code, reason);
  }

  void detach() {
    if (session) {
      session->detach(self->listenerId_);
      session.reset();
    }
  }

  // Handles one item; false when the loop stops.
  Awaitable<bool> step(Work &item) {
    bool overflowed = false;
    bool incomingOverflowed = false;
    {
      std::lock_guard lock(self->mutex_);
      overflowed = self->overflowed_;
      incomingOverflowed = self->incomingOverflowed_;
    }
    if (overflowed) {
      co_await finish(TerminalCloseCode::slowConsumer, "slow consumer");
      co_return false;
    }
    if (incomingOverflowed) {
      co_await finish(TerminalCloseCode::slowConsumer, "input backlog");
      co_return false;
    }
    if (std::holds_alternative<ClosedByRelay>(item)) {
      detach();
      co_return false;
    }
    if (self->control_.generation() != self->generation_) {
      co_await finish(TerminalCloseCode::violation, "rekeyed");
      co_return false;
    }
    if (std::holds_alternative<Start>(item)) {
      const bool goOn = co_await handshake();
      co_return goOn;
    }
    if (auto *incoming = std::get_if<Incoming>(&item)) {
      {
        std::lock_guard lock(self->mutex_);
        self->queuedIncomingBytes_ -= std::min(self->queuedIncomingBytes_, incoming->data.size());
      }
      const bool goOn = co_await phoneFrame(*incoming);
      co_return goOn;
    }
    if (auto *event = std::get_if<Event>(&item)) {
      if (auto *output = std::get_if<TerminalEvent::Output>(&event->event.value)) {
        {
          std::lock_guard lock(self->mutex_);
          self->queuedBytes_ -= std::min(self->queuedBytes_, output->data.size());
        }
        const auto message = TerminalMessage::output(bytesOf(output->data));
        const bool sent = co_await send(message);
        if (!sent) {
          co_await finish(TerminalCloseCode::internalError, "send");
          co_return false;
        }
        co_return true;
      }
      const auto &exit = std::get<TerminalEvent::Exit>(event->event.value);
      const auto message = TerminalMessage::exit(exit.code);
      co_await send(message);
      co_await finish(TerminalCloseCode::normal, "exited");
      co_return false;
    }
    if (std::holds_alternative<Ended>(item)) {
      co_await finish(TerminalCloseCode::sessionGone, "closed");
      co_return false;
    }
    co_await finish(TerminalCloseCode::slowConsumer, "slow consumer"); // Overflow
    co_return false;
  }

  Awaitable<bool> handshake() {
    Bytes hello;
    bool sealed = true;
    try {
      hello = cipher.sealHello();
    } catch (const std::exception &) {
      sealed = false;
    }
    bool sent = false;
    if (sealed) {
      auto sending = self->socket_.send(std::move(hello));
      sent = co_await std::move(sending);
    }
    if (!sent) {
      co_await finish(TerminalCloseCode::internalError, "handshake");
      co_return false;
    }
    auto terminals = self->terminals_.lock();
    auto found = terminals ? terminals->session(self->sessionId_) : nullptr;
    if (!found) {
      co_await finish(TerminalCloseCode::sessionGone, "no such session");
      co_return false;
    }
    auto attached = found->attach(self);
    if (!attached) {
      co_await close(TerminalCloseCode::tooManyConnections, "too many connections");
      co_return false;
    }
    session = found;
    // Output the session delivers from now on waits in the inbox behind this item.
    bool ok = true;
    for (const auto &piece :
         TerminalReplayBuffer::chunks(attached->replay, TerminalSession::maxOutputChunk)) {
      const auto message = TerminalMessage::output(bytesOf(piece));
      ok = co_await send(message);
      if (!ok) {
        break;
      }
    }
    if (ok) {
      const auto end = TerminalMessage::replayEnd();
      ok = co_await send(end);
    }
    if (ok) {
      const auto lock = TerminalMessage::lock(self->control_.isArmed());
      ok = co_await send(lock);
    }
    if (!ok) {
      co_await finish(TerminalCloseCode::internalError, "send");
      co_return false;
    }
    if (attached->exited) {
      const auto message = TerminalMessage::exit(*attached->exited);
      co_await send(message);
      co_await finish(TerminalCloseCode::normal, "exited");
      co_return false;
    }
    co_return true;
  }

  Awaitable<bool> phoneFrame(const Incoming &incoming) {
    if (incoming.text) {
      co_await finish(TerminalCloseCode::unsupportedData, "binary only");
      co_return false;
    }
    std::optional<TerminalMessage> message;
    try {
      message.emplace(cipher.open(incoming.data));
    } catch (const std::exception &) {
    }
    if (!message) {
      co_await finish(TerminalCloseCode::violation, "rejected");
      co_return false;
    }
    if (session && !spoke) {
      session->markActive(self->listenerId_);
    }
    if (const auto *input = std::get_if<TerminalMessage::Input>(&message->value())) {
      if (self->control_.touch()) {
        if (session) {
          const std::string_view bytes(reinterpret_cast<const char *>(input->data.data()),
                                       input->data.size());
          if (!session->write(bytes)) {
            co_await finish(TerminalCloseCode::slowConsumer, "input backlog");
            co_return false;
          }
        }
      } else {
        // Dropped; the phone hears why at most once a second.
        const SteadyTime now = self->settings_.clock->now();
        if (!lastLockNotice || now - *lastLockNotice >= lockNoticeSpacing) {
          lastLockNotice = now;
          const auto notice = TerminalMessage::lock(false);
          const bool sent = co_await send(notice);
          if (!sent) {
            co_await finish(TerminalCloseCode::internalError, "send");
            co_return false;
          }
        }
      }
    } else if (const auto *resize = std::get_if<TerminalMessage::Resize>(&message->value())) {
      if (session) {
        session->resize(clampSize(resize->cols), clampSize(resize->rows));
      }
    }
    spoke = true;
    co_return true;
  }
};

std::shared_ptr<TerminalAttachment>
TerminalAttachment::open(Socket socket, std::string sessionId,
                         std::shared_ptr<TerminalSessions> terminals, TerminalCipher cipher,
                         std::uint64_t generation, Control control, Settings settings) {
  auto attachment = std::make_shared<TerminalAttachment>(std::move(socket), std::move(sessionId),
                                                         std::move(terminals), generation,
                                                         std::move(control), std::move(settings));
  attachment->loop_ = spawnTask(attachment->settings_.executor, run(attachment, std::move(cipher)),
                                "terminal attachment");
  return attachment;
}

TerminalAttachment::TerminalAttachment(Socket socket, std::string sessionId,
                                       std::shared_ptr<TerminalSessions> terminals,
                                       std::uint64_t generation, Control control, Settings settings)
    : listenerId_(UUID::random().text()), socket_(std::move(socket)),
      sessionId_(std::move(sessionId)), terminals_(std::move(terminals)), generation_(generation),
      control_(std::move(control)), settings_(std::move(settings)) {
  settings_.clock = Clock::required(std::move(settings_.clock), "TerminalAttachment");
}

Awaitable<void> TerminalAttachment::run(std::shared_ptr<TerminalAttachment> self,
                                        TerminalCipher cipher) {
  Loop loop{self, std::move(cipher), nullptr, std::nullopt};
  std::exception_ptr failure;
  try {
    while (true) {
      std::optional<Work> item = co_await self->inbox_.next();
      if (!item) {
        break;
      }
      const bool goOn = co_await loop.step(*item);
      if (!goOn) {
        break;
      }
    }
  } catch (const boost::system::system_error &error) {
    if (error.code() != boost::asio::error::operation_aborted) {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever arrives from now on is dropped.
  self->inbox_.cancel();
  loop.detach();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void TerminalAttachment::start() { inbox_.push(Start{}); }

void TerminalAttachment::receive(Bytes data, bool text) {
  {
    std::lock_guard lock(mutex_);
    if (incomingOverflowed_) {
      return;
    }
    // A message that finds nothing of the phone's waiting is always taken, whatever its size.
    if (queuedIncomingBytes_ > 0 &&
        queuedIncomingBytes_ + data.size() > settings_.maxQueuedIncomingBytes) {
      // What waits is still queued, so the loop sees the flag at its next item.
      incomingOverflowed_ = true;
      return;
    }
    queuedIncomingBytes_ += data.size();
  }
  inbox_.push(Incoming{std::move(data), text});
}

void TerminalAttachment::closed() {
  if (socket_.markClosed) {
    socket_.markClosed();
  }
  inbox_.push(ClosedByRelay{});
}

void TerminalAttachment::deliver(TerminalEvent event) {
  if (auto *output = std::get_if<TerminalEvent::Output>(&event.value)) {
    bool tripped = false;
    {
      std::lock_guard lock(mutex_);
      if (overflowed_) {
        return;
      }
      queuedBytes_ += output->data.size();
      overflowed_ = queuedBytes_ > settings_.maxQueuedBytes;
      tripped = overflowed_;
    }
    if (tripped) {
      inbox_.push(Overflow{});
      return;
    }
  }
  inbox_.push(Event{std::move(event)});
}

void TerminalAttachment::sessionEnded() { inbox_.push(Ended{}); }

void TerminalAttachment::cancel() { loop_.cancel(); }

Awaitable<void> TerminalAttachment::join() {
  auto loop = loop_;
  co_await loop.join();
}

} // namespace kestro
