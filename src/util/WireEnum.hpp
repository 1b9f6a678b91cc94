#pragma once

// Closed enumerations with wire texts. A type opts in by specialising `WireEnumTable` with a
// `cases` array of (value, text) pairs and a `name` used in decoding messages:
//
//   template <> struct WireEnumTable<Color> {
//     static constexpr std::string_view name = "Color";
//     static constexpr std::array<std::pair<Color, std::string_view>, 2> cases{{
//         {Color::red, "red"}, {Color::green, "green"}}};
//   };
//
// `toWire`/`fromWire` then work for it, and the JSON codec reads and writes it as its text
// (an unknown text fails the enclosing record).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace kestro {

template <typename E> struct WireEnumTable;

template <typename E>
concept WireEnum = requires { WireEnumTable<E>::cases; };

template <WireEnum E> constexpr std::string_view toWire(E value) {
  for (const auto &[candidate, text] : WireEnumTable<E>::cases) {
    if (candidate == value) {
      return text;
    }
  }
  return {};
}

template <WireEnum E> constexpr std::optional<E> fromWire(std::string_view text) {
  for (const auto &[candidate, wire] : WireEnumTable<E>::cases) {
    if (wire == text) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Every case in declaration order.
template <WireEnum E> constexpr auto allCases() {
  std::array<E, WireEnumTable<E>::cases.size()> all{};
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = WireEnumTable<E>::cases[i].first;
  }
  return all;
}

} // namespace kestro
