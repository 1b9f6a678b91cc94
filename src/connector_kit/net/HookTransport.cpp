/*
 * Builds hook responses and holds one back until it is known. An answer, an abandonment and a
 * time-out all resume the same one-shot box, which value() awaits.
 */
#include "connector_kit/net/HookTransport.hpp"

#include <utility>

namespace kestro {

HookResponse HookResponse::json(std::string body) {
  return {200, std::string("application/json"), std::move(body)};
}

HookResponse HookResponse::text(int status, std::string_view text) {
  return {status, std::string("text/plain; charset=utf-8"), std::string(text)};
}

HookHold::HookHold(Duration timeout, std::function<HookResponse()> onTimeout)
    : timeout_(timeout), fallback_(std::move(onTimeout)) {}

bool HookHold::answer(HookResponse response) { return box_.resume(std::move(response)); }

bool HookHold::abandon() { return box_.resume(HookResponse::abandoned()); }

bool HookHold::timedOut() {
  // Keeps the fallback from being run for a hold that is already settled. Without a fallback, a
  // time-out answers with no content.
  if (box_.isFinished()) {
    return false;
  }
  return box_.resume(fallback_ ? fallback_() : HookResponse::noContent());
}

Awaitable<HookResponse> HookHold::value() {
  // Copied first: the hold may go away while its value is awaited.
  OneShot<HookResponse> box = box_;
  co_return co_await box.value();
}

} // namespace kestro
