// The question tool's input as the phone's questions, the phone's answers back into the tool
// input, and the bytes of a hook's permission answer.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connectors/claude/ClaudeAskedQuestions.hpp"
#include "connectors/claude/ClaudeHookOutput.hpp"

namespace kestro {
namespace {

// Turns a question tool's JSON input into questions for display, and chosen answers back into JSON
// that the tool can take. This helper parses the input text and runs it through make, which gives
// nothing when the tool or the shape is wrong. A parsed value holds the display questions, the
// original question texts and the raw input side by side. The later tests use these to build
// summaries, to key answers by question text and to write the reply, whose bytes are compared
// exactly.
std::optional<ClaudeAskedQuestions> ask(const std::string &input,
                                        std::optional<std::string> tool = "AskUserQuestion") {
  return ClaudeAskedQuestions::make(tool, Json::parse(input));
}

// The list is spliced in as raw text, so a caller can pass any JSON value in its place.
std::string questionsOf(const std::string &list) { return R"({"questions":)" + list + "}"; }

TEST(ClaudeAskedQuestions, ReadsNoQuestionsFromOtherToolsOrShapes) {
  const std::string one = questionsOf(R"([{"question":"Q?"}])");
  EXPECT_EQ(ask(one, "Bash"), std::nullopt);
  EXPECT_EQ(ask(one, std::nullopt), std::nullopt);
  EXPECT_EQ(ClaudeAskedQuestions::make("AskUserQuestion", std::nullopt), std::nullopt);
  // One entry that is not an object spoils the whole list, even next to a good question. Blank
  // questions are merely skipped, but when none is left the result is again nothing.
  for (const char *input :
       {R"({})", R"({"questions":{}})", R"({"questions":[{"question":"Q?"},"s"]})",
        R"({"questions":[{}, {"question":"  \n"}]})", R"("text")"}) {
    EXPECT_EQ(ask(input), std::nullopt) << input;
  }
}

TEST(ClaudeAskedQuestions, BuildsThePhonesQuestions) {
  auto asked = ask(questionsOf(R"([
    {"question":" First? ","header":"Pick","multiSelect":true,
     "options":[{"label":"A","description":"alpha"},{"label":""},{"label":" ","description":"  "},{}]},
    {"question":"   "},
    {"question":"Third?","multiSelect":false,"header":" ","options":"none"}
  ])"));
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->questions.size(), 2u);
  // Of the four options, the empty label and the missing one are dropped. The label of a single
  // space is kept as it is, since labels are not trimmed, while its blank description becomes
  // none.
  EXPECT_EQ(asked->questions[0],
            PendingQuestion::make("0", " First? ", "Pick", true,
                                  {PendingOption{"A", "alpha"}, PendingOption{" ", std::nullopt}}));
  // The skipped blank question leaves the ids dense.
  EXPECT_EQ(asked->questions[1], PendingQuestion::make("1", "Third?", std::nullopt, false, {}));
  // An explicit false is stored as absent, so multiSelect is either true or not there.
  EXPECT_EQ(asked->questions[1].multiSelect, std::nullopt);
  EXPECT_EQ(asked->texts, (std::vector<std::string>{" First? ", "Third?"}));
  EXPECT_EQ(asked->summary(), "Pick");
  // Only the first question's text is followed by the multiple-choice mark, and the option
  // labelled with a space still takes number 2. A blank line separates the questions.
  EXPECT_EQ(asked->plainText(), " First? （可多选）\n1. A — alpha\n2.  \n\nThird?");
}

TEST(ClaudeAskedQuestions, KeepsEightQuestionsSixteenOptionsAndCutsLongTexts) {
  Json input = {{"questions", Json::array()}, {"other", "kept"}};
  for (int i = 0; i < 10; ++i) {
    Json question = {{"question", "Q" + std::to_string(i)}, {"options", Json::array()}};
    for (int j = 0; j < 20; ++j) {
      question["options"].push_back({{"label", "o" + std::to_string(j)}});
    }
    input["questions"].push_back(question);
  }
  input["questions"][0]["question"] = std::string(2100, 'x');
  auto asked = ClaudeAskedQuestions::make("AskUserQuestion", input);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->questions.size(), 8u);
  EXPECT_EQ(asked->questions[7].question, "Q7");
  EXPECT_EQ(asked->questions[0].options.size(), 16u);
  EXPECT_EQ(asked->questions[0].question, std::string(2000, 'x'));
  // The display text is cut but this one is not, so the question can still be named exactly as the
  // tool wrote it.
  EXPECT_EQ(asked->texts[0], std::string(2100, 'x'));
  EXPECT_EQ(asked->summary(), std::string(120, 'x'));
  // The limit of 2000 covers the whole text: the first question fills it alone, leaving no room
  // for its options or the other seven.
  EXPECT_EQ(asked->plainText(), std::string(2000, 'x'));
  EXPECT_EQ(asked->rawInput, input.dump());
}

