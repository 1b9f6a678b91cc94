// The relay client's command journal on disk: a command is recorded before it is acknowledged or
// run and its result before it is sent; a restarted client answers every command it had received
// exactly once and runs none again; the journal forgets settled commands after the window.

#include "agent_core/relay/RelayClientFixture.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "platform/AppendFile.hpp"
#include "platform/SystemSupport.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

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

  // The journal's lines as JSON, its header first (the zeroed room after them is no line).
  static std::vector<nlohmann::json> journalAt(const std::filesystem::path &file) {
    std::vector<nlohmann::json> lines;
    std::error_code ec;
    if (!std::filesystem::exists(RelayCommandJournal::logFile(file), ec)) {
      return lines;
    }
    std::istringstream text(readFile(RelayCommandJournal::logFile(file)));
    for (std::string line; std::getline(text, line);) {
      if (line.find_first_not_of('\0') != std::string::npos) {
        lines.push_back(nlohmann::json::parse(line));
      }
    }
    return lines;
  }

  // The journal this process has for the file (the client's, while it lives).
  std::shared_ptr<RelayCommandJournal> journalOf(const std::filesystem::path &file) {
    return RelayCommandJournal::open(context.get_executor(), file, "agent-1", clock);
  }

  // The log of the journal at `from` copied to the place of the one at `to`: what a killed
  // process leaves for the next.
  static void copyLog(const std::filesystem::path &from, const std::filesystem::path &to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(RelayCommandJournal::logFile(from),
                               RelayCommandJournal::logFile(to));
  }

  // The journal's outbox by command id.
  static std::map<std::string, CommandResult> answersOf(const RelayCommandJournal &journal) {
    std::map<std::string, CommandResult> answers;
    for (const auto &result : journal.outbox()) {
      answers[result.commandId] = result;
    }
    return answers;
  }

  // The clock's wall time as the log writes it: milliseconds since the epoch.
  std::string loggedNow() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->wallNow().time_since_epoch())
            .count());
  }

  static Strings ids(const std::vector<CommandResult> &results) {
    Strings out;
    for (const auto &result : results) {
      out.push_back(result.commandId);
    }
    return out;
  }

  static Strings ids(const std::vector<Command> &commands) {
    Strings out;
    for (const auto &command : commands) {
      out.push_back(command.id);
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
    const std::string text = readFile(RelayCommandJournal::logFile(file));
    if (text.find(R"("id":"c1")") != std::string::npos) {
      seenOnDisk.push_back(what);
    }
  };
  connection->refuseSendsWhen([&](const std::string &text) {
    if (text.find(R"("type":"ack")") != std::string::npos) {
      onDisk("ack");
    } else if (text.find(R"("commandId":"c1")") != std::string::npos) {
      // The result itself waits in the journal until it has gone out.
      if (readFile(RelayCommandJournal::logFile(file)).find(R"("commandId":"c1")") !=
          std::string::npos) {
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
  // Once the connection has outlived the result by two ping intervals, the journal knows it
  // delivered; the result stays for repeats.
  clock->advance(2 * 30s);
  ASSERT_TRUE(settled([&] {
    const auto *entry = journalOf(file)->find("c1");
    return entry && entry->delivered && entry->acknowledged && entry->result;
  }));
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
  for (const char *id : {"c1", "c2"}) {
    first->deliver(commandFrame(interrupt(id)));
  }
  ASSERT_TRUE(settled([&] { return count(*first, "commandResult:c2") == 1; }));
  // The connection outlives c2's result by two ping intervals: the relay has it. Then c3's
  // result fails to go out, which ends the session.
  clock->advance(2 * 30s);
  first->deliver(commandFrame(interrupt("c3")));
  ASSERT_TRUE(settled([&] {
    return ids(client->pendingResults()) == Strings{"c3"} && count(*first, "ack:c3") == 1 &&
           journalOf(before)->find("c2")->delivered;
  }));
  awaitHere(context, journalOf(before)->quiet());
  ASSERT_EQ(handled.size(), 3u);

  // What a killed process leaves: the journal as it stands, and a temporary of a write cut short.
  const auto after = dir / "after" / "relay-commands.json";
  copyLog(before, after);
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
  // The repeat of c2, which went out before the restart, gets its first result again.
  EXPECT_EQ(count(*second, "commandResult:c2"), 1u);
  EXPECT_EQ(resultSent(*second, "c2"), resultSent(*first, "c2"));
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(resultSent(*second, "c3").ok);
  const CommandResult interrupted = resultSent(*second, "c1");
  EXPECT_FALSE(interrupted.ok);
  EXPECT_EQ(interrupted.error, "电脑上的 Kestro 重启了，这条命令没有完成");

  // Eleven minutes on, a repeat still runs nothing and gets the first result again.
  second->deliver(R"({"type":"something else"})");
  clock->advance(11min);
  second->deliver(commandFrame(interrupt("c4")));
  second->deliver(commandFrame(interrupt("c3")));
  ASSERT_TRUE(settled(
      [&] { return count(*second, "ack:c4") == 1 && count(*second, "commandResult:c3") == 3; }));
  EXPECT_EQ(ids(handled), Strings{"c4"});
  // The leftover temporary is gone; the journal's own writes leave none.
  awaitHere(context, client->shutdown());
  for (const auto &entry : std::filesystem::directory_iterator(after.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "relay-commands.jsonl");
  }
  // c1 ends at last in the first process's journal, whose writes must be over before the end.
  stillRunning.resume();
  auto old = journalOf(before);
  ASSERT_TRUE(settled([&] { return old->outbox().size() == 2; }));
  awaitHere(context, old->quiet());
}

TEST_F(RelayCommandJournalTest, AStartCutByACrashIsAnsweredWithItsTaskOnlyOnceItsPromptWent) {
  const auto before = dir / "before" / "relay-commands.json";
  auto first = connectWithJournal(before);
  // The three starts still run when the process dies: s1 had made its task and handed its
  // prompt over, s3 had made its task only, s2 nothing yet.
  auto start = [](const std::string &id) {
    Command::StartTask payload;
    payload.source = TaskSource::acp;
    payload.connectorId = "fake";
    payload.projectPath = "/work/project";
    payload.prompt = "Fix the parser";
    return Command::makeStartTask(payload, "2024-05-01T09:30:00Z", id, "agent-1");
  };
  std::vector<OneShot<void>> running;
  for (const char *id : {"s1", "s2", "s3"}) {
    running.push_back(commandGate.emplace());
    first->deliver(commandFrame(start(id)));
    ASSERT_TRUE(settled([&] { return handled.size() == running.size(); }));
  }
  awaitHere(context, client->noteTaskMade("s1", "acp:fake:session-1"));
  client->notePromptSent("s1", "acp:fake:session-1");
  awaitHere(context, client->noteTaskMade("s3", "acp:fake:session-3"));
  // Only a command the journal holds open takes a task.
  awaitHere(context, client->noteTaskMade("unknown", "acp:fake:session-2"));
  client->notePromptSent("unknown", "acp:fake:session-2");
  awaitHere(context, journalOf(before)->quiet());
  std::size_t taskLines = 0;
  for (const auto &line : journalAt(before)) {
    taskLines += line.value("op", "") == "task" ? 1 : 0;
  }
  EXPECT_EQ(taskLines, 3u);

  // The journal as the killed process left it.
  const auto after = dir / "after" / "relay-commands.json";
  copyLog(before, after);
  awaitHere(context, client->shutdown());
  auto second = connectWithJournal(after);
  ASSERT_TRUE(settled([&] {
    return count(*second, "commandResult:s1") == 1 && count(*second, "commandResult:s2") == 1 &&
           count(*second, "commandResult:s3") == 1;
  }));
  const CommandResult made = resultSent(*second, "s1");
  EXPECT_TRUE(made.ok);
  EXPECT_EQ(made.taskId, "acp:fake:session-1");
  EXPECT_EQ(made.error, std::nullopt);
  for (const char *id : {"s2", "s3"}) {
    SCOPED_TRACE(id);
    const CommandResult cut = resultSent(*second, id);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.error, RelayCommandJournal::interruptedText);
    EXPECT_EQ(cut.taskId, std::nullopt);
  }
  // A repeat after the restart gets the same answer and starts nothing.
  handled.clear();
  second->deliver(commandFrame(start("s1")));
  ASSERT_TRUE(settled([&] { return count(*second, "commandResult:s1") == 2; }));
  EXPECT_TRUE(handled.empty());

  for (auto &gate : running) {
    gate.resume();
  }
  auto old = journalOf(before);
  ASSERT_TRUE(settled([&] { return old->outbox().size() == 3; }));
  awaitHere(context, old->quiet());
}

TEST_F(RelayCommandJournalTest, TheTaskOfAnOpenStartIsReadFromAChangeLineAndFromARewrite) {
  const auto file = dir / "relay-commands.json";
  const std::string at = loggedNow();
  // A rewrite's entry carries the task; a log carries it as a change of its own.
  dir.write("relay-commands.jsonl",
            R"({"format":2,"agentId":"agent-1"})"
            "\n"
            R"({"op":"entry","id":"s1","recordedAt":)" +
                at +
                R"(,"answered":false,"delivered":false,"acknowledged":true,"taskId":"codex:t-1"})"
                "\n"
                R"({"op":"record","id":"s2","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"record","id":"s3","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"task","id":"s3","taskId":"claude:t-3"})"
                "\n"
                // Lines that mark the prompt's handing over: without the mark the start is cut.
                R"({"op":"entry","id":"s4","recordedAt":)" +
                at +
                R"(,"answered":false,"delivered":false,"acknowledged":true,"taskId":"acp:a:4",)"
                R"("promptSent":false})"
                "\n"
                R"({"op":"entry","id":"s5","recordedAt":)" +
                at +
                R"(,"answered":false,"delivered":false,"acknowledged":true,"taskId":"acp:a:5",)"
                R"("promptSent":true})"
                "\n"
                R"({"op":"record","id":"s6","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"task","id":"s6","taskId":"acp:a:6","promptSent":false})"
                "\n"
                R"({"op":"record","id":"s7","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"task","id":"s7","taskId":"acp:a:7","promptSent":false})"
                "\n"
                R"({"op":"task","id":"s7","taskId":"acp:a:7","promptSent":true})"
                "\n"
                R"({"op":"record","id":"s8","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"task","id":"s8","taskId":"acp:a:8","promptSent":"yes"})"
                "\n");
  auto journal = journalOf(file);
  auto answers = answersOf(*journal);
  ASSERT_EQ(answers.size(), 8u);
  // Lines of the version that wrote no mark: a start that named its task is answered with it.
  EXPECT_TRUE(answers["s1"].ok);
  EXPECT_EQ(answers["s1"].taskId, "codex:t-1");
  EXPECT_FALSE(answers["s2"].ok);
  EXPECT_EQ(answers["s2"].error, RelayCommandJournal::interruptedText);
  EXPECT_TRUE(answers["s3"].ok);
  EXPECT_EQ(answers["s3"].taskId, "claude:t-3");
  for (const auto &[id, taskId] : std::map<std::string, std::optional<std::string>>{
           {"s4", std::nullopt},
           {"s5", "acp:a:5"},
           {"s6", std::nullopt},
           {"s7", "acp:a:7"},
           {"s8", std::nullopt}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answers[id].ok, taskId.has_value());
    EXPECT_EQ(answers[id].taskId, taskId);
    EXPECT_EQ(answers[id].error,
              taskId ? std::nullopt : std::optional<std::string>(RelayCommandJournal::interruptedText));
  }
  awaitHere(context, journal->quiet());
}

