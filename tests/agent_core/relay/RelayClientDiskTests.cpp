// The relay client on a disk that fills up: a command's result goes out only once the journal
// holds it, so that a restart never answers the same command a second, different time.

#include "agent_core/relay/RelayClientFixture.hpp"
#include "platform/SystemSupport.hpp"
#include "support/ContextRun.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <cerrno>

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

class RelayClientDisk : public RelayClientFixture {
protected:
  void TearDown() override {
    System::endSimulatedWriteFailure();
    if (client) {
      awaitHere(context, client->shutdown());
    }
    RelayClientFixture::TearDown();
  }

  std::shared_ptr<FakeWebSocketConnection> connectWithJournal() {
    makeClient(pairedCredentials(), [&](RelayClient::Configuration &c) {
      c.commandJournalURL = dir / "relay-commands.json";
    });
    auto connection = transport->acceptNext();
    client->start();
    run();
    return connection;
  }

  // The process ends: the client and its journal are gone.
  void restart() {
    client->stop();
    run();
    client.reset();
    run();
  }

  bool settled(const std::function<bool()> &condition) {
    return runUntil(context, condition, std::chrono::seconds(20));
  }

  // Every result for `id` the relay got on `connection`.
  std::vector<CommandResult> resultsFor(const FakeWebSocketConnection &connection,
                                        const std::string &id) const {
    std::vector<CommandResult> out;
    const auto frames = shape(connection);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] == "commandResult:" + id) {
        out.push_back(*openEvent(sentFrameAt(connection, i)).commandResult);
      }
    }
    return out;
  }

  // The command `id` runs on a disk that fills up before it finishes; its result waits while
  // the journal retries.
  void finishOnAFullDisk(FakeWebSocketConnection &connection, const std::string &id) {
    commandGate.emplace();
    auto gate = *commandGate;
    connection.deliver(commandFrame(interrupt(id)));
    ASSERT_TRUE(settled([&] { return handled.size() == ran + 1; }));
    ++ran;
    System::simulateWriteFailure(dir.path(), ENOSPC);
    gate.resume();
    run();
    // The write of its answer has failed, and so have the retries.
    auto journal = RelayCommandJournal::open(context.get_executor(), dir / "relay-commands.json",
                                             "agent-1", clock);
    EXPECT_FALSE(awaitHere(context, journal->durable()));
    for (int n = 0; n < 3; ++n) {
      clock->advance(30s);
      EXPECT_FALSE(awaitHere(context, journal->durable()));
    }
    journal.reset();
    run();
  }

  TempDir dir{"kestro-relay-disk"};
  std::size_t ran = 0;
};

TEST_F(RelayClientDisk, AResultTheDiskCannotTakeWaitsForItAndARestartAnswersItOnce) {
  // Restarted while the disk is still full: the phone hears only that the command did not
  // complete, never first its result and then that.
  auto first = connectWithJournal();
  ::testing::internal::CaptureStderr();
  finishOnAFullDisk(*first, "c1");
  EXPECT_EQ(resultsFor(*first, "c1").size(), 0u) << "a result not on disk went out";
  restart();
  auto second = connectWithJournal();
  ASSERT_TRUE(settled([&] { return !resultsFor(*second, "c1").empty(); }));
  const auto afterRestart = resultsFor(*second, "c1");
  ASSERT_EQ(afterRestart.size(), 1u);
  EXPECT_EQ(afterRestart.front().error, RelayCommandJournal::interruptedText);
  System::endSimulatedWriteFailure();

  // The disk frees while the result waits: it goes out then, and a restart sends at most the
  // same result again.
  finishOnAFullDisk(*second, "c2");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("命令 c2 的结果写不进磁盘"), std::string::npos) << logged;
  EXPECT_EQ(resultsFor(*second, "c2").size(), 0u);
  System::endSimulatedWriteFailure();
  clock->advance(1min);
  ASSERT_TRUE(settled([&] { return resultsFor(*second, "c2").size() == 1; }));
  const CommandResult heard = resultsFor(*second, "c2").front();
  EXPECT_TRUE(heard.ok);
  restart();
  auto third = connectWithJournal();
  ASSERT_TRUE(settled([&] {
    const auto frames = shape(*third);
    return std::find(frames.begin(), frames.end(), "snapshot") != frames.end() &&
           client->pendingResults().empty();
  }));
  run();
  for (const auto &again : resultsFor(*third, "c2")) {
    EXPECT_EQ(again, heard);
  }
  EXPECT_EQ(ran, 2u);
}

} // namespace
} // namespace kestro::testing
