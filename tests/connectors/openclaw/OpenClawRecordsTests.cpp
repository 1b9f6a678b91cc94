/*
 * Checks how gateway JSON becomes sessions, approvals and task records, and how a decision becomes
 * the word sent back. The first tests call static functions, with a fixed now where time matters,
 * so their results do not depend on the real clock. The table tests follow a list through one
 * connector: applyList replaces the session table, record joins a session with the pending
 * approvals and publish writes the result to the store.
 */
#include "OpenClawFixture.hpp"

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::openclaw::harness {
namespace {

using Connector = OpenClawConnector;

std::string iso(WallTime time) { return ProtocolJSON::timestamp(time); }

const WallTime now = VirtualClock::wallStart(); // 2024-05-01T09:30:00Z

// A time that is missing, negative, unreadable or past 2262, where a 64-bit count of nanoseconds
// ends, is passed over, and with none left the session counts as updated now. Unchecked,
// 170000000000000 ms, or 1.7 × 10^20 ns, would overflow. Only a real true in archived drops a row;
// "yes" and 1 keep it.
TEST(OpenClawRecords, ReadsSessionRows) {
  struct Case {
    std::string name;
    Json row;
    std::optional<std::string> updatedAt; // none: no session
    std::string title = "";
    TaskStatus status = TaskStatus::idle;
    std::optional<std::string> lastMessage = std::nullopt;
    std::string projectPath = "/ws";
    // Left empty, the start is expected to equal updatedAt, which is what a row without createdAt
    // gives.
    std::string startedAt = "";
  };
  // Blank titles, folders and previews count as missing, and the key is the last choice for a
  // title. An active run outranks the status text, so done with hasActiveRun true is running,
  // while running with hasActiveRun false is interrupted. lastRunError replaces the preview for a
  // failed run but not for a completed one: timeout shows boom, done keeps preview.
  const std::vector<Case> cases = {
      {"times from lastActivityAt", Json::parse(R"({"key":"k","lastActivityAt":1700000000000})"),
       "2023-11-14T22:13:20Z", "k", TaskStatus::idle, std::nullopt, "/ws", "2023-11-14T22:13:20Z"},
      {"ISO time with a fraction",
       Json::parse(R"({"key":"k","updatedAt":"2023-11-14T22:13:20.500Z","createdAt":1000})"),
       "2023-11-14T22:13:20Z", "k", TaskStatus::idle, std::nullopt, "/ws", "1970-01-01T00:00:01Z"},
      {"no times", Json::parse(R"({"key":"k","updatedAt":"later","lastInteractionAt":-4})"),
       iso(now), "k"},
      {"times beyond the clock's reach",
       Json::parse(
           R"({"key":"k","lastActivityAt":170000000000000,"updatedAt":"3259-01-01T00:00:00Z"})"),
       iso(now), "k"},
      {"no key", Json::parse(R"({"key":""})"), std::nullopt},
      {"archived", Json::parse(R"({"key":"k","archived":true})"), std::nullopt},
      {"archived as text", Json::parse(R"({"key":"k","archived":"yes","label":" L "})"), iso(now),
       "L"},
      {"archived as 1", Json::parse(R"({"key":"k","archived":1,"displayName":"D"})"), iso(now),
       "D"},
      {"blank title", Json::parse(R"({"key":"k","label":"  ","autoLabel":"\n"})"), iso(now), "k"},
      {"long title", Json{{"key", "k"}, {"derivedTitle", std::string(100, 'x')}}, iso(now),
       std::string(80, 'x')},
      {"active run", Json::parse(R"({"key":"k","status":"done","hasActiveRun":true})"), iso(now),
       "k", TaskStatus::running},
      {"running, no active run",
       Json::parse(R"({"key":"k","status":"running","hasActiveRun":false})"), iso(now), "k",
       TaskStatus::interrupted},
      {"queued", Json::parse(R"({"key":"k","status":"queued"})"), iso(now), "k",
       TaskStatus::running},
      {"timeout with error", Json::parse(R"({"key":"k","status":"timeout","lastRunError":" boom ",
         "lastMessagePreview":"preview"})"),
       iso(now), "k", TaskStatus::failed, "boom"},
      {"done keeps preview", Json::parse(R"({"key":"k","status":"done","lastRunError":"boom",
         "lastMessagePreview":"preview"})"),
       iso(now), "k", TaskStatus::completed, "preview"},
      {"killed", Json::parse(R"({"key":"k","status":"killed","lastMessagePreview":"  "})"),
       iso(now), "k", TaskStatus::interrupted},
      {"unknown status", Json::parse(R"({"key":"k","status":"weird"})"), iso(now), "k"},
      {"folder", Json::parse(R"({"key":"k","workspaceDir":" ","spawnedCwd":" /srv/a "})"), iso(now),
       "k", TaskStatus::idle, std::nullopt, "/srv/a"},
  };
  for (const auto &c : cases) {
    auto session = Connector::parse(c.row, now, "/ws");
    ASSERT_EQ(session.has_value(), c.updatedAt.has_value()) << c.name;
    if (!session) {
      continue;
    }
    EXPECT_EQ(iso(session->updatedAt), *c.updatedAt) << c.name;
    EXPECT_EQ(iso(session->startedAt), c.startedAt.empty() ? *c.updatedAt : c.startedAt) << c.name;
    EXPECT_EQ(session->title, c.title) << c.name;
    EXPECT_EQ(session->runStatus, c.status) << c.name;
    EXPECT_EQ(session->lastMessage, c.lastMessage) << c.name;
    EXPECT_EQ(session->projectPath, c.projectPath) << c.name;
  }
}

