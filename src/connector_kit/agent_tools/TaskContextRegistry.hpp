#pragma once

// Task tokens: an agent started for a phone-sent task gets a token in its environment and calls
// the task tools with it; the local tool API learns from the token which task a call belongs to.
//
// A token is often handed out before the task id exists (a new agent session gets its id only
// after the agent has started), so it is first issued unbound and bound once the connector knows
// the id. A tool call that arrives in between waits a short while for the binding:
//
//   auto registry = TaskContextRegistry::create();
//   std::string token = registry->issue();          // into the agent's environment
//   ...                                             // the agent reports its session id
//   registry->bind(token, "claude:" + sessionId);
//
//   // in the tool API, for the bearer token of a call:
//   std::optional<std::string> taskId =
//       co_await registry->resolve(bearer, TaskContextRegistry::defaultResolveWait);
//
// The registry lives on the main context: call it from there only. At most `maxTokens` tokens are
// remembered; beyond that the oldest issued is forgotten, whatever its state (binding, resolving or
// reusing a token does not make it younger). Nothing else forgets a token, and nothing is saved.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/Clock.hpp"
#include "async/OneShot.hpp"

namespace kestro {

class TaskContextRegistry : public std::enable_shared_from_this<TaskContextRegistry> {
public:
  // Makes a new token; callable from any thread.
  using TokenGenerator = std::function<std::string()>;

  // The wait the tool API gives an unbound token to become bound.
  static constexpr Duration defaultResolveWait = std::chrono::seconds(5);
  static constexpr std::size_t maxTokens = 1000;
  // Random bytes in a token of the default generator (43 base64url characters).
  static constexpr std::size_t tokenBytes = 32;

  // `RandomId::base64url(tokenBytes)`.
  static TokenGenerator defaultGenerator();

  static std::shared_ptr<TaskContextRegistry>
  create(std::shared_ptr<Clock> clock, TokenGenerator generateToken = defaultGenerator());

  // A new unbound token (the generator is asked again while it repeats a remembered token).
  std::string issue();
  // The task's current token, or a new token bound to it.
  std::string issue(const std::string &taskId);

  // Binds a remembered token to the task, making it the task's current token, and wakes every
  // resolve waiting on it. A token may be bound again to another task; a task's earlier token
  // keeps resolving to it. False, with nothing changed, for an unknown or forgotten token or an
  // empty task id.
  bool bind(const std::string &token, const std::string &taskId);

  // The task's current token.
  std::optional<std::string> token(const std::string &taskId) const;
  // The task a token is bound to; nothing for an unknown or unbound token.
  std::optional<std::string> taskId(const std::string &token) const;

  // The task a token is bound to. An unknown token gives nothing at once, a bound one its task at
  // once; an unbound one waits up to `wait` for a binding and gives nothing when the wait runs out,
  // the token is forgotten meanwhile, or the caller is cancelled. Never throws.
  Awaitable<std::optional<std::string>> resolve(std::string token, Duration wait);

  // Whether the token is remembered, bound or not.
  bool knows(const std::string &token) const { return taskByToken_.count(token) != 0; }
  // Tokens remembered, bound or not.
  std::size_t tokenCount() const { return taskByToken_.size(); }

private:
  using Waiter = OneShot<std::optional<std::string>>;

  TaskContextRegistry(std::shared_ptr<Clock> clock, TokenGenerator generateToken);

  void trim();
  void removeWaiter(const std::string &token, std::uint64_t waiterId);

  std::shared_ptr<Clock> clock_;
  // Every remembered token; no task id while it is unbound.
  std::unordered_map<std::string, std::optional<std::string>> taskByToken_;
  // Each bound task's current token.
  std::unordered_map<std::string, std::string> tokenByTask_;
  // Remembered tokens, oldest issued first.
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::map<std::uint64_t, Waiter>> waiters_;
  std::uint64_t nextWaiterId_ = 0;
  TokenGenerator generate_;
};

} // namespace kestro
