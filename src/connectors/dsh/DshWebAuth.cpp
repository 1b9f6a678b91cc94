#include "connectors/dsh/DshWebAuth.hpp"

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/SystemSupport.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "util/Base64URL.hpp"
#include "util/Text.hpp"

namespace kestro::dsh {

namespace {

bool isBlankOrTab(char32_t c) { return c == U'\t' || text::isSpaceSeparator(c); }

std::string_view trimBlanks(std::string_view value) {
  return text::trimmedWhere(value, &isBlankOrTab);
}

// Lines split at LF, CR, CR LF, and the other line and paragraph separators.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto point = text::codePointAt(text, at);
    const std::size_t length = point ? point->length : 1;
    const char32_t c = point ? point->value : 0xFFFD;
    const bool breaks = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 ||
                        c == 0x2028 || c == 0x2029;
    if (!breaks) {
      at += length;
      continue;
    }
    result.push_back(text.substr(start, at - start));
    at += length;
    if (c == U'\r' && at < text.size() && text[at] == '\n') {
      ++at;
    }
    start = at;
  }
  result.push_back(text.substr(start));
  return result;
}

struct KeyValue {
  std::string key;
  std::string value;
};

std::optional<KeyValue> keyValue(std::string_view line) {
  std::string_view key;
  std::string_view rest;
  if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
    const auto close = line.find(line.front(), 1);
    if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != ':') {
      return std::nullopt;
    }
    key = line.substr(1, close - 1);
    rest = line.substr(close + 2);
  } else {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    key = line.substr(0, colon);
    rest = line.substr(colon + 1);
  }
  std::string_view value = trimBlanks(rest);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return KeyValue{std::string(trimBlanks(key)), std::string(value)};
}

std::size_t indentOf(std::string_view line) {
  std::size_t count = 0;
  while (count < line.size() && line[count] == ' ') {
    ++count;
  }
  return count;
}

} // namespace

std::optional<DshBrowserSecret> DshWebCredentials::browserSessionSecret(std::string_view yaml) {
  enum class State { outside, inRecord, inPayload };
  State state = State::outside;
  std::size_t record = 0;
  std::size_t payload = 0;
  for (std::string_view line : lines(yaml)) {
    const std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') {
      continue;
    }
    const auto pair = keyValue(trimmed);
    if (!pair) {
      continue;
    }
    const std::size_t indent = indentOf(line);
    auto recordCheck = [&] {
      if (pair->key == recordKey && pair->value.empty()) {
        state = State::inRecord;
        record = indent;
      } else {
        state = State::outside;
      }
    };
    auto payloadCheck = [&] {
      if (pair->key == "payload" && pair->value.empty()) {
        state = State::inPayload;
        payload = indent;
      } else {
        state = State::inRecord;
      }
    };
    if (state == State::outside) {
      recordCheck();
    } else if (state == State::inPayload && indent > payload) {
      if (pair->key == "secret") {
        auto bytes = DshBase64URL::decode(pair->value);
        if (!bytes || bytes->size() != secretBytes) {
          return std::nullopt;
        }
        return bytes;
      }
    } else if (indent <= record) {
      recordCheck();
    } else {
      payloadCheck();
    }
  }
  return std::nullopt;
}

std::optional<DshBrowserSecret> DshWebCredentials::loadBrowserSessionSecret(const DshPaths &paths) {
  try {
    auto content = System::readFile(paths.credentialsFile());
    if (!content) {
      return std::nullopt;
    }
    return browserSessionSecret(text::repairedUTF8(*content));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> DshBase64URL::decode(std::string_view text) {
  if (text.empty() || text.size() % 4 == 1) {
    return std::nullopt;
  }
  for (char c : text) {
    if (Base64URL::valueOf(c) < 0) {
      return std::nullopt;
    }
  }
  auto bytes = Base64URL::decode(text);
  if (!bytes || Base64URL::encode(*bytes) != text) {
    return std::nullopt;
  }
  return bytes;
}

std::string DshWebCookie::name(std::string_view authority) {
  return "dsh-auth-" + Base64URL::encode(crypto::sha256(crypto::bytesOf(authority)));
}

std::string DshWebCookie::body(std::string_view authority, std::int64_t issuedAtMs,
                               std::int64_t expiresAtMs) {
  // The authority as a JSON string literal; nlohmann leaves "/" unescaped.
  const std::string literal = nlohmann::json(std::string(authority)).dump();
  const std::string json = R"({"version":1,"authority":)" + literal +
                           ",\"issuedAt\":" + std::to_string(issuedAtMs) +
                           ",\"expiresAt\":" + std::to_string(expiresAtMs) + "}";
  return Base64URL::encode(std::string_view(json));
}

std::string DshWebCookie::value(const DshBrowserSecret &secret, std::string_view authority,
                                std::int64_t issuedAtMs, std::int64_t expiresAtMs) {
  const std::string encoded = body(authority, issuedAtMs, expiresAtMs);
  const auto signature =
      crypto::hmacSha256(crypto::ByteView(secret.data(), secret.size()), crypto::bytesOf(encoded));
  return "v1." + encoded + "." + Base64URL::encode(signature);
}

std::string DshWebCookie::header(const DshBrowserSecret &secret, std::string_view authority,
                                 WallTime now, double lifetime) {
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count() - 5.0;
  const auto issuedAt = static_cast<std::int64_t>(std::floor(seconds * 1000.0));
  const auto expiresAt = issuedAt + static_cast<std::int64_t>(lifetime * 1000.0);
  return name(authority) + "=" + value(secret, authority, issuedAt, expiresAt);
}

} // namespace kestro::dsh
