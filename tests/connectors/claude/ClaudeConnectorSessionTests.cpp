// Sessions between turns, in virtual time: adoption at start, the presence sweep, the turn-end
// check, title refreshes, and deleting or discarding a session.

#include <gtest/gtest.h>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeConnectorFixture.hpp"
#include "connectors/claude/ClaudeTranscriptFixtures.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Decision = Command::Approve::Decision;

// Tests give these ids their ages through writeTranscript. They are written as full ids because
// deleteTask turns down a shortened one such as `claude:abc`.
const std::string idOld = "10000000-0000-4000-8000-000000000008";
const std::string idIdle = "10000000-0000-4000-8000-000000000002";
const std::string idRecent = "10000000-0000-4000-8000-000000000005";

// Each object ends in a line feed, the last one too, so a later append in `std::ios::app` mode
// starts on a line of its own.
std::string jsonl(const std::vector<Json> &lines) {
  std::string out;
  for (const auto &object : lines) {
    out += testing::text(object) + "\n";
  }
  return out;
}

// Adds files on disk to the base fixture: transcripts under claudeHome() and desktop records under
// desktopRoot(). Ages and timestamps are taken from the virtual clock, so advancing it is what
// makes time pass for the connector.
class ClaudeSessionTest : public ClaudeConnectorTest {
protected:
  // The folder name is fixed and does not follow project(), whose path is written into the
  // transcript's first line instead.
  fs::path transcriptFolder() const { return claudeHome() / "projects" / "-work-app"; }
  fs::path transcriptOf(const std::string &id) const {
    return transcriptFolder() / (id + ".jsonl");
  }
  // A transcript of one prompt and one reply, last changed `age` before the virtual now.
  fs::path writeTranscript(const std::string &id, Duration age, std::vector<Json> more = {}) {
    // The restore tests rely on these texts: "hello" becomes the title when nothing better exists,
    // and "hi there" the last message. Extra lines go after them, as if they had been written
    // later in the session.
    std::vector<Json> lines{Json{{"cwd", project().string()}}, line("user", "hello"),
                            line("assistant", "hi there")};
    lines.insert(lines.end(), more.begin(), more.end());
    fs::create_directories(transcriptFolder());
    auto file = transcriptOf(id);
    std::ofstream(file) << jsonl(lines);
    // The stream above is a temporary, so it is flushed and closed before this runs. Setting the
    // time while it was open would let the final write put the real time back. The conversion is
    // needed because file times use their own clock.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(clock->wallNow() - age));
    return file;
  }
  // A record of the desktop app in one of its record folders.
  void record(const std::string &folder, const std::string &id, bool archived) {
    // dir.write takes a path relative to the temporary folder, hence the detour through
    // fs::relative. The file name depends on the id alone, so a second call for the same folder
    // and id rewrites the record, which is how a test flips the archived flag.
    dir.write(fs::relative(desktopRoot() / "org" / folder / ("local_" + id + ".json"), dir.path()),
              nlohmann::json{{"cliSessionId", id}, {"isArchived", archived}}.dump());
  }
  // Runs one presence sweep: 15 seconds is its interval. A next deadline in the future shows that
  // the sweep has done its work and gone back to sleep, so the assertions that follow do not see
  // it half finished.
  void sweep() {
    clock->advance(15s);
    pumpUntil([&] { return clock->sleeperCount() > 0 && clock->nextDeadline() > clock->now(); });
  }
  // Waits until that many coroutines sleep on the clock, all of them in the future.
  void waitForSleepers(std::size_t count) {
    // Looking at the earliest deadline is enough: if that one is in the future, so are the others.
    // The count alone would also match a sleeper that is due but has not yet run.
    pumpUntil(
        [&] { return clock->sleeperCount() == count && *clock->nextDeadline() > clock->now(); });
  }
  // A negative offset gives a time in the past. The cast keeps the sum a system_clock time point
  // whatever the tick of Duration is.
  std::string timeText(Duration offset) const {
    return ProtocolJSON::timestamp(
        clock->wallNow() + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset));
  }
};

