#include "connector_kit/agent_tools/ImageSource.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "util/Text.hpp"

namespace kestro {
namespace {

std::string lowerCased(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view trimmedSpacesAndTabs(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The text without any Unicode white space; ill-formed bytes stay (and later fail to decode).
std::string withoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int32_t index = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (index < length) {
    int32_t start = index;
    UChar32 c = 0;
    U8_NEXT(text.data(), index, length, c);
    if (c >= 0 && text::isWhiteSpace(static_cast<char32_t>(c))) {
      continue;
    }
    out.append(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
  }
  return out;
}

constexpr std::array<std::int8_t, 256> makeStandardTable() {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::int8_t, 256> table{};
  for (auto &entry : table) {
    entry = -1;
  }
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

// Standard base64 (RFC 4648) with its padding: the length is a multiple of 4 and "=" stands only
// in the last one or two places. Nothing for anything else.
std::optional<Bytes> decodeStandardBase64(std::string_view text) {
  static constexpr auto table = makeStandardTable();
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t word = 0;
    std::size_t digits = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      bool inPadding = i + 4 == text.size() && j >= 4 - padding;
      if (inPadding) {
        word <<= 6;
        continue;
      }
      std::int8_t value = table[static_cast<unsigned char>(c)];
      if (value < 0) {
        return std::nullopt;
      }
      word = (word << 6) | static_cast<std::uint32_t>(value);
      ++digits;
    }
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    if (digits >= 3) {
      out.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    if (digits == 4) {
      out.push_back(static_cast<std::uint8_t>(word));
    }
  }
  return out;
}

} // namespace

std::optional<ImageSource> ImageSource::fromBase64(std::string_view base64,
                                                   std::string_view contentType) {
  constexpr std::string_view imagePrefix = "image/";
  std::string type = lowerCased(trimmedSpacesAndTabs(contentType));
  if (type.size() <= imagePrefix.size() || !type.starts_with(imagePrefix)) {
    return std::nullopt;
  }
  auto bytes = decodeStandardBase64(withoutWhiteSpace(base64));
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  return ImageSource{Data{std::move(*bytes), std::move(type)}};
}

std::optional<ImageSource> ImageSource::fromDataURL(std::string_view dataURL) {
  constexpr std::string_view scheme = "data:";
  std::string text = text::trimmed(dataURL);
  if (text::characterCount(text) < 6 || lowerCased(text::prefix(text, 5)) != scheme) {
    return std::nullopt;
  }
  std::size_t comma = text.find(',');
  if (comma == std::string::npos) {
    return std::nullopt;
  }
  std::string_view media = std::string_view(text).substr(scheme.size(), comma - scheme.size());
  std::vector<std::string> pieces;
  while (true) {
    std::size_t semicolon = media.find(';');
    pieces.push_back(lowerCased(trimmedSpacesAndTabs(media.substr(0, semicolon))));
    if (semicolon == std::string_view::npos) {
      break;
    }
    media.remove_prefix(semicolon + 1);
  }
  bool marked = false;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    marked = marked || pieces[i] == "base64";
  }
  if (!marked) {
    return std::nullopt;
  }
  return fromBase64(std::string_view(text).substr(comma + 1), pieces.front());
}

std::size_t ImageSource::hashValue() const {
  WireHasher hasher;
  if (const File *file = asFile()) {
    hasher.add(0).add(file->path);
  } else if (const Data *data = asData()) {
    hasher.add(1).add(data->bytes).add(data->contentType);
  }
  return hasher.value();
}

} // namespace kestro
