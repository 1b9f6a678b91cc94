#include "agent_core/relay/RelayConnectionState.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

// The log keeps the case names (with the reason of a version mismatch); the daemon's status uses
// its own words, where an unclaimed pairing is "waitingForClaim".
TEST(RelayConnectionStateNames, EveryStateHasItsLogNameAndStatusWord) {
  using Case = ProtocolIncompatibility::Case;
  struct Row {
    RelayConnectionState state;
    std::string logName;
    std::string statusWord;
  };
  const std::vector<Row> rows{
      {RelayConnectionState::incompatible(Case::appOutdated), "incompatible(appOutdated)",
       "incompatible"},
      {RelayConnectionState::incompatible(Case::relayOutdated), "incompatible(relayOutdated)",
       "incompatible"},
      {RelayConnectionState::disconnected(), "disconnected", "disconnected"},
      {RelayConnectionState::connecting(), "connecting", "connecting"},
      {RelayConnectionState::connected(), "connected", "connected"},
      {RelayConnectionState::awaitingClaim(), "awaitingClaim", "waitingForClaim"},
      {RelayConnectionState::replaced(), "replaced", "replaced"},
      {RelayConnectionState::revoked(), "revoked", "revoked"},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(logName(row.state), row.logName);
    EXPECT_EQ(statusWord(row.state), row.statusWord) << row.logName;
  }
}

} // namespace
} // namespace kestro