TEST_F(ClaudeSessionTest, RestoreAdoptsTheSessionsOfTheLastWeekExceptArchivedOnes) {
  // Eight days is just past the week. The two sessions below fall on either side of a second
  // limit: 48 hours old is restored as idle, 5 hours old as completed.
  writeTranscript(idOld, std::chrono::hours(24 * 8));
  writeTranscript(idIdle, std::chrono::hours(48));
  writeTranscript(idRecent, 5h);
  const std::string archived = "10000000-0000-4000-8000-0000000000a1";
  // This is the newest transcript of the four, so its age cannot be what keeps it out; the
  // archived record is.
  writeTranscript(archived, 1h);
  record("account", archived, true);
  connect();
  run(connector->restoreRecentSessions());

  EXPECT_FALSE(session(idOld));
  ASSERT_TRUE(session(idIdle));
  EXPECT_EQ(session(idIdle)->status, TaskStatus::idle);
  EXPECT_EQ(session(idRecent)->status, TaskStatus::completed);
  EXPECT_EQ(session(idRecent)->title, "hello");
  EXPECT_EQ(session(idRecent)->titleSource, ClaudeConnector::TitleSource::prompt);
  EXPECT_EQ(session(idRecent)->lastMessage, "hi there");
  EXPECT_EQ(session(idRecent)->origin, TaskOrigin::desktop);
  EXPECT_TRUE(task("claude:" + idRecent));
  EXPECT_FALSE(session(archived));
  // Its hook calls are ignored while it stays archived.
  auto reply = hook({{"hook_event_name", "UserPromptSubmit"}, {"session_id", archived}});
  EXPECT_EQ(answeredNow(reply)->status, 204);
  EXPECT_FALSE(session(archived));
  EXPECT_TRUE(connector->hasPresenceSweep());
}

TEST_F(ClaudeSessionTest, RestoreAdoptsTheNewestTwoHundredSessions) {
  // 201 sessions of the last days, each a minute older than the one before: the oldest stays out.
  auto idOf = [](int n) {
    // 36 characters of id and the terminating null. The number is padded to twelve digits, so 200
    // ends the id as 000000000200.
    char id[37];
    std::snprintf(id, sizeof(id), "20000000-0000-4000-8000-%012d", n);
    return std::string(id);
  };
  // Ages run from 60 minutes (n = 0) to 260 minutes (n = 200), all far inside the week, so the
  // limit on the number of sessions is what leaves one out. Session 199 is the two hundredth
  // newest and still gets in.
  for (int n = 0; n < 201; ++n) {
    writeTranscript(idOf(n), 1h + std::chrono::minutes(n));
  }
  connect();
  run(connector->restoreRecentSessions());
  EXPECT_TRUE(session(idOf(0)));
  EXPECT_TRUE(session(idOf(199)));
  EXPECT_FALSE(session(idOf(200)));
}

TEST_F(ClaudeSessionTest, RestoreMergesIntoSessionsItAlreadyKnows) {
  writeTranscript(idRecent, 1h, {Json{{"type", "ai-title"}, {"aiTitle", "Generated"}}});
  connect();
  // The hook comes before the restore, so the session already exists, with a running turn and a
  // folder that differs from the transcript's.
  hook({{"hook_event_name", "UserPromptSubmit"},
        {"session_id", idRecent},
        {"cwd", "/elsewhere"},
        {"prompt", "typed"}});
  run(connector->restoreRecentSessions());
  auto merged = session(idRecent);
  // The merge keeps what the hook reported, status and folder, and takes from the transcript what
  // it knows better: the generated title replaces the typed prompt, and the last message is filled
  // in.
  EXPECT_EQ(merged->status, TaskStatus::running);
  EXPECT_EQ(merged->title, "Generated");
  EXPECT_EQ(merged->lastMessage, "hi there");
  EXPECT_EQ(merged->projectPath, "/elsewhere");
}

TEST_F(ClaudeSessionTest, ASessionWhoseTranscriptIsDeletedGoesAfterTwoSweeps) {
  writeTranscript(idRecent, 1h);
  writeTranscript(idIdle, 1h);
  connect();
  run(connector->restoreRecentSessions());
  // The first sweep is due a full interval after the restore, which is what lets sweep() reach it
  // by advancing exactly 15 seconds.
  EXPECT_EQ(clock->nextDeadline(), clock->now() + Duration(15s));

  fs::remove(transcriptOf(idRecent));
  // Kept so that the same transcript can be put back between the two sweeps.
  const auto idleBytes = readFile(transcriptOf(idIdle));
  fs::remove(transcriptOf(idIdle));
  sweep();
  // A first miss merely notes the id in transcriptMissing; the session stays visible until a
  // second sweep also finds no file.
  EXPECT_TRUE(session(idRecent));
  EXPECT_TRUE(connector->transcriptMissing().contains(idRecent));
  // One comes back before the second sweep and stays.
  std::ofstream(transcriptOf(idIdle)) << idleBytes;
  sweep();
  // The second miss in a row drops the session and its task, and the removal is announced under
  // the full task id, prefix included.
  EXPECT_FALSE(session(idRecent));
  EXPECT_FALSE(task("claude:" + idRecent));
  EXPECT_TRUE(std::find(removals.begin(), removals.end(), "claude:" + idRecent) != removals.end());
  EXPECT_TRUE(session(idIdle));
}

