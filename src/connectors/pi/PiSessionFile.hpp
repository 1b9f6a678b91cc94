#pragma once

// How a Pi session file is read. Pi records each session as JSON lines: a "session" header line
// (id, working folder, start), then entries linked into a tree through `parentId` ("message"
// entries, "session_info" entries naming the session, and others). The shown conversation is the
// branch that ends at the last entry with an id. The host only reads these files; bad lines are
// skipped, a bad header rejects the file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/Clock.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::pi {

namespace PiTimestamp {
// An ISO-8601 text (with or without fractional seconds), or a positive number of seconds since
// 1970 (milliseconds above 100,000,000,000); none for anything else, and for a time past what the
// wall clock holds (the year 2262).
std::optional<WallTime> date(const Json *value);
} // namespace PiTimestamp

// One message of a session file or of the `pi` JSON stream.
struct PiMessage {
  enum class Role { user, assistant, toolResult, bashExecution, other };
  struct ImageBlock {
    std::string data; // base64
    std::string mimeType;
    bool operator==(const ImageBlock &) const = default;
  };

  Role role = Role::other;
  // The text blocks joined with line feeds; possibly empty.
  std::string text{};
  // One line per tool call; assistant messages only.
  std::vector<std::string> toolCalls{};
  std::optional<std::string> stopReason{};
  std::optional<WallTime> timestamp{};
  std::optional<std::string> command{};
  // User messages only.
  std::vector<ImageBlock> imageBlocks{};

  // A message from its JSON object; none without a text `role`.
  static std::optional<PiMessage> fromObject(const Json &object);
  // One line for a tool call: "name: command", "name <path/pattern/query/url>", or the name.
  static std::string toolSummary(std::string_view name, const Json *arguments);

  bool operator==(const PiMessage &) const = default;
};

// How a session's shown conversation ends, and what a task record is made of.
struct PiSessionSummary {
  enum class Tail { completed, failed, aborted, open, empty };

  std::string sessionId{};
  std::string cwd{};
  std::optional<std::string> title{};
  std::optional<std::string> lastAssistantText{};
  Tail tail = Tail::empty;
  std::optional<WallTime> startedAt{};
  std::optional<WallTime> lastActivity{};

  bool operator==(const PiSessionSummary &) const = default;
};

struct PiSessionFile {
  struct Header {
    std::string id{};  // not empty
    std::string cwd{}; // not empty
    std::optional<WallTime> timestamp{};
    bool operator==(const Header &) const = default;
  };
  struct SessionInfo {
    std::optional<std::string> name{};
    bool operator==(const SessionInfo &) const = default;
  };
  struct Other {
    bool operator==(const Other &) const = default;
  };
  struct Entry {
    std::optional<std::string> id{};
    std::optional<std::string> parentId{};
    std::optional<WallTime> timestamp{};
    std::variant<PiMessage, SessionInfo, Other> kind{Other{}};

    const PiMessage *message() const { return std::get_if<PiMessage>(&kind); }
    bool operator==(const Entry &) const = default;
  };

  // Longest header line `header(path)` looks for before giving up on finding its end.
  static constexpr std::size_t headerReadLimit = 65536;

  Header header{};
  std::vector<Entry> entries{};

  // The whole file; none when its first line is no valid header.
  static std::optional<PiSessionFile> parse(std::string_view bytes);
  // The header of a file, reading only the start of it; none when unreadable or invalid.
  static std::optional<Header> readHeader(const std::filesystem::path &path);
  // The header line; none when it is not a "session" object with a non-empty id and folder.
  static std::optional<Header> parseHeader(std::string_view line);

  // The entries of the shown conversation, root first: from the last entry with an id up its
  // parent links (a loop ends the walk). All entries when none has an id.
  std::vector<Entry> branch() const;
  PiSessionSummary summary() const;
};

} // namespace kestro::pi
