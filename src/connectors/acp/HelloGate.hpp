#pragma once

// Holds a reverse link's notifications until its hello is accepted, then hands them on in
// arrival order; after a refusal they are dropped. At most `maxHeld` notifications and about
// `maxHeldBytes` of them are held: an agent that has not said who it is cannot make the host
// keep more. Lives on the main context.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "async/Async.hpp"
#include "connector_kit/rpc/JSONValue.hpp"

namespace kestro::acp {

class HelloGate {
public:
  enum class State { pending, accepted, rejected };
  using Forward = std::function<Awaitable<void>(std::string method, JSONValue params)>;

  static constexpr std::size_t maxHeld = 100;
  static constexpr std::size_t maxHeldBytes = 1024 * 1024;

  // What a held notification costs, about: its texts and a share for each value of its tree.
  static std::size_t heldSize(const std::string &method, const JSONValue &params);

  explicit HelloGate(Forward forward) : forward_(std::move(forward)) {}

  State state() const { return state_; }
  std::size_t heldBytes() const { return heldBytes_; }

  Awaitable<void> deliver(std::string method, JSONValue params);
  // Forwards what was held; what arrives meanwhile queues behind it.
  Awaitable<void> accept();
  // True when this refusal ends the connection (the hello was still pending).
  bool reject();

private:
  struct Held {
    std::string method;
    JSONValue params;
    std::size_t size;
  };

  Forward forward_;
  State state_ = State::pending;
  std::deque<Held> held_;
  std::size_t heldBytes_ = 0;
  bool overflowLogged_ = false;
};

} // namespace kestro::acp
