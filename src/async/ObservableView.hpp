#pragma once

// A read-only view of an Observable: read it, observe it, or stream it, but never set it. An
// owner hands it out so that only the owner writes; it is valid while the Observable lives.

#include "async/Observable.hpp"

namespace kestro {

template <typename T> class ObservableView {
public:
  explicit ObservableView(const Observable<T> &source) : source_(&source) {}

  T get() const { return source_->get(); }
  [[nodiscard]] Subscription observe(std::function<void(const T &)> observer) const {
    return source_->observe(std::move(observer));
  }
  AsyncQueue<T> values() const { return source_->values(); }

private:
  const Observable<T> *source_;
};

} // namespace kestro
