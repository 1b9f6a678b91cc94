#include "connectors/claude/ClaudeModels.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/Timeout.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeText.hpp"
#include "connectors/claude/ClaudeTranscriptFile.hpp"
#include "util/Text.hpp"

namespace kestro::ClaudeModels {

namespace {

bool beginsWithWhiteSpace(std::string_view line) {
  auto point = text::codePointAt(line, 0);
  return point && text::isWhiteSpace(point->value);
}

} // namespace

Awaitable<std::optional<std::vector<std::string>>>
effortsForBinary(std::optional<std::string> binary, std::shared_ptr<Clock> clock, Duration limit) {
  if (!binary) {
    co_return std::nullopt;
  }
  ChildProcess::Options options;
  options.arguments = {*binary, "--help"};
  options.pipeStandardInput = false;
  options.standardErrorTailLimit = 0;
  options.clock = clock;
  auto output = co_await ChildProcess::printedOutput(std::move(options), limit, 1024 * 1024, false);
  if (!output || !text::isValidUTF8(*output)) {
    co_return std::nullopt;
  }
  co_return effortsInHelp(*output);
}

std::optional<std::vector<std::string>> effortsInHelp(std::string_view help) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = help.find('\n', start);
    lines.push_back(help.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  auto entry = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
    return line.find("--effort <level>") != std::string_view::npos;
  });
  if (entry == lines.end()) {
    return std::nullopt;
  }
  std::string joined(*entry);
  for (auto next = entry + 1; next != lines.end(); ++next) {
    std::string_view trimmed = text::trimmedBlanksAndTabs(*next);
    if (next->empty() || !beginsWithWhiteSpace(*next) || trimmed.empty() ||
        trimmed.front() == '-') {
      break;
    }
    joined += ' ';
    joined += trimmed;
  }
  std::size_t open = joined.rfind('(');
  std::size_t close = joined.rfind(')');
  if (open == std::string::npos || close == std::string::npos || open > close) {
    return std::nullopt;
  }
  std::vector<std::string> levels;
  std::set<std::string> seen;
  for (const auto &piece :
       text::splitDroppingEmpty(std::string_view(joined).substr(open + 1, close - open - 1), ",")) {
    std::string level(text::trimmedBlanksAndTabs(piece));
    if (!ModelOption::isValidEffort(level) || !seen.insert(level).second) {
      return std::nullopt;
    }
    levels.push_back(std::move(level));
  }
  if (levels.empty()) {
    return std::nullopt;
  }
  if (levels.size() > maxEfforts) {
    levels.resize(maxEfforts);
  }
  return levels;
}

std::optional<ParsedModel> parse(std::string_view transcriptModel) {
  std::string name = text::asciiLowercased(transcriptModel);
  constexpr std::string_view prefix = "claude-";
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  name = name.substr(0, name.find_first_of("[@"));
  auto pieces = text::splitDroppingEmpty(std::string_view(name).substr(prefix.size()), "-");
  std::optional<std::string> family;
  Version version;
  for (const auto &piece : pieces) {
    if (!family && std::any_of(families.begin(), families.end(),
                               [&](const Family &known) { return known.id == piece; })) {
      family = piece;
    }
    if (text::characterCount(piece) <= 2) {
      if (auto number = claude::decimalInteger(piece)) {
        version.push_back(*number);
      }
    }
  }
  if (!family) {
    return std::nullopt;
  }
  ParsedModel parsed{*family, std::nullopt};
  if (!version.empty()) {
    parsed.version = std::move(version);
  }
  return parsed;
}

std::optional<std::string> lastModel(const std::string &path, std::uint64_t tailBytes) {
  if (tailBytes == 0) {
    return std::nullopt;
  }
  auto tail = claude::readTranscriptTail(path, tailBytes);
  if (!tail) {
    return std::nullopt;
  }
  const std::string text = text::repairedUTF8(tail->bytes);
  constexpr std::string_view key = "\"model\":\"";
  std::size_t end = text.size();
  while (true) {
    std::size_t found = text.rfind(key, end);
    if (found == std::string::npos) {
      return std::nullopt;
    }
    std::size_t start = found + key.size();
    std::size_t quote = text.find('"', start);
    if (quote != std::string::npos) {
      std::string candidate = text.substr(start, quote - start);
      if (parse(candidate)) {
        return candidate;
      }
    }
    if (found == 0) {
      return std::nullopt;
    }
    end = found - 1;
  }
}

std::optional<ModelOption> option(const std::optional<std::string> &id,
                                  const std::vector<ModelOption> &options) {
  if (!id) {
    return std::nullopt;
  }
  for (const auto &candidate : options) {
    if (candidate.id == *id) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool isOlder(const Version &older, const Version &newer) {
  return std::lexicographical_compare(older.begin(), older.end(), newer.begin(), newer.end());
}

} // namespace kestro::ClaudeModels
