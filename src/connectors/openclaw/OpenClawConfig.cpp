#include "connectors/openclaw/OpenClawConfig.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "platform/SystemSupport.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "util/Text.hpp"

namespace kestro::openclaw {

namespace {

using Json = nlohmann::json;

// The text cut into user-perceived characters (extended grapheme clusters).
std::vector<std::string_view> characters(std::string_view utf8) {
  std::vector<std::string_view> result;
  if (utf8.empty()) {
    return result;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status) || !iterator) {
    utext_close(&text);
    throw std::runtime_error("ICU cannot split the text into characters");
  }
  iterator->setText(&text, status);
  std::int32_t start = iterator->first();
  for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    result.push_back(
        utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(&text);
  return result;
}

char32_t firstCodePoint(std::string_view character) {
  auto point = text::codePointAt(character, 0);
  return point ? point->value : U'\uFFFD';
}

bool isSpace(std::string_view character) { return text::isWhiteSpace(firstCodePoint(character)); }

bool isLetter(std::string_view character) { return u_isalpha(firstCodePoint(character)) != 0; }

bool isNumber(std::string_view character) {
  const auto type = u_charType(firstCodePoint(character));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool startsWord(std::string_view character) {
  return character == "_" || character == "$" || isLetter(character);
}

bool continuesWord(std::string_view character) {
  return startsWord(character) || isNumber(character);
}

// A line ends with a line feed; a carriage return and line feed form one character.
bool endsLine(std::string_view character) { return character == "\n" || character == "\r\n"; }

// Removes the last character written that is not white space when it is a comma.
void dropTrailingComma(std::string &out) {
  std::size_t end = out.size();
  while (end > 0) {
    auto point = text::codePointBefore(out, end);
    if (!point || !text::isWhiteSpace(point->value)) {
      break;
    }
    end -= point->length;
  }
  if (end > 0 && out[end - 1] == ',') {
    out.erase(end - 1, 1);
  }
}

std::optional<std::int64_t> portValue(const Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  std::optional<std::int64_t> port;
  if (value->is_number_integer()) {
    port = value->get<std::int64_t>();
  } else if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    port = number > 65535 ? 0 : static_cast<std::int64_t>(number);
  } else if (value->is_number_float()) {
    const double number = value->get<double>();
    if (std::isfinite(number) && std::fabs(number) < 1e9) {
      port = static_cast<std::int64_t>(std::trunc(number));
    }
  } else if (value->is_string()) {
    std::string_view text = value->get_ref<const std::string &>();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
    }
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
      if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        return std::nullopt;
      }
    }
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
    port = number;
  }
  if (port && *port >= 1 && *port <= 65535) {
    return port;
  }
  return std::nullopt;
}

