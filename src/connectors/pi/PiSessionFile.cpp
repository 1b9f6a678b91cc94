/*
 * Parses Pi's session files, which hold one JSON object per line: a header first, then entries
 * linked to their parents by id. parse reads a whole file and readHeader just its first line, and
 * both leave the header to parseHeader. branch follows the parent links back from the newest
 * entry, and summary draws title, last text, state and times from the branch and the entry list.
 * Fields that are missing or of an unexpected type become empty values, so that one odd line does
 * not lose the session.
 */
#include "connectors/pi/PiSessionFile.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <set>

#include "async/Clock.hpp"
#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "util/Text.hpp"

namespace kestro::pi {

namespace {

using LaxJSON::member;
using LaxJSON::nonEmptyString;
using LaxJSON::stringMember;

// An unknown role becomes other instead of an error, so the message is kept and its readers decide
// whether to skip it.
PiMessage::Role roleFrom(std::string_view name) {
  if (name == "user") {
    return PiMessage::Role::user;
  }
  if (name == "assistant") {
    return PiMessage::Role::assistant;
  }
  if (name == "toolResult") {
    return PiMessage::Role::toolResult;
  }
  if (name == "bashExecution") {
    return PiMessage::Role::bashExecution;
  }
  return PiMessage::Role::other;
}

// The lines of the bytes, cut at line feeds, empty ones dropped.
std::vector<std::string_view> lines(std::string_view bytes) {
  // The views point into the given bytes, which must outlive them. For "a\n\nb" start moves
  // through 0, 2 and 3 and yields "a" and "b"; it then becomes 5, past the size of 4, and the loop
  // ends.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      end = bytes.size();
    }
    if (end > start) {
      out.push_back(bytes.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

PiSessionFile::Entry entryFrom(const Json &object) {
  // An entry is returned even when its type is unknown or its message unreadable. Its id and
  // parentId are still links of the chain, and without it branch would stop short at the gap.
  PiSessionFile::Entry entry;
  entry.id = stringMember(object, "id");
  entry.parentId = stringMember(object, "parentId");
  entry.timestamp = PiTimestamp::date(member(object, "timestamp"));
  auto type = stringMember(object, "type");
  if (type == "message") {
    const Json *message = member(object, "message");
    if (message != nullptr && message->is_object()) {
      if (auto parsed = PiMessage::fromObject(*message)) {
        entry.kind = std::move(*parsed);
      }
    }
  } else if (type == "session_info") {
    entry.kind = PiSessionFile::SessionInfo{stringMember(object, "name")};
  }
  return entry;
}

} // namespace

std::optional<WallTime> PiTimestamp::date(const Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_string()) {
    auto parsed = parseTimestamp(value->get_ref<const std::string &>());
    if (!parsed) {
      return std::nullopt;
    }
    return std::chrono::time_point_cast<WallTime::duration>(*parsed);
  }
  if (value->is_number()) {
    double seconds = value->get<double>();
    // Written as a negation so that NaN is refused along with zero and negative numbers.
    if (!(seconds > 0) || !std::isfinite(seconds)) {
      return std::nullopt;
    }
    // Larger numbers are taken as milliseconds: 1700000000000 becomes 1700000000 seconds, in
    // November 2023, while 1700000000 stays as it is.
    if (seconds > 100'000'000'000.0) {
      seconds /= 1000;
    }
    // Beyond the year 2262 the wall clock's nanoseconds cannot hold it.
    static constexpr double latest =
        static_cast<double>(wallTimeReach<std::chrono::seconds>().count());
    // Tested after the division, so the bound holds for both units. It must come before the cast
    // below, as converting a floating-point value that does not fit an integer is undefined.
    if (seconds > latest) {
      return std::nullopt;
    }
    return WallTime(
        std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
  }
  return std::nullopt;
}

// ---- PiMessage -------------------------------------------------------------------------------

std::optional<PiMessage> PiMessage::fromObject(const Json &object) {
  // The role is the one field a message cannot do without; the others may be absent.
  auto role = stringMember(object, "role");
  if (!role) {
    return std::nullopt;
  }
  PiMessage message;
  message.role = roleFrom(*role);
  message.stopReason = stringMember(object, "stopReason");
  message.command = stringMember(object, "command");
  message.timestamp = PiTimestamp::date(member(object, "timestamp"));
  const Json *content = member(object, "content");
  // The content is either one plain string or an array of typed blocks. Any other form leaves the
  // text empty.
  if (content != nullptr && content->is_string()) {
    message.text = content->get<std::string>();
  } else if (content != nullptr && content->is_array()) {
    std::vector<std::string> texts;
    for (const Json &block : *content) {
      if (!block.is_object()) {
        continue;
      }
      auto type = stringMember(block, "type");
      if (type == "text") {
        if (auto text = stringMember(block, "text")) {
          texts.push_back(std::move(*text));
        }
      } else if (type == "toolCall") {
        // A call without a name has nothing to show and is left out.
        if (auto name = nonEmptyString(block, "name")) {
          message.toolCalls.push_back(toolSummary(*name, member(block, "arguments")));
        }
      } else if (type == "image") {
        auto data = stringMember(block, "data");
        auto mimeType = stringMember(block, "mimeType");
        if (data && mimeType) {
          message.imageBlocks.push_back({std::move(*data), std::move(*mimeType)});
        }
      }
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Text blocks are joined by line feeds with none at the ends: "a" and "b" give "a\nb".
      message.text += (i == 0 ? "" : "\n") + texts[i];
    }
  }
  // The loop collects blocks without looking at the role. Clearing here ensures that only
  // assistant messages carry tool calls and only user messages carry images.
  if (message.role != Role::assistant) {
    message.toolCalls.clear();
  }
  if (message.role != Role::user) {
    message.imageBlocks.clear();
  }
  return message;
}

std::string PiMessage::toolSummary(std::string_view name, const Json *arguments) {
  // The arguments may be an object or a string that holds one as JSON. With anything else the
  // summary is just the tool's name.
  std::optional<Json> object;
  if (arguments != nullptr && arguments->is_object()) {
    object = *arguments;
  } else if (arguments != nullptr && arguments->is_string()) {
    auto parsed = LaxJSON::parse(arguments->get_ref<const std::string &>());
    if (parsed && parsed->is_object()) {
      object = std::move(parsed);
    }
  }
  std::string line(name);
  if (!object) {
    return line;
  }
  // A command comes first and is set off by a colon: "bash" with the command "ls -l" gives "bash:
  // ls -l". The other keys follow a space, as in "read a.txt".
  if (auto command = nonEmptyString(*object, "command")) {
    return line + ": " + SessionFormatting::singleLine(*command);
  }
  // The order is a ranking, and the first key with a non-empty value wins: a call with both a path
  // and a pattern shows the path.
  for (auto key : {"path", "file_path", "filePath", "pattern", "query", "url"}) {
    if (auto value = nonEmptyString(*object, key)) {
      return line + " " + SessionFormatting::singleLine(*value);
    }
  }
  return line;
}

// ---- PiSessionFile ---------------------------------------------------------------------------

std::optional<PiSessionFile::Header> PiSessionFile::parseHeader(std::string_view line) {
  auto object = LaxJSON::parse(line);
  if (!object || !object->is_object() || stringMember(*object, "type") != "session") {
    return std::nullopt;
  }
  auto id = nonEmptyString(*object, "id");
  auto cwd = nonEmptyString(*object, "cwd");
  // Both are needed to continue a session, the id to name it and the folder to run in. A missing
  // time is accepted.
  if (!id || !cwd) {
    return std::nullopt;
  }
  return Header{std::move(*id), std::move(*cwd), PiTimestamp::date(member(*object, "timestamp"))};
}

std::optional<PiSessionFile> PiSessionFile::parse(std::string_view bytes) {
  auto all = lines(bytes);
  if (all.empty()) {
    return std::nullopt;
  }
  // The first non-empty line must be a valid header, or the whole file is refused. Later lines are
  // judged one by one, and a broken one, such as a line written only in part, is skipped.
  auto header = parseHeader(all.front());
  if (!header) {
    return std::nullopt;
  }
  PiSessionFile file;
  file.header = std::move(*header);
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto object = LaxJSON::parse(all[i]);
    if (object && object->is_object()) {
      file.entries.push_back(entryFrom(*object));
    }
  }
  return file;
}

std::optional<PiSessionFile::Header> PiSessionFile::readHeader(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::string buffer;
  std::array<char, 4096> block{};
  // Reads block by block up to the first line feed, so a long session costs no more than its first
  // line. The limit is tested before each read, so the buffer can pass it by less than one block.
  while (buffer.size() < headerReadLimit) {
    file.read(block.data(), block.size());
    // The last read of a file usually comes up short and sets the stream's failure state, yet its
    // bytes count. They are therefore added and searched before the stream is tested.
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) {
      break;
    }
    buffer.append(block.data(), got);
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      return parseHeader(std::string_view(buffer).substr(0, end));
    }
    if (!file) {
      break;
    }
  }
  // Reached when no line feed was found: a file that is just a header is still read, while a first
  // line cut off at the limit normally fails as incomplete JSON.
  return parseHeader(buffer);
}