TEST_F(ClaudeSessionTest, TheDesktopAppsArchiveAndDeletionRemoveSessions) {
  writeTranscript(idRecent, 1h);
  writeTranscript(idIdle, 1h);
  record("account", idRecent, false);
  record("account", idIdle, false);
  connect();
  run(connector->restoreRecentSessions());
  ASSERT_TRUE(session(idRecent) && session(idIdle));

  // Archived: gone at the next sweep, whatever the transcript says.
  record("account", idRecent, true);
  // Deleted in the app: its record is gone from a folder that is still read.
  fs::remove(desktopRoot() / "org" / "account" / ("local_" + idIdle + ".json"));
  // The two cases differ in speed. An archived flag is acted on in one sweep, while a missing
  // record first puts the id in desktopMissing and needs a second sweep. The other record is still
  // in the folder, so the folder does not look empty.
  sweep();
  EXPECT_FALSE(session(idRecent));
  EXPECT_TRUE(session(idIdle));
  EXPECT_TRUE(connector->desktopMissing().contains(idIdle));
  sweep();
  EXPECT_FALSE(session(idIdle));
  // The transcript of this session is still on disk, so the missing record alone removed it. The
  // removal also leaves marks: the task is hidden in the store and the id counts as superseded.
  EXPECT_TRUE(store->isHidden("claude:" + idIdle));
  EXPECT_TRUE(connector->isSuperseded(idIdle));
}

TEST_F(ClaudeSessionTest, AMidTurnDesktopSessionEndsWhenItsTranscriptShowsTheEnd) {
  const std::string a = "20000000-0000-4000-8000-00000000000a";
  const std::string b = "20000000-0000-4000-8000-00000000000b";
  const std::string c = "20000000-0000-4000-8000-00000000000c";
  connect();
  // The transcripts start empty, so no turn can appear finished before the endings are written
  // below.
  auto fileA = dir.write("a.jsonl", "");
  auto fileB = dir.write("b.jsonl", "");
  auto fileC = dir.write("c.jsonl", "");
  for (const auto &[id, file] : {std::pair{a, fileA}, std::pair{b, fileB}, std::pair{c, fileC}}) {
    hook({{"hook_event_name", "UserPromptSubmit"},
          {"session_id", id},
          {"cwd", "/work/app"},
          {"transcript_path", file.string()}});
  }
  // std::get throws if the hook was answered at once, so this also asserts that the permission
  // request is being held open.
  auto hold = std::get<std::shared_ptr<LocalHookServer::Hold>>(
      hook({{"hook_event_name", "PermissionRequest"},
            {"session_id", a},
            {"tool_name", "Bash"},
            {"tool_use_id", "toolu_a"}}));
  EXPECT_TRUE(connector->hasTurnEndCheck());
  Json summary{{"type", "system"}, {"subtype", "stop_hook_summary"}};
  // Takes the object by value, so `summary` itself stays without a timestamp and can be stamped
  // twice with different times.
  auto stamped = [](Json object, std::string time) {
    object["timestamp"] = std::move(time);
    return object;
  };
  // The clock has not moved since the prompts, so these offsets count from the start of the turns.
  // One second early is within the tolerance of two and ends the turn; five seconds early is not.
  // Session b ends as interrupted because of the text of its last line.
  std::ofstream(fileA) << jsonl({stamped(summary, timeText(-1s))});
  std::ofstream(fileB) << jsonl(
      {stamped(line("user", "[Request interrupted by user]"), timeText(0s))});
  // An ending from before this turn (beyond the two seconds of tolerance) is not this turn's.
  std::ofstream(fileC) << jsonl({stamped(summary, timeText(-5s))});
  // 30 seconds is the interval of the turn-end check.
  clock->advance(30s);
  pumpUntil([&] { return session(a)->status == TaskStatus::completed; });
  EXPECT_EQ(session(b)->status, TaskStatus::interrupted);
  EXPECT_EQ(session(c)->status, TaskStatus::running);
  EXPECT_FALSE(session(a)->pendingRequest);
  // Ending the turn from the transcript must also release the held permission request; otherwise
  // its hook call would stay open for a turn that is over.
  EXPECT_EQ(hold->isSettled(), true);

  // The loop runs while a candidate is left, and ends after the first check without one.
  hook({{"hook_event_name", "Stop"}, {"session_id", c}});
  // The Stop took away the last candidate, but the loop notices this at its next check, hence
  // another full interval.
  clock->advance(30s);
  pumpUntil([&] { return !connector->hasTurnEndCheck(); });
}

