// The relay client's command journal on disk: a command is recorded before it is acknowledged or
// run and its result before it is sent; a restarted client answers every command it had received
// exactly once and runs none again; the journal forgets settled commands after the window.

#include "agent_core/relay/RelayClientFixture.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "support/TempDir.hpp"

#include <algorithm>

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class RelayCommandJournalTest : public RelayClientFixture {
protected:
  // No write of the journal may still be under way when the loop goes.
  void TearDown() override {
    if (client) {
      awaitHere(context, client->shutdown());
    }
    RelayClientFixture::TearDown();
  }

  std::shared_ptr<FakeWebSocketConnection> connectWithJournal(const std::filesystem::path &file) {
    makeClient(pairedCredentials(),
               [&](RelayClient::Configuration &c) { c.commandJournalURL = file; });
    auto connection = transport->acceptNext();
    client->start();
    run();
    return connection;
  }

  static nlohmann::json journalAt(const std::filesystem::path &file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      return nlohmann::json();
    }
    return nlohmann::json::parse(readFile(file));
  }

  static Strings ids(const nlohmann::json &list, const char *key) {
    Strings out;
    for (const auto &item : list) {
      out.push_back(item[key].get<std::string>());
    }
    return out;
  }

  static std::size_t count(const FakeWebSocketConnection &connection, const std::string &frame) {
    auto frames = shape(connection);
    return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), frame));
  }

  // The result the connection carried for the command.
  CommandResult resultSent(const FakeWebSocketConnection &connection, const std::string &id) {
    const auto frames = shape(connection);
    const auto at = std::find(frames.begin(), frames.end(), "commandResult:" + id) - frames.begin();
    return *openEvent(connection.sent().at(static_cast<std::size_t>(at))).commandResult;
  }

  bool settled(const std::function<bool()> &condition) {
    return runUntil(context, condition, std::chrono::seconds(20));
  }

  TempDir dir{"kestro-relay-journal"};
};

TEST_F(RelayCommandJournalTest, ACommandIsOnDiskBeforeItIsAcknowledgedRunOrAnswered) {
  const auto file = dir / "relay-commands.json";
  Strings seenOnDisk;
  auto connection = connectWithJournal(file);
  auto onDisk = [&](const std::string &what) {
    const std::string text = readFile(file);
    if (text.find(R"("id":"c1")") != std::string::npos) {
      seenOnDisk.push_back(what);
    }
  };
  connection->refuseSendsWhen([&](const std::string &text) {
    if (text.find(R"("type":"ack")") != std::string::npos) {
      onDisk("ack");
    } else if (text.find(R"("commandId":"c1")") != std::string::npos) {
      // The result itself waits in the journal until it has gone out.
      if (readFile(file).find(R"("commandId":"c1")") != std::string::npos) {
        seenOnDisk.push_back("result");
      }
    }
    return false;
  });
  auto handler = [&](const Command &) { onDisk("run"); };
  handledHook = handler;

  connection->deliver(commandFrame(interrupt("c1")));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:c1") == 1; }));
  ASSERT_TRUE(settled([&] { return count(*connection, "ack:c1") == 1; }));
  std::sort(seenOnDisk.begin(), seenOnDisk.end());
  EXPECT_EQ(seenOnDisk, (Strings{"ack", "result", "run"}));
  // Once sent, the journal keeps the id and drops the result.
  ASSERT_TRUE(settled([&] {
    auto journal = journalAt(file);
    return journal.is_object() && journal["entries"].size() == 1 &&
           journal["entries"][0].value("delivered", false) &&
           journal["entries"][0].value("acknowledged", false);
  }));
  EXPECT_FALSE(journalAt(file)["entries"][0].contains("result"));
}

