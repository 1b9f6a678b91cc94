#pragma once

// Records whose JSON object is their fields one to one: each field under its own name, a
// `std::optional` field read as optional and left out when empty, every other field required.
// The record's source file lists the fields once, in declaration order:
//
//   BOOST_DESCRIBE_STRUCT(Artifact, (), (id, kind, title, createdAt, ...))
//
// and its hash, JSON writing and reading follow that list. Reading goes in list order, so the
// first broken field is the one reported; rules beyond presence and type stay in the record's own
// fromJSON, after the read. A list that misses a field of the struct does not compile.
// Only record sources include this header: it brings Boost.Describe and Boost.PFR.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro::RecordFields {

namespace detail {

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

template <typename R>
using Fields = boost::describe::describe_members<R, boost::describe::mod_public>;

template <typename R> constexpr bool listsEveryField() {
  return boost::mp11::mp_size<Fields<R>>::value == boost::pfr::tuple_size_v<R>;
}

} // namespace detail

template <typename R> std::size_t hash(const R &record) {
  static_assert(detail::listsEveryField<R>(), "the field list misses a field of the record");
  WireHasher hasher;
  boost::mp11::mp_for_each<detail::Fields<R>>(
      [&](auto field) { hasher.add(record.*field.pointer); });
  return hasher.value();
}

template <typename R> Json toJSON(const R &record) {
  static_assert(detail::listsEveryField<R>(), "the field list misses a field of the record");
  JSONObjectWriter out;
  boost::mp11::mp_for_each<detail::Fields<R>>(
      [&](auto field) { out.set(field.name, record.*field.pointer); });
  return out.take();
}

namespace detail {

// The positions of the record's fields in the sorted order of their names, which is the order
// of the members in the text.
template <typename R> constexpr auto sortedFieldOrder() {
  constexpr std::size_t count = boost::mp11::mp_size<Fields<R>>::value;
  std::array<std::string_view, count> names{};
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>(
      [&](auto index) { names[index] = boost::mp11::mp_at_c<Fields<R>, index>::name; });
  std::array<std::size_t, count> order{};
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}

} // namespace detail

// The record's text written directly, byte for byte as its tree from toJSON is written.
namespace detail {
constexpr bool plainName(std::string_view name) {
  for (const char c : name) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}
template <typename R> constexpr bool plainNames() {
  bool plain = true;
  boost::mp11::mp_for_each<Fields<R>>([&](auto field) { plain = plain && plainName(field.name); });
  return plain;
}
} // namespace detail

// A field's key as the text holds it, `,"name":`, made once at compile time.
template <typename Field> struct KeyText {
  static constexpr std::size_t length = std::char_traits<char>::length(Field::name);
  static constexpr auto text = [] {
    std::array<char, length + 4> out{};
    out[0] = ',';
    out[1] = '"';
    for (std::size_t i = 0; i < length; ++i) {
      out[i + 2] = Field::name[i];
    }
    out[length + 2] = '"';
    out[length + 3] = ':';
    return out;
  }();
  // Without the comma for the first member.
  static std::string_view of(bool first) {
    return first ? std::string_view(text.data() + 1, length + 3)
                 : std::string_view(text.data(), length + 4);
  }
};

template <typename R> void write(const R &record, JSONTextWriter &out) {
  static_assert(detail::listsEveryField<R>(), "the field list misses a field of the record");
  static_assert(detail::plainNames<R>(), "field names are written as they stand");
  static constexpr auto order = detail::sortedFieldOrder<R>();
  out.beginObject();
  bool first = true;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<order.size()>>([&](auto position) {
    using Field = boost::mp11::mp_at_c<detail::Fields<R>, order[position]>;
    const auto &member = record.*Field::pointer;
    if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      if (!member) {
        return;
      }
    }
    out.raw(KeyText<Field>::of(first));
    first = false;
    if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      writeJSONValue(*member, out);
    } else {
      writeJSONValue(member, out);
    }
  });
  out.endObject();
}

