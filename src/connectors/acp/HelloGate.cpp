#include "connectors/acp/HelloGate.hpp"

#include <vector>

#include "util/PlatformLogger.hpp"

namespace kestro::acp {

namespace {

const PlatformLogger &logger() {
  static const PlatformLogger log = PlatformLogger::agent("acp");
  return log;
}

// About what one value of a tree takes beside its text.
constexpr std::size_t valueOverhead = 64;

} // namespace

std::size_t HelloGate::heldSize(const std::string &method, const JSONValue &params) {
  std::size_t size = method.size() + valueOverhead;
  std::vector<const JSONValue *> open{&params};
  while (!open.empty()) {
    const JSONValue *value = open.back();
    open.pop_back();
    size += valueOverhead;
    if (const std::string *text = value->stringValue()) {
      size += text->size();
    } else if (const JSONValue::Array *array = value->arrayValue()) {
      for (const JSONValue &element : *array) {
        open.push_back(&element);
      }
    } else if (const JSONValue::Object *object = value->objectValue()) {
      for (const auto &[key, member] : *object) {
        size += key.size();
        open.push_back(&member);
      }
    }
  }
  return size;
}

Awaitable<void> HelloGate::deliver(std::string method, JSONValue params) {
  switch (state_) {
  case State::pending: {
    const std::size_t size = heldSize(method, params);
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
    Held next = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= next.size;
    auto send = forward_;
    co_await send(std::move(next.method), std::move(next.params));
  }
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
