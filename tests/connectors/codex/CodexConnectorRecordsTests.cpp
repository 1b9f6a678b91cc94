// The pure translations of the Codex connector: status lines, task records and ids, exit details,
// the answers to app-server requests, pending requests, turn parameters and model options.

#include <gtest/gtest.h>

#include "connectors/codex/CodexConnector.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::codex {
namespace {

using Status = CodexConnector::Status;

// The diffs travel beside the params as their own argument, so only the file-change cases below
// pass changes. The id is 4 for all of these requests; the tests in this group compare
// method-dependent output and never look at it.
CodexServerRequest request(std::string method, JSONValue params,
                           std::vector<CodexFileChange> changes = {}) {
  return CodexServerRequest(CodexRequestId::number(4), std::move(method), std::move(params),
                            std::move(changes));
}

// Each status is the state, two counts and an optional exit detail. The first count never shows in
// the text, while the second adds the "正在驱动 2 个任务" part and is left out at zero.
TEST(CodexConnectorRecords, StatusTexts) {
  struct Case {
    Status status;
    std::string text;
  };
  // Delays under one second keep their fraction, as with 0.5 and 0.25. Longer ones become whole
  // seconds with halves going up: 2.4 gives 2 and 2.5 gives 3, where rounding half to even would
  // give 2. An empty exit detail counts as none, so no empty brackets appear.
  const std::vector<Case> cases{
      {{Status::Stopped{}, 0, 0, std::nullopt}, "app-server：未运行"},
      {{Status::Starting{}, 1, 0, std::nullopt}, "app-server：正在启动…"},
      {{Status::Ready{}, 3, 0, std::nullopt}, "app-server：运行中"},
      {{Status::Ready{}, 3, 2, std::nullopt}, "app-server：运行中 · 正在驱动 2 个任务"},
      {{Status::Restarting{0.5}, 1, 0, std::nullopt}, "app-server：已退出，0.5 秒后重启"},
      {{Status::Restarting{0.25}, 1, 0, std::nullopt}, "app-server：已退出，0.25 秒后重启"},
      {{Status::Restarting{3}, 1, 0, "退出码 1"}, "app-server：已退出，3 秒后重启（退出码 1）"},
      {{Status::Restarting{2.5}, 1, 0, ""}, "app-server：已退出，3 秒后重启"},
      {{Status::Restarting{2.4}, 1, 0, std::nullopt}, "app-server：已退出，2 秒后重启"},
  };
  for (const auto &test : cases) {
    EXPECT_EQ(test.status.text(), test.text);
  }
  // The extra parentheses are required: the preprocessor does not group by braces, so the commas
  // of the initializer would otherwise split into several macro arguments.
  EXPECT_TRUE((Status{Status::Restarting{1}, 0, 0, std::nullopt}).needsAttention());
  EXPECT_FALSE((Status{Status::Ready{}, 0, 0, std::nullopt}).needsAttention());
}

TEST(CodexConnectorRecords, DecisionsAndDiagnoses) {
  EXPECT_EQ(CodexApprovalDecisions::fromRawValue("acceptForSession"),
            CodexApprovalDecision::acceptForSession);
  // The scope text goes into the answer to a permissions request, where approvalResult places it
  // next to the granted permissions.
  EXPECT_EQ(CodexApprovalDecisions::permissionScope(CodexApprovalDecision::acceptForSession),
            "session");
  // Raw values match by exact case, so "Accept" yields no decision instead of being taken for an
  // approval.
  EXPECT_FALSE(CodexApprovalDecisions::fromRawValue("Accept"));
  EXPECT_EQ(CodexConnector::diagnosis("rateLimitExceeded"),
            FailureDiagnosis::usageLimit(std::nullopt));
  EXPECT_EQ(CodexConnector::diagnosis("unauthorized"), FailureDiagnosis::signInExpired());
  // Error codes are case-sensitive too. An unknown code and an absent one both leave the diagnosis
  // empty, so callers must handle a failure without one.
  EXPECT_FALSE(CodexConnector::diagnosis("Unauthorized"));
  EXPECT_FALSE(CodexConnector::diagnosis(std::nullopt));
}

TEST(CodexConnectorRecords, RecordCarriesTheDiagnosisOnlyWhenFailed) {
  CodexConnector::LiveThread thread;
  thread.threadId = "t1";
  thread.title = "Title";
  thread.status = TaskStatus::failed;
  thread.diagnosis = FailureDiagnosis::signInExpired();
  // This moment lies 29,730 seconds after midnight UTC, which is 08:15:30. The expected text ends
  // in Z, so the record must render it in UTC and not in the machine's local zone.
  thread.startedAt = WallTime(std::chrono::seconds(1740816930));
  TaskRecord record = CodexConnector::record(thread, "");
  // The record id is the thread id with the "codex:" prefix; nativeId undoes this step.
  EXPECT_EQ(record.id, "codex:t1");
  EXPECT_EQ(record.diagnosis, FailureDiagnosis::signInExpired());
  EXPECT_TRUE(record.controllable);
  EXPECT_EQ(record.startedAt, "2025-03-01T08:15:30Z");
  // Only the status changes and the thread still holds its diagnosis, so an empty one in the
  // record shows that the status decides whether it is passed on.
  thread.status = TaskStatus::completed;
  EXPECT_FALSE(CodexConnector::record(thread, "").diagnosis);
}

// Accepts both the prefixed and the bare form. What remains after the prefix must be non-empty and
// free of colons, which is why "codex:" and "codex:a:b" fail, as does the id of another connector.
TEST(CodexConnectorRecords, NativeIds) {
  EXPECT_EQ(CodexConnector::nativeId("codex:abc"), "abc");
  EXPECT_EQ(CodexConnector::nativeId("abc"), "abc");
  for (std::string bad : {"codex:", "", "acp:x:y", "codex:a:b"}) {
    try {
      CodexConnector::nativeId(bad);
      // Reached when nothing was thrown. It records a failure without leaving the loop, so the
      // remaining bad ids are still tried.
      ADD_FAILURE() << bad;
    } catch (const ConnectorError &error) {
      // The message quotes the id as it was passed in, prefix included, so the user sees the same
      // text they sent.
      EXPECT_EQ(error.message(), "不是 Codex 的任务 id：" + bad);
    }
  }
}

TEST(CodexConnectorRecords, ExitDetails) {
  // Runs of spaces, tabs and line breaks collapse to one space and the ends are trimmed, which
  // makes the output fit on one status line.
  EXPECT_EQ(CodexConnector::exitDetail({1, "  one \t two\n\n three "}), "one two three");
  // Output that is blank after trimming says nothing, so the exit code takes its place.
  EXPECT_EQ(CodexConnector::exitDetail({-1, "   "}), "退出码 -1");
  // With exit code 0 and no output there is nothing to report, and the result is empty instead of
  // naming code 0.
  EXPECT_FALSE(CodexConnector::exitDetail({0, std::nullopt}));
  // Long output is cut to its first 120 characters, with no ellipsis added.
  EXPECT_EQ(CodexConnector::exitDetail({0, std::string(500, 'x')}), std::string(120, 'x'));
}

TEST(CodexConnectorRecords, ApprovalAndRefusalResults) {
  // Three kinds of entry are mixed on purpose: a real permission, a null one and a key outside the
  // two known ones.
  auto permissions = request(
      "item/permissions/requestApproval",
      JSONValue::object(
          {{"permissions", JSONValue::object({{"network", JSONValue::object({{"enabled", true}})},
                                              {"fileSystem", nullptr},
                                              {"other", 1}})}}));
  // Granting echoes back what was asked for, minus the null fileSystem and the unknown key. The
  // app-server therefore never receives a grant for something the connector does not recognise.
  EXPECT_EQ(
      CodexConnector::approvalResult(permissions, CodexApprovalDecision::acceptForSession),
      JSONValue::object({{"permissions",
                          JSONValue::object({{"network", JSONValue::object({{"enabled", true}})}})},
                         {"scope", "session"}}));
  // This request type has no decision field. A refusal is expressed as an empty grant, and the
  // scope falls back to "turn" because nothing lasts for the session.
  EXPECT_EQ(CodexConnector::approvalResult(permissions, CodexApprovalDecision::decline),
            JSONValue::object({{"permissions", JSONValue::object({})}, {"scope", "turn"}}));
  auto question = request("item/tool/requestUserInput", JSONValue::object({}));
  // A bare approval carries no answer text, so accepting a question sends an empty answers object.
  // That is a valid reply which lets the turn go on.
  EXPECT_EQ(CodexConnector::approvalResult(question, CodexApprovalDecision::accept),
            JSONValue::object({{"answers", JSONValue::object({})}}));
  auto command = request("item/commandExecution/requestApproval", JSONValue::object({}));
  EXPECT_EQ(CodexConnector::refusalResult(command), JSONValue::object({{"decision", "decline"}}));
  // An elicitation is refused through "action" instead of "decision", and the two null fields are
  // part of the expected object, so they must be present and not omitted.
  EXPECT_EQ(CodexConnector::refusalResult(request("mcpServer/elicitation/request", {})),
            JSONValue::object({{"action", "decline"}, {"content", nullptr}, {"_meta", nullptr}}));
  // No refusal shape exists for this method, so the result is empty. The caller then has to reply
  // with a JSON-RPC error, as the scenario tests expect for the same method.
  EXPECT_FALSE(CodexConnector::refusalResult(request("item/tool/call", {})));
}

TEST(CodexConnectorRecords, DescribePermissions) {
  // Taking the value by copy gives the lambda an object whose address stays valid for the length
  // of the call. The pointer parameter exists so that absent permissions can be passed as null.
  auto described = [](JSONValue value) { return CodexConnector::describePermissions(&value); };
  // A network entry with enabled set to false is still a request, but it must not be described as
  // network access, hence the separate wording.
  EXPECT_EQ(described(JSONValue::object({{"network", JSONValue::object({{"enabled", false}})}})),
            "网络策略调整");
  // The non-string 3 is skipped without spoiling the list, and the empty write list adds no line
  // at all, leaving two lines joined by one line break.
  EXPECT_EQ(described(JSONValue::object(
                {{"network", JSONValue::object({{"enabled", true}})},
                 {"fileSystem", JSONValue::object({{"read", JSONValue::array({"/a", 3, "/b"})},
                                                   {"write", JSONValue::array({})}})}})),
            "网络访问\n读取：/a、/b");
  EXPECT_EQ(CodexConnector::describePermissions(nullptr), "");
}

TEST(CodexConnectorRecords, UserInputAnswers) {
  auto question = request(
      "item/tool/requestUserInput",
      JSONValue::object({{"questions", JSONValue::array({JSONValue::object({{"id", "a"}}),
                                                         JSONValue::object({{"id", "b"}})})}}));
  // The id "zzz" is not among the questions asked, so nothing usable remains and the result is
  // empty, which differs from an object holding no answers.
  EXPECT_FALSE(CodexConnector::userInputAnswers({{"zzz", {"x"}}}, question));
  EXPECT_FALSE(CodexConnector::userInputAnswers({{"a", {" ", "\n"}}}, question));
  // Each answer is trimmed and blank ones are dropped, so three inputs become "one" and "two".
  // Question "b" got no answer and is left out instead of being sent with an empty list.
  EXPECT_EQ(
      CodexConnector::userInputAnswers({{"a", {" one ", "", "two"}}}, question),
      JSONValue::object(
          {{"answers",
            JSONValue::object(
                {{"a", JSONValue::object({{"answers", JSONValue::array({"one", "two"})}})}})}}));
  // Without a questions list there is no id to match against, so even a non-blank answer is
  // dropped.
  auto noIds = request("item/tool/requestUserInput", JSONValue::object({}));
  EXPECT_FALSE(CodexConnector::userInputAnswers({{"a", {"x"}}}, noIds));
}

TEST(CodexConnectorRecords, TurnParametersAndInjection) {
  // No model settings are given here. The whole object is compared, so this also proves that no
  // model or effort key is added in that case, not even as null.
  auto params = CodexConnector::turnStartParams("t1", "Hi", {"/tmp/a.png"}, {});
  EXPECT_EQ(
      JSONValue(params),
      JSONValue::object(
          {{"threadId", "t1"},
           {"input",
            JSONValue::array(
                {JSONValue::object(
                     {{"type", "text"}, {"text", "Hi"}, {"text_elements", JSONValue::array({})}}),
                 JSONValue::object({{"type", "localImage"}, {"path", "/tmp/a.png"}})})}}));
  // Empty text must not produce an empty text item: the input holds the image alone, which is why
  // its size is 1 and not 2.
  auto imagesOnly = CodexConnector::turnStartParams("t1", "", {"/a.png"}, {"gpt-5", "low"});
  EXPECT_EQ(imagesOnly["input"].arrayValue()->size(), 1u);
  EXPECT_EQ(imagesOnly["model"], JSONValue("gpt-5"));
  EXPECT_EQ(imagesOnly["effort"], JSONValue("low"));
  // Without an injection the parameters come back unchanged, with no extra keys.
  EXPECT_EQ(CodexConnector::withInjection({{"cwd", "/p"}}, std::nullopt),
            (JSONValue::Object{{"cwd", "/p"}}));
}

TEST(CodexConnectorRecords, ModelOptions) {
  // Of the four entries two survive: the hidden one and the one whose id is a number are skipped,
  // while their neighbours keep their order.
  auto options = CodexConnector::modelOptions(JSONValue::object(
      {{"data",
        JSONValue::array(
            {JSONValue::object({{"id", "a"}, {"hidden", true}}), JSONValue::object({{"id", 3}}),
             JSONValue::object({{"id", "b"}, {"supportedReasoningEfforts", JSONValue::array({})}}),
             JSONValue::object(
                 {{"id", "c"},
                  {"displayName", "C"},
                  {"defaultReasoningEffort", "low"},
                  {"supportedReasoningEfforts",
                   JSONValue::array({JSONValue::object({{"reasoningEffort", "low"}})})}})})}}));
  ASSERT_EQ(options.size(), 2u);
  // A missing display name falls back to the id, and an empty effort list becomes no list at all,
  // so the phone has no empty choice to offer.
  EXPECT_EQ(options[0], (ModelOption{"b", "b", std::nullopt, std::nullopt}));
  EXPECT_EQ(options[1], (ModelOption{"c", "C", std::vector<std::string>{"low"}, "low"}));
}

TEST(CodexConnectorRecords, PendingRequests) {
  using Kind = PendingRequest::Kind;
  // With neither command nor reason the summary needs a fixed text, and the detail holds just the
  // working directory.
  auto bare = CodexConnector::pendingRequest(
      request("item/commandExecution/requestApproval", JSONValue::object({{"cwd", "/w"}})),
      Kind::command);
  EXPECT_EQ(bare.summary, "请求执行命令");
  EXPECT_EQ(bare.detail, "工作目录：/w");
  auto reasonOnly = CodexConnector::pendingRequest(
      request("item/commandExecution/requestApproval", JSONValue::object({{"reason", "need\nit"}})),
      Kind::command);
  // The reason steps in for the missing command. Its line break becomes a space in the one-line
  // summary, while the detail keeps it.
  EXPECT_EQ(reasonOnly.summary, "need it");
  EXPECT_EQ(reasonOnly.detail, "need\nit");
  auto longCommand = CodexConnector::pendingRequest(
      request("item/commandExecution/requestApproval",
              JSONValue::object(
                  {{"command", std::string(300, 'c')}, {"reason", std::string(5000, 'r')}})),
      Kind::command);
  // The limit covers the whole summary, so any label in front of the command uses up part of the
  // 200. Characters are counted and not bytes, which matters because the labels are multi-byte
  // text in UTF-8.
  EXPECT_EQ(text::characterCount(longCommand.summary), 200u);
  EXPECT_EQ(text::characterCount(*longCommand.detail), 4000u);

  auto files = CodexConnector::pendingRequest(
      request("item/fileChange/requestApproval", JSONValue::object({{"reason", "why"}}),
              {{"/p/a.txt", "add", "+a"}, {"/p/b.txt", "update", ""}}),
      Kind::fileChange);
  // Summaries use the last path component to stay short; the detail keeps full paths so that files
  // of the same name can be told apart.
  EXPECT_EQ(files.summary, "修改 2 个文件：a.txt、b.txt");
  // Each file contributes a header line and then its diff. The second diff is empty and leaves
  // just its header, and the reason "why" does not appear beside the diffs.
  EXPECT_EQ(files.detail, "--- /p/a.txt (add)\n+a\n--- /p/b.txt (update)\n");
  auto emptyDiffs = CodexConnector::pendingRequest(request("item/fileChange/requestApproval",
                                                           JSONValue::object({{"reason", " why "}}),
                                                           {{"/p/a.txt", "add", ""}}),
                                                   Kind::fileChange);
  // The header alone is enough to fill the detail, so the reason is not used as a substitute even
  // when no diff has any content.
  EXPECT_EQ(emptyDiffs.detail, "--- /p/a.txt (add)\n");

  auto options =
      JSONValue::array({JSONValue::object({{"label", "A"}}), JSONValue::object({{"label", "B"}})});
  auto input = CodexConnector::pendingRequest(
      request(
          "item/tool/requestUserInput",
          JSONValue::object(
              {{"questions",
                JSONValue::array(
                    {JSONValue::object({{"id", "1"}, {"question", "Pick"}, {"options", options}}),
                     JSONValue::object({{"id", "2"}, {"header", "H"}}),
                     JSONValue::object({{"question", "no id"}})})}})),
      Kind::input);
  EXPECT_EQ(input.summary, "Pick");
  // The remainder counts questions as sent: three arrived and one is shown, which gives 2,
  // although the one without an id cannot be answered.
  EXPECT_EQ(input.detail, "可选项：A、B\n还有 2 个问题");
  EXPECT_EQ(input.question, "Pick");
  ASSERT_TRUE(input.questions);
  // A question without an id is left out of the structured list, since answers are matched by id.
  // The other two stay.
  ASSERT_EQ(input.questions->size(), 2u);
  // The second question has a header but no text, so the header serves as both.
  EXPECT_EQ(input.questions->at(1).question, "H");
  EXPECT_EQ(input.questions->at(1).header, "H");
  auto silent = CodexConnector::pendingRequest(
      request("item/tool/requestUserInput", JSONValue::object({})), Kind::input);
  EXPECT_EQ(silent.summary, "Codex 在等你回答");
  EXPECT_FALSE(silent.questions);

  // Ten questions with twenty options each exceed both limits, 8 questions and 16 options per
  // question, so one call checks the two caps.
  std::vector<JSONValue> many;
  for (int index = 0; index < 10; ++index) {
    JSONValue::Array labels;
    for (int option = 0; option < 20; ++option) {
      labels.push_back(JSONValue::object({{"label", "o" + std::to_string(option)}}));
    }
    many.push_back(JSONValue::object(
        {{"id", std::to_string(index)}, {"question", "q"}, {"options", JSONValue(labels)}}));
  }
  auto capped = CodexConnector::pendingQuestions(many);
  ASSERT_EQ(capped->size(), 8u);
  EXPECT_EQ(capped->front().options.size(), 16u);
}

} // namespace
} // namespace kestro::codex
