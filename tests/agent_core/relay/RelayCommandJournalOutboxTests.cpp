// The outbox's count of the ids it holds, which every delivery asks: right through copies of
// one id, drops by the bound, results put back in front, and takes.

#include "agent_core/relay/RelayCommandJournalOutbox.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestro::testing {
namespace {

using Outbox = RelayCommandJournalOutbox;
using Strings = std::vector<std::string>;

// Two of these fit under the bound, three do not.
Outbox::Held large(const std::string &id) {
  CommandResult result;
  result.commandId = id;
  result.error = std::string(Outbox::maxBytes / 5, 'x');
  result.finishedAt = "2026-12-30T08:00:00Z";
  return std::make_shared<const CommandResult>(std::move(result));
}

TEST(RelayCommandJournalOutbox, ItKnowsWhichIdsItHoldsThroughEveryChange) {
  Outbox outbox;
  const auto holding = [&] {
    Strings held;
    for (const char *id : {"a", "b", "c"}) {
      if (outbox.holds(id)) {
        held.push_back(id);
      }
    }
    return held;
  };
  EXPECT_TRUE(outbox.keep(large("a")).empty());
  EXPECT_TRUE(outbox.keep(large("a")).empty()) << "a second copy of one id";
  EXPECT_EQ(outbox.keep(large("b")), Strings{"a"});
  EXPECT_EQ(holding(), (Strings{"a", "b"})) << "one copy of a is left";
  EXPECT_EQ(outbox.keep(large("c")), Strings{"a"});
  EXPECT_EQ(holding(), (Strings{"b", "c"}));
  // Put back in front, b's other copy goes.
  EXPECT_TRUE(outbox.keepFirst({large("b")}, 0).empty());
  ASSERT_EQ(outbox.results().size(), 2u);
  EXPECT_EQ(outbox.results().front().commandId, "b");
  EXPECT_EQ(holding(), (Strings{"b", "c"}));
  EXPECT_EQ(outbox.take().size(), 2u);
  EXPECT_TRUE(holding().empty());
  outbox.held().push_back(large("c"));
  EXPECT_TRUE(outbox.changed().empty());
  EXPECT_EQ(holding(), Strings{"c"});
  EXPECT_EQ(outbox.clear(), Strings{"c"});
  EXPECT_TRUE(holding().empty());
}

} // namespace
} // namespace kestro::testing
