#pragma once

// The daemon's settings as the tray's windows last learnt them, one value for all of them: a
// window that reads the settings or changes one tells it here, and every other open window
// follows at once, without asking the daemon again (the home window installs the Claude hooks,
// and an open settings window shows them installed).
//
// Answers are ordered by a ticket taken on the UI thread: a read takes its ticket before it asks,
// a change takes one when its answer is back. An answer whose ticket is older than the last one
// learnt is dropped, so a read that was under way while a change went through never brings the
// old value back. UI thread only (the tray's workers run admin requests on contexts of their own,
// so this is no `Observable` of the main context).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "async/Observable.hpp"
#include "host_kit/admin/HostSettings.hpp"

namespace kestro {

class KnownSettings {
public:
  // A ticket for an answer: taken before a read is sent, or when a change's answer has arrived.
  std::uint64_t ticket() { return ++issued_; }

  // Learns the settings of the answer with `ticket`, unless a newer answer was learnt already;
  // observers hear of a value that differs from the last. True when it was taken.
  bool learn(std::uint64_t ticket, HostSettings settings);

  // The value the windows show: the answer's `settings` learnt when there are some, then the
  // newest known (which may be of a later answer); absent settings stay absent (a daemon that
  // did not answer).
  std::optional<HostSettings> learnt(std::uint64_t ticket, std::optional<HostSettings> settings);

  std::optional<HostSettings> current() const { return value_; }

  // Calls `observer` with each newer value that differs from the one before, until the
  // subscription goes away.
  [[nodiscard]] Subscription observe(std::function<void(const HostSettings &)> observer);

private:
  using Observers = std::map<std::uint64_t, std::function<void(const HostSettings &)>>;

  std::optional<HostSettings> value_;
  std::uint64_t issued_ = 0;
  std::uint64_t applied_ = 0;
  std::uint64_t nextObserver_ = 0;
  // Shared with the subscriptions, which may outlive this object.
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

} // namespace kestro
