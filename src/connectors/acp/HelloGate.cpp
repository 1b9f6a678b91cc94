/*
 * Queues notifications while the state is pending and passes them straight on once accepted.
 * Accepting drains the queue one awaited send at a time and changes the state last, so arrivals
 * during a send join the back and keep their order. A rejection may come in mid-drain and stops
 * it.
 */
#include "connectors/acp/HelloGate.hpp"

#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

} // namespace

std::size_t HelloGate::heldSize(const std::string &method, const JSONValue &params) {
  return JSONRPCPeer::messageCost(method, params);
}

Awaitable<void> HelloGate::deliver(std::string method, JSONValue params) {
  switch (state_) {
  case State::pending: {
    const std::size_t size = heldSize(method, params);
    // With 1,048,000 bytes held, a notification of 1,000 is dropped, but one of 500 still fits.
    if (held_.size() >= maxHeld || heldBytes_ + size > maxHeldBytes) {
      if (!overflowLogged_) {
        overflowLogged_ = true;
        logger().notice(LogMessage() << "acp reverse connection sent too many notifications "
                                        "before hello; dropping");
      }
      co_return;
    }
    heldBytes_ += size;
    held_.push_back(Held{std::move(method), std::move(params), size});
    co_return;
  }
  case State::accepted: {
    auto send = forward_;
    co_await send(std::move(method), std::move(params));
    co_return;
  }
  case State::rejected:
    co_return;
  }
}

Awaitable<void> HelloGate::accept() {
  if (state_ != State::pending) {
    co_return;
  }
  while (state_ == State::pending && !held_.empty()) {
    // Taken out before the send suspends, since a rejection meanwhile clears the queue.
    Held next = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= next.size;
    auto send = forward_;
    co_await send(std::move(next.method), std::move(next.params));
  }
  // A rejection during the last send must stand.
  if (state_ == State::pending) {
    state_ = State::accepted;
  }
}

bool HelloGate::reject() {
  if (state_ != State::pending) {
    return false;
  }
  state_ = State::rejected;
  held_.clear();
  heldBytes_ = 0;
  return true;
}

} // namespace kestro::acp