// Fields are found in request, at the top level or in systemRunPlan. A blank command gives way to
// the plan's text, and commandArgv is joined by spaces without its non-text items: git, 3, status
// gives git status. A payload without id or session, or past its expiry, gives no approval; one
// without a command gets a fixed label.
TEST(OpenClawRecords, ReadsApprovals) {
  struct Case {
    std::string name;
    Json payload;
    std::optional<std::string> command; // none: no approval
    std::optional<std::string> cwd = std::nullopt;
    std::string sessionKey = "s";
  };
  const std::vector<Case> cases = {
      {"nested request",
       Json::parse(R"({"id":"a","request":{"command":" ls ","cwd":"/p","sessionKey":"s"}})"), "ls",
       "/p"},
      {"top level", Json::parse(R"({"id":"a","command":"make","sessionKey":"s"})"), "make"},
      {"argv only",
       Json::parse(R"({"id":"a","request":{"commandArgv":["git",3,"status"],"sessionKey":"s"}})"),
       "git status"},
      {"plan",
       Json::parse(R"({"id":"a","request":{"command":" ","systemRunPlan":{"commandText":"rm x",
         "cwd":"/plan","sessionKey":"p"}}})"),
       "rm x", "/plan", "p"},
      {"no command", Json::parse(R"({"id":"a","request":{"sessionKey":"s"}})"), "执行命令"},
      {"no session", Json::parse(R"({"id":"a","request":{"command":"ls"}})"), std::nullopt},
      {"no id", Json::parse(R"({"request":{"command":"ls","sessionKey":"s"}})"), std::nullopt},
      {"expired", Json{{"id", "a"}, {"sessionKey", "s"}, {"expiresAtMs", 1000}}, std::nullopt},
  };
  for (const auto &c : cases) {
    auto approval = Connector::approval(c.payload, now);
    ASSERT_EQ(approval.has_value(), c.command.has_value()) << c.name;
    if (approval) {
      EXPECT_EQ(approval->command, *c.command) << c.name;
      EXPECT_EQ(approval->cwd, c.cwd) << c.name;
      EXPECT_EQ(approval->sessionKey, c.sessionKey) << c.name;
      EXPECT_EQ(approval->createdAt, now) << c.name;
    }
  }
}