TEST_F(RelayCommandJournalTest, TheMarkOfAPromptHandedOverSurvivesARewriteOfTheLog) {
  const auto file = dir / "relay-commands.json";
  auto journal = journalOf(file);
  awaitHere(context, journal->quiet());
  // Written while the disk refuses: the next write is a rewrite of the whole state.
  System::simulateWriteFailure(dir.path(), ENOSPC);
  for (const char *id : {"s1", "s2"}) {
    ASSERT_TRUE(journal->record(id));
    ASSERT_TRUE(journal->madeTask(id, std::string("acp:a:") + id));
  }
  EXPECT_TRUE(journal->promptSent("s1", "acp:a:s1"));
  EXPECT_FALSE(journal->promptSent("unknown", "acp:a:x"));
  awaitHere(context, journal->quiet());
  System::endSimulatedWriteFailure();
  journal->writeAgain();
  awaitHere(context, journal->quiet());
  std::size_t entries = 0;
  for (const auto &line : journalAt(file)) {
    entries += line.value("op", "") == "entry" && line.contains("promptSent") ? 1 : 0;
  }
  EXPECT_EQ(entries, 2u);

  TempDir restarted{"kestro-relay-journal"};
  restarted.write("relay-commands.jsonl", readFile(RelayCommandJournal::logFile(file)));
  auto reopened = RelayCommandJournal::open(context.get_executor(),
                                            restarted / "relay-commands.json", "agent-1", clock);
  auto answers = answersOf(*reopened);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers["s1"].ok);
  EXPECT_EQ(answers["s1"].taskId, "acp:a:s1");
  EXPECT_FALSE(answers["s2"].ok);
  EXPECT_EQ(answers["s2"].error, RelayCommandJournal::interruptedText);
  awaitHere(context, reopened->quiet());
}

