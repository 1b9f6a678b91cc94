// The admin channel's records in their exact JSON form: requests with exactly one known case
// key, replies and status records read leniently with their defaults.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host_kit/admin/AdminRequest.hpp"
#include "host_kit/admin/AdminResponse.hpp"

namespace kestro {
namespace {

using Request = AdminRequest;

std::string decodeFailure(const std::string &line) {
  try {
    AdminRequest::decodeLine(line);
  } catch (const DecodingError &error) {
    return error.what();
  }
  return "decoded";
}

TEST(AdminRequest, EveryCaseHasItsExactLineAndSurvivesTheRoundTrip) {
  SettingsUpdate developer;
  developer.developerMode = true;
  const std::vector<std::pair<AdminRequest, std::string>> goldens = {
      {Request::Status{}, R"({"status":{}})"},
      {Request::Pair{}, R"({"pair":{}})"},
      {Request::Phones{}, R"({"phones":{}})"},
      {Request::RemovePhone{"phone-1"}, R"({"removePhone":{"id":"phone-1"}})"},
      {Request::Unpair{}, R"({"unpair":{}})"},
      {Request::SetConnector{"codex", false},
       R"({"setConnector":{"enabled":false,"kind":"codex"}})"},
      {Request::SetConnector{"acp:my-agent", true},
       R"({"setConnector":{"enabled":true,"kind":"acp:my-agent"}})"},
      {Request::Shutdown{}, R"({"shutdown":{}})"},
      {Request::Settings{}, R"({"settings":{}})"},
      {Request::UpdateSettings{developer},
       R"({"updateSettings":{"update":{"developerMode":true}}})"},
      {Request::UpdateSettings{}, R"({"updateSettings":{"update":{}}})"},
      {Request::PhoneTasks{}, R"({"phoneTasks":{}})"},
      {Request::ResumeCommand{"claude:abc"}, R"({"resumeCommand":{"taskId":"claude:abc"}})"},
      {Request::RedetectAgents{}, R"({"redetectAgents":{}})"},
      {Request::SetRelay{"https://relay.example/a/b", true},
       R"({"setRelay":{"unpair":true,"url":"https://relay.example/a/b"}})"},
      {Request::EndTerminals{}, R"({"endTerminals":{}})"},
  };
  for (const auto &[request, line] : goldens) {
    EXPECT_EQ(request.encodeLine(), line);
    EXPECT_EQ(AdminRequest::decodeLine(line), request) << line;
  }
}

TEST(AdminRequest, ExactlyOneKnownCaseKeyCounts) {
  EXPECT_EQ(AdminRequest::decodeLine(R"({"status":{},"note":1})"), Request(Request::Status{}));
  EXPECT_EQ(AdminRequest::decodeLine(R"({"status":{"id":"x"}})"), Request(Request::Status{}));
  EXPECT_EQ(AdminRequest::decodeLine(R"({"removePhone":{"id":"","extra":true}})"),
            Request(Request::RemovePhone{""}));
  for (const std::string line :
       {R"({})", R"({"note":{}})", R"({"status":{},"pair":{}})", R"({"Status":{}})"}) {
    EXPECT_EQ(decodeFailure(line), "Invalid number of keys found, expected one.") << line;
  }
}

TEST(AdminRequest, PayloadsAreObjectsWithEveryMemberTyped) {
  for (const std::string line : {
           R"({"status":null})",
           R"({"status":true})",
           R"({"status":[]})",
           R"({"removePhone":{}})",
           R"({"removePhone":{"id":null}})",
           R"({"setConnector":{"kind":"codex"}})",
           R"({"setConnector":{"enabled":"yes","kind":"codex"}})",
           R"({"setRelay":{"url":"x"}})",
           R"({"updateSettings":{}})",
           R"({"updateSettings":{"update":{"developerMode":"on"}}})",
           R"([{"status":{}}])",
           R"(status)",
       }) {
    EXPECT_NE(decodeFailure(line), "decoded") << line;
  }
}

TEST(AdminResponse, FailureAndUnknownRequestHaveTheirExactForm) {
  EXPECT_EQ(AdminResponse::failure("这台电脑还没有配对").encodeLine(),
            R"({"error":"这台电脑还没有配对","ok":false})");
  AdminResponse unknown =
      AdminResponse::unknownRequest("Invalid number of keys found, expected one.");
  EXPECT_EQ(
      unknown.encodeLine(),
      R"({"code":"unknownRequest","error":"看不懂的请求：Invalid number of keys found, expected one.","ok":false})");
  EXPECT_TRUE(unknown.isUnknownRequest());
  EXPECT_EQ(AdminResponse::success().encodeLine(), R"({"ok":true})");
}

TEST(AdminResponse, UnknownRequestIsRecognisedByCodeFirstThenByText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"code":"unknownRequest","ok":true})", false},
      {R"({"code":"other","error":"看不懂的请求：","ok":false})", false},
      {R"({"code":"unknownRequest","ok":false})", true},
      {R"({"error":"看不懂的请求：","ok":false})", true},
      {R"({"error":"看不懂的请求","ok":false})", true},
      {R"({"error":"后台正在退出","ok":false})", false},
      {R"({"ok":false})", false},
  };
  for (const auto &[line, expected] : cases) {
    EXPECT_EQ(AdminResponse::decodeLine(line).isUnknownRequest(), expected) << line;
  }
}

