#include "host_kit/desktop/common/KnownSettings.hpp"

#include <utility>
#include <vector>

namespace kestro {

bool KnownSettings::learn(std::uint64_t ticket, HostSettings settings) {
  if (ticket <= applied_) {
    return false;
  }
  applied_ = ticket;
  if (value_ == settings) {
    return true;
  }
  value_ = std::move(settings);
  // Each observer registered now hears of it unless its subscription went meanwhile (an
  // earlier observer closed a window).
  std::vector<std::uint64_t> ids;
  for (const auto &[id, observer] : *observers_) {
    ids.push_back(id);
  }
  const HostSettings shown = *value_;
  for (const auto id : ids) {
    auto found = observers_->find(id);
    if (found != observers_->end()) {
      auto observer = found->second; // a copy: the subscription may go inside the call
      observer(shown);
    }
  }
  return true;
}

std::optional<HostSettings> KnownSettings::learnt(std::uint64_t ticket,
                                                  std::optional<HostSettings> settings) {
  if (!settings) {
    return std::nullopt;
  }
  learn(ticket, std::move(*settings));
  return current();
}

Subscription KnownSettings::observe(std::function<void(const HostSettings &)> observer) {
  const std::uint64_t id = nextObserver_++;
  observers_->emplace(id, std::move(observer));
  std::weak_ptr<Observers> weak = observers_;
  return Subscription([weak, id] {
    if (auto observers = weak.lock()) {
      observers->erase(id);
    }
  });
}

} // namespace kestro
