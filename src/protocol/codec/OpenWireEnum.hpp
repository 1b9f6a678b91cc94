#pragma once

// Enumerations with an open set of wire texts: a text that is not one of the named cases is
// carried as it stands in one "unlisted" case, compared and written back unchanged, and never
// fails a decode.
//
// The case enumeration `E` lists its named cases in a `WireEnumTable<E>` and names the case that
// carries every other text in `WireEnumTable<E>::unlisted`. Two values are equal when their
// texts are, so the unlisted case carrying "linux" equals the named case `linux`.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {

template <WireEnum E> class OpenWireEnum {
public:
  using Case = E;

  // A named case; the unlisted case built this way carries the empty text.
  OpenWireEnum(E value) : case_(value), text_(toWire(value)) {}

  // Any text: a named case's wire text gives that case, everything else the unlisted case.
  explicit OpenWireEnum(std::string rawValue)
      : case_(fromWire<E>(rawValue).value_or(WireEnumTable<E>::unlisted)),
        text_(std::move(rawValue)) {}

  // The unlisted case carrying `text`, whatever the text is.
  static OpenWireEnum unlisted(std::string text) {
    OpenWireEnum value(WireEnumTable<E>::unlisted);
    value.text_ = std::move(text);
    return value;
  }

  E value() const { return case_; }
  const std::string &rawValue() const { return text_; }

  friend bool operator==(const OpenWireEnum &a, const OpenWireEnum &b) {
    return a.text_ == b.text_;
  }
  std::size_t hashValue() const { return std::hash<std::string>{}(text_); }

private:
  E case_;
  std::string text_;
};

// One JSON string: the wire text.
template <typename E> struct JSONCodec<OpenWireEnum<E>, void> {
  static OpenWireEnum<E> decode(const JSONReader &reader) {
    return OpenWireEnum<E>(JSONCodec<std::string>::decode(reader));
  }
  static Json encode(const OpenWireEnum<E> &value) { return value.rawValue(); }
};

} // namespace kestro