TEST_F(ClaudeSessionTest, AStartAfterAStopChecksTheTurnsLeftUnderWay) {
  const std::string id = "20000000-0000-4000-8000-00000000000d";
  connect();
  auto file = dir.write("d.jsonl", "");
  hook({{"hook_event_name", "UserPromptSubmit"},
        {"session_id", id},
        {"cwd", "/work/app"},
        {"transcript_path", file.string()}});
  connector->stop();
  // The turn ends while the connector is stopped: its Stop hook reaches no one.
  Json summary{{"type", "system"}, {"subtype", "stop_hook_summary"}, {"timestamp", timeText(1s)}};
  std::ofstream(file) << jsonl({summary});
  run(connector->restoreRecentSessions());
  // Restoring after a stop must start the check again for a turn known before the stop. No Stop
  // hook is delivered in this test, so the transcript is the one way to learn of the ending.
  ASSERT_TRUE(connector->hasTurnEndCheck());
  clock->advance(30s);
  pumpUntil([&] { return session(id)->status == TaskStatus::completed; });
  EXPECT_EQ(statusOf(id), TaskStatus::completed);
}

TEST_F(ClaudeSessionTest, TitlesAreReadFromTheTranscriptWithRetriesAndRanked) {
  connect();
  const std::string id = "30000000-0000-4000-8000-000000000001";
  auto file = dir.write("t.jsonl", jsonl({line("user", "hi")}));
  hook({{"hook_event_name", "UserPromptSubmit"},
        {"session_id", id},
        {"prompt", "typed prompt"},
        {"transcript_path", file.string()}});
  // Attempts at 0, 3, 13, 43 and 103 seconds (the turn-end check sleeps beside them); the title
  // appears after the third.
  waitForSleepers(2);
  clock->advance(3s);
  waitForSleepers(2);
  // This reaches 12 seconds, one short of the attempt at 13. The title is written now, yet at
  // 12.999 seconds the typed prompt must still stand; the last millisecond makes the attempt due
  // and it reads the title.
  clock->advance(9s);
  std::ofstream(file, std::ios::app) << jsonl({Json{{"type", "ai-title"}, {"aiTitle", "Made"}}});
  clock->advance(999ms);
  runReady(context);
  EXPECT_EQ(session(id)->title, "typed prompt");
  clock->advance(1ms);
  pumpUntil([&] { return session(id)->title == "Made"; });
  EXPECT_EQ(session(id)->titleSource, ClaudeConnector::TitleSource::generated);
  // Lets the running refresh finish first, since an event that arrives during one starts no other.
  pumpUntil([&] { return connector->titleRefreshCount() == 0; });

  // A generated title changes again only after a Stop; a name then wins for good.
  std::ofstream(file, std::ios::app) << jsonl({Json{{"type", "ai-title"}, {"aiTitle", "Newer"}}});
  hook({{"hook_event_name", "Notification"},
        {"session_id", id},
        {"notification_type", "idle_prompt"},
        {"transcript_path", file.string()}});
  // With a generated title in place, a Notification starts no refresh, although the file already
  // holds a newer one.
  EXPECT_EQ(connector->titleRefreshCount(), 0u);
  hook({{"hook_event_name", "Stop"}, {"session_id", id}, {"transcript_path", file.string()}});
  pumpUntil([&] { return session(id)->title == "Newer"; });
  std::ofstream(file, std::ios::app)
      << jsonl({Json{{"type", "custom-title"}, {"customTitle", "Mine"}}});
  pumpUntil([&] { return connector->titleRefreshCount() == 0; });
  hook({{"hook_event_name", "Stop"}, {"session_id", id}, {"transcript_path", file.string()}});
  pumpUntil([&] { return session(id)->title == "Mine"; });
  std::ofstream(file, std::ios::app) << jsonl({Json{{"type", "ai-title"}, {"aiTitle", "Late"}}});
  pumpUntil([&] { return connector->titleRefreshCount() == 0; });
  hook({{"hook_event_name", "Stop"}, {"session_id", id}, {"transcript_path", file.string()}});
  // Waits on the count and not on a title, because here the expected result is that nothing
  // changes: "Late" is the newest line, but a custom title outranks a generated one.
  pumpUntil([&] { return connector->titleRefreshCount() == 0; });
  EXPECT_EQ(session(id)->title, "Mine");
}

