/*
 * Decodes what Hermes stores in SQLite into text, images and tool calls. A column value goes
 * through text() to a string, content() turns that into JSON, and text(Json) and images() pull out
 * what a transcript shows. HermesToolCalls::parse reads a tool_calls list into Call values, whose
 * summary() makes the display line. Values of an unexpected shape give none or an empty result;
 * columns(), which runs a query, lets database errors through.
 */
#include "connectors/hermes/HermesSQL.hpp"

#include <array>
#include <exception>

#include "connector_kit/store/SessionFormatting.hpp"
#include "connectors/hermes/HermesJSON.hpp"
#include "util/Text.hpp"

namespace kestro::hermes {

namespace HermesSQL {

std::set<std::string> columns(std::string_view table, SQLiteDatabase &database) {
  std::string statement = "PRAGMA table_info(";
  statement.append(table).append(")");
  std::set<std::string> names;
  for (const auto &row : database.query(statement)) {
    if (const SQLiteValue *name = column(row, "name"); name != nullptr && name->isText()) {
      names.insert(*name->stringValue());
    }
  }
  return names;
}

const SQLiteValue *column(const SQLiteDatabase::Row &row, const std::string &name) {
  auto found = row.find(name);
  return found == row.end() ? nullptr : &found->second;
}

std::optional<std::string> text(const SQLiteValue *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (auto integer = value->intValue()) {
    return std::to_string(*integer);
  }
  if (auto string = value->stringValue()) {
    return string;
  }
  if (const auto *blob = value->blobValue()) {
    // Before ::, name lookup considers only namespaces and types, so text:: means the util
    // namespace although this function is itself called text.
    return text::repairedUTF8(
        std::string_view(reinterpret_cast<const char *>(blob->data()), blob->size()));
  }
  return std::nullopt;
}

std::optional<std::string> directory(const SQLiteValue *value) {
  auto raw = text(value);
  if (!raw) {
    return std::nullopt;
  }
  std::string trimmed = text::trimmed(*raw);
  return trimmed.empty() ? std::nullopt : std::optional(trimmed);
}

std::optional<Json> content(const SQLiteValue *value) {
  auto raw = text(value);
  if (!raw) {
    return std::nullopt;
  }
  // The marker's length is explicit, so its leading NUL takes part in the comparison. JSON that
  // fails to parse after it gives none, not the raw text.
  if (std::string_view(*raw).starts_with(jsonContentMarker)) {
    return LaxJSON::parse(std::string_view(*raw).substr(jsonContentMarker.size()));
  }
  return Json(std::move(*raw));
}

namespace {

// The text one element of a content array contributes.
std::optional<std::string> elementText(const Json &element) {
  if (element.is_string()) {
    return element.get<std::string>();
  }
  if (!element.is_object()) {
    return std::nullopt;
  }
  const Json *type = member(element, "type");
  // An element without a string type still counts by its text member; a string type other than
  // these three, such as image_url, is left out.
  if (type != nullptr && type->is_string()) {
    const auto &name = type->get_ref<const std::string &>();
    if (name != "text" && name != "input_text" && name != "output_text") {
      return std::nullopt;
    }
  }
  return stringMember(element, "text");
}

} // namespace

std::optional<std::string> text(const Json &content) {
  if (content.is_string()) {
    return content.get<std::string>();
  }
  if (content.is_array()) {
    std::optional<std::string> joined;
    for (const auto &element : content) {
      if (auto piece = elementText(element)) {
        // Skipped elements leave no gap: "a", an image, "b" gives a and b on two lines. An empty
        // string is a piece, though, and adds its line feed.
        joined = joined ? *joined + "\n" + *piece : *piece;
      }
    }
    return joined;
  }
  if (content.is_object()) {
    if (auto direct = stringMember(content, "text")) {
      return direct;
    }
    // Each step goes one level deeper into the same value, so the recursion ends.
    if (const Json *inner = member(content, "content")) {
      return text(*inner);
    }
  }
  return std::nullopt;
}

std::vector<ImageSource> images(const Json &content) {
  std::vector<ImageSource> found;
  if (!content.is_array()) {
    return found;
  }
  for (const auto &element : content) {
    auto type = stringMember(element, "type");
    if (!type || (*type != "image_url" && *type != "input_image")) {
      continue;
    }
    const Json *address = member(element, "image_url");
    // Two shapes are read: image_url as the address itself, or as an object holding it under url.
    // An object without url stays an object and is passed over below.
    if (address != nullptr && address->is_object() && address->contains("url")) {
      address = member(*address, "url");
    }
    if (address == nullptr || !address->is_string()) {
      continue;
    }
    if (auto image = ImageSource::fromDataURL(address->get_ref<const std::string &>())) {
      found.push_back(std::move(*image));
    }
  }
  return found;
}

} // namespace HermesSQL

namespace HermesToolCalls {

namespace {

// The order is the priority: {"command": "ls", "path": "/tmp"} gives /tmp.
constexpr std::array<std::string_view, 7> preferredKeys{"path",    "file_path", "query", "url",
                                                        "pattern", "command",   "name"};

// The first `limit` characters and "…" when the text is longer.
std::string cut(std::string_view text, std::size_t limit) {
  if (text::characterCount(text) <= limit) {
    return std::string(text);
  }
  return text::prefix(text, limit) + "…";
}

// A JSON document that is an object or an array (no bare values at the top).
std::optional<Json> parseDocument(std::string_view text) {
  auto value = LaxJSON::parse(text);
  if (!value || !(value->is_object() || value->is_array())) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::string Call::shortArguments(const std::optional<Json> &arguments, std::size_t limit) {
  if (!arguments) {
    return {};
  }
  const Json &value = *arguments;
  if (value.is_object()) {
    for (auto key : preferredKeys) {
      if (auto string = stringMember(value, key)) {
        std::string trimmed = text::trimmed(*string);
        if (!trimmed.empty()) {
          return cut(SessionFormatting::singleLine(trimmed), limit);
        }
      }
    }
    // An empty object gives no text, so the summary reads name(); an empty array still reaches the
    // encoder.
    if (value.empty()) {
      return {};
    }
  } else if (value.is_string()) {
    return cut(SessionFormatting::singleLine(value.get_ref<const std::string &>()), limit);
  }
  if (!value.is_object() && !value.is_array()) {
    return {};
  }
  try {
    return cut(ProtocolJSON::encode(value), limit);
  } catch (const std::exception &) {
    return {};
  }
}

std::string Call::summary(std::size_t argumentLimit) const {
  // argumentLimit does not apply to a terminal command; a blank or absent command falls through to
  // the general form.
  if (name == "terminal" && arguments && arguments->is_object()) {
    if (auto command = stringMember(*arguments, "command")) {
      std::string trimmed = text::trimmed(*command);
      if (!trimmed.empty()) {
        return "terminal: " + trimmed;
      }
    }
  }
  std::string shortened = shortArguments(arguments, argumentLimit);
  return shortened.empty() ? name + "()" : name + "(" + shortened + ")";
}

std::vector<Call> parse(std::string_view text) {
  auto list = parseDocument(text);
  if (!list || !list->is_array()) {
    return {};
  }
  // Checked before any call is built: one element that is not an object, as in [{"name": "a"}, 5],
  // rejects the whole list, while an object without a usable name is merely skipped below.
  for (const auto &element : *list) {
    if (!element.is_object()) {
      return {};
    }
  }
  std::vector<Call> calls;
  for (const auto &element : *list) {
    const Json *function = member(element, "function");
    if (function != nullptr && !function->is_object()) {
      function = nullptr;
    }
    // Name and arguments are looked up separately: the nested function object wins for each one it
    // holds, else the element itself is asked.
    const Json *name = function != nullptr && function->contains("name") ? member(*function, "name")
                                                                         : member(element, "name");
    if (name == nullptr || !name->is_string()) {
      continue;
    }
    std::string trimmedName = text::trimmed(name->get_ref<const std::string &>());
    if (trimmedName.empty()) {
      continue;
    }
    const Json *arguments = function != nullptr && function->contains("arguments")
                                ? member(*function, "arguments")
                                : member(element, "arguments");
    Call call{std::move(trimmedName), std::nullopt};
    if (arguments != nullptr && arguments->is_string()) {
      const auto &raw = arguments->get_ref<const std::string &>();
      // A string holding a JSON object or array is unpacked. Other text stays a string, so "5" is
      // kept as text and not as a number, and a blank one leaves the call without arguments.
      if (auto parsed = parseDocument(raw)) {
        call.arguments = std::move(parsed);
      } else if (!text::isBlank(raw)) {
        call.arguments = Json(raw);
      }
    } else if (arguments != nullptr) {
      call.arguments = *arguments;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

} // namespace HermesToolCalls

} // namespace kestro::hermes
