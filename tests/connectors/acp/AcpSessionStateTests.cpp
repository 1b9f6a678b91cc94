/*
 * Feeds one session's state by hand and checks the record and transcript it produces. A turn runs
 * from beginTurn through a series of applied updates to endTurn, and a permission request can be
 * set and cleared in between. The state reads no clock: each step is given its time, so results
 * are exact and no waiting is needed. Updates change the transcript and the turn's text, and
 * endTurn turns that text, the stop reason and any error into the final status and last message.
 */
#include <gtest/gtest.h>

#include "connectors/acp/AcpSessionState.hpp"

namespace kestro::acp {
namespace {

using Role = Message::Role;
using U = AcpSessionUpdate;

const std::string at = "2025-01-31T08:15:00Z";
const std::string later = "2025-01-31T08:16:00Z";

// The default title equals the project name, which the state treats as having no title yet.
// Passing a different title gives a session whose name the first prompt must not replace.
TaskRecord record(std::string title = "demo", std::string projectName = "demo") {
  TaskRecord out;
  out.id = "acp:fake:s1";
  out.source = TaskSource::acp;
  out.title = std::move(title);
  out.projectPath = "/work/demo";
  out.projectName = std::move(projectName);
  out.status = TaskStatus::idle;
  // A marker: a test that still finds "before" after a turn knows that the turn left the last
  // message alone.
  out.lastMessage = "before";
  out.updatedAt = at;
  out.connectorId = "fake";
  return out;
}

U agent(std::string text) { return {U::AgentMessage{{std::move(text), {}}}}; }
U user(std::string text) { return {U::UserMessage{{std::move(text), {}}}}; }
U tool(std::string id, std::optional<std::string> title) {
  return {U::ToolCall{AcpToolCall{std::move(id), std::move(title)}}};
}

// Reduces the items to id, role and text, so that one comparison covers order, numbering and
// content.
std::vector<std::tuple<std::string, Role, std::string>> items(const AcpSessionState &state) {
  std::vector<std::tuple<std::string, Role, std::string>> out;
  for (const auto &item : state.transcript.items()) {
    out.emplace_back(item.id, item.role, item.text);
  }
  return out;
}

TEST(AcpSessionState, TurnsAndSegmentsNumberTheTranscript) {
  AcpSessionState state(record());
  state.beginTurn("P", {}, at);
  // Matches the prompt just recorded, so it adds no item and uses no number: the agent's text is
  // still 1-2.
  state.apply(user("P"), at); // the agent's echo of the recorded prompt
  state.apply(agent("A"), at);
  state.apply(agent("B"), at);
  EXPECT_EQ(state.turnText, "AB");
  state.endTurn(AcpStopReason::endTurn, std::nullopt, at);

  state.beginTurn("Q", {}, later);
  state.apply(agent("x"), later);
  state.apply(tool("X", "Read a"), later);
  // The tool call closed the segment holding "x", so this text opens a new one. Tool items are
  // named after their call and take no number, which makes it 2-3 and not 2-4.
  state.apply(agent("y"), later);
  U update{U::ToolCallUpdate{AcpToolCall{"X", "Read b"}}};
  // Found by its call id and changed in place: the title becomes "Read b" while the item stays
  // between "x" and "y".
  state.apply(update, later);
  EXPECT_EQ(items(state), (std::vector<std::tuple<std::string, Role, std::string>>{
                              {"1-1", Role::user, "P"},
                              {"1-2", Role::agent, "AB"},
                              {"2-1", Role::user, "Q"},
                              {"2-2", Role::agent, "x"},
                              {"tool-X", Role::tool, "Read b"},
                              {"2-3", Role::agent, "y"}}));
  EXPECT_EQ(state.transcript.items()[4].createdAt, later);
}

TEST(AcpSessionState, AnEmptyPromptLeavesTheAgentsEchoOrTextToOpenTheTurn) {
  AcpSessionState echoed(record());
  echoed.beginTurn("", {}, at);
  // With the flag unset, the user message that follows is taken as the prompt itself and not as an
  // echo to skip.
  EXPECT_FALSE(echoed.promptRecordedThisTurn);
  echoed.apply(user("from the desktop"), at);
  echoed.apply(agent("ok"), at);
  EXPECT_EQ(items(echoed),
            (std::vector<std::tuple<std::string, Role, std::string>>{
                {"1-1", Role::user, "from the desktop"}, {"1-2", Role::agent, "ok"}}));

  AcpSessionState silent(record());
  silent.beginTurn("", {}, at);
  silent.apply(agent("ok"), at);
  EXPECT_EQ(items(silent),
            (std::vector<std::tuple<std::string, Role, std::string>>{{"1-1", Role::agent, "ok"}}));

  // History replayed without any user message.
  AcpSessionState replay(record());
  // No turn was begun, so the numbering stays on turn 0. The tool call still splits the text in
  // two, and without a title it is shown as "tool".
  replay.apply(agent("a"), at);
  replay.apply(tool("t", std::nullopt), at);
  replay.apply(agent("b"), at);
  EXPECT_EQ(items(replay),
            (std::vector<std::tuple<std::string, Role, std::string>>{{"0-1", Role::agent, "a"},
                                                                     {"tool-t", Role::tool, "tool"},
                                                                     {"0-2", Role::agent, "b"}}));
}

TEST(AcpSessionState, TheFirstPromptNamesTheTaskUnlessItHasATitleOfItsOwn) {
  AcpSessionState unnamed(record("demo", "demo"));
  EXPECT_FALSE(unnamed.titleLocked);
  // A prompt of blanks and line breaks has nothing to offer as a title, so it must not use up the
  // one chance to name the task.
  unnamed.beginTurn(" \n \r\n", {}, at);
  EXPECT_EQ(unnamed.record.title, "demo");
  EXPECT_FALSE(unnamed.titleLocked);
  std::string longLine(100, 'w');
  unnamed.beginTurn("fix\r\nthe\u2028bug  " + longLine, {}, at);
  // CRLF counts as one break and U+2028 as another, each turned into one space, while the double
  // space typed in the prompt is kept. "fix the bug" and its two spaces take 13 characters, so 67
  // of the 100 w's fit in the limit of 80.
  EXPECT_EQ(unnamed.record.title, ("fix the bug  " + longLine).substr(0, 80));
  EXPECT_TRUE(unnamed.titleLocked);
  unnamed.beginTurn("another", {}, at);
  EXPECT_EQ(unnamed.record.title.substr(0, 3), "fix");

  AcpSessionState named(record("Own title", "demo"));
  EXPECT_TRUE(named.titleLocked);
  named.beginTurn("prompt", {}, at);
  EXPECT_EQ(named.record.title, "Own title");
  // The lock holds off prompts only: a title sent by the agent replaces even a locked one, and an
  // info update without a title changes nothing.
  named.apply({U::SessionInfo{"From the agent"}}, at);
  EXPECT_EQ(named.record.title, "From the agent");
  named.apply({U::SessionInfo{}}, at);
  EXPECT_EQ(named.record.title, "From the agent");

  // The vertical tab and form feed in a row become one space, which with the space before "b"
  // makes two. The next-line character (C2 85) becomes one between two existing spaces, making
  // three. Both ends are trimmed.
  EXPECT_EQ(AcpSessionState::singleLine("\t a\x0B\x0C b \xC2\x85 c\n"), "a  b   c");
}

TEST(AcpSessionState, APermissionRequestIsShownAndClearedBackToTheStatusItInterrupted) {
  AcpSessionState state(record());
  state.record.status = TaskStatus::completed;
  // Only a call id, with no title, kind or options. The summary falls back to a fixed text, the
  // kind to permission, and no questions are made; the detail is cut from 2100 characters to 2000.
  AcpPermissionRequest bare{"s1", AcpToolCall{"c1"}, {}};
  bare.toolCall.rawInput = std::string(2100, 'r');
  state.setPending(bare, at);
  ASSERT_TRUE(state.record.pendingRequest);
  EXPECT_EQ(state.record.status, TaskStatus::waitingApproval);
  EXPECT_EQ(state.record.pendingRequest->summary, "工具调用");
  EXPECT_EQ(state.record.pendingRequest->kind, PendingRequest::Kind::permission);
  EXPECT_EQ(state.record.pendingRequest->detail, std::string(2000, 'r'));
  EXPECT_FALSE(state.record.pendingRequest->questions);

  // The known call's title counts; a second request keeps the status saved by the first.
  state.apply({U::ToolCall{AcpToolCall{"c2", "Run tests", "execute"}}}, at);
  AcpPermissionRequest second{"s1", AcpToolCall{"c2"}, {{"y", "Yes", "allow_once"}}};
  // The status is already waitingApproval at this point. If this call saved it as the status to
  // return to, clearing would leave the task waiting with nothing to answer.
  state.setPending(second, later);
  EXPECT_EQ(state.record.pendingRequest->id, "c2");
  EXPECT_EQ(state.record.pendingRequest->summary, "Run tests");
  EXPECT_EQ(state.record.pendingRequest->kind, PendingRequest::Kind::command);
  EXPECT_TRUE(state.record.pendingRequest->questions);
  state.clearPending(later);
  EXPECT_EQ(state.record.status, TaskStatus::completed);
  EXPECT_FALSE(state.record.pendingRequest);

  const AcpSessionState cleared = state;
  // The odd time is deliberate: even updatedAt must stay as it was, so the call has to return
  // before touching the record.
  state.clearPending("2030-01-01T00:00:00Z");
  EXPECT_EQ(state, cleared) << "nothing pending: nothing changes";

  // beginTurn sets the status to running, so this time clearing returns to running and not to
  // completed.
  state.beginTurn("go", {}, later);
  state.setPending(second, later);
  state.clearPending(later);
  EXPECT_EQ(state.record.status, TaskStatus::running);
}

TEST(AcpSessionState, TheEndOfATurnSetsTheStatusAndLastMessageByItsReason) {
  // Two separate rules are tabled here. For the status, an error fails the turn whatever the
  // reason, and no reason at all counts as completed. For the last message, the agent's trimmed
  // text comes first, then the error, then a fixed text for the reason; endTurn and cancelled have
  // none, so "before" stays.
  const struct {
    std::optional<AcpStopReason> reason;
    std::optional<std::string> error;
    std::string agentText;
    TaskStatus status;
    std::string lastMessage;
  } cases[] = {
      {AcpStopReason::endTurn, std::nullopt, "", TaskStatus::completed, "before"},
      {std::nullopt, std::nullopt, "  done \n", TaskStatus::completed, "done"},
      {AcpStopReason::cancelled, std::nullopt, "", TaskStatus::interrupted, "before"},
      {AcpStopReason::maxTokens, std::nullopt, "", TaskStatus::failed, "回复达到了 token 上限"},
      {AcpStopReason::maxTokens, std::nullopt, "T", TaskStatus::failed, "T"},
      {AcpStopReason::maxTurnRequests, std::nullopt, "", TaskStatus::failed,
       "这一轮的模型请求次数超过了上限"},
      {AcpStopReason::refusal, std::nullopt, "", TaskStatus::failed, "agent 拒绝继续这次请求"},
      {std::nullopt, "boom", "", TaskStatus::failed, "boom"},
      {AcpStopReason::endTurn, "boom", "partial", TaskStatus::failed, "partial"},
  };
  for (const auto &c : cases) {
    AcpSessionState state(record());
    state.beginTurn("go", {}, at);
    // In the rows with no agent text this applies an empty chunk, which must count as no text at
    // all.
    state.apply(agent(c.agentText), at);
    state.endTurn(c.reason, c.error, later);
    EXPECT_EQ(state.record.status, c.status) << c.lastMessage;
    EXPECT_EQ(state.record.lastMessage, c.lastMessage);
    EXPECT_EQ(state.record.updatedAt, later);
    EXPECT_FALSE(state.running);
    EXPECT_TRUE(state.turnText.empty());
  }
}

TEST(AcpSessionState, TheLastMessageIsTheAgentsLastMessageOfTheTurn) {
  const AcpPermissionRequest asked{"s1", AcpToolCall{"c9"}, {}};
  const struct {
    // A string is a chunk of agent text, a U is applied as it is, and a request is set and cleared
    // at once. In the first row the call splits the text, so only the two chunks after it form the
    // last message. In the second nothing follows the call, so the earlier text remains, and an
    // update without a title leaves "ls" shown. In the last, an update for an unknown call splits
    // the text just as a call would.
    std::vector<std::variant<std::string, U, AcpPermissionRequest>> steps;
    std::string lastMessage;
    // The transcript's last item.
    std::string shown;
  } cases[] = {
      {{"Running a command first.", tool("c1", "ls"), "Stand-in says: ", "tools done."},
       "Stand-in says: tools done.",
       "Stand-in says: tools done."},
      {{"Running a command first.", tool("c1", "ls"), U{U::ToolCallUpdate{AcpToolCall{"c1"}}}},
       "Running a command first.",
       "ls"},
      // A request for a call the agent never showed leaves no item between the two messages.
      {{"Asking first.", asked, "Allowed", "."}, "Allowed.", "Asking first.\nAllowed."},
      {{"A", U{U::ToolCallUpdate{AcpToolCall{"new"}}}, "B"}, "B", "B"},
  };
  for (const auto &c : cases) {
    AcpSessionState state(record());
    state.beginTurn("go", {}, at);
    for (const auto &step : c.steps) {
      if (const auto *text = std::get_if<std::string>(&step)) {
        state.apply(agent(*text), at);
      } else if (const auto *update = std::get_if<U>(&step)) {
        state.apply(*update, at);
      } else {
        state.setPending(std::get<AcpPermissionRequest>(step), at);
        // Clearing at once lets the text that follows arrive in a running turn. The request still
        // starts a new last message, although the transcript goes on in the same item after a line
        // break.
        state.clearPending(at);
      }
    }
    state.endTurn(AcpStopReason::endTurn, std::nullopt, later);
    EXPECT_EQ(state.record.lastMessage, c.lastMessage);
    EXPECT_EQ(state.transcript.items().back().text, c.shown) << c.lastMessage;
  }
}

TEST(AcpSessionState, TheTranscriptKeepsItsNewest500ItemsAndShowsThemAsEntries) {
  AcpTranscript transcript;
  for (int i = 0; i < 251; ++i) {
    // A user message opens a new turn by itself, so the pairs are numbered 1-1, 1-2 up to 251-2.
    // That is 502 items, two over the limit, and the whole first turn is dropped.
    transcript.appendText(Role::user, "u" + std::to_string(i), {}, at);
    transcript.appendText(Role::agent, "a" + std::to_string(i), {}, at);
  }
  ASSERT_EQ(transcript.items().size(), 500u);
  EXPECT_EQ(transcript.items().front().id, "2-1");
  EXPECT_EQ(transcript.items().back().id, "251-2");

  AcpTranscript shown;
  // Trimming happens when entries are made. The second image's data is not Base64, so only the
  // first survives.
  shown.appendText(Role::agent, "  answer \n",
                   {AcpImage{"iVBORw0KGgo=", "image/png"}, AcpImage{"***", "image/png"}}, at);
  shown.tool(AcpToolCall{"t", std::string(250, 'x')}, at);
  auto entries = shown.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message.text, "answer");
  EXPECT_EQ(entries[0].images.size(), 1u) << "an image that does not decode is left out";
  EXPECT_EQ(entries[1].message.text, std::string(200, 'x') + "…");
  EXPECT_TRUE(entries[1].pathCandidates.empty());
}

TEST(AcpSessionState, IdentitiesNameTasksAndFindTheirSessions) {
  auto acp = AcpTaskIdentity::acp("fake");
  // The session id may itself contain colons, so the way back must strip the known prefix and not
  // split at the last colon.
  EXPECT_EQ(acp.taskId("s:1"), "acp:fake:s:1");
  EXPECT_EQ(acp.sessionId("acp:fake:s:1"), "s:1");
  EXPECT_EQ(acp.sessionId("acp:other:s1"), std::nullopt);
  EXPECT_EQ(acp.connectorId(), "fake");
  auto dsh = AcpTaskIdentity::builtin(TaskSource::dsh);
  EXPECT_EQ(dsh.taskId("S"), "dsh:S");
  // A prefix with nothing after it names no session, so it gives no value instead of an empty id.
  EXPECT_EQ(dsh.sessionId("dsh:"), std::nullopt);
  EXPECT_EQ(dsh.sessionId("dsh:S"), "S");
  EXPECT_EQ(dsh.sessionId("acp:fake:S"), std::nullopt);
  EXPECT_EQ(dsh.source(), TaskSource::dsh);
  EXPECT_FALSE(dsh.connectorId());
}

} // namespace
} // namespace kestro::acp