TEST_F(ClaudeSessionTest, ATitleRefreshGivesUpAfterItsLastAttempt) {
  connect();
  const std::string id = "30000000-0000-4000-8000-000000000002";
  auto file = dir.write("t.jsonl", jsonl({line("user", "hi")}));
  hook({{"hook_event_name", "UserPromptSubmit"},
        {"session_id", id},
        {"transcript_path", file.string()}});
  EXPECT_EQ(connector->titleRefreshCount(), 1u);
  // A second event while it runs starts nothing more.
  hook({{"hook_event_name", "UserPromptSubmit"},
        {"session_id", id},
        {"transcript_path", file.string()}});
  EXPECT_EQ(connector->titleRefreshCount(), 1u);
  // The steps add up to 3, 13, 43 and 102 seconds, so the loop stops one second before the last
  // attempt at 103. Waiting for both sleepers before each step keeps an attempt from being skipped
  // over.
  for (auto step : {3s, 10s, 30s, 59s}) {
    waitForSleepers(2);
    clock->advance(step);
  }
  waitForSleepers(2);
  // Runs whatever is ready, so the count below shows a refresh that is still waiting, not one
  // whose end has yet to be processed.
  runReady(context);
  EXPECT_EQ(connector->titleRefreshCount(), 1u);
  clock->advance(1s);
  pumpUntil([&] { return connector->titleRefreshCount() == 0; });
}

TEST_F(ClaudeSessionTest, DeletingRemovesTheTranscriptAndForgetsTheSession) {
  writeTranscript(idRecent, 1h);
  connect();
  run(connector->restoreRecentSessions());
  // A question on the phone does not keep the session from being deleted.
  auto hold = std::get<std::shared_ptr<LocalHookServer::Hold>>(hook(
      {{"hook_event_name", "PermissionRequest"},
       {"session_id", idRecent},
       {"tool_name", "AskUserQuestion"},
       {"tool_use_id", "toolu_q"},
       {"tool_input", {{"questions", {{{"question", "Q?"}, {"options", {{{"label", "A"}}}}}}}}}}));
  EXPECT_EQ(session(idRecent)->status, TaskStatus::waitingInput);
  run(connector->deleteTask("claude:" + idRecent));
  EXPECT_FALSE(fs::exists(transcriptOf(idRecent)));
  EXPECT_FALSE(session(idRecent));
  EXPECT_TRUE(hold->isSettled());
  // A late hook call for a deleted session must not bring it back.
  hook({{"hook_event_name", "UserPromptSubmit"}, {"session_id", idRecent}});
  EXPECT_FALSE(session(idRecent));

  EXPECT_EQ(errorText(begin(connector->deleteTask("claude:abc"))), "会话 id 不合法");
  // rfind with position 0 gives 0 just when the message begins with this text, so the rest of the
  // wording is left open.
  EXPECT_EQ(errorText(begin(connector->deleteTask("codex:" + idIdle))).rfind("任务 id 不属于", 0),
            0u);
  const std::string waiting = "40000000-0000-4000-8000-000000000001";
  // Unlike the question above, a pending permission for a tool counts as work in progress, and
  // deletion is refused.
  hook({{"hook_event_name", "PermissionRequest"}, {"session_id", waiting}, {"tool_name", "Bash"}});
  EXPECT_EQ(errorText(begin(connector->deleteTask("claude:" + waiting))),
            "会话还在进行中，等它停下来再删除");
  // A discard of a task id without a session id does nothing.
  run(connector->discard("claude:"));
  EXPECT_TRUE(session(waiting));
}

} // namespace
} // namespace kestro::testing
