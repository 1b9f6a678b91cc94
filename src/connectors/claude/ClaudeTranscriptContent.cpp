// What one message body of a Claude Code transcript shows: its texts without the injected tag
// blocks, the narration among its thinking blocks, its images and one line per tool call.

#include <vector>

#include "connectors/claude/ClaudeJSON.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "util/Base64.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The string at `key` with every run of white space made one blank and the ends trimmed; none
// when absent, not a string or empty.
std::optional<std::string> toolValue(const Json *input, std::string_view key) {
  if (!input) {
    return std::nullopt;
  }
  auto raw = claude::stringMember(*input, key);
  if (!raw) {
    return std::nullopt;
  }
  // White space only sets a flag, and the blank is written before the next visible character.
  // Leading and trailing runs thus vanish: "  a \n b " becomes "a b".
  std::string collapsed;
  bool inSpace = false;
  std::size_t at = 0;
  while (at < raw->size()) {
    auto point = text::codePointAt(*raw, at);
    std::size_t length = point ? point->length : 1;
    if (point && text::isWhiteSpace(point->value)) {
      inSpace = true;
    } else {
      if (inSpace && !collapsed.empty()) {
        collapsed += ' ';
      }
      inSpace = false;
      collapsed.append(*raw, at, length);
    }
    at += length;
  }
  if (collapsed.empty()) {
    return std::nullopt;
  }
  return collapsed;
}

// Standard base64 after padding with "=" to a multiple of four characters.
std::optional<Bytes> decodePaddedBase64(std::string text) {
  while (text.size() % 4 != 0) {
    text += '=';
  }
  return Base64::decode(text);
}

