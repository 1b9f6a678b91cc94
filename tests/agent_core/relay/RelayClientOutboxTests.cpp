// The command results the phone has not heard: every one is kept while the relay is away and
// across a kill, bounded only by what they cost in bytes, and a result goes out again after a
// drop only when the connection it went out on may have died before the relay read it.

#include "agent_core/relay/RelayClientFixture.hpp"
#include "support/ContextRun.hpp"
#include "support/TempDir.hpp"

#include <algorithm>

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class RelayClientOutbox : public RelayClientFixture {
protected:
  void TearDown() override {
    if (client) {
      awaitHere(context, client->shutdown());
    }
    RelayClientFixture::TearDown();
  }

  static Strings ids(const std::vector<CommandResult> &results) {
    Strings out;
    for (const auto &result : results) {
      out.push_back(result.commandId);
    }
    return out;
  }

  static Strings resultFrames(const FakeWebSocketConnection &connection) {
    Strings out;
    for (const auto &frame : shape(connection)) {
      if (frame.starts_with("commandResult:")) {
        out.push_back(frame.substr(std::string_view("commandResult:").size()));
      }
    }
    return out;
  }

  static std::string id(int n) { return "c" + std::to_string(n); }

  TempDir dir{"kestro-relay-outbox"};
};

// Past its bound in bytes (and only there) the outbox drops its oldest results: large results
// that finish while the relay is away leave the newest that fit, and those reach the next
// session in their order.
TEST_F(RelayClientOutbox, PastItsBoundInBytesOnlyTheOldestResultsAreDropped) {
  makeClient(pairedCredentials());
  client->start();
  run();
  ASSERT_TRUE(transport->isConnecting());
  const auto large = [](const std::string &commandId) {
    CommandResult result = resultFor(commandId);
    result.ok = false;
    result.error = std::string(64 * 1024, 'x');
    return result;
  };
  const std::size_t each = RelayCommandJournal::costOfResult(large(id(0)));
  const int fit = static_cast<int>(RelayClient::maxPendingResultBytes / each);
  const int finished = fit + 10;
  for (int n = 0; n < finished; ++n) {
    send(Event::makeCommandResult(large(id(n))));
  }
  const Strings waiting = ids(client->pendingResults());
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(fit));
  EXPECT_EQ(waiting.front(), id(finished - fit));
  EXPECT_EQ(waiting.back(), id(finished - 1));

  auto connection = transport->acceptNext();
  run();
  EXPECT_EQ(resultFrames(*connection), waiting);
  EXPECT_TRUE(client->pendingResults().empty());
}

// More results went out in one batch than any count of frames would keep, and the process was
// killed before the marks of the batch reached the disk: a reload holds every result the phone
// may not have heard, oldest first.
TEST_F(RelayClientOutbox, AKillBeforeABatchsMarksReachTheDiskLosesNoResultOnReload) {
  const auto file = dir / "relay-commands.json";
  constexpr int answered = 3 * RelayCommandJournal::maxResults;
  std::weak_ptr<RelayCommandJournal> gone;
  {
    auto journal = RelayCommandJournal::open(context.get_executor(), file, "agent-1", clock);
    gone = journal;
    for (int n = 0; n < answered; ++n) {
      journal->record(id(n));
      journal->acknowledged(id(n));
      journal->answer(id(n), resultFor(id(n)));
    }
    ASSERT_TRUE(awaitHere(context, journal->durable()));
    // Written to a connection, one taken as delivered: marks that wait for the next batch, which
    // never comes.
    for (int n = 0; n < answered; ++n) {
      journal->wentOut(id(n));
    }
    journal->delivered(id(0));
  }
  // Its writer may still be growing the log's room, which writes no mark: the journal goes once
  // that is done, and the next opening reads the file.
  ASSERT_TRUE(runUntil(context, [&] { return gone.expired(); }, std::chrono::seconds(20)));
  auto journal = RelayCommandJournal::open(context.get_executor(), file, "agent-1", clock);
  Strings reloaded;
  for (const auto &result : journal->outbox()) {
    reloaded.push_back(result.commandId);
  }
  Strings expected;
  for (int n = 0; n < answered; ++n) {
    expected.push_back(id(n));
  }
  EXPECT_EQ(reloaded, expected);
  awaitHere(context, journal->quiet());
}

// Under churn no connection lives long: a result written on a connection that then outlived it
// by what the link takes to show a dead one is the relay's and never goes out again; only the
// results written within that time before the drop go out again, and a connection that died at
// once has them go out once more.
TEST_F(RelayClientOutbox, AfterADropOnlyTheResultsTheDeadConnectionMayHaveLostGoOutAgain) {
  const auto within = std::chrono::milliseconds(30s);
  auto next = [&] {
    auto connection = transport->acceptNext();
    connection->setDeathShownWithin(within);
    return connection;
  };
  makeClient(pairedCredentials());
  auto first = next();
  client->start();
  run();
  for (int n = 0; n < 6; ++n) {
    first->deliver(commandFrame(interrupt(id(n))));
    run();
    clock->advance(10s);
  }
  // c0–c3 went out 60 s to 30 s before the drop; c4 and c5 within the 30 s.
  first->breakConnection();
  run();
  auto second = next();
  clock->advance(1s);
  run();
  EXPECT_EQ(resultFrames(*second), (Strings{id(4), id(5)}));

  second->breakConnection();
  run();
  auto third = next();
  clock->advance(1s);
  run();
  EXPECT_EQ(resultFrames(*third), (Strings{id(4), id(5)}));
  clock->advance(within);
  run();
  third->breakConnection();
  run();
  auto fourth = next();
  clock->advance(1s);
  run();
  EXPECT_EQ(resultFrames(*fourth), Strings{});
  EXPECT_EQ(handled.size(), 6u);
}

} // namespace
} // namespace kestro::testing