TEST_F(RelayCommandJournalTest, AfterARestartEveryCommandReceivedGetsOneAnswerAndNoneRunsAgain) {
  const auto before = dir / "before" / "relay-commands.json";
  auto first = connectWithJournal(before);
  // c1 is still running when the process dies; c2 finished and went out; c3 finished, but the
  // relay did not take its result.
  commandGate.emplace();
  auto stillRunning = *commandGate;
  first->refuseSendsWhen([](const std::string &text) {
    return text.find(R"("commandId":"c3")") != std::string::npos;
  });
  for (const char *id : {"c1", "c2", "c3"}) {
    first->deliver(commandFrame(interrupt(id)));
  }
  ASSERT_TRUE(settled([&] {
    auto journal = journalAt(before);
    return journal.is_object() && ids(journal["outbox"], "commandId") == Strings{"c3"} &&
           count(*first, "commandResult:c2") == 1 && count(*first, "ack:c3") == 1;
  }));
  ASSERT_EQ(handled.size(), 3u);

  // What a killed process leaves: the journal as it stands, and a temporary of a write cut short.
  const auto after = dir / "after" / "relay-commands.json";
  std::filesystem::create_directories(after.parent_path());
  std::filesystem::copy_file(before, after);
  dir.write("after/.relay-commands.json-0123.tmp", "{\"cut");
  handled.clear();
  awaitHere(context, client->shutdown());

  auto second = connectWithJournal(after);
  for (const char *id : {"c1", "c2", "c3"}) {
    second->deliver(commandFrame(interrupt(id))); // the relay delivers again what it holds
  }
  ASSERT_TRUE(settled([&] { return count(*second, "ack:c3") == 1; }));
  const auto frames = shape(*second);
  EXPECT_EQ(Strings(frames.begin(), frames.begin() + 4),
            (Strings{"ready", "snapshot", "commandResult:c3", "commandResult:c1"}));
  EXPECT_EQ(count(*second, "commandResult:c2"), 0u);
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(resultSent(*second, "c3").ok);
  const CommandResult interrupted = resultSent(*second, "c1");
  EXPECT_FALSE(interrupted.ok);
  EXPECT_EQ(interrupted.error, "电脑上的 Kestro 重启了，这条命令没有完成");

  // Settled commands are forgotten once the window has passed and a new command comes.
  clock->advance(601s);
  second->deliver(commandFrame(interrupt("c4")));
  ASSERT_TRUE(settled([&] {
    auto journal = journalAt(after);
    return ids(journal["entries"], "id") == Strings{"c4"} && journal["outbox"].empty() &&
           count(*second, "ack:c4") == 1;
  }));
  // The leftover temporary is gone; the journal's own writes leave none.
  awaitHere(context, client->shutdown());
  for (const auto &entry : std::filesystem::directory_iterator(after.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "relay-commands.json");
  }
  // c1 ends at last in the first process's journal, whose writes must be over before the end.
  stillRunning.resume();
  auto old = RelayCommandJournal::open(context.get_executor(), before, "agent-1", clock);
  ASSERT_TRUE(settled([&] { return ids(journalAt(before)["outbox"], "commandId").size() == 2; }));
  awaitHere(context, old->quiet());
}

TEST_F(RelayCommandJournalTest, AJournalOfAnotherComputerOrThatDoesNotReadStartsAfresh) {
  for (const std::string &text :
       {std::string(R"({"format":1,"agentId":"agent-9","entries":[{"id":"c1","recordedAt":1,)"
                    R"("answered":false,"delivered":false,"acknowledged":true}],"outbox":[]})"),
        std::string("{\"cut")}) {
    SCOPED_TRACE(text);
    TempDir folder{"kestro-relay-journal"};
    const auto file = folder.write("relay-commands.json", text);
    auto connection = connectWithJournal(file);
    connection->deliver(commandFrame(interrupt("c1")));
    ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:c1") == 1; }));
    EXPECT_TRUE(resultSent(*connection, "c1").ok);
    EXPECT_EQ(handled.size(), 1u);
    handled.clear();
    ASSERT_TRUE(settled([&] { return journalAt(file).value("agentId", "") == "agent-1"; }));
    awaitHere(context, client->shutdown());
  }
}

TEST_F(RelayCommandJournalTest, PastItsBoundTheOldestSettledIdsGoFirstAndUnfinishedOnesStay) {
  auto journal = RelayCommandJournal::inMemory(context.get_executor(), clock);
  auto settle = [&](const std::string &id) {
    journal->answer(id, resultFor(id));
    journal->delivered(id);
    journal->acknowledged(id);
  };
  ASSERT_TRUE(journal->record("running"));
  for (std::size_t n = 0; n < RelayCommandJournal::maxEntries; ++n) {
    clock->advance(1ms);
    const std::string id = "c" + std::to_string(n);
    ASSERT_TRUE(journal->record(id));
    settle(id);
  }
  EXPECT_EQ(journal->entries().size(), RelayCommandJournal::maxEntries);
  EXPECT_TRUE(journal->knows("running")) << "a command without its result is never forgotten";
  EXPECT_FALSE(journal->knows("c0")) << "the oldest settled one went";
  EXPECT_FALSE(journal->record("c1")) << "the second-oldest is still remembered";
  EXPECT_TRUE(journal->record("c0")) << "the forgotten one is new again";
}

} // namespace
} // namespace kestro::testing
