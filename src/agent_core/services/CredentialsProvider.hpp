#pragma once

// The host's current relay credentials, as the services it makes ask for them.

#include <functional>
#include <optional>

#include "agent_core/relay/RelayCredentials.hpp"
#include "async/Async.hpp"

namespace kestro {

// The host's current relay credentials, read on the main context; none once the host is gone.
using CredentialsProvider = std::function<Awaitable<std::optional<RelayCredentials>>()>;

} // namespace kestro
