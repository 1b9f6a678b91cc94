#pragma once

// An Asio context driven by the Qt event loop, for the window models that are coroutines: their
// requests, timers and completions all run on the UI thread, so a model's state is only ever
// touched there and painting needs no lock. A Qt timer polls the context every few
// milliseconds while the loop runs. Its owner cancels what it started before it goes; the
// destructor lets those cancelled coroutines finish.

#include <memory>

#include "async/Async.hpp"

namespace kestro {

class QtAsioLoop {
public:
  QtAsioLoop();
  ~QtAsioLoop();
  QtAsioLoop(const QtAsioLoop &) = delete;
  QtAsioLoop &operator=(const QtAsioLoop &) = delete;

  Executor executor();
  // Runs whatever is ready now (also what the timer does).
  void poll();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace kestro