TEST_F(RelayCommandJournalTest, ARepeatAfterARestartGetsTheStoredResultAndRunsNothing) {
  const auto file = dir / "relay-commands.json";
  auto first = connectWithJournal(file);
  first->deliver(commandFrame(interrupt("c1")));
  ASSERT_TRUE(settled([&] { return count(*first, "commandResult:c1") == 1; }));
  const CommandResult original = resultSent(*first, "c1");
  first->deliver(R"({"type":"something else"})");
  // The connection outlives the result by two ping intervals: c1 is settled, the kind of entry
  // a memory shorter than a day would forget by the restart below.
  clock->advance(2 * 30s);
  ASSERT_TRUE(settled([&] {
    const auto *entry = journalOf(file)->find("c1");
    return entry && entry->delivered && entry->acknowledged;
  }));
  awaitHere(context, client->shutdown());
  // What the process leaves on disk, read by a new one.
  const auto restarted = dir / "restarted" / "relay-commands.json";
  copyLog(file, restarted);

  clock->advance(23h);
  auto second = connectWithJournal(restarted);
  second->deliver(commandFrame(interrupt("c1")));
  // The first connection never showed the relay had c1's result, so it may go out again from
  // the outbox besides the repeat's answer: it is the first result.
  ASSERT_TRUE(settled(
      [&] { return count(*second, "ack:c1") == 1 && count(*second, "commandResult:c1") >= 1; }));
  EXPECT_EQ(resultSent(*second, "c1"), original);
  EXPECT_EQ(ids(handled), Strings{"c1"});
}

TEST_F(RelayCommandJournalTest, TheAcknowledgementMarkCostsNoSyncAndACrashThatLosesItRunsNothing) {
  const auto file = dir / "relay-commands.json";
  auto acknowledgedOnDisk = [&](const std::filesystem::path &at, const std::string &id) {
    const auto lines = journalAt(at);
    return std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json &line) {
      return line.value("op", "") == "acknowledged" && line.value("id", "") == id;
    });
  };
  const CommandResult original = resultFor("c1");
  {
    auto journal = journalOf(file);
    journal->record("c1");
    journal->answer("c1", original);
    awaitHere(context, journal->quiet());
    // Everything the journal waits for is on disk once the acknowledgement went out, and its
    // mark is not among it: it has no write of its own.
    journal->acknowledged("c1");
    awaitHere(context, journal->durable());
    EXPECT_FALSE(acknowledgedOnDisk(file, "c1"));

    // A crash now leaves the log as it is.
    const auto crashed = dir / "crashed" / "relay-commands.json";
    copyLog(file, crashed);
    // Otherwise the mark goes with the next change, or when the journal is brought to quiet.
    journal->record("c2");
    awaitHere(context, journal->durable());
    EXPECT_TRUE(acknowledgedOnDisk(file, "c1"));
  }

  // The restarted process acknowledges the relay's repeat again and answers it with the stored
  // result, running nothing.
  auto restarted = connectWithJournal(dir / "crashed" / "relay-commands.json");
  restarted->deliver(commandFrame(interrupt("c1")));
  ASSERT_TRUE(settled([&] {
    return count(*restarted, "ack:c1") == 1 && count(*restarted, "commandResult:c1") >= 1;
  }));
  EXPECT_EQ(resultSent(*restarted, "c1"), original);
  EXPECT_TRUE(handled.empty());
}

TEST_F(RelayCommandJournalTest, AJournalOfTheEarlierFormIsReadAndRewrittenLosingNothing) {
  const std::string result = R"({"commandId":"c3","ok":true,"finishedAt":"2024-05-01T09:30:00Z"})";
  const std::string at = loggedNow();
  // Settled commands enough to make the one-line document larger than any line of the log.
  std::string settledEntries;
  for (int n = 0; n < 12000; ++n) {
    settledEntries += R"({"id":"settled-)" + std::to_string(n) + R"(","recordedAt":)" + at +
                      R"(,"answered":true,"delivered":true,"acknowledged":true},)";
  }
  ASSERT_GT(settledEntries.size(), RelayCommandJournal::maxLineBytes);
  const auto file = dir.write(
      "relay-commands.json",
      R"({"format":1,"agentId":"agent-1","entries":[)" + settledEntries +
          R"({"id":"c1","recordedAt":)" + at +
          R"(,"answered":true,"delivered":true,"acknowledged":true},{"id":"c2","recordedAt":)" +
          at +
          R"(,"answered":false,"delivered":false,"acknowledged":true},{"id":"c3","recordedAt":)" +
          at + R"(,"answered":true,"delivered":false,"acknowledged":true,"result":)" + result +
          R"(}],"outbox":[)" + result + "]}");
  auto connection = connectWithJournal(file);
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:c2") == 1; }));
  EXPECT_EQ((Strings{shape(*connection)[2], shape(*connection)[3]}),
            (Strings{"commandResult:c3", "commandResult:c2"}));
  EXPECT_EQ(resultSent(*connection, "c2").error, "电脑上的 Kestro 重启了，这条命令没有完成");
  for (const char *id : {"c1", "c2", "c3"}) {
    connection->deliver(commandFrame(interrupt(id)));
  }
  ASSERT_TRUE(settled([&] { return count(*connection, "ack:c3") == 1; }));
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(journalOf(file)->knows("settled-11999"));
  awaitHere(context, client->shutdown());
  const auto lines = journalAt(file);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["format"], 2);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the earlier form is gone once the log has it";
}

// An earlier form written in another order of members, with members and nesting that are no
// entries: each element of the two lists is read on its own, entries before the outbox.
TEST_F(RelayCommandJournalTest, AnEarlierFormReadsWhateverTheOrderAndNestingOfItsMembers) {
  const std::string at = loggedNow();
  const std::string longId(RelayCommandJournal::maxIdBytes, 'l');
  const std::string result = R"({"commandId":")" + longId +
                             R"(","ok":false,"error":"x","finishedAt":"2024-05-01T09:30:00Z"})";
  const auto file = dir.write(
      "relay-commands.json",
      R"({"outbox":[)" + result + R"(],"meta":{"entries":[{"id":"decoy","recordedAt":)" + at +
          R"(}]},"extra":[[{"id":"decoy"}],7],"entries":[)" +
          R"({"id":"c1","recordedAt":)" + at +
          R"(,"answered":true,"delivered":true,"acknowledged":true,"more":[[1],{"a":[]}]},)" +
          R"({"id":")" + longId + R"(","recordedAt":)" + at +
          R"(,"answered":true,"delivered":false,"acknowledged":true,"result":)" + result +
          R"(}],"agentId":"agent-1","format":1})");
  {
    auto journal = journalOf(file);
    EXPECT_TRUE(journal->knows("c1"));
    EXPECT_FALSE(journal->knows("decoy"));
    ASSERT_EQ(journal->outbox().size(), 1u);
    EXPECT_EQ(journal->outbox().front().commandId, longId);
    // The outbox holds its command's own result, not a second copy of it.
    ASSERT_NE(journal->find(longId), nullptr);
    EXPECT_EQ(&journal->outbox().front(), journal->find(longId)->result.get());
    awaitHere(context, journal->quiet());
  }
  // The log it was rewritten as reads back the same.
  auto reread = journalOf(file);
  EXPECT_TRUE(reread->knows("c1"));
  ASSERT_EQ(reread->outbox().size(), 1u);
  EXPECT_EQ(reread->outbox().front().commandId, longId);
  EXPECT_FALSE(reread->knows(longId.substr(0, StoredCommandId::inlineBytes)));
  awaitHere(context, reread->quiet());
}

