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
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>

#include "protocol/ProtocolJSON.hpp"
#include "protocol/WireHasher.hpp"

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
template <typename R> void write(const R &record, JSONTextWriter &out) {
  static_assert(detail::listsEveryField<R>(), "the field list misses a field of the record");
  static constexpr auto order = detail::sortedFieldOrder<R>();
  out.beginObject();
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<order.size()>>([&](auto position) {
    using Field = boost::mp11::mp_at_c<detail::Fields<R>, order[position]>;
    const auto &member = record.*Field::pointer;
    if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      if (member) {
        out.key(Field::name);
        writeJSONValue(*member, out);
      }
    } else {
      out.key(Field::name);
      writeJSONValue(member, out);
    }
  });
  out.endObject();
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