TEST(AdminResponse, OptionalFieldsMayBeMissingOrNullButOkIsRequired) {
  AdminResponse bare = AdminResponse::decodeLine(R"({"ok":true,"status":null,"later":[1]})");
  EXPECT_EQ(bare, AdminResponse::success());
  EXPECT_THROW(AdminResponse::decodeLine("{}"), DecodingError);
  EXPECT_THROW(AdminResponse::decodeLine(R"({"ok":"true"})"), DecodingError);
  // A broken record inside makes the whole reply unreadable.
  EXPECT_THROW(AdminResponse::decodeLine(R"({"ok":true,"phones":[{"id":"p"}]})"), DecodingError);
}

TEST(HostStatus, FieldsAddedLaterDecodeWithDefaults) {
  const std::string minimal =
      R"({"connection":"connected","connectors":[],"pairingStage":"claimed","paired":true,)"
      R"("phones":2,"summary":"已连接"})";
  HostStatus status = ProtocolJSON::decode<HostStatus>(minimal);
  EXPECT_EQ(status.version, "");
  EXPECT_EQ(status.relayURL, "");
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.runningTasks, 0);
  EXPECT_EQ(status.pendingCount, 0);
  EXPECT_EQ(status.terminalSessions, 0);
  EXPECT_FALSE(status.relayLocked);
  EXPECT_FALSE(status.codexServer);
  EXPECT_EQ(status.phones, 2);

  for (const std::string key :
       {"paired", "connection", "summary", "connectors", "phones", "pairingStage"}) {
    Json document = Json::parse(minimal);
    document.erase(key);
    EXPECT_THROW(ProtocolJSON::decodeValue<HostStatus>(document), DecodingError) << key;
  }
}

TEST(HostStatus, EncodesEveryFieldButTheAbsentOptionals) {
  HostStatus status;
  status.version = "1.0.5";
  status.connection = "waitingForClaim";
  status.summary = "等手机扫码";
  status.pairingStage = "awaitingClaim";
  status.relayURL = "https://relay.example/";
  ConnectorStatus codex{"codex", std::nullopt, "Codex", true, true, "可用 · 2 个任务", "ok", 2};
  ConnectorStatus agent{"acp", "my-agent", "My Agent", true, false, "已停用", "degraded", 0};
  status.connectors = {codex, agent};
  EXPECT_EQ(ProtocolJSON::encode(status),
            R"({"connection":"waitingForClaim","connectors":[)"
            R"({"available":true,"enabled":true,"health":"ok","kind":"codex","name":"Codex",)"
            R"("summary":"可用 · 2 个任务","taskCount":2},)"
            R"({"available":true,"connectorId":"my-agent","enabled":false,"health":"degraded",)"
            R"("kind":"acp","name":"My Agent","summary":"已停用","taskCount":0}],)"
            R"("paired":false,"pairingStage":"awaitingClaim","pendingCount":0,"phones":0,)"
            R"("ready":true,"relayLocked":false,"relayURL":"https://relay.example/",)"
            R"("runningTasks":0,"summary":"等手机扫码","terminalSessions":0,"version":"1.0.5"})");
  status.lastError = "出错了";
  status.agentId = "agent-1";
  status.keyFingerprint = "0a1b2c3d";
  status.codexServer = "app-server：运行中";
  EXPECT_NE(ProtocolJSON::encode(status).find(R"("codexServer":"app-server：运行中")"),
            std::string::npos);
  EXPECT_EQ(ProtocolJSON::decode<HostStatus>(ProtocolJSON::encode(status)), status);

  EXPECT_EQ(codex.key(), "codex");
  EXPECT_EQ(agent.key(), "acp:my-agent");
  ConnectorStatus oddLine = codex;
  oddLine.connectorId = "x";
  EXPECT_EQ(oddLine.key(), "acp:x");
}