TEST_F(RelayCommandJournalTest, LoadingAppliesTheLimitsAndAChangeAppendsOnlyItself) {
  const auto file = dir / "relay-commands.json";
  constexpr std::size_t undelivered = 150;
  {
    auto journal = journalOf(file);
    for (std::size_t n = 0; n < undelivered; ++n) {
      const std::string id = "c" + std::to_string(n);
      journal->record(id);
      journal->answer(id, resultFor(id));
      journal->acknowledged(id);
    }
    awaitHere(context, journal->quiet());
  }
  // None of them had reached the phone: a reload drops none for the outbox's bound (their
  // marks of going out may have been lost with the process).
  auto journal = journalOf(file);
  ASSERT_EQ(journal->outbox().size(), undelivered);
  EXPECT_EQ(journal->outbox().front().commandId, "c0");
  EXPECT_EQ(journal->entries().size(), undelivered) << "every id is still remembered";
  awaitHere(context, journal->quiet());
  // What the log holds, its zeroed room left out.
  const auto held = [&] {
    const std::string bytes = readFile(RelayCommandJournal::logFile(file));
    return bytes.find_last_not_of('\0') + 1;
  };
  const std::size_t size = held();
  journal->record("new");
  awaitHere(context, journal->quiet());
  EXPECT_LT(held() - size, 200u);
}

TEST_F(RelayCommandJournalTest, TheLogsRoomIsGrownAheadOfItsBatchesWhateverTheyUseUp) {
  // The room is grown between batches, so that no command's append has to grow it: once the
  // journal is quiet, at least twice the piece it grows by is left, round after round of
  // batches that use it up.
  const auto file = dir / "relay-commands.json";
  const auto log = RelayCommandJournal::logFile(file);
  const auto roomLeft = [&] {
    const std::string bytes = readFile(log);
    return bytes.size() - (bytes.find_last_not_of('\0') + 1);
  };
  int serial = 0;
  auto journal = journalOf(file);
  for (int round = 0; round < 6; ++round) {
    // About 300 KiB of lines in batches of a few commands each.
    for (int batch = 0; batch < 50; ++batch) {
      for (int n = 0; n < 3; ++n) {
        const std::string id = "c" + std::to_string(serial++);
        CommandResult result = resultFor(id);
        result.error = std::string(2000, 'e');
        journal->record(id);
        journal->answer(id, result);
      }
      awaitHere(context, journal->durable());
    }
    awaitHere(context, journal->quiet());
    EXPECT_GE(roomLeft(), 2 * System::AppendFile::roomBytes) << "round " << round;
  }
  // A change made while the writer is on the room, and nothing after it: written all the same.
  int stored = 0;
  for (int n = 0; n < 20; ++n) {
    auto command = [&, n]() -> Awaitable<void> {
      journal->record("first-" + std::to_string(n));
      co_await journal->durable();
      journal->record("then-" + std::to_string(n));
      if (co_await journal->durable()) {
        ++stored;
      }
    };
    journal->spawn("test command", std::move(command));
    ASSERT_TRUE(settled([&] { return stored == n + 1; })) << n;
  }
  journal.reset();
  auto reopened = journalOf(file);
  EXPECT_TRUE(reopened->find("c" + std::to_string(serial - 1))) << "the room reads as no line";
}

TEST_F(RelayCommandJournalTest, AfterARestartEveryResultThatWentOutWithoutProofGoesOutAgain) {
  // Three outboxes' worth of results went out on a connection the relay never showed it read,
  // and ten more never went out: beyond the outbox's bound for the ten, all of them reload.
  const auto file = dir / "relay-commands.json";
  constexpr std::size_t wentOut = 150;
  constexpr std::size_t unsent = 10;
  {
    auto journal = journalOf(file);
    for (std::size_t n = 0; n < wentOut + unsent; ++n) {
      const std::string id = "c" + std::to_string(n);
      journal->record(id);
      journal->answer(id, resultFor(id));
      if (n < wentOut) {
        journal->wentOut(id);
      }
    }
    awaitHere(context, journal->quiet());
  }
  // A damaged last line has the first opening rewrite the log: the second reads the rewrite.
  {
    std::ofstream log(RelayCommandJournal::logFile(file), std::ios::app);
    log << "{\"op\":\"ans";
  }
  for (int reopened = 0; reopened < 2; ++reopened) {
    auto journal = journalOf(file);
    ASSERT_EQ(journal->outbox().size(), wentOut + unsent);
    EXPECT_EQ(journal->outbox().front().commandId, "c0");
    awaitHere(context, journal->quiet());
  }
}

TEST_F(RelayCommandJournalTest, ALastLineCutJustBeforeItsLineBreakLosesNothingAfterIt) {
  // A power cut can leave the last change whole but without its line break. It reads; what is
  // recorded after it must not be glued to it, or the next opening loses that too.
  const auto file = dir / "relay-commands.json";
  {
    auto journal = journalOf(file);
    journal->record("before");
    awaitHere(context, journal->quiet());
  }
  const auto log = RelayCommandJournal::logFile(file);
  std::string text = readFile(log);
  text.resize(text.find_last_not_of('\0') + 1); // the zeroed room after the lines left out
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  dir.write(log.filename().string(), text);
  {
    auto journal = journalOf(file);
    ASSERT_TRUE(journal->knows("before"));
    journal->record("after");
    awaitHere(context, journal->quiet());
  }
  auto journal = journalOf(file);
  EXPECT_TRUE(journal->knows("before"));
  EXPECT_TRUE(journal->knows("after"));
}

