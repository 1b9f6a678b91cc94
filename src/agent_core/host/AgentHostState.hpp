#pragma once

// What the host and the parts it is made of (the phone pairing, the connector supervisor) share:
// the host's life, its relay credentials and connection, and the last failure shown to the user.
// One record on the main context, held by each part. The host alone sets the life flags and the
// credentials (a change of credentials has follow-ups the host runs), the relay session sets the
// connection state, and any part may set the last error.

#include <optional>
#include <string>

#include "agent_core/relay/RelayConnectionState.hpp"
#include "agent_core/relay/RelayCredentials.hpp"
#include "async/Observable.hpp"

namespace kestro {

struct AgentHostState {
  // True once start has dealt with the stored credentials; false again at shutdown.
  Observable<bool> isReady{false};
  // Set first thing at shutdown and never cleared.
  Observable<bool> isShuttingDown{false};
  Observable<std::optional<RelayCredentials>> credentials;
  Observable<RelayConnectionState> connectionState{RelayConnectionState::disconnected()};
  // The latest failure for the user (Chinese), shown by the status and the tray.
  Observable<std::optional<std::string>> lastError;

  bool isPaired() const { return credentials.get().has_value(); }
  // Paired, not shutting down and not replaced by another computer at the relay.
  bool isActiveForPhone() const {
    return isPaired() && !isShuttingDown.get() &&
           connectionState.get().kind() != RelayConnectionState::Kind::replaced;
  }
};

} // namespace kestro
