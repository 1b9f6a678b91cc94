// The session state machine driven by hook calls, and how the sessions reach the task store.

#include <gtest/gtest.h>

#include "connectors/claude/ClaudeConnector.hpp"
#include "connectors/claude/ClaudeConnectorFixture.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

const std::string desk = "bbbbbbbb-0000-4000-8000-000000000001";

// The extra keys replace defaults of the same name, so a test can pass its own session_id or cwd.
// They cannot take a key away, which is why the case without a folder builds its payload by hand.
nlohmann::json event(const std::string &name, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json payload = {{"hook_event_name", name}, {"session_id", desk}, {"cwd", "/work/app"}};
  payload.update(extra);
  return payload;
}

class ClaudeEventTest : public ClaudeConnectorTest {
protected:
  std::string deskTask() const { return "claude:" + desk; }
  // Comparing this count before and after a hook tells an ignored hook from one that published the
  // same status again.
  std::size_t passesFor(const std::string &task) { return published[task].size(); }
};

TEST_F(ClaudeEventTest, APromptMakesADesktopSessionTitledByItsFolderThenItsPrompt) {
  connect();
  auto reply =
      hook(event("UserPromptSubmit", {{"prompt", "<system-reminder>x</system-reminder>  "}}));
  EXPECT_EQ(answeredNow(reply)->status, 204);
  // Injected blocks alone keep the folder's name.
  EXPECT_EQ(task(deskTask())->title, "app");
  EXPECT_EQ(task(deskTask())->origin, TaskOrigin::desktop);
  EXPECT_EQ(task(deskTask())->status, TaskStatus::running);
  // The folder's name is provisional: the first prompt with real text replaces it, cut from 100
  // characters to 80. Later prompts leave the title alone.
  hook(event("UserPromptSubmit", {{"prompt", std::string(100, 'p')}}));
  EXPECT_EQ(task(deskTask())->title, std::string(80, 'p'));
  hook(event("UserPromptSubmit", {{"prompt", "another"}}));
  EXPECT_EQ(task(deskTask())->title, std::string(80, 'p'));

  // Without a folder the title is fixed.
  hook({{"hook_event_name", "UserPromptSubmit"},
        {"session_id", "bbbbbbbb-0000-4000-8000-000000000002"}});
  EXPECT_EQ(task("claude:bbbbbbbb-0000-4000-8000-000000000002")->title, "Claude 会话");
}

TEST_F(ClaudeEventTest, FollowsTheTableOfHookEvents) {
  connect();
  // SessionStart of an unknown session makes nothing.
  hook(event("SessionStart"));
  EXPECT_FALSE(task(deskTask()));
  hook(event("UserPromptSubmit", {{"prompt", "go"}}));
  // Each step starts from the state the one before it left, so the order matters. SessionEnd shows
  // it: after waitingInput it gives completed, but after a prompt set the session running it gives
  // interrupted, and a second SessionEnd keeps that.
  const std::vector<std::pair<nlohmann::json, TaskStatus>> steps{
      {event("Notification", {{"notification_type", "permission_prompt"}}), TaskStatus::running},
      {event("Notification"), TaskStatus::running},
      {event("Notification", {{"notification_type", "idle_prompt"}}), TaskStatus::waitingInput},
      {event("SessionEnd"), TaskStatus::completed},
      {event("UserPromptSubmit"), TaskStatus::running},
      {event("Notification", {{"notification_type", "agent_needs_input"}}),
       TaskStatus::waitingInput},
      {event("UserPromptSubmit"), TaskStatus::running},
      {event("SessionEnd"), TaskStatus::interrupted},
      {event("SessionEnd"), TaskStatus::interrupted},
      {event("StopFailure", {{"error", "rate_limit"}, {"error_details", "limit |1767225600"}}),
       TaskStatus::failed},
      {event("Stop", {{"last_assistant_message", " done "}}), TaskStatus::completed},
  };
  for (const auto &[payload, status] : steps) {
    const auto before = passesFor(deskTask());
    hook(payload);
    EXPECT_EQ(statusOf(desk), status) << payload.dump();
    // These notifications arrive while the task is already running, so an unchanged status would
    // not prove they were ignored; the count of passes does. Indexing the const payload needs the
    // key to exist, which event() ensures.
    const bool ignored =
        payload.value("notification_type", "") == "permission_prompt" ||
        (payload["hook_event_name"] == "Notification" && !payload.contains("notification_type"));
    if (ignored) {
      EXPECT_EQ(passesFor(deskTask()), before) << payload.dump();
    }
  }
  // The text arrives as " done " and is trimmed. The Stop must also leave no diagnosis behind,
  // although a StopFailure came just before it.
  EXPECT_EQ(task(deskTask())->lastMessage, "done");
  EXPECT_FALSE(task(deskTask())->diagnosis);
}

TEST_F(ClaudeEventTest, StopFailureKeepsAnEarlierDiagnosisAndItsText) {
  connect();
  // With no last_assistant_message in the payload, error_details becomes the task's text.
  hook(event("StopFailure", {{"error", "authentication_failed"}, {"error_details", "x"}}));
  EXPECT_EQ(task(deskTask())->diagnosis, FailureDiagnosis::notSignedIn());
  EXPECT_EQ(task(deskTask())->lastMessage, "x");
  // A blank last message is still the one present: the text stays.
  hook(event("StopFailure",
             {{"error", "other"}, {"last_assistant_message", "  "}, {"error_details", "new"}}));
  EXPECT_EQ(task(deskTask())->diagnosis, FailureDiagnosis::notSignedIn());
  EXPECT_EQ(task(deskTask())->lastMessage, "x");
  // A new prompt starts a fresh attempt, so the kept diagnosis is dropped here and not by a
  // further failure.
  hook(event("UserPromptSubmit"));
  EXPECT_FALSE(task(deskTask())->diagnosis);
}