TEST_F(RelayCommandJournalTest, AChangeCutInTheRoomAfterTheLogLosesNothingBeforeOrAfterIt) {
  // The log keeps zeroed room after its lines, and a crash in the middle of an append leaves
  // the start of a line there with zeros after it: that line is skipped, and neither the lines
  // before it nor what is recorded after the restart are lost.
  const auto file = dir / "relay-commands.json";
  const auto log = RelayCommandJournal::logFile(file);
  {
    auto journal = journalOf(file);
    journal->record("before");
    awaitHere(context, journal->quiet());
    journal->record("cut");
    awaitHere(context, journal->quiet());
  }
  std::string bytes = readFile(log);
  const std::size_t end = bytes.find_last_not_of('\0') + 1;
  ASSERT_LT(end, bytes.size()) << "the log keeps room after its lines";
  const std::size_t cut = bytes.rfind("\"cut\"", end);
  ASSERT_NE(cut, std::string::npos);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(cut) + 3, bytes.end(), '\0');
  dir.write(log.filename().string(), bytes);
  {
    auto journal = journalOf(file);
    EXPECT_TRUE(journal->knows("before"));
    EXPECT_FALSE(journal->knows("cut"));
    journal->record("after");
    awaitHere(context, journal->quiet());
  }
  auto journal = journalOf(file);
  EXPECT_TRUE(journal->knows("before"));
  EXPECT_TRUE(journal->knows("after"));
}

TEST_F(RelayCommandJournalTest, WhatComesAfterARewriteOfTheLogIsInTheFileItLeft) {
  // Refused ids churn through their bounded memory: the log, appended to all along, grows past
  // what it describes and is rewritten while the journal lives.
  const auto file = dir / "relay-commands.json";
  {
    auto journal = journalOf(file);
    for (std::size_t n = 0; n < 2 * RelayCommandJournal::maxRefusals; ++n) {
      const std::string id = "junk-" + std::to_string(n);
      journal->recordRefusal(id);
      journal->answer(id, resultFor(id));
      journal->delivered(id);
      journal->acknowledged(id);
      if (n % 500 == 0) {
        awaitHere(context, journal->quiet());
      }
    }
    awaitHere(context, journal->quiet());
    journal->record("later");
    awaitHere(context, journal->quiet());
  }
  EXPECT_TRUE(journalOf(file)->knows("later"));
}

TEST_F(RelayCommandJournalTest, ChangesMadeWhileTheLogIsCompactedAreInTheLogThatReplacesIt) {
  // Commands keep coming between junk frames, whose churn through their bounded memory grows
  // the log past what it describes again and again: their batches are written while
  // compactions are written beside the log.
  const auto file = dir / "relay-commands.json";
  constexpr int commands = 3000;
  {
    auto journal = journalOf(file);
    for (int n = 0; n < commands; ++n) {
      for (const std::string &id :
           {"c" + std::to_string(n), "junk-a" + std::to_string(n), "junk-b" + std::to_string(n)}) {
        if (id[0] == 'c') {
          journal->record(id);
        } else {
          journal->recordRefusal(id);
        }
        journal->answer(id, resultFor(id));
        journal->delivered(id);
        journal->acknowledged(id);
      }
      context.poll();
    }
    awaitHere(context, journal->quiet());
  }
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "relay-commands.jsonl") << "no compaction left behind";
  }
  EXPECT_LT(journalAt(file).size(), 3u * 4 * commands) << "the log was compacted";
  auto journal = journalOf(file);
  for (int n = 0; n < commands; ++n) {
    const auto *entry = journal->find("c" + std::to_string(n));
    ASSERT_TRUE(entry && entry->answered && entry->delivered && entry->acknowledged) << n;
  }
  EXPECT_TRUE(journal->outbox().empty());
  EXPECT_TRUE(journal->find("c" + std::to_string(commands - 1))->result);
}

TEST_F(RelayCommandJournalTest, AKillWhileTheLogIsCompactedLosesNoStoredCommandNorResult) {
  // The log is taken as a killed process would leave it, again and again while compactions are
  // written beside it and replace it (junk frames' churn through their bounded memory grows it
  // past what it describes): every copy, opened, knows every command whose record was reported
  // on disk, and sends again every result reported on disk that was not delivered.
  const auto file = dir / "relay-commands.json";
  const auto log = RelayCommandJournal::logFile(file);
  auto journal = journalOf(file);
  std::set<std::string> recorded;
  std::set<std::string> answered;
  const auto undelivered = [](int n) { return n % 5 == 0; };
  const auto compacting = [&] {
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".tmp") {
        return true;
      }
    }
    return false;
  };
  std::size_t failures = 0;
  const auto killedNow = [&] {
    // What was reported on disk, then the file as it stands.
    const std::set<std::string> wasRecorded = recorded;
    const std::set<std::string> wasAnswered = answered;
    TempDir killed{"kestro-relay-journal-killed"};
    std::error_code ec;
    if (std::filesystem::exists(log, ec)) {
      killed.write(log.filename().string(), readFile(log));
    }
    boost::asio::io_context io;
    {
      auto copy =
          RelayCommandJournal::open(io.get_executor(), killed / file.filename(), "agent-1", clock);
      for (const auto &id : wasRecorded) {
        failures += copy->knows(id) ? 0 : 1;
        EXPECT_TRUE(copy->knows(id)) << id;
      }
      for (const auto &id : wasAnswered) {
        const auto *entry = copy->find(id);
        const bool kept = entry && entry->answered;
        const bool waits = !undelivered(std::stoi(id.substr(1))) ||
                           std::find(copy->outbox().begin(), copy->outbox().end(), resultFor(id)) !=
                               copy->outbox().end();
        failures += kept && waits ? 0 : 1;
        EXPECT_TRUE(kept && waits) << id;
      }
    }
    io.run();
  };
  constexpr int commands = 1500;
  int killsWhileCompacting = 0;
  int settled = 0;
  for (int n = 0; n < commands; ++n) {
    const std::string id = "c" + std::to_string(n);
    auto command = [&, id, n]() -> Awaitable<void> {
      journal->record(id);
      const bool stored = co_await journal->durable();
      if (stored) {
        recorded.insert(id);
      }
      journal->answer(id, resultFor(id));
      const bool answerStored = co_await journal->durable();
      if (answerStored) {
        answered.insert(id);
      }
      if (!undelivered(n)) {
        journal->delivered(id);
        journal->acknowledged(id);
      }
      ++settled;
    };
    journal->spawn("test command", std::move(command));
    for (const std::string &junk : {"junk-a" + std::to_string(n), "junk-b" + std::to_string(n)}) {
      journal->recordRefusal(junk);
      journal->answer(junk, resultFor(junk));
      journal->delivered(junk);
      journal->acknowledged(junk);
    }
    // Each command's record and answer on disk before the next, so that the log grows as fast
    // as the commands come however slow the pool is; and one handler at a time, since a
    // compaction is written on the pool but taken up and put in the log's place by handlers
    // here: one that was written is seen between two of them.
    bool killed = false;
    while (settled <= n) {
      if (context.run_one() == 0) {
        if (context.stopped()) {
          context.restart();
        }
        std::this_thread::yield();
        continue;
      }
      if (!killed && compacting() && killsWhileCompacting < 20) {
        ++killsWhileCompacting;
        killedNow();
        killed = true;
      }
    }
    if (!killed && n % 250 == 0) {
      killedNow();
    }
    ASSERT_EQ(failures, 0u) << "after command " << n;
  }
  awaitHere(context, journal->quiet());
  killedNow();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(commands));
  EXPECT_GT(killsWhileCompacting, 0) << "no kill fell while a compaction was under way";
  EXPECT_LT(journalAt(file).size(), 10u * commands) << "the log was compacted";
}