// Allowing for good needs exactly one scope answer with the text of that choice. No answer, the
// other choice or a second value beside it falls back to allow-once, the narrower grant, and a
// denial ignores the answers.
TEST(OpenClawRecords, DecisionsAndTaskIds) {
  using D = Command::Approve::Decision;
  EXPECT_EQ(Connector::gatewayDecision(D::allow, std::nullopt), "allow-once");
  EXPECT_EQ(Connector::gatewayDecision(D::allow, ApprovalAnswers{}), "allow-once");
  EXPECT_EQ(Connector::gatewayDecision(D::allow, ApprovalAnswers{{"scope", {"以后都允许"}}}),
            "allow-always");
  EXPECT_EQ(Connector::gatewayDecision(D::allow, ApprovalAnswers{{"scope", {"只这一次"}}}),
            "allow-once");
  EXPECT_EQ(Connector::gatewayDecision(D::allow, ApprovalAnswers{{"scope", {"以后都允许", "x"}}}),
            "allow-once");
  EXPECT_EQ(Connector::gatewayDecision(D::deny, ApprovalAnswers{{"scope", {"以后都允许"}}}),
            "deny");

  // The prefix is optional, but nothing or only spaces after it is an error whose message repeats
  // the id unchanged.
  EXPECT_EQ(Connector::sessionKey("openclaw:agent:main:x"), "agent:main:x");
  EXPECT_EQ(Connector::sessionKey("agent:main:x"), "agent:main:x");
  for (std::string bad : {"openclaw:", "openclaw:  "}) {
    try {
      Connector::sessionKey(bad);
      ADD_FAILURE() << bad;
    } catch (const ConnectorError &error) {
      EXPECT_EQ(error.message(), "任务 id 不合法：" + bad);
    }
  }
}

// The connector gets a closed port, so no gateway answers and the tests fill its table by hand.
class OpenClawTableTest : public OpenClawTest {
protected:
  OpenClawTableTest() { make(closedPort()); }
};

TEST_F(OpenClawTableTest, ListsKeepTheNewestRecentSessionsAndTheirLastMessages) {
  // s0 is 250 minutes old and s249 one minute. The 200 newest are s50 to s249, s50 being 200
  // minutes old.
  Json rows = Json::array();
  for (int i = 0; i < 250; ++i) {
    // One minute apart, newest last.
    const auto updated = now - std::chrono::minutes(250 - i);
    rows.push_back({{"key", "s" + std::to_string(i)},
                    {"updatedAt", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      updated.time_since_epoch())
                                      .count()}});
  }
  rows.push_back({{"key", "old"}, {"updatedAt", iso(now - std::chrono::hours(24 * 8))}});
  rows.push_back({{"key", "edge"}, {"updatedAt", iso(now - std::chrono::hours(24 * 7))}});
  connector->applyList(Json{{"sessions", rows}});
  EXPECT_EQ(connector->sessions().size(), 200u);
  EXPECT_TRUE(connector->sessions().contains("s249"));
  EXPECT_TRUE(connector->sessions().contains("s50"));
  EXPECT_FALSE(connector->sessions().contains("s49"));
  EXPECT_FALSE(connector->sessions().contains("edge")) << "older than the 200 newest";

  // Each list replaces the table. Row a has no time and counts as new, while 1000 ms lies in 1970
  // and is dropped by age.
  connector->applyList(Json::parse(R"([{"key":"a","lastMessagePreview":"hello"},
                                       {"key":"old","updatedAt":1000}])"));
  EXPECT_EQ(connector->sessions().size(), 1u) << "a session 8 days old is dropped";
  // A row without a preview keeps the one known from the previous list; b was not in that list and
  // has none.
  connector->applyList(Json::parse(R"([{"key":"a"},{"key":"b"}])"));
  EXPECT_EQ(connector->sessions().at("a").lastMessage, "hello");
  EXPECT_EQ(connector->sessions().at("b").lastMessage, std::nullopt);
  // A sessions value that is not an array reads as an empty list and clears the table.
  connector->applyList(Json::parse(R"({"sessions":"no"})"));
  EXPECT_TRUE(connector->sessions().empty());
}

