#pragma once

// How the host looks at Hermes' state database (`state.db`): the columns a table has, the text of
// a column value, a session's folder, the stored content of a message (plain text, or JSON marked
// by a NUL and "json:"), the text and images inside that content, and the JSON list of tool calls
// stored with assistant messages. Pure: nothing here caches or writes.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connector_kit/agent_tools/ImageSource.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro::hermes {

namespace HermesSQL {

// The six characters that mark JSON content: NUL, then "json:".
inline constexpr std::string_view jsonContentMarker{"\0json:", 6};

// The column names of a table (fixed table names only); empty for a table that does not exist.
// Throws the database's errors.
std::set<std::string> columns(std::string_view table, SQLiteDatabase &database);

// An integer's decimal digits, a text unchanged, a blob read as UTF-8 (repaired); none for a
// real, a null or a missing value.
std::optional<std::string> text(const SQLiteValue *value);

// The text trimmed; none when there is none or it is blank.
std::optional<std::string> directory(const SQLiteValue *value);

// The decoded content of a message: JSON after the marker (any top-level value; none when it
// does not parse), else the text as a JSON string; none without text.
std::optional<Json> content(const SQLiteValue *value);

// The text inside decoded content: a string; the text elements of an array joined with line
// feeds; an object's "text" or, failing that, the text of its "content".
std::optional<std::string> text(const Json &content);

// The base64 data-URL images of an array's "image_url" and "input_image" elements.
std::vector<ImageSource> images(const Json &content);

// The value of a column in a result row; null when the row has no such column.
const SQLiteValue *column(const SQLiteDatabase::Row &row, const std::string &name);

} // namespace HermesSQL

namespace HermesToolCalls {

struct Call {
  // Trimmed, never empty.
  std::string name{};
  std::optional<Json> arguments{};

  // One line describing the call: "terminal: <command>" for a terminal command, else the name
  // and the short arguments in parentheses.
  std::string summary(std::size_t argumentLimit) const;
  // The arguments as short text: the first preferred key's one-line value, a string's one-line
  // form, or the sorted JSON of an object or array, each cut to `limit` characters plus "…".
  static std::string shortArguments(const std::optional<Json> &arguments, std::size_t limit);

  bool operator==(const Call &) const = default;
};

// The calls of a `tool_calls` text; empty when it is not a JSON array of objects. Never fails.
std::vector<Call> parse(std::string_view text);

} // namespace HermesToolCalls

} // namespace kestro::hermes