TEST_F(RelayCommandJournalTest, AFloodOfRefusalsFasterThanTheirAnswersSettleStaysBounded) {
  // A relay's junk frames, answered and acknowledged, their results not yet shown to be at the
  // relay (that takes a minute): the refusals' memory still keeps its bound.
  auto journal = RelayCommandJournal::inMemory(context.get_executor(), clock);
  for (std::size_t n = 0; n < 5 * RelayCommandJournal::maxRefusals; ++n) {
    const std::string id = "junk-" + std::to_string(n);
    ASSERT_TRUE(journal->recordRefusal(id));
    journal->answer(id, resultFor(id));
    journal->acknowledged(id);
    ASSERT_LE(journal->refusals().size(), 3 * RelayCommandJournal::maxRefusals) << n;
  }
  journal->record("real");
  EXPECT_TRUE(journal->knows("real"));
  awaitHere(context, journal->quiet());
}

TEST_F(RelayCommandJournalTest, ACommandThatCannotBeRecordedIsRefusedNotRun) {
  // The journal's folder is a file: nothing can be written there.
  dir.write("blocked", "");
  auto connection = connectWithJournal(dir / "blocked" / "relay-commands.json");
  connection->deliver(commandFrame(interrupt("c1")));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:c1") == 1; }));
  EXPECT_TRUE(handled.empty());
  const CommandResult refused = resultSent(*connection, "c1");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "电脑上的命令记录写不进磁盘（磁盘满了？），这条命令没有执行");
}

TEST_F(RelayCommandJournalTest, ADiskThatFillsUpAndFreesAgainRefusesOnlyWhileFullAndLosesNothing) {
  const auto file = dir / "relay-commands.json";
  auto connection = connectWithJournal(file);
  connection->deliver(commandFrame(interrupt("c1")));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:c1") == 1; }));

  System::simulateWriteFailure(dir.path(), ENOSPC);
  connection->deliver(commandFrame(interrupt("c2")));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:c2") == 1; }));
  const CommandResult refused = resultSent(*connection, "c2");
  EXPECT_EQ(refused.error, "电脑上的命令记录写不进磁盘（磁盘满了？），这条命令没有执行");
  System::endSimulatedWriteFailure();

  connection->deliver(commandFrame(interrupt("c3")));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:c3") == 1; }));
  EXPECT_TRUE(resultSent(*connection, "c3").ok);
  EXPECT_EQ(ids(handled), (Strings{"c1", "c3"}));
  awaitHere(context, client->shutdown());

  // A new process reads all three; the refused one keeps its refusal and still runs nothing.
  const auto restarted = dir / "restarted" / "relay-commands.json";
  copyLog(file, restarted);
  handled.clear();
  auto second = connectWithJournal(restarted);
  for (const char *id : {"c1", "c2", "c3"}) {
    second->deliver(commandFrame(interrupt(id)));
  }
  ASSERT_TRUE(settled([&] { return count(*second, "ack:c3") == 1; }));
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(resultSent(*second, "c2"), refused);
}

TEST_F(RelayCommandJournalTest, AFrameThatDoesNotOpenLeavesNoLineAndIsRefusedAlikeAfterARestart) {
  const auto file = dir / "relay-commands.json";
  auto first = connectWithJournal(file);
  const PairKey stranger = PairKey::random();
  // The log's first write holds the whole state: the frame comes after it, as appends do.
  first->deliver(commandFrame(interrupt("c1")));
  ASSERT_TRUE(settled([&] { return count(*first, "commandResult:c1") == 1; }));
  first->deliver(commandFrame(interrupt("junk"), stranger));
  first->deliver(commandFrame(interrupt("junk"), stranger));
  ASSERT_TRUE(settled([&] {
    return count(*first, "commandResult:c1") == 1 && count(*first, "ack:junk") == 2;
  }));
  ASSERT_EQ(count(*first, "commandResult:junk"), 1u);
  const CommandResult refused = resultSent(*first, "junk");
  EXPECT_EQ(refused.error, "这条命令解不开（可能来自另一次配对），电脑没有执行");
  awaitHere(context, client->shutdown());
  for (const auto &line : journalAt(file)) {
    EXPECT_NE(line.value("id", ""), "junk") << line.dump();
  }

  // A new process knows c1 and nothing of the frame: its repeat is refused again, in the same
  // words, and nothing of the first refusal goes out again.
  const auto restarted = dir / "restarted" / "relay-commands.json";
  copyLog(file, restarted);
  handled.clear();
  auto second = connectWithJournal(restarted);
  second->deliver(commandFrame(interrupt("junk"), stranger));
  second->deliver(commandFrame(interrupt("c1")));
  ASSERT_TRUE(settled([&] {
    return count(*second, "ack:junk") == 1 && count(*second, "ack:c1") == 1;
  }));
  EXPECT_TRUE(handled.empty());
  ASSERT_EQ(count(*second, "commandResult:junk"), 1u);
  const CommandResult again = resultSent(*second, "junk");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, refused.error);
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
    ASSERT_TRUE(settled([&] {
      const auto lines = journalAt(file);
      return !lines.empty() && lines[0].value("agentId", "") == "agent-1";
    }));
    awaitHere(context, client->shutdown());
  }
}

