#pragma once

// The agent's process as handed to the operations that use it: its handle, the client that
// speaks to it, the capabilities of its handshake, the launch's generation, and the progress of
// the lines written into its standard input.

#include <cstdint>
#include <memory>

#include "connector_kit/process/AgentProcess.hpp"
#include "connectors/acp/AcpClient.hpp"
#include "connectors/acp/AcpMessages.hpp"
#include "connectors/acp/AcpStdinWriter.hpp"

namespace kestro::acp {

struct AcpRunningAgent {
  std::shared_ptr<AgentProcess> handle;
  AcpClient client;
  AcpCapabilities capabilities;
  std::int64_t generation = 0;
  std::shared_ptr<AcpStdinProgress> stdin{};
};

} // namespace kestro::acp