std::vector<PiSessionFile::Entry> PiSessionFile::branch() const {
  if (entries.empty()) {
    return {};
  }
  // The leaf is the last entry in the file that has an id. With a, then b and c both children of
  // a, the leaf is c and the branch is a, c; b belongs to an abandoned path and is left out.
  const Entry *leaf = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->id) {
      leaf = &*it;
      break;
    }
  }
  if (leaf == nullptr) {
    // Without any ids there are no links to follow, so the file's own order is used.
    return entries;
  }
  std::map<std::string, const Entry *> byId;
  for (const auto &entry : entries) {
    if (entry.id) {
      // The pointers lead into entries, which this const method does not change. If an id occurs
      // twice, the later entry replaces the earlier one.
      byId[*entry.id] = &entry;
    }
  }
  std::vector<Entry> walk;
  std::set<std::string> visited;
  const Entry *current = leaf;
  for (;;) {
    walk.push_back(*current);
    // The id is present here: the leaf was chosen for having one, and byId holds no entry without
    // one.
    visited.insert(*current->id);
    // Remembering the visited ids ends the walk when parent links form a circle, which would
    // otherwise never stop.
    if (!current->parentId || visited.contains(*current->parentId)) {
      break;
    }
    auto parent = byId.find(*current->parentId);
    // A parent that is not in the file ends the branch at this point, and what has been collected
    // is still returned.
    if (parent == byId.end()) {
      break;
    }
    current = parent->second;
  }
  // The walk ran from the leaf to the root, so it is reversed into reading order.
  return {walk.rbegin(), walk.rend()};
}