TEST_F(RelayCommandJournalTest, LinesOfAnotherShapeAreSkippedLikeAnyUnreadableLine) {
  const std::string at = loggedNow();
  const std::string header = R"({"format":2,"agentId":"agent-1"})";
  const std::string longId(RelayCommandJournal::maxIdBytes + 1, 'x');
  for (const std::string &bad : {
           std::string(R"({"op":4500000000})"),
           std::string(R"({"op":"record","id":5,"recordedAt":)") + at + "}",
           std::string(R"({"op":"record","id":"bad","recordedAt":"soon"})"),
           std::string(R"({"op":"record","id":"bad","recordedAt":9223372036854775807})"),
           std::string(R"({"op":"record","id":"bad","recordedAt":18446744073709551615})"),
           std::string(R"({"op":"entry","id":"bad","recordedAt":)") + at +
               R"(,"answered":"yes","refused":1,"taskId":[]})",
           std::string(R"({"op":"forgotten","until":-9223372036854775807})"),
           std::string(R"({"op":"task","id":"good","taskId":7})"),
           std::string(R"({"op":"record","id":")") + longId + R"(","recordedAt":)" + at + "}",
           // A tampered id far past any line's bound is neither parsed nor kept.
           std::string(R"({"op":"record","id":")") + std::string(50 << 20, 'y') +
               R"(","recordedAt":)" + at + "}",
       }) {
    SCOPED_TRACE(bad.substr(0, 120));
    TempDir folder{"kestro-relay-journal"};
    folder.write("relay-commands.jsonl", header + "\n" + bad + "\n" +
                                             R"({"op":"record","id":"good","recordedAt":)" + at +
                                             "}\n");
    std::shared_ptr<RelayCommandJournal> journal;
    ASSERT_NO_THROW(journal = RelayCommandJournal::open(
                        context.get_executor(), folder / "relay-commands.json", "agent-1", clock));
    EXPECT_TRUE(journal->knows("good"));
    EXPECT_FALSE(journal->knows(longId));
    awaitHere(context, journal->quiet());
  }
}

TEST_F(RelayCommandJournalTest, AResultStoredUnderAnotherCommandsIdIsDroppedAndTheCommandCut) {
  const std::string at = loggedNow();
  const std::string result = R"({"commandId":"c9","finishedAt":"2024-05-01T09:30:00Z","ok":true})";
  dir.write("relay-commands.jsonl",
            R"({"format":2,"agentId":"agent-1"})"
            "\n"
            R"({"op":"record","id":"c1","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"answer","id":"c1","refused":false,"result":)" +
                result +
                "}\n"
                R"({"op":"answer","id":"c2","refused":false,"recordedAt":)" +
                at + R"(,"result":)" + result +
                "}\n"
                R"({"op":"entry","id":"c3","recordedAt":)" +
                at +
                R"(,"answered":true,"delivered":false,"acknowledged":true,"result":)" + result +
                "}\n");
  auto journal = journalOf(dir / "relay-commands.json");
  auto answers = answersOf(*journal);
  for (const auto &[id, sent] : answers) {
    EXPECT_NE(journal->find(id), nullptr) << id;
  }
  EXPECT_FALSE(journal->knows("c9"));
  ASSERT_EQ(answers.size(), 3u);
  for (const char *id : {"c1", "c2", "c3"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(answers[id].ok);
    EXPECT_EQ(answers[id].error, RelayCommandJournal::interruptedText);
  }
  awaitHere(context, journal->quiet());
}

TEST_F(RelayCommandJournalTest, RestartsOnAFullDiskAnswerACutCommandAlwaysAlike) {
  const std::string at = loggedNow();
  dir.write("relay-commands.jsonl",
            R"({"format":2,"agentId":"agent-1"})"
            "\n"
            R"({"op":"record","id":"c1","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"record","id":"s1","recordedAt":)" +
                at +
                "}\n"
                R"({"op":"task","id":"s1","taskId":"acp:a:1","promptSent":true})"
                "\n");
  // Each restart's answers go out although the full disk keeps them from being stored: the next
  // restart, minutes later, must answer the same.
  System::simulateWriteFailure(dir.path(), ENOSPC);
  std::vector<std::vector<CommandResult>> restarts;
  for (int restart = 0; restart < 3; ++restart) {
    auto journal = journalOf(dir / "relay-commands.json");
    std::vector<CommandResult> answers(journal->outbox().begin(), journal->outbox().end());
    std::sort(answers.begin(), answers.end(),
              [](const auto &a, const auto &b) { return a.commandId < b.commandId; });
    restarts.push_back(std::move(answers));
    awaitHere(context, journal->quiet());
    clock->advance(7min + 321ms);
  }
  System::endSimulatedWriteFailure();
  ASSERT_EQ(restarts[0].size(), 2u);
  EXPECT_EQ(restarts[0][0].error, RelayCommandJournal::interruptedText);
  EXPECT_EQ(restarts[0][1].taskId, "acp:a:1");
  EXPECT_EQ(restarts[1], restarts[0]);
  EXPECT_EQ(restarts[2], restarts[0]);
}

TEST_F(RelayCommandJournalTest, AJournalThatStartsAfreshRefusesWhatWasCreatedBeforeIt) {
  // A header that does not read, of another shape, an unknown format, an earlier form that does
  // not decode: what the file held is lost, and any command created before may have run.
  for (const std::string &text : {
           std::string("{\"cut"),
           std::string(R"({"format":"2","agentId":"agent-1"})"),
           std::string(R"({"format":2,"agentId":7})"),
           std::string(R"([2,"agent-1"])"),
           std::string(R"({"format":3,"agentId":"agent-1"})"),
           std::string(R"({"format":1,"agentId":"agent-1","entries":"none","outbox":[]})"),
           std::string(R"({"format":1,"agentId":"agent-1","entries":[{"id":[]}],"outbox":[]})"),
           std::string(R"({"format":1,"agentId":"agent-1","entries":[]})"),
           std::string(R"({"format":1,"agentId":"agent-1","entries":[],"outbox":[{"ok":1}]})"),
           R"({"format":1,"agentId":"agent-1","entries":[)" + std::string(600, '[') +
               std::string(600, ']') + R"(],"outbox":[]})",
           std::string(R"({"format":1,"agentId":"agent-1","entries":[],"outbox":[]},)"),
       }) {
    SCOPED_TRACE(text);
    TempDir folder{"kestro-relay-journal"};
    folder.write("relay-commands.jsonl", text + "\n");
    std::shared_ptr<RelayCommandJournal> journal;
    ASSERT_NO_THROW(journal = RelayCommandJournal::open(
                        context.get_executor(), folder / "relay-commands.json", "agent-1", clock));
    const auto stamp = [&](Duration offset) {
      return ProtocolJSON::timestamp(clock->wallNow() + offset);
    };
    EXPECT_TRUE(journal->refusesAsReplay(stamp(-1min)));
    EXPECT_FALSE(journal->refusesAsReplay(stamp(0s))) << "created as it opened";
    awaitHere(context, journal->quiet());
    // The line is kept across the rewrite it starts.
    journal.reset();
    auto reread = RelayCommandJournal::open(context.get_executor(), folder / "relay-commands.json",
                                            "agent-1", clock);
    EXPECT_TRUE(reread->refusesAsReplay(stamp(-1min)));
    awaitHere(context, reread->quiet());
  }
}

