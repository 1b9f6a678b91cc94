/*
 * Reads images that a transcript carries inline into bytes with a normalised content type.
 * `fromDataURL` takes the URL apart and passes its type and payload to `fromBase64`, so the rules
 * for both are kept in one place. A step that cannot read its input ends the attempt with an empty
 * optional.
 */
#include "connector_kit/agent_tools/ImageSource.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "util/Base64.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

std::string lowerCased(std::string_view text) {
  // The root locale keeps the result independent of the user's language. Under Turkish rules the
  // "I" of "IMAGE/PNG" would become a dotless i and the "image/" test would fail.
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
    // Moves `index` past one whole sequence and sets `c` negative when it is ill-formed, hence the
    // sign test before the cast. The original bytes from `start` to `index` are then copied
    // unchanged.
    U8_NEXT(text.data(), index, length, c);
    if (c >= 0 && text::isWhiteSpace(static_cast<char32_t>(c))) {
      continue;
    }
    out.append(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
  }
  return out;
}

} // namespace

std::optional<ImageSource> ImageSource::fromBase64(std::string_view base64,
                                                   std::string_view contentType) {
  constexpr std::string_view imagePrefix = "image/";
  std::string type = lowerCased(trimmedSpacesAndTabs(contentType));
  // The size test turns away a bare "image/", which has the prefix but no subtype.
  if (type.size() <= imagePrefix.size() || !type.starts_with(imagePrefix)) {
    return std::nullopt;
  }
  auto bytes = Base64::decode(withoutWhiteSpace(base64));
  if (!bytes || bytes->empty()) {
    return std::nullopt;
  }
  return ImageSource{Data{std::move(*bytes), std::move(type)}};
}

std::optional<ImageSource> ImageSource::fromDataURL(std::string_view dataURL) {
  constexpr std::string_view scheme = "data:";
  std::string text = text::trimmed(dataURL);
  // Six characters are the five of "data:" and at least one more. Once the first five match, they
  // are also five bytes, so `scheme.size()` is a valid offset below.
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
    // Without a further semicolon `substr` takes the rest, which is the last piece.
    // "image/PNG;name=a;base64" gives "image/png", "name=a" and "base64".
    pieces.push_back(lowerCased(trimmedSpacesAndTabs(media.substr(0, semicolon))));
    if (semicolon == std::string_view::npos) {
      break;
    }
    media.remove_prefix(semicolon + 1);
  }
  bool marked = false;
  // Starts at 1 because piece 0 is the type: "data:base64,AAAA" does not count as marked.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    marked = marked || pieces[i] == "base64";
  }
  if (!marked) {
    return std::nullopt;
  }
  // Only the first piece goes on, so parameters such as "name=a" are dropped here, whereas a
  // direct `fromBase64` call keeps them.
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
