/*
 * Reads the question tool's input into questions the phone can show, and turns the phone's answers
 * back into tool input. `make` fills `questions` and `texts` in step, so a question's id is also
 * its index in both. The id-based `claudeAnswers` relies on that to get from an id to the full
 * text that keys the answer. `answeredInput` then writes a map keyed that way into the kept
 * `rawInput`.
 */
#include "connectors/claude/ClaudeAskedQuestions.hpp"

#include <exception>

#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeText.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// A string member that is not blank; none otherwise.
std::optional<std::string> meaningfulString(const Json &object, std::string_view key) {
  auto value = claude::stringMember(object, key);
  if (!value || text::trimmed(*value).empty()) {
    return std::nullopt;
  }
  return value;
}

std::vector<PendingOption> optionsOf(const Json &question) {
  std::vector<PendingOption> options;
  auto list = question.find("options");
  if (list == question.end() || !claude::isListOfObjects(*list)) {
    return options;
  }
  std::size_t looked = 0;
  for (const auto &option : *list) {
    // Counts entries looked at, not entries kept, so a long list costs no more than `maxOptions`
    // steps. Unusable entries among the first ones therefore leave fewer options, and later ones
    // are not pulled in to replace them.
    if (looked++ == PendingQuestion::maxOptions) {
      break;
    }
    if (option.empty()) {
      continue;
    }
    auto label = claude::nonEmptyString(option, "label");
    if (!label) {
      continue;
    }
    options.push_back(PendingOption{*label, meaningfulString(option, "description")});
  }
  return options;
}

} // namespace

std::optional<ClaudeAskedQuestions>
ClaudeAskedQuestions::make(const std::optional<std::string> &tool,
                           const std::optional<Json> &input) {
  if (!tool || *tool != toolName || !input || !input->is_object()) {
    return std::nullopt;
  }
  auto list = input->find("questions");
  if (list == input->end() || !claude::isListOfObjects(*list)) {
    return std::nullopt;
  }
  ClaudeAskedQuestions asked;
  // The answer is built on `rawInput`, so input that cannot be written out as text gives no
  // questions at all.
  try {
    asked.rawInput = claude::compactText(*input);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  std::size_t looked = 0;
  for (const auto &element : *list) {
    if (looked++ == PendingQuestion::maxQuestions) {
      break;
    }
    if (element.empty()) {
      continue;
    }
    auto question = meaningfulString(element, "question");
    if (!question) {
      continue;
    }
    auto multiSelect = element.find("multiSelect");
    // The type test comes before the read, so a member such as the string "true" counts as single
    // choice.
    bool multiple =
        multiSelect != element.end() && multiSelect->is_boolean() && multiSelect->get<bool>();
    // The id is the number of questions kept so far. If the first element has a blank question and
    // the second a good one, the second gets "0", and the ids stay dense.
    asked.questions.push_back(PendingQuestion::make(
        std::to_string(asked.questions.size()), text::prefix(*question, questionTextLimit),
        meaningfulString(element, "header"), multiple, optionsOf(element)));
    // Pushed for the same elements as `questions`, and uncut: a question longer than
    // `questionTextLimit` is shown shortened but still answered under its whole text.
    asked.texts.push_back(*question);
  }
  if (asked.questions.empty()) {
    return std::nullopt;
  }
  return asked;
}

std::string ClaudeAskedQuestions::summary() const {
  if (!questions.empty()) {
    const auto &first = questions.front();
    auto lines = claude::nonEmptyLines(first.header ? *first.header : first.question);
    if (!lines.empty()) {
      return text::prefix(lines.front(), summaryLimit);
    }
  }
  return "Claude 在提问";
}

std::string ClaudeAskedQuestions::plainText() const {
  std::string result;
  for (const auto &question : questions) {
    if (!result.empty()) {
      result += "\n\n";
    }
    result += question.question;
    if (question.allowsMultiple()) {
      result += "（可多选）";
    }
    std::size_t number = 0;
    for (const auto &option : question.options) {
      result += "\n" + std::to_string(++number) + ". " + option.label;
      if (option.description) {
        result += " — " + *option.description;
      }
    }
  }
  return text::prefix(result, plainTextLimit);
}

std::map<std::string, std::string>
ClaudeAskedQuestions::claudeAnswers(const std::string &text) const {
  std::map<std::string, std::string> answers;
  for (const auto &question : texts) {
    // Questions with identical text share one entry, because the text is the key.
    answers[question] = text;
  }
  return answers;
}

std::map<std::string, std::string> ClaudeAskedQuestions::claudeAnswers(
    const std::map<std::string, std::vector<std::string>> &answers) const {
  std::map<std::string, std::string> result;
  for (const auto &[id, chosen] : answers) {
    if (id.empty()) {
      continue;
    }
    auto index = claude::decimalInteger(id);
    // With two questions only 0 and 1 pass; "2" or "-1" is skipped, and the other answers still
    // count.
    if (!index || *index < 0 || *index >= static_cast<std::int64_t>(texts.size())) {
      continue;
    }
    std::vector<std::string> kept;
    for (const auto &choice : chosen) {
      if (auto trimmed = text::trimmed(choice); !trimmed.empty()) {
        kept.push_back(std::move(trimmed));
      }
    }
    if (kept.empty()) {
      continue;
    }
    std::string joined;
    for (const auto &choice : kept) {
      // The choices " A ", "" and "B" end up as "A, B": blanks were dropped above, so no stray
      // separator appears.
      joined += (joined.empty() ? "" : ", ") + choice;
    }
    result[texts[static_cast<std::size_t>(*index)]] = std::move(joined);
  }
  return result;
}

std::string
ClaudeAskedQuestions::answeredInput(const std::map<std::string, std::string> &answers) const {
  Json input = claude::objectOrEmpty(rawInput);
  // Replaces an "answers" member already in the input; the other members stay as they were sent.
  input["answers"] = answers;
  try {
    return claude::compactText(input);
  } catch (const std::exception &) {
    return rawInput;
  }
}

} // namespace kestro