TEST_F(ClaudeEventTest, AStopTakesTheTranscriptsReplyAndModelWhenItsMessageIsBlank) {
  connect();
  // The newest entry is a synthetic one, with a model in angle brackets and plain string content.
  // Neither its "x" nor its model may be taken, so both values must come from the older entry
  // above it.
  auto transcript = dir.write(
      "s.jsonl",
      R"({"type":"assistant","message":{"model":"claude-opus-4-5-20251101","content":[{"type":"text","text":")" +
          std::string(700, 'r') + R"("}]}})" + "\n" +
          R"({"type":"assistant","message":{"model":"<synthetic>","content":"x"}})" + "\n");
  hook(event("UserPromptSubmit", {{"prompt", "go"}}));
  hook(
      event("Stop", {{"last_assistant_message", "   "}, {"transcript_path", transcript.string()}}));
  // The 700 characters of the reply are cut to 500, and the full model id is reduced to its family
  // name.
  EXPECT_EQ(task(deskTask())->lastMessage, std::string(500, 'r'));
  EXPECT_EQ(task(deskTask())->model, "opus");
  // The seen version names the offered option.
  auto models = registry->models(ConnectorKind::claude);
  ASSERT_TRUE(models);
  // The 4-5 inside the model id becomes the 4.5 of the option at index 1.
  EXPECT_EQ((*models)[1].displayName, "Opus 4.5");
}

TEST_F(ClaudeEventTest, ASessionStartRecordsTheTranscriptAndMovesTheFolder) {
  connect();
  hook(event("UserPromptSubmit", {{"prompt", "go"}}));
  const auto before = passesFor(deskTask());
  // The folder is the same as before, so only the transcript path changes. It is kept on the
  // session and causes no new pass, whereas the changed folder further down must reach the task.
  hook(event("SessionStart", {{"transcript_path", "/t/x.jsonl"}}));
  EXPECT_EQ(session(desk)->transcriptPath, "/t/x.jsonl");
  EXPECT_EQ(passesFor(deskTask()), before);
  hook(event("SessionStart", {{"cwd", "/work/other"}}));
  EXPECT_EQ(task(deskTask())->projectPath, "/work/other");
}

TEST_F(ClaudeEventTest, HooksOfArchivedOrBrokenCallsChangeNothing) {
  connect();
  // In turn: text that does not parse, JSON that is not an object, an event without a session id,
  // and an unknown event with one. All get the same 204 as a good call, and even the last makes no
  // session.
  for (const auto &body :
       {std::string("not json"), std::string("[]"), std::string(R"({"hook_event_name":"Stop"})"),
        std::string(R"({"hook_event_name":"Nope","session_id":"x"})")}) {
    LocalHookServer::Request request;
    request.body = body;
    auto reply = run(connector->handleHook(request));
    EXPECT_EQ(answeredNow(reply)->status, 204);
  }
  EXPECT_TRUE(connector->sessions().empty());
}

TEST_F(ClaudeEventTest, PublishesRecordsAndProjectsInWholePasses) {
  connect();
  hook(event("UserPromptSubmit", {{"cwd", "/work/a"}, {"session_id", "s1"}}));
  // The hour between hooks gives the sessions distinct times, on which the order of the projects
  // checked below depends.
  clock->advance(3600s);
  hook(event("UserPromptSubmit", {{"cwd", "/work/a"}, {"session_id", "s2"}}));
  clock->advance(3600s);
  hook(event("UserPromptSubmit", {{"cwd", "/work/b/"}, {"session_id", "s3"}}));
  auto snapshot = store->snapshot();
  std::vector<std::string> paths;
  for (const auto &project : snapshot.projects) {
    // Keeps only the folders this test made, so any other project in the store cannot disturb the
    // comparison.
    if (project.path.starts_with("/work/")) {
      paths.push_back(project.path);
    }
  }
  // The latest used comes first. s1 and s2 share /work/a and yield one project, and the trailing
  // slash of /work/b/ is gone.
  EXPECT_EQ(paths, (std::vector<std::string>{"/work/b", "/work/a"}));
  auto record = task("claude:s3");
  EXPECT_EQ(record->projectName, "b");
  // No prompt text was sent, so the title is still the folder's name.
  EXPECT_EQ(record->title, "b");
  EXPECT_TRUE(record->controllable);
  EXPECT_EQ(record->source, TaskSource::claude);
}

TEST_F(ClaudeEventTest, KeepsAtMostTwoHundredSessionsAndDropsTheOldest) {
  connect();
  for (int i = 0; i < 200; ++i) {
    // Unlike SessionStart, an idle notification makes a session that was unknown.
    hook(event("Notification",
               {{"notification_type", "idle_prompt"}, {"session_id", "s" + std::to_string(i)}}));
    // One second apart, the sessions have a clear order of age, with s0 the oldest.
    clock->advance(1s);
  }
  EXPECT_EQ(connector->sessions().size(), 200u);
  // The 201st session pushes out exactly one: s0 leaves both the connector and the store, while
  // s1, the next oldest, stays.
  hook(event("Notification", {{"notification_type", "idle_prompt"}, {"session_id", "s200"}}));
  EXPECT_EQ(connector->sessions().size(), 200u);
  EXPECT_FALSE(session("s0"));
  EXPECT_FALSE(task("claude:s0"));
  EXPECT_TRUE(task("claude:s1"));
}

} // namespace
} // namespace kestro::testing