std::optional<std::string> environmentValue(const Environment &environment,
                                            const std::string &name) {
  auto found = environment.find(name);
  if (found == environment.end()) {
    return std::nullopt;
  }
  std::string value = text::trimmed(found->second);
  if (value.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> secret(const Json *value, const Environment &environment) {
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  std::string trimmedValue = text::trimmed(value->get_ref<const std::string &>());
  if (trimmedValue.empty()) {
    return std::nullopt;
  }
  if (trimmedValue.starts_with("${") && trimmedValue.ends_with("}") &&
      text::characterCount(trimmedValue) >= 4) {
    return environmentValue(environment, trimmedValue.substr(2, trimmedValue.size() - 3));
  }
  return trimmedValue;
}

using LaxJSON::member;
using LaxJSON::objectMember;

std::optional<Json> parseObject(std::string_view text) {
  std::string normalized = OpenClawConfig::normalizedJSON5(text);
  if (normalized.empty()) {
    return std::nullopt;
  }
  Json root = Json::parse(normalized, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    return std::nullopt;
  }
  return root;
}

} // namespace

std::string OpenClawConfig::gatewayURL() const { return "ws://127.0.0.1:" + std::to_string(port); }

std::string OpenClawConfig::displayAddress() const { return "127.0.0.1:" + std::to_string(port); }

std::string OpenClawConfig::description() const {
  return "OpenClawConfig(port: " + std::to_string(port) +
         ", token: " + (token ? "<redacted>" : "nil") +
         ", password: " + (password ? "<redacted>" : "nil") + ", workspace: " + workspaceDirectory +
         ")";
}

std::string OpenClawConfig::defaultWorkspace(const std::filesystem::path &stateDirectory) {
  return (stateDirectory / "workspace").string();
}

OpenClawConfig OpenClawConfig::load(const OpenClawPaths &paths, const Environment &environment,
                                    const std::string &home) {
  std::string content = System::readFile(paths.configFile()).value_or(std::string());
  if (!text::isValidUTF8(content)) {
    content.clear();
  }
  return parse(content, paths.stateDirectory, environment, home);
}

OpenClawConfig OpenClawConfig::parse(std::string_view text,
                                     const std::filesystem::path &stateDirectory,
                                     const Environment &environment, const std::string &home) {
  std::optional<Json> root;
  try {
    root = parseObject(text);
  } catch (...) {
    root.reset();
  }
  const Json *rootObject = root ? &*root : nullptr;
  const Json *gateway = objectMember(rootObject, "gateway");
  const Json *auth = objectMember(gateway, "auth");

  OpenClawConfig config;
  std::optional<std::int64_t> port;
  if (auto found = environment.find("OPENCLAW_GATEWAY_PORT"); found != environment.end()) {
    Json variable = found->second;
    port = portValue(&variable);
  }
  if (!port) {
    port = portValue(member(gateway, "port"));
  }
  config.port = port.value_or(defaultPort);

  config.token = secret(member(auth, "token"), environment);
  if (!config.token) {
    config.token = environmentValue(environment, "OPENCLAW_GATEWAY_TOKEN");
  }
  config.password = secret(member(auth, "password"), environment);
  if (!config.password) {
    config.password = environmentValue(environment, "OPENCLAW_GATEWAY_PASSWORD");
  }

  config.workspaceDirectory = defaultWorkspace(stateDirectory);
  const Json *workspace =
      member(objectMember(objectMember(rootObject, "agents"), "defaults"), "workspace");
  if (workspace != nullptr && workspace->is_string()) {
    std::string folder = text::trimmed(workspace->get_ref<const std::string &>());
    if (!folder.empty()) {
      if (folder == "~") {
        folder = home;
      } else if (folder.starts_with("~/")) {
        folder = (std::filesystem::path(home) / folder.substr(2)).string();
      }
      config.workspaceDirectory = folder;
    }
  }
  return config;
}

std::string OpenClawConfig::normalizedJSON5(std::string_view text) {
  const std::vector<std::string_view> chars = characters(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < chars.size()) {
    const std::string_view c = chars[i];
    if (c == "\"" || c == "'") {
      const bool single = c == "'";
      out += '"';
      ++i;
      bool closed = false;
      while (i < chars.size()) {
        const std::string_view s = chars[i];
        if (s == "\\" && i + 1 < chars.size()) {
          if (single && chars[i + 1] == "'") {
            out += '\'';
          } else {
            out += s;
            out += chars[i + 1];
          }
          i += 2;
          continue;
        }
        if (s == c) {
          out += '"';
          ++i;
          closed = true;
          break;
        }
        if (single && s == "\"") {
          out += "\\\"";
        } else {
          out += s;
        }
        ++i;
      }
      if (!closed) {
        out += '"';
      }
      continue;
    }
    if (c == "/" && i + 1 < chars.size() && chars[i + 1] == "/") {
      i += 2;
      while (i < chars.size() && !endsLine(chars[i])) {
        ++i;
      }
      continue; // the line end itself is written as an ordinary character
    }
    if (c == "/" && i + 1 < chars.size() && chars[i + 1] == "*") {
      i += 2;
      while (i < chars.size() &&
             !(chars[i] == "*" && i + 1 < chars.size() && chars[i + 1] == "/")) {
        ++i;
      }
      i = i < chars.size() ? i + 2 : i;
      continue;
    }
    if (c == "}" || c == "]") {
      dropTrailingComma(out);
      out += c;
      ++i;
      continue;
    }
    if (startsWord(c)) {
      std::string word;
      while (i < chars.size() && continuesWord(chars[i])) {
        word += chars[i];
        ++i;
      }
      std::size_t next = i;
      while (next < chars.size() && isSpace(chars[next])) {
        ++next;
      }
      if (next < chars.size() && chars[next] == ":") {
        out += '"';
        out += word;
        out += '"';
      } else {
        out += word;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

} // namespace kestro::openclaw