// A base-128 varint of at most 10 bytes; none when the bytes end first or the tenth byte still
// has its high bit set.
std::optional<std::uint64_t> readVarint(std::string_view bytes, std::size_t &at) {
  std::uint64_t value = 0;
  for (int index = 0; index < 10; ++index) {
    if (at >= bytes.size()) {
      return std::nullopt;
    }
    auto byte = static_cast<std::uint8_t>(bytes[at++]);
    // The lowest seven bits come first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The tenth byte is
    // shifted by 63, so only its lowest bit reaches the value.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

bool skip(std::string_view bytes, std::size_t &at, std::uint64_t count) {
  // Compared with the bytes left, because `at + count` could overflow. This relies on `at` never
  // passing the end; on false it is unchanged.
  if (count > bytes.size() - at) {
    return false;
  }
  at += static_cast<std::size_t>(count);
  return true;
}

} // namespace

namespace ClaudeProtobufFields {

// Walks a protobuf message key by key: the low three bits are the wire type, the rest the field
// number. The bytes 0x12 0x01 0x41 have key 18, so type 2 and field 2, with the one-byte value
// "A". The walk goes on to the end even after a match, so broken data anywhere gives none.
std::optional<std::string> bytes(std::uint64_t field, std::string_view message) {
  if (message.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> kept;
  std::size_t at = 0;
  while (at < message.size()) {
    auto key = readVarint(message, at);
    if (!key) {
      return std::nullopt;
    }
    switch (*key & 7) {
    case 0:
      // Values of other wire types are read only to get past them: a varint here, then fixed
      // widths of eight and four bytes.
      if (!readVarint(message, at)) {
        return std::nullopt;
      }
      break;
    case 1:
      if (!skip(message, at, 8)) {
        return std::nullopt;
      }
      break;
    case 5:
      if (!skip(message, at, 4)) {
        return std::nullopt;
      }
      break;
    case 2: {
      auto length = readVarint(message, at);
      // Checked before the cast and the cut, so a length reaching past the message refuses it.
      if (!length || *length > message.size() - at) {
        return std::nullopt;
      }
      if ((*key >> 3) == field) {
        // A repeated field overwrites the earlier value: the last one wins.
        kept = std::string(message.substr(at, static_cast<std::size_t>(*length)));
      }
      at += static_cast<std::size_t>(*length);
      break;
    }
    // Groups (3 and 4) and the unassigned types 6 and 7 are not stepped over, so the whole message
    // is refused.
    default:
      return std::nullopt;
    }
  }
  return kept;
}

} // namespace ClaudeProtobufFields

// Matches only bare opening tags, without attributes. The search starts from the front after each
// removal, so a tag formed by the joined ends is found too, and every round shortens the text, so
// the loop ends.
std::string ClaudeMessageReader::removingInjectedTags(std::string_view input) {
  std::string text(input);
  for (auto tag : injectedTags) {
    const std::string opening = "<" + std::string(tag) + ">";
    const std::string closing = "</" + std::string(tag) + ">";
    while (true) {
      std::size_t start = text.find(opening);
      if (start == std::string::npos) {
        break;
      }
      std::size_t close = text.find(closing, start + opening.size());
      // An opening tag that is never closed takes everything after it: with a tag `x`, "a<x>b"
      // leaves "a".
      std::size_t end = close == std::string::npos ? text.size() : close + closing.size();
      text.erase(start, end - start);
    }
  }
  return text;
}

// The first key with a value decides, in the order written: a command, then a path, then other
// descriptive inputs. A null `input` fails every lookup and leaves just the call with the tool's
// name.
std::string ClaudeMessageReader::toolSummary(std::string_view name, const Json *input) {
  const std::string call = "调用 " + std::string(name);
  if (auto command = toolValue(input, "command")) {
    return "$ " + *command;
  }
  for (auto key : {"file_path", "notebook_path", "path"}) {
    if (auto path = toolValue(input, key)) {
      // Only the file name is shown, with either separator: "/src/a.cpp" and "C:\src\a.cpp" both
      // give "a.cpp".
      std::size_t slash = path->find_last_of("/\\");
      return call + "：" + (slash == std::string::npos ? *path : path->substr(slash + 1));
    }
  }
  for (auto key : {"pattern", "query", "url", "description", "prompt"}) {
    if (auto value = toolValue(input, key)) {
      return call + "：" + *value;
    }
  }
  return call;
}

// Shows a thinking block only when its signature, read as nested protobuf, holds "narration" at
// field 2, then 1, then 8. Any step that fails gives none, so other thinking stays out of the
// content.
std::optional<std::string> ClaudeMessageReader::narrationText(const Json &block) {
  if (claude::stringMember(block, "type") != "thinking") {
    return std::nullopt;
  }
  auto thinking = claude::stringMember(block, "thinking");
  if (!thinking) {
    return std::nullopt;
  }
  std::string shown = text::trimmed(*thinking);
  auto signature = claude::stringMember(block, "signature");
  if (shown.empty() || !signature) {
    return std::nullopt;
  }
  auto decoded = decodePaddedBase64(std::move(*signature));
  if (!decoded) {
    return std::nullopt;
  }
  // A view into `decoded`, which must stay alive while the outer field is read; the fields
  // themselves come back as copies.
  std::string_view message(reinterpret_cast<const char *>(decoded->data()), decoded->size());
  auto outer = ClaudeProtobufFields::bytes(2, message);
  auto inner = outer ? ClaudeProtobufFields::bytes(1, *outer) : std::nullopt;
  auto kind = inner ? ClaudeProtobufFields::bytes(8, *inner) : std::nullopt;
  // An empty optional is unequal to the text, so a failed step ends here as well.
  if (kind != "narration") {
    return std::nullopt;
  }
  return shown;
}

// A string body becomes the text as a whole, untrimmed, while an array is gathered block by block.
// A null body or another JSON type gives empty content.
ClaudeMessageReader::Content ClaudeMessageReader::content(const Json *body, bool includeImages) {
  Content result;
  if (!body) {
    return result;
  }
  if (body->is_string()) {
    result.text = removingInjectedTags(body->get_ref<const std::string &>());
    return result;
  }
  if (!body->is_array()) {
    return result;
  }
  std::vector<std::string> texts;
  for (const auto &block : *body) {
    auto type = claude::stringMember(block, "type");
    if (!type) {
      continue;
    }
    if (*type == "text") {
      if (auto raw = claude::stringMember(block, "text")) {
        std::string shown = text::trimmed(removingInjectedTags(*raw));
        // A block made up only of injected tags is empty by now and must not leave a blank line in
        // the joined text.
        if (!shown.empty()) {
          texts.push_back(std::move(shown));
        }
      }
    } else if (*type == "thinking") {
      if (auto narration = narrationText(block)) {
        texts.push_back(std::move(*narration));
      }
    } else if (*type == "tool_use") {
      if (auto name = claude::stringMember(block, "name")) {
        auto input = block.find("input");
        // An input that is not an object is passed as null, so the call is still listed by name.
        const Json *object = input != block.end() && input->is_object() ? &*input : nullptr;
        result.tools.push_back(toolSummary(*name, object));
      }
    } else if (*type == "image" && includeImages) {
      auto source = block.find("source");
      // Only images embedded as base64 are taken; another source skips this block alone.
      if (source == block.end() || !source->is_object() ||
          claude::stringMember(*source, "type") != "base64") {
        continue;
      }
      auto data = claude::stringMember(*source, "data");
      auto mediaType = claude::stringMember(*source, "media_type");
      if (data && mediaType) {
        if (auto image = ImageSource::fromBase64(*data, *mediaType)) {
          result.images.push_back(std::move(*image));
        }
      }
    }
  }
  // Texts and narration keep their block order. Tools and images go to lists of their own, so
  // their place between the texts is not kept.
  result.text = text::joined(texts, '\n');
  return result;
}

} // namespace kestro