TEST_F(OpenClawTableTest, RecordsShowTheFirstPendingApproval) {
  Connector::Session session{"k", "Title", "/srv/app", TaskStatus::running, "last", now, now};
  // Approvals a and b are equally old, so the lower id comes first. z is older but expires exactly
  // at now, which already counts as expired, and o belongs to another session.
  auto &approvals = connector->mutableApprovals();
  approvals["b"] = {"b", "k", "make", "/srv/app", now - 10s, std::nullopt};
  approvals["a"] = {"a", "k", std::string(400, 'c'), std::nullopt, now - 10s, std::nullopt};
  approvals["z"] = {"z", "k", "early but expired", std::nullopt, now - 60s, now};
  approvals["o"] = {"o", "other", "elsewhere", std::nullopt, now - 99s, std::nullopt};

  auto record = connector->record(session, true, now);
  EXPECT_EQ(record.id, "openclaw:k");
  EXPECT_EQ(record.status, TaskStatus::waitingApproval);
  ASSERT_TRUE(record.pendingRequest);
  EXPECT_EQ(record.pendingRequest->id, "a");
  // The command of 400 characters is cut to 300, and without a cwd there is no detail line.
  EXPECT_EQ(record.pendingRequest->summary, std::string(300, 'c'));
  EXPECT_EQ(record.pendingRequest->detail, std::nullopt);
  EXPECT_EQ(record.pendingRequest->questions,
            std::vector<PendingQuestion>{Connector::scopeQuestion()});
  EXPECT_EQ(record.origin, TaskOrigin::desktop);
  EXPECT_TRUE(record.controllable);
  EXPECT_EQ(record.projectName, "app");
  EXPECT_EQ(record.source, TaskSource::openclaw);

  approvals.erase("a");
  record = connector->record(session, false, now);
  EXPECT_EQ(record.pendingRequest->id, "b");
  EXPECT_EQ(record.pendingRequest->detail, "目录：/srv/app");
  EXPECT_FALSE(record.controllable);

  // With no approval left the session's own run status shows again. A key in ownKeys changes the
  // origin from desktop to watch.
  approvals.clear();
  connector->ownKeys().insert("k");
  record = connector->record(session, true, now);
  EXPECT_EQ(record.status, TaskStatus::running);
  EXPECT_EQ(record.pendingRequest, std::nullopt);
  EXPECT_EQ(record.origin, TaskOrigin::watch);

  // A completed run counts as such for about a day after its last update: at 23 hours it still
  // does, at 25 it reads idle.
  session.runStatus = TaskStatus::completed;
  session.updatedAt = now - 23h;
  EXPECT_EQ(connector->record(session, true, now).status, TaskStatus::completed);
  session.updatedAt = now - 25h;
  EXPECT_EQ(connector->record(session, true, now).status, TaskStatus::idle);
}

// A new list reaches the store through publish, which writes the sessions in the table and removes
// tasks whose session has left it. That is why the test publishes after each list.
TEST_F(OpenClawTableTest, PublishingWritesLiveTasksAndRemovesVanishedOnes) {
  connector->applyList(Json::parse(R"([{"key":"a","label":"A"},{"key":"b","label":"B"}])"));
  connector->publish(false);
  ASSERT_TRUE(task("a"));
  EXPECT_FALSE(task("a")->controllable) << "no gateway: not controllable";
  EXPECT_EQ(store->owner("openclaw:a"), TaskOwner::live);

  connector->applyList(Json::parse(R"([{"key":"a","label":"A2"}])"));
  connector->publish(true);
  EXPECT_EQ(task("a")->title, "A2");
  EXPECT_FALSE(task("b")) << "a session gone from the list leaves the store";
}

} // namespace
} // namespace kestro::openclaw::harness
