/*
 * Hands out tokens, ties them to tasks and lets coroutines wait for that tie. issue() puts a new
 * token into both taskByToken_ and order_, and trim() takes it out of both, so the two stay the
 * same size. bind() fills in the task and wakes the waiters that resolve() left under the token;
 * trim() wakes them with nothing when it drops the token.
 */
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"

#include <utility>

#include "async/Timeout.hpp"
#include "connector_kit/agent_tools/RandomId.hpp"

namespace kestro {

TaskContextRegistry::TokenGenerator TaskContextRegistry::defaultGenerator() {
  return [] { return RandomId::base64url(tokenBytes); };
}

// The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
// object, since resolve() calls shared_from_this().
std::shared_ptr<TaskContextRegistry> TaskContextRegistry::create(std::shared_ptr<Clock> clock,
                                                                 TokenGenerator generateToken) {
  return std::shared_ptr<TaskContextRegistry>(
      new TaskContextRegistry(std::move(clock), std::move(generateToken)));
}

TaskContextRegistry::TaskContextRegistry(std::shared_ptr<Clock> clock, TokenGenerator generateToken)
    : clock_(Clock::required(std::move(clock), "TaskContextRegistry")),
      generate_(std::move(generateToken)) {}

std::string TaskContextRegistry::issue() {
  std::string token = generate_();
  while (taskByToken_.contains(token)) {
    token = generate_();
  }
  taskByToken_.emplace(token, std::nullopt);
  // Goes to the back, so the trim() below does not reach the new token: it drops from the front.
  order_.push_back(token);
  trim();
  return token;
}

std::string TaskContextRegistry::issue(const std::string &taskId) {
  if (auto current = tokenByTask_.find(taskId); current != tokenByTask_.end()) {
    return current->second;
  }
  std::string token = issue();
  bind(token, taskId);
  return token;
}

bool TaskContextRegistry::bind(const std::string &token, const std::string &taskId) {
  auto entry = taskByToken_.find(token);
  if (entry == taskByToken_.end() || taskId.empty()) {
    return false;
  }
  entry->second = taskId;
  tokenByTask_[taskId] = token;
  if (auto waiting = waiters_.find(token); waiting != waiters_.end()) {
    // Taken out of the map before any resume, so a resumed resolve() that calls removeWaiter()
    // finds nothing to erase and cannot change the map being walked.
    auto woken = std::move(waiting->second);
    waiters_.erase(waiting);
    for (const auto &[id, waiter] : woken) {
      waiter.resume(taskId);
    }
  }
  return true;
}

std::optional<std::string> TaskContextRegistry::token(const std::string &taskId) const {
  if (auto found = tokenByTask_.find(taskId); found != tokenByTask_.end()) {
    return found->second;
  }
  return std::nullopt;
}

std::optional<std::string> TaskContextRegistry::taskId(const std::string &token) const {
  if (auto found = taskByToken_.find(token); found != taskByToken_.end()) {
    // The stored value is itself optional, so an unbound token gives nothing, just like an unknown
    // one; knows() tells them apart.
    return found->second;
  }
  return std::nullopt;
}

Awaitable<std::optional<std::string>> TaskContextRegistry::resolve(std::string token,
                                                                   Duration wait) {
  auto entry = taskByToken_.find(token);
  if (entry == taskByToken_.end()) {
    co_return std::nullopt;
  }
  if (entry->second) {
    co_return entry->second;
  }
  if (wait <= Duration::zero()) {
    co_return std::nullopt;
  }

  // The waiter is resumed once, by whichever comes first: a binding (the task id), the time-out,
  // the caller's cancellation or the token being forgotten (nothing).
  auto self = shared_from_this();
  // The id lets removeWaiter() take out this wait alone when several calls wait on the same token.
  std::uint64_t waiterId = nextWaiterId_++;
  Waiter waiter;
  waiters_[token].emplace(waiterId, waiter);
  std::optional<std::string> result;
  try {
    auto onCancel = [waiter] { waiter.resume(std::nullopt); };
    auto waiting = waiter.value(std::move(onCancel));
    auto outcome = co_await withTimeout(*clock_, std::move(waiting), wait);
    if (outcome) {
      result = std::move(*outcome);
    }
  } catch (...) {
    // A failed or cancelled wait counts as nothing.
  }
  // After a time-out or a cancellation the waiter is still in the map and must go; after bind() or
  // trim() it is already gone and this does nothing. `self` keeps the registry alive during the
  // wait.
  self->removeWaiter(token, waiterId);
  co_return result;
}

void TaskContextRegistry::trim() {
  while (order_.size() > maxTokens) {
    std::string oldest = std::move(order_.front());
    order_.pop_front();
    if (auto entry = taskByToken_.find(oldest); entry != taskByToken_.end()) {
      if (entry->second) {
        auto current = tokenByTask_.find(*entry->second);
        // The task's entry goes only if it still names this token: when a task was bound to A and
        // then to B, forgetting A leaves it with B.
        if (current != tokenByTask_.end() && current->second == oldest) {
          tokenByTask_.erase(current);
        }
      }
      taskByToken_.erase(entry);
    }
    if (auto waiting = waiters_.find(oldest); waiting != waiters_.end()) {
      auto forgotten = std::move(waiting->second);
      waiters_.erase(waiting);
      for (const auto &[id, waiter] : forgotten) {
        waiter.resume(std::nullopt);
      }
    }
  }
}

void TaskContextRegistry::removeWaiter(const std::string &token, std::uint64_t waiterId) {
  auto waiting = waiters_.find(token);
  if (waiting == waiters_.end()) {
    return;
  }
  waiting->second.erase(waiterId);
  if (waiting->second.empty()) {
    waiters_.erase(waiting);
  }
}

} // namespace kestro