TEST_F(RelayCommandJournalTest, APhoneClockFarBehindIsToldApartFromACommandTooOldAndNamed) {
  // The memory forgot commands created up to two days ago.
  const auto millis = [](WallTime t) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  const auto file =
      dir.write("relay-commands.jsonl", R"({"format":2,"agentId":"agent-1","forgottenCreated":)" +
                                            millis(clock->wallNow() - 48h) + "}\n");
  auto connection = connectWithJournal(dir / "relay-commands.json");
  const auto stamped = [&](const std::string &id, Duration offset) {
    return commandFrame(Command::makeInterrupt(Command::Interrupt{"task-1"},
                                               ProtocolJSON::timestamp(clock->wallNow() + offset),
                                               id, "agent-1"));
  };
  const auto errorOf = [&](const std::string &id) {
    return resultSent(*connection, id).error.value_or("");
  };
  const std::string tooOld =
      "这条命令发出的时间太早，电脑已经记不清它是否执行过，所以没有执行；请重新发送";
  // A relay's replay of a forgotten command between the phone's own commands: too old.
  connection->deliver(stamped("p1", 0s));
  connection->deliver(stamped("old", -50h));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:old") == 1; }));
  EXPECT_EQ(errorOf("old"), tooOld);
  // A phone whose clock is sixty hours behind: its first command cannot be told from a replay,
  // the next ones agree with it, and the refusal names the clock.
  clock->advance(1min);
  connection->deliver(stamped("b1", -60h));
  clock->advance(1min);
  connection->deliver(stamped("b2", -60h));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:b2") == 1; }));
  EXPECT_EQ(errorOf("b1"), tooOld);
  EXPECT_EQ(errorOf("b2"),
            "手机上的时间比这台电脑上的慢了约 60 小时，电脑分不清这条命令是新发的还是"
            "被重放的旧命令，所以没有执行；请把手机和电脑的时间都设为自动同步后重新发送");
  // Behind, but within what the memory covers: it runs.
  connection->deliver(stamped("b3", -40h));
  ASSERT_TRUE(settled([&] { return count(*connection, "commandResult:b3") == 1; }));
  EXPECT_EQ(ids(handled), (Strings{"p1", "b3"}));
  (void)file;
}

// What the relay client does with a command that opens: a repeat of a remembered id is answered
// from memory, one created before what the memory covers is refused, a new one runs.
class JournalMemoryTest : public RelayCommandJournalTest {
protected:
  std::shared_ptr<RelayCommandJournal> journal =
      RelayCommandJournal::inMemory(context.get_executor(), clock);

  std::string arrive(const std::string &id, const std::string &createdAt) {
    if (journal->knows(id)) {
      return "repeat";
    }
    if (journal->refusesAsReplay(createdAt)) {
      return "refused";
    }
    journal->record(id, createdAt);
    return "run";
  }
  std::string arriveNow(const std::string &id) { return arrive(id, stampIn(0s)); }
  std::string stampIn(Duration offset) const {
    return ProtocolJSON::timestamp(clock->wallNow() + offset);
  }
  void settle(const std::string &id) {
    journal->answer(id, resultFor(id));
    journal->delivered(id);
    journal->acknowledged(id);
  }
};

TEST_F(JournalMemoryTest, ARunCommandIsNeverRunAgainWithinTheLongMemoryWhateverTheCount) {
  const std::string created = stampIn(0s);
  ASSERT_EQ(arrive("target", created), "run");
  settle("target");
  ASSERT_EQ(arriveNow("running"), "run");
  // Forty thousand newer commands within 47 hours, every one settled.
  constexpr int newer = 40000;
  for (int n = 0; n < newer; ++n) {
    clock->advance(Duration(47h) / newer);
    const std::string id = "c" + std::to_string(n);
    ASSERT_EQ(arriveNow(id), "run");
    settle(id);
  }
  EXPECT_EQ(arrive("target", created), "repeat");
  // Only the newest results are kept for repeats; the ids stay.
  EXPECT_FALSE(journal->find("c0")->result);
  EXPECT_TRUE(journal->find("c" + std::to_string(newer - 1))->result);

  // Past the long memory the settled ones go, but not one still running; a replay of a
  // forgotten one is refused by its sealed time, and the phone's new commands still run.
  clock->advance(2h);
  ASSERT_EQ(arriveNow("fresh"), "run");
  EXPECT_FALSE(journal->knows("target"));
  EXPECT_TRUE(journal->knows("running"));
  EXPECT_EQ(arrive("target", created), "refused");
  EXPECT_EQ(arrive("late", stampIn(-6h)), "run") << "a phone some hours behind still gets through";
}

TEST_F(JournalMemoryTest, PastItsBoundInBytesTheMemoryForgetsYoungIdsButRunsNoneAgain) {
  // Ids arriving faster than any phone sends them: within an hour the memory passes its bound,
  // forgets its oldest settled ids well inside the long memory and stays bounded.
  const std::size_t perId = std::string("c000000").size() + 112;
  const std::size_t count = RelayCommandJournal::maxMemoryBytes / perId + 2000;
  std::string firstCreated;
  for (std::size_t n = 0; n < count; ++n) {
    clock->advance(20ms);
    char id[16];
    std::snprintf(id, sizeof id, "c%06zu", n);
    const std::string created = stampIn(0s);
    firstCreated = n == 0 ? created : firstCreated;
    ASSERT_EQ(arrive(id, created), "run");
    settle(id);
  }
  EXPECT_FALSE(journal->knows("c000000"));
  EXPECT_LE(journal->entries().size() * perId, RelayCommandJournal::maxMemoryBytes + perId);
  EXPECT_EQ(arrive("c000000", firstCreated), "refused");
  EXPECT_EQ(arrive("phone-behind", stampIn(-1min)), "run");
}

TEST_F(JournalMemoryTest, TheMemoryKeepsItsPromisesInElapsedTimeAcrossJumpsOfTheWallClock) {
  // The phone's clock runs on while this computer's calendar clock jumps.
  const WallTime phoneStart = clock->wallNow();
  const SteadyTime start = clock->now();
  const auto phoneStamp = [&] {
    return ProtocolJSON::timestamp(phoneStart + (clock->now() - start));
  };
  for (const Duration jump : {Duration(72h), -Duration(72h)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::hours>(jump).count());
    journal = RelayCommandJournal::inMemory(context.get_executor(), clock);
    const std::string created = phoneStamp();
    ASSERT_EQ(arrive("c1", created), "run");
    settle("c1");
    clock->setWallNow(clock->wallNow() + jump);
    clock->advance(RelayCommandJournal::memory + 1min);
    ASSERT_EQ(arrive("c2", phoneStamp()), "run");
    EXPECT_EQ(arrive("c1", created), "repeat");

    clock->advance(RelayCommandJournal::longMemory);
    ASSERT_EQ(arrive("c3", phoneStamp()), "run");
    EXPECT_FALSE(journal->knows("c1")) << "forgotten after the long memory, not later";
    EXPECT_EQ(arrive("c1", created), "refused");
    clock->setWallNow(clock->wallNow() - jump);
  }
}

} // namespace
} // namespace kestro::testing