TEST(HostSettings, DeveloperModeAndBinariesMayBeMissingTheRestMayNot) {
  const std::string line =
      R"({"claudeHooksInstalled":false,"claudeSettingsFile":"/home/u/.claude/settings.json",)"
      R"("codexHome":"/home/u/.codex","defaultProjectsRoot":"/home/u/KestroProjects",)"
      R"("pollIntervalSeconds":2.5,"projectsRoot":"/home/u/KestroProjects",)"
      R"("relayURL":"https://relay.example"})";
  HostSettings settings = ProtocolJSON::decode<HostSettings>(line);
  EXPECT_FALSE(settings.developerMode);
  EXPECT_FALSE(settings.codexBinary);
  EXPECT_FALSE(settings.claudeBinary);
  EXPECT_EQ(settings.pollIntervalSeconds, 2.5);
  const std::string encoded = ProtocolJSON::encode(settings);
  EXPECT_NE(
      encoded.find(R"("defaultProjectsRoot":"/home/u/KestroProjects","developerMode":false,)"),
      std::string::npos)
      << encoded;
  EXPECT_EQ(ProtocolJSON::decode<HostSettings>(encoded), settings);

  Json withoutFile = Json::parse(line);
  withoutFile.erase("claudeSettingsFile");
  EXPECT_THROW(ProtocolJSON::decodeValue<HostSettings>(withoutFile), DecodingError);

  EXPECT_EQ(ProtocolJSON::encode(SettingsUpdate{}), "{}");
  SettingsUpdate update;
  update.developerMode = true;
  EXPECT_EQ(ProtocolJSON::encode(update), R"({"developerMode":true})");
}

TEST(AdminResponse, AFullReplyRoundTripsAndANonFiniteNumberCannotBeEncoded) {
  AdminResponse response = AdminResponse::success();
  response.phones = std::vector<PhoneInfo>{{"p1", "手机", "2024-05-01T09:30:00Z", std::nullopt, 1}};
  response.pairing =
      PairingInfo{"newPair", "ABCD", "2024-05-01T09:40:00Z", "kestro://pair?code=ABCD"};
  response.phoneTasks = std::vector<PhoneTaskInfo>{
      {"claude:s1", "claude", "修 bug", "app", "2024-05-01T09:30:00Z", "idle", true}};
  response.phoneTaskCounts = std::map<std::string, std::int64_t>{{"claude", 3}, {"acp:a", 1}};
  response.resume = ResumeInfo{"/usr/bin/claude", {"--resume", "s1"}, "/work/app", {"/usr/bin"}};
  EXPECT_EQ(AdminResponse::decodeLine(response.encodeLine()), response);
  EXPECT_NE(response.encodeLine().find(R"("link":"kestro://pair?code=ABCD")"), std::string::npos);

  HostSettings broken;
  broken.pollIntervalSeconds = std::numeric_limits<double>::quiet_NaN();
  response.settings = broken;
  EXPECT_THROW(response.encodeLine(), EncodingError);
}

TEST(PhoneTaskInfo, StatusHelpers) {
  EXPECT_FALSE(PhoneTaskInfo::isStopped("running"));
  EXPECT_FALSE(PhoneTaskInfo::isStopped("waitingApproval"));
  EXPECT_FALSE(PhoneTaskInfo::isStopped("waitingInput"));
  EXPECT_TRUE(PhoneTaskInfo::isStopped("idle"));
  EXPECT_TRUE(PhoneTaskInfo::isStopped("paused"));
  EXPECT_FALSE(PhoneTaskInfo::isResumable("acp"));
  EXPECT_FALSE(PhoneTaskInfo::isResumable("dsh"));
  EXPECT_TRUE(PhoneTaskInfo::isResumable("acp:my-agent"));
  EXPECT_TRUE(PhoneTaskInfo::isResumable("claude"));
  EXPECT_EQ(PhoneTaskInfo::statusText("waitingInput"), "待回复");
  EXPECT_EQ(PhoneTaskInfo::statusText("idle"), "已闲置");
  EXPECT_EQ(PhoneTaskInfo::statusText("paused"), "paused");
}

} // namespace
} // namespace kestro