PiSessionSummary PiSessionFile::summary() const {
  PiSessionSummary summary;
  summary.sessionId = header.id;
  summary.cwd = header.cwd;

  // Messages come from the branch, whereas the session's name and its times are taken from all
  // entries, those of abandoned paths included.
  std::vector<PiMessage> messages;
  for (const auto &entry : branch()) {
    if (const PiMessage *message = entry.message()) {
      messages.push_back(*message);
    }
  }

  // The newest name that is not blank wins; a later blank one does not hide it.
  for (auto it = entries.rbegin(); it != entries.rend() && !summary.title; ++it) {
    if (const auto *info = std::get_if<SessionInfo>(&it->kind); info && info->name) {
      std::string line = SessionFormatting::singleLine(*info->name);
      if (!line.empty()) {
        summary.title = std::move(line);
      }
    }
  }
  // Without a name, the first user message of the branch that has text gives the title. If there
  // is none either, the title stays empty.
  for (const auto &message : messages) {
    if (summary.title) {
      break;
    }
    if (message.role == PiMessage::Role::user) {
      std::string line = SessionFormatting::singleLine(message.text);
      if (!line.empty()) {
        summary.title = std::move(line);
      }
    }
  }
  if (summary.title) {
    summary.title = SessionFormatting::truncate(*summary.title, SessionFormatting::titleLimit);
  }

  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Messages with blank text, such as those made up of tool calls alone, are passed over, so
    // this text may be older than the message that decides the tail.
    if (it->role == PiMessage::Role::assistant && !text::isBlank(it->text)) {
      summary.lastAssistantText =
          SessionFormatting::truncate(it->text, SessionFormatting::lastMessageLimit);
      break;
    }
  }

  summary.tail = PiSessionSummary::Tail::empty;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    using Role = PiMessage::Role;
    // Other roles say nothing about the turn: a bash execution after an assistant message that
    // ended in "stop" still leaves the tail completed.
    if (it->role != Role::user && it->role != Role::assistant && it->role != Role::toolResult) {
      continue;
    }
    // Open is the answer unless an assistant message gives one of the four known reasons. A branch
    // ending in a user message or a tool result therefore stays open.
    summary.tail = PiSessionSummary::Tail::open;
    if (it->role == Role::assistant && it->stopReason) {
      const std::string &reason = *it->stopReason;
      if (reason == "stop" || reason == "length") {
        summary.tail = PiSessionSummary::Tail::completed;
      } else if (reason == "error") {
        summary.tail = PiSessionSummary::Tail::failed;
      } else if (reason == "aborted") {
        summary.tail = PiSessionSummary::Tail::aborted;
      }
    }
    break;
  }

  summary.startedAt = header.timestamp;
  // Entered with a start time already set when the header has one; otherwise the first entry with
  // a time supplies it.
  for (const auto &entry : entries) {
    if (summary.startedAt) {
      break;
    }
    summary.startedAt = entry.timestamp;
  }
  // Goes by the order in the file, not by the greatest time. The first entry from the end with a
  // time decides, and the entry's own time is preferred to its message's.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->timestamp) {
      summary.lastActivity = it->timestamp;
      break;
    }
    if (const PiMessage *message = it->message(); message && message->timestamp) {
      summary.lastActivity = message->timestamp;
      break;
    }
  }
  return summary;
}

} // namespace kestro::pi
