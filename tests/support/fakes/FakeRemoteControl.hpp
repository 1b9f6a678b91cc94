#pragma once

// The workspace session for dispatcher tests: starts answer a fixed artifact or a scripted
// failure; starts and stops are counted.

#include <exception>

#include "connector_kit/dispatch/services/RemoteControlling.hpp"

namespace kestro::testing {

class FakeRemoteControl : public RemoteControlling {
public:
  Artifact session{"session-artifact", ArtifactKind::link, "远程操作", "2024-05-01T09:30:00Z"};
  std::exception_ptr failure;
  int starts = 0;
  int stops = 0;

  Awaitable<Artifact> startSession() override {
    ++starts;
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return session;
  }
  Awaitable<void> stopSession() override {
    ++stops;
    co_return;
  }
};

} // namespace kestro::testing
