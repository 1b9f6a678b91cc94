#pragma once

// A read-only view of one observable property of the host: read it, observe it, or stream it.
// Only the host writes its properties; the daemon, the windows and tests watch them through
// this view, which is valid while the host lives.

#include "async/Observable.hpp"

namespace kestro {

template <typename T> class HostProperty {
public:
  explicit HostProperty(const Observable<T> &source) : source_(&source) {}

  T get() const { return source_->get(); }
  [[nodiscard]] Subscription observe(std::function<void(const T &)> observer) const {
    return source_->observe(std::move(observer));
  }
  AsyncQueue<T> values() const { return source_->values(); }

private:
  const Observable<T> *source_;
};

} // namespace kestro
