#include "host_kit/ui/QtAsioLoop.hpp"

#include <QTimer>

#include <chrono>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kestro {

struct QtAsioLoop::State {
  boost::asio::io_context context;
  // Keeps the context from counting as stopped while nothing is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  QTimer timer;
};

QtAsioLoop::QtAsioLoop() : state_(std::make_unique<State>()) {
  // 10 ms keeps a reply's repaint within a frame or so without spinning.
  state_->timer.setInterval(10);
  QObject::connect(&state_->timer, &QTimer::timeout, [this] { poll(); });
  state_->timer.start();
}

QtAsioLoop::~QtAsioLoop() {
  state_->timer.stop();
  // Coroutines their owners cancelled finish here: a coroutine destroyed with the context instead
  // would leave its frame to a handler posted to a context that no longer runs. What is still
  // waiting after a short while is dropped with the context.
  state_->work.reset();
  state_->context.restart();
  state_->context.run_for(std::chrono::seconds(2));
  state_->context.stop();
}

Executor QtAsioLoop::executor() { return state_->context.get_executor(); }

void QtAsioLoop::poll() {
  state_->context.poll();
  if (state_->context.stopped()) {
    state_->context.restart();
  }
}

} // namespace kestro
