#pragma once

// Hashing of the wire records. A record takes part by providing
//   std::size_t hashValue() const;
// built with `WireHasher` over the same fields its equality compares; `std::hash` then works
// for it, so records can be kept in unordered sets and maps.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/WireEnum.hpp"

namespace kestro {

template <typename T>
concept WireHashable = requires(const T &value) {
  { value.hashValue() } -> std::convertible_to<std::size_t>;
};

// Combines field hashes in order. Optionals add a presence marker before their value, lists and
// maps their size before their members, and `WireEnum` values hash by their wire text.
class WireHasher {
public:
  template <typename T> WireHasher &add(const T &value) {
    mix(hashOf(value));
    return *this;
  }
  std::size_t value() const { return seed_; }

private:
  void mix(std::size_t h) { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }

  template <typename T> static std::size_t hashOf(const T &value) {
    if constexpr (WireHashable<T>) {
      return value.hashValue();
    } else if constexpr (WireEnum<T>) {
      return std::hash<std::string_view>{}(toWire(value));
    } else {
      return std::hash<T>{}(value);
    }
  }
  template <typename T> static std::size_t hashOf(const std::optional<T> &value) {
    WireHasher hasher;
    hasher.add(value.has_value());
    if (value) {
      hasher.add(*value);
    }
    return hasher.value();
  }
  template <typename T> static std::size_t hashOf(const std::vector<T> &values) {
    WireHasher hasher;
    hasher.add(values.size());
    for (const auto &value : values) {
      hasher.add(value);
    }
    return hasher.value();
  }
  template <typename K, typename V> static std::size_t hashOf(const std::map<K, V> &values) {
    WireHasher hasher;
    hasher.add(values.size());
    for (const auto &[key, value] : values) {
      hasher.add(key).add(value);
    }
    return hasher.value();
  }

  std::size_t seed_ = 0x84222325cbf29ce4ULL;
};

} // namespace kestro

template <kestro::WireHashable T> struct std::hash<T> {
  std::size_t operator()(const T &value) const noexcept { return value.hashValue(); }
};
