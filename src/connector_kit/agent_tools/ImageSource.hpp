#pragma once

// An image a transcript item shows, before it is uploaded for the phone: a file on this computer
// that the transcript names by its path, or bytes the transcript carries inline (a data URL, or
// base64 text with a content type). The two inline forms are read by pure functions that never
// log and never touch files; anything they cannot read gives nothing and the image is dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/codec/WireHasher.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

struct ImageSource {
  // An image file on this computer, by its absolute path.
  struct File {
    std::string path;
    bool operator==(const File &) const = default;
  };
  // Image bytes embedded in the transcript. `contentType` is lower case and begins with "image/";
  // the bytes are not inspected.
  struct Data {
    Bytes bytes;
    std::string contentType;
    bool operator==(const Data &) const = default;
  };

  std::variant<File, Data> source;

  static ImageSource file(std::string path) { return {File{std::move(path)}}; }

  // Base64 text and a content type. The type, trimmed of spaces and tabs and lower-cased, must
  // begin with "image/" and have something after it (parameters after a ";" are kept). The text,
  // with all white space removed, must be standard base64 with padding and decode to at least
  // one byte.
  static std::optional<ImageSource> fromBase64(std::string_view base64,
                                               std::string_view contentType);

  // A data URL "data:<type>[;<parameter>]...;base64,<payload>", white space around it ignored and
  // the scheme, type and marker in any letter case. The base64 marker may stand anywhere after
  // the type; the type and payload then go through `fromBase64`. A URL without the marker
  // (percent-encoded text) gives nothing.
  static std::optional<ImageSource> fromDataURL(std::string_view dataURL);

  const File *asFile() const { return std::get_if<File>(&source); }
  const Data *asData() const { return std::get_if<Data>(&source); }

  bool operator==(const ImageSource &) const = default;
  // The case number (0 file, 1 data), then the payload fields in order.
  std::size_t hashValue() const;
};

} // namespace kestro