TEST(ClaudeAskedQuestions, SummarisesTheFirstNonEmptyLine) {
  struct Case {
    const char *question;
    const char *summary;
  };
  // Empty means no characters at all: a first line of two spaces is used as it stands. U+2028 ends
  // a line just as a newline does.
  const Case cases[] = {
      {"\nSecond line\nthird", "Second line"},
      {"  \nnext", "  "},
      {"a\u2028b", "a"},
  };
  for (const auto &c : cases) {
    auto asked = ask(questionsOf(Json::array({{{"question", c.question}}}).dump()));
    ASSERT_TRUE(asked) << c.question;
    EXPECT_EQ(asked->summary(), c.summary) << c.question;
  }
  // Only line breaks: nothing to show but the fallback.
  ClaudeAskedQuestions breaks{
      "{}", {PendingQuestion::make("0", "\r\n\n", std::nullopt, false, {})}, {"\r\n\n"}};
  EXPECT_EQ(breaks.summary(), "Claude 在提问");
}

TEST(ClaudeAskedQuestions, TurnsThePhonesAnswersIntoTheToolInput) {
  auto asked =
      ask(R"({"answers":{"old":"x"},"questions":[{"question":"One?"},{"question":"Two?"}],"z":1})");
  ASSERT_TRUE(asked);
  // Keys are positions in the question list. Only "1" gives an answer: its parts are trimmed, the
  // empty one is dropped and the rest are joined as "Red, Blue". The other keys are out of range
  // or not numbers, and "0" holds only blanks, so "One?" gets no entry.
  std::map<std::string, std::vector<std::string>> phone{
      {"1", {" Red ", "", "Blue"}}, {"9", {"out of range"}}, {"-1", {"negative"}},
      {"x", {"not a number"}},      {"", {"empty id"}},      {"0", {"  "}}};
  auto answers = asked->claudeAnswers(phone);
  EXPECT_EQ(answers, (std::map<std::string, std::string>{{"Two?", "Red, Blue"}}));
  // A typed text carries no positions, so it becomes the answer to each question.
  EXPECT_EQ(asked->claudeAnswers(std::string("typed")),
            (std::map<std::string, std::string>{{"One?", "typed"}, {"Two?", "typed"}}));
  // The answers replace the old object instead of merging with it, so "old" is gone, while
  // unrelated keys such as "z" pass through.
  EXPECT_EQ(
      asked->answeredInput(answers),
      R"({"answers":{"Two?":"Red, Blue"},"questions":[{"question":"One?"},{"question":"Two?"}],"z":1})");
}

TEST(ClaudeHookOutput, WritesTheExactAnswerBytes) {
  EXPECT_EQ(
      ClaudeHookOutput::permission(true, "unused"),
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
  EXPECT_EQ(
      ClaudeHookOutput::permission(false, "不行 / no"),
      R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"不行 / no"},"hookEventName":"PermissionRequest"}})");
  // The updated input must be an object; an array is replaced by an empty object, so the reply
  // keeps its shape.
  EXPECT_EQ(
      ClaudeHookOutput::permission(ClaudePermissionDecision::allow("[1]")),
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{}},"hookEventName":"PermissionRequest"}})");
  auto asked = ask(questionsOf(R"([{"question":"Q?"}])"));
  EXPECT_EQ(
      ClaudeHookOutput::answer(*asked, {{"Q?", "yes"}}),
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"answers":{"Q?":"yes"},"questions":[{"question":"Q?"}]}},"hookEventName":"PermissionRequest"}})");
}

} // namespace
} // namespace kestro
