/*
 * Builds the list of recent Claude Code sessions from the transcripts on disk. `recentSessions`
 * picks candidates by file name and modification time, newest first, and has `summarize` turn them
 * into entries until the limit is reached. For a large file one `summarize` reads just a piece
 * from the start and one from the end, and the other parses the whole lines in them. Where a cut
 * line held a needed value, `rawStringValue` searches the bytes directly. No state is kept between
 * calls, and a transcript that cannot be read or has nothing to show is left out instead of
 * failing the list.
 */
#include "connectors/claude/ClaudeSessionHistory.hpp"

#include <algorithm>
#include <system_error>

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "connectors/claude/ClaudeTranscriptText.hpp"
#include "platform/RegularFile.hpp"
#include "util/Text.hpp"

namespace kestro::ClaudeSessionHistory {

namespace fs = std::filesystem;

namespace {

bool isExcluded(const std::optional<std::string> &entrypoint) {
  // A transcript that names no entrypoint is not excluded.
  return entrypoint && std::find(excludedEntrypoints.begin(), excludedEntrypoints.end(),
                                 *entrypoint) != excludedEntrypoints.end();
}

bool isTrue(const Json &line, std::string_view key) {
  auto found = line.find(key);
  // A JSON true alone counts; a string "true" or a number does not.
  return found != line.end() && found->is_boolean() && found->get<bool>();
}

// The trimmed string at `key`, when not empty.
std::optional<std::string> trimmedString(const Json &line, std::string_view key) {
  auto value = claude::stringMember(line, key);
  if (!value) {
    return std::nullopt;
  }
  std::string trimmed = text::trimmed(*value);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return trimmed;
}

// What the directory tells about a transcript. Sorting on this first means that files are opened
// only until the limit is filled.
struct Listed {
  fs::path path;
  std::uint64_t size = 0;
  WallTime modifiedAt;
};

WallTime wallTime(fs::file_time_type time) {
  // The file clock may count from another epoch than the system clock, so times must be converted
  // before they are compared with `now`.
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(time));
}

} // namespace