namespace detail {

// The record's field names in sorted order, and for each the field's position in the list.
template <typename R> struct SortedNames {
  static constexpr std::size_t count = boost::mp11::mp_size<Fields<R>>::value;
  static constexpr auto order = sortedFieldOrder<R>();
  static constexpr auto names = [] {
    std::array<std::string_view, count> sorted{};
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<count>>([&](auto index) {
      for (std::size_t at = 0; at < count; ++at) {
        if (order[at] == index) {
          sorted[at] = boost::mp11::mp_at_c<Fields<R>, index>::name;
        }
      }
    });
    return sorted;
  }();
  // The position in the list of the field named `key`, or `count`. Texts list members in sorted
  // order, leaving out absent ones: the names from the one after the previous member (`next`)
  // are tried first, in order, up to the first that sorts after the key.
  static std::size_t find(std::string_view key, std::size_t &next) {
    std::size_t at = next;
    while (at < count && before(names[at], key)) {
      ++at;
    }
    if (at == count || !same(names[at], key)) {
      at = static_cast<std::size_t>(std::lower_bound(names.begin(), names.end(), key, before) -
                                    names.begin());
      if (at == count || !same(names[at], key)) {
        return count;
      }
    }
    next = at + 1;
    return order[at];
  }
  // Names are short: compared a byte at a time in place, the order being std::string_view's.
  static bool before(std::string_view name, std::string_view key) {
    const std::size_t common = std::min(name.size(), key.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (name[i] != key[i]) {
        return static_cast<unsigned char>(name[i]) < static_cast<unsigned char>(key[i]);
      }
    }
    return name.size() < key.size();
  }
  static bool same(std::string_view name, std::string_view key) {
    if (name.size() != key.size()) {
      return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] != key[i]) {
        return false;
      }
    }
    return true;
  }
};

} // namespace detail

// The record read straight from text (JSONTextReader): false where the tree must decide, which
// includes an unknown or repeated key, a missing required field and a field whose type has no
// direct reader. Rules beyond presence and type are the record's own.
template <typename R> bool read(JSONTextReader &in, R &record) {
  using Names = detail::SortedNames<R>;
  static_assert(Names::count <= 64, "a record read directly has at most 64 fields");
  std::uint64_t seen = 0;
  std::size_t next = 0;
  const bool read = in.object([&](std::string_view key) {
    const std::size_t position = Names::find(key, next);
    if (position == Names::count || (seen >> position & 1) != 0) {
      return false;
    }
    seen |= std::uint64_t{1} << position;
    return boost::mp11::mp_with_index<Names::count>(position, [&](auto index) {
      using Field = boost::mp11::mp_at_c<detail::Fields<R>, index>;
      auto &member = record.*Field::pointer;
      using T = std::remove_cvref_t<decltype(member)>;
      if constexpr (TextReadable<T>) {
        return JSONCodec<T>::read(in, member);
      } else {
        return false;
      }
    });
  });
  if (!read) {
    return false;
  }
  // Every required field was present; an absent optional one has no value.
  bool complete = true;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<Names::count>>([&](auto index) {
    using Field = boost::mp11::mp_at_c<detail::Fields<R>, index>;
    auto &member = record.*Field::pointer;
    if ((seen >> index & 1) == 0) {
      if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
        member.reset();
      } else {
        complete = false;
      }
    }
  });
  return complete;
}

template <typename R> R fromJSON(const JSONReader &in) {
  static_assert(detail::listsEveryField<R>(), "the field list misses a field of the record");
  in.object(); // a record is a JSON object, also one whose fields are all optional
  R record;
  boost::mp11::mp_for_each<detail::Fields<R>>([&](auto field) {
    using T = std::remove_cvref_t<decltype(record.*field.pointer)>;
    if constexpr (detail::IsOptional<T>::value) {
      record.*field.pointer = in.takeOptional<typename T::value_type>(field.name);
    } else {
      record.*field.pointer = in.take<T>(field.name);
    }
  });
  return record;
}

} // namespace kestro::RecordFields