std::vector<Entry> recentSessions(const fs::path &projectsDirectory, WallTime now, int limit,
                                  std::chrono::seconds window) {
  // The edge is included: with `now` at 12:00:00 and a window of 3600 seconds, a file from
  // 11:00:00 is kept and one from 10:59:59 is not.
  const WallTime cutoff = now - window;
  std::vector<Listed> files;
  std::error_code error;
  fs::directory_iterator projects(projectsDirectory, error);
  if (error) {
    return {};
  }
  for (const auto &project : projects) {
    std::error_code listError;
    fs::directory_iterator folder(project.path(), listError);
    // A plain file among the project folders ends up here too, and the others are still listed.
    if (listError) {
      continue;
    }
    for (const auto &file : folder) {
      // Only a session's own transcript is named by its id; other files beside them (the
      // transcripts of sub-agents, for one) name no session that could be opened, continued or
      // deleted.
      if (file.path().extension() != ".jsonl" ||
          !ClaudeMessageReader::isSessionId(file.path().stem().string())) {
        continue;
      }
      // `is_regular_file` follows links, so a link to a regular file passes it and needs the
      // separate `is_symlink` test.
      std::error_code lookError;
      // The entry itself: a link is no transcript.
      if (!file.is_regular_file(lookError) || file.is_symlink(lookError) || lookError) {
        continue;
      }
      auto modified = file.last_write_time(lookError);
      if (lookError) {
        continue;
      }
      std::uint64_t size = file.file_size(lookError);
      if (lookError) {
        // With size 0 the file is still listed, but `summarize` then reads the head alone and
        // takes it for the whole file.
        size = 0;
      }
      WallTime modifiedAt = wallTime(modified);
      if (modifiedAt < cutoff) {
        continue;
      }
      files.push_back(Listed{file.path(), size, modifiedAt});
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const Listed &a, const Listed &b) { return a.modifiedAt > b.modifiedAt; });
  std::vector<Entry> entries;
  for (const auto &file : files) {
    // Counts entries made, not files tried, so an excluded transcript uses up no place. Zero or
    // less is tested before the cast, which would turn a negative limit into a huge one.
    if (limit <= 0 || entries.size() >= static_cast<std::size_t>(limit)) {
      break;
    }
    if (auto entry = summarize(file.path, file.size, file.modifiedAt)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::optional<Entry> summarize(const fs::path &path, std::uint64_t size, WallTime modifiedAt) {
  std::string sessionId = path.stem().string();
  if (sessionId.empty()) {
    return std::nullopt;
  }
  auto file = System::openRegularFile(path.string());
  if (!file) {
    return std::nullopt;
  }
  auto head = System::readAt(*file, 0, summaryHeadBytes);
  if (!head || head->empty()) {
    return std::nullopt;
  }
  // An early way out, before the tail is read or a line is parsed. The check is repeated later on
  // the parsed value.
  if (isExcluded(rawStringValue("entrypoint", *head, false))) {
    return std::nullopt;
  }
  std::optional<std::string> tail;
  if (size > summaryHeadBytes) {
    // Keeps the tail from overlapping the head. With a head of 100 bytes and a tail of 300, a file
    // of 250 is read on from 100 and one of 1000 from 700. The inner `min` stops the unsigned
    // subtraction from wrapping.
    std::uint64_t start = std::max(summaryHeadBytes, size - std::min(size, summaryTailBytes));
    // The transcript may have grown between listing and opening, so the larger size sets the end
    // and the newest lines are included.
    std::uint64_t end = std::max(size, file->size);
    tail = System::readAt(*file, start, end > start ? end - start : 0);
  }
  std::optional<std::string_view> tailView;
  if (tail) {
    tailView = *tail;
  }
  return summarize(*head, tailView, size <= summaryHeadBytes, sessionId, modifiedAt);
}

std::optional<Entry> summarize(std::string_view head, std::optional<std::string_view> tail,
                               bool headIsWholeFile, const std::string &sessionId,
                               WallTime modifiedAt) {
  // The head's last line and the tail's first may be cut in the middle, so both are dropped. The
  // pieces are views into `head` and `tail`, which must outlive them.
  auto all = lines(head, false, !headIsWholeFile);
  if (tail) {
    auto more = lines(*tail, true, false);
    all.insert(all.end(), more.begin(), more.end());
  }
  if (all.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> entrypoint, projectPath, customTitle, aiTitle, lastPrompt, firstPrompt,
      lastMessage, model;
  std::optional<WallTime> firstTime;
  // Lines are taken in file order. The entrypoint, start time and first prompt keep the first
  // value found; folder, titles, last prompt, reply and model keep the latest, so a rename or a
  // change of folder takes effect.
  for (auto raw : all) {
    auto line = claude::parseObject(raw);
    if (!line) {
      continue;
    }
    if (!entrypoint) {
      entrypoint = claude::stringMember(*line, "entrypoint");
    }
    if (auto cwd = claude::nonEmptyString(*line, "cwd")) {
      projectPath = std::move(cwd);
    }
    if (!firstTime) {
      if (auto timestamp = line->find("timestamp"); timestamp != line->end()) {
        // A timestamp that cannot be read leaves this empty, and the next line is tried.
        firstTime = date(*timestamp);
      }
    }
    auto type = claude::stringMember(*line, "type");
    if (type == "custom-title") {
      if (auto title = trimmedString(*line, "customTitle")) {
        customTitle = std::move(title);
      }
    } else if (type == "ai-title") {
      if (auto title = trimmedString(*line, "aiTitle")) {
        aiTitle = std::move(title);
      }
    } else if (type == "last-prompt") {
      if (auto prompt = trimmedString(*line, "lastPrompt")) {
        lastPrompt = std::move(prompt);
      }
    } else if (type == "user") {
      if (!firstPrompt) {
        firstPrompt = promptText(*line);
      }
    } else if (type == "assistant") {
      if (auto reply = ClaudeTranscriptText::assistantText(*line)) {
        lastMessage = std::move(reply);
      }
      if (auto message = line->find("message"); message != line->end()) {
        auto name = claude::stringMember(*message, "model");
        // A name that `ClaudeModels` does not recognise leaves the earlier model in place.
        if (name && ClaudeModels::parse(*name)) {
          model = std::move(name);
        }
      }
    }
  }
  // The line that held the value may have been cut and dropped above, so the raw bytes are
  // searched, head first to match the first-value rule.
  if (!entrypoint) {
    entrypoint = rawStringValue("entrypoint", head, false);
    if (!entrypoint && tail) {
      entrypoint = rawStringValue("entrypoint", *tail, false);
    }
  }
  // The folder follows the latest-value rule, hence the tail first and the last occurrence in it.
  if (!projectPath) {
    if (tail) {
      projectPath = rawStringValue("cwd", *tail, true);
    }
    if (!projectPath) {
      projectPath = rawStringValue("cwd", head, true);
    }
  }
  if (isExcluded(entrypoint) || !projectPath || projectPath->empty()) {
    return std::nullopt;
  }

  Entry entry;
  entry.sessionId = sessionId;
  entry.projectPath = std::move(*projectPath);
  // A title the user gave beats a generated one, which beats a prompt. A session with just a reply
  // is listed without a title; with none of these there is nothing to show.
  if (customTitle) {
    entry.title = std::move(customTitle);
    entry.titleSource = ClaudeTitleSource::named;
  } else if (aiTitle) {
    entry.title = std::move(aiTitle);
    entry.titleSource = ClaudeTitleSource::generated;
  } else if (firstPrompt || lastPrompt) {
    entry.title = firstPrompt ? std::move(firstPrompt) : std::move(lastPrompt);
    entry.titleSource = ClaudeTitleSource::prompt;
  } else if (!lastMessage) {
    return std::nullopt;
  }
  if (entry.title) {
    entry.title = text::prefix(*entry.title, titleLimit);
  }
  if (lastMessage) {
    entry.lastMessage = text::prefix(*lastMessage, lastMessageLimit);
  }
  entry.model = std::move(model);
  entry.updatedAt = modifiedAt;
  // The start is never later than the last change, and equals it when no line had a usable time.
  entry.startedAt = std::min(firstTime.value_or(modifiedAt), modifiedAt);
  return entry;
}

std::optional<std::string> promptText(const Json &line) {
  // Such lines are not what the user typed in the main conversation, so they must not become a
  // title.
  if (isTrue(line, "isMeta") || isTrue(line, "isSidechain")) {
    return std::nullopt;
  }
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) {
    return std::nullopt;
  }
  auto body = message->find("content");
  if (body == message->end()) {
    return std::nullopt;
  }
  std::string raw;
  if (body->is_string()) {
    raw = body->get<std::string>();
  } else if (body->is_array()) {
    std::vector<std::string> texts;
    // Blocks of other types are passed over. A user line made up of those alone ends as an empty
    // prompt and gives none.
    for (const auto &block : *body) {
      if (claude::stringMember(block, "type") == "text") {
        if (auto text = claude::stringMember(block, "text")) {
          texts.push_back(std::move(*text));
        }
      }
    }
    raw = text::joined(texts, '\n');
  } else {
    return std::nullopt;
  }
  std::string prompt = text::trimmed(ClaudeMessageReader::removingInjectedTags(raw));
  // Checked after tags and blanks are removed, so text that still opens this way is not taken for
  // a prompt. The caller then tries the next user line.
  if (prompt.empty() || prompt.starts_with("<") || prompt.starts_with("Caveat:")) {
    return std::nullopt;
  }
  return prompt;
}

std::optional<std::string> rawStringValue(std::string_view key, std::string_view bytes, bool last) {
  // A piece can begin or end inside a multi-byte character, so the text is repaired before the
  // search.
  const std::string text = text::repairedUTF8(bytes);
  // Matches string values written without a space after the colon: `"cwd":"/a"` is found, `"cwd":
  // "/a"` is not.
  const std::string needle = "\"" + std::string(key) + "\":\"";
  std::size_t found = last ? text.rfind(needle) : text.find(needle);
  if (found == std::string::npos) {
    return std::nullopt;
  }
  std::size_t start = found + needle.size();
  for (std::size_t at = start; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at; // the next character is ordinary
    } else if (text[at] == '"') {
      // The quotes are put back and the value is parsed as JSON, which decodes its escapes: `a\"b`
      // comes out as `a"b`.
      auto value = claude::parse("\"" + text.substr(start, at - start) + "\"");
      if (!value || !value->is_string()) {
        return std::nullopt;
      }
      return value->get<std::string>();
    }
  }
  // The closing quote lies beyond the piece. A cut value is not returned, since half a path would
  // name another folder.
  return std::nullopt;
}

std::vector<std::string_view> lines(std::string_view bytes, bool dropFirst, bool dropLast) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      // The rest after the last newline is always added, even when empty, so `pieces` has at least
      // one element and the subtraction below cannot wrap.
      pieces.push_back(bytes.substr(start));
      break;
    }
    pieces.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  std::size_t first = dropFirst ? 1 : 0;
  // For "a\nb\n" the last piece is empty, so dropping it still keeps both lines; for "a\nb" it
  // drops "b", which may be incomplete. A single piece with both flags set gives nothing.
  std::size_t stop = dropLast ? pieces.size() - 1 : pieces.size();
  std::vector<std::string_view> kept;
  for (std::size_t i = first; i < stop; ++i) {
    if (!pieces[i].empty()) {
      kept.push_back(pieces[i]);
    }
  }
  return kept;
}

std::optional<WallTime> date(const Json &value) {
  // Checked first, because `get_ref` throws on a value of another type.
  if (!value.is_string()) {
    return std::nullopt;
  }
  return parseTimestamp(value.get_ref<const std::string &>());
}

} // namespace kestro::ClaudeSessionHistory
