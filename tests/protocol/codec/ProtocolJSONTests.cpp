/*
 * Runs the protocol codec over a small tree-and-leaf record pair that covers strings, vectors,
 * maps, enums, optionals, integers and doubles together. Encoding goes through a record's toJSON
 * to compact text, and decoding comes back through fromJSON, whose reader knows the path of the
 * value it is at. The tests therefore compare exact text, or the kind and path carried by a
 * DecodingError. The rest cover number limits, malformed or deeply nested text, and timestamps.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "protocol/codec/ProtocolJSON.hpp"

namespace kestro {
namespace {

enum class Shade { light, dark };
} // namespace

// An unnamed namespace cannot hold a specialization of a template from the namespace around it, so
// the unnamed one closes before this and opens again after.
template <> struct WireEnumTable<Shade> {
  static constexpr std::string_view name = "Shade";
  // Decoding accepts just these texts for a Shade; "grey" fails as dataCorrupted at "shade" in the
  // failure table below.
  static constexpr std::array<std::pair<Shade, std::string_view>, 2> cases{
      {{Shade::light, "light"}, {Shade::dark, "dark"}}};
};

namespace {

struct Leaf {
  std::string name;
  std::int64_t size = 0;
  bool operator==(const Leaf &) const = default;

  Json toJSON() const { return JSONObjectWriter().set("name", name).set("size", size).take(); }
  static Leaf fromJSON(const JSONReader &in) {
    // A braced list is evaluated left to right, so the name is read before the size and its
    // failure is the one reported when both are bad.
    Leaf leaf{in.required<std::string>("name"), in.required<std::int64_t>("size")};
    // The range is checked once both members have been read, so a missing or mistyped member is
    // reported first. Passing the key to fail puts it at the end of the path: -2 in the second
    // leaf gives "leaves[1].size".
    if (leaf.size < 0) {
      in.fail("size", "size must be >= 0, got " + std::to_string(leaf.size));
    }
    return leaf;
  }
};

struct Tree {
  std::string path;
  std::optional<std::string> note;
  std::vector<Leaf> leaves;
  std::map<std::string, std::uint64_t> counts;
  std::optional<Shade> shade;
  std::optional<double> weight;
  bool operator==(const Tree &) const = default;

  Json toJSON() const {
    return JSONObjectWriter()
        .set("path", path)
        .set("note", note)
        .set("leaves", leaves)
        .set("counts", counts)
        .set("shade", shade)
        .set("weight", weight)
        .take();
  }
  static Tree fromJSON(const JSONReader &in) {
    // The order of this list also decides which failure comes first when several members are bad.
    return Tree{in.required<std::string>("path"),
                in.optional<std::string>("note"),
                in.required<std::vector<Leaf>>("leaves"),
                in.required<std::map<std::string, std::uint64_t>>("counts"),
                in.optional<Shade>("shade"),
                in.optional<double>("weight")};
  }
};

// Returns the error itself, so that a caller can check kind, path and message. ASSERT macros need
// a void function, so text that decodes after all adds a failure and yields a placeholder error.
DecodingError decodeFailure(std::string_view text) {
  try {
    ProtocolJSON::decode<Tree>(text);
  } catch (const DecodingError &error) {
    return error;
  }
  ADD_FAILURE() << "decoded without error: " << text;
  return DecodingError(DecodingError::Kind::dataCorrupted, {}, "");
}

TEST(ProtocolJSON, WritesCompactSortedTextAndOmitsAbsentOptionals) {
  // The count "z" is listed before "a", and toJSON sets "path" first, yet the expected text has
  // the keys sorted at both levels. The two empty optionals leave no key behind.
  Tree tree{"a/b\\c", std::nullopt, {{"x", 1}}, {{"z", 1}, {"a", 2}}, Shade::dark, std::nullopt};
  EXPECT_EQ(
      ProtocolJSON::encode(tree),
      R"({"counts":{"a":2,"z":1},"leaves":[{"name":"x","size":1}],"path":"a/b\\c","shade":"dark"})");
  EXPECT_EQ(ProtocolJSON::decode<Tree>(ProtocolJSON::encode(tree)), tree);
}

TEST(ProtocolJSON, NullEqualsAbsentAndUnknownKeysAreDropped) {
  // The null note and shade read as empty optionals, and "extra" is skipped without an error, so
  // this equals the tree read from the shorter text.
  auto withNull = ProtocolJSON::decode<Tree>(
      R"({"path":"p","note":null,"leaves":[],"counts":{},"extra":[1,2],"shade":null})");
  auto without = ProtocolJSON::decode<Tree>(R"({"path":"p","leaves":[],"counts":{}})");
  EXPECT_EQ(withNull, without);
  EXPECT_EQ(ProtocolJSON::encode(withNull), R"({"counts":{},"leaves":[],"path":"p"})");
}

TEST(ProtocolJSON, ReportsKindAndPathOfTheFirstFailure) {
  struct Case {
    const char *text;
    DecodingError::Kind kind;
    const char *path;
    const char *message; // empty: not part of the protocol
  };
  using K = DecodingError::Kind;
  // Member names are joined by dots and array positions stand in brackets; a map key counts as a
  // member name, as in "counts.k". Text that is not JSON at all has an empty path, since no value
  // was reached.
  const Case cases[] = {
      {R"({"leaves":[],"counts":{}})", K::keyNotFound, "path", ""},
      {R"({"path":"p","leaves":null,"counts":{}})", K::valueNotFound, "leaves", ""},
      {R"({"path":3,"leaves":[],"counts":{}})", K::typeMismatch, "path", ""},
      {R"({"path":"p","leaves":[{"name":"a","size":1},{"name":"b","size":-2}],"counts":{}})",
       K::dataCorrupted, "leaves[1].size", "size must be >= 0, got -2"},
      {R"({"path":"p","leaves":[{"name":"a","size":1.5}],"counts":{}})", K::dataCorrupted,
       "leaves[0].size", ""},
      {R"({"path":"p","leaves":[{"name":"a","size":9223372036854775808}],"counts":{}})",
       K::dataCorrupted, "leaves[0].size", ""},
      {R"({"path":"p","leaves":[],"counts":{"k":-1}})", K::dataCorrupted, "counts.k", ""},
      {R"({"path":"p","leaves":[],"counts":{},"shade":"grey"})", K::dataCorrupted, "shade", ""},
      {R"({"path":"p","leaves":{},"counts":{}})", K::typeMismatch, "leaves", ""},
      {R"([1])", K::typeMismatch, "", ""},
      {R"({"path":"p",)", K::dataCorrupted, "", ""},
      {"{\"path\":\"\xFF\",\"leaves\":[],\"counts\":{}}", K::dataCorrupted, "", ""},
  };
  for (const auto &c : cases) {
    auto error = decodeFailure(c.text);
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(codingPathText(error.codingPath()), c.path) << c.text;
    if (*c.message) {
      EXPECT_EQ(error.message(), c.message) << c.text;
    }
  }
}

TEST(ProtocolJSON, NumbersKeepTheirFullRange) {
  // Neither maximum fits a double exactly: UINT64_MAX would round up to 18446744073709551616.
  // Finding all the digits in the text shows that integers are not routed through floating point.
  Tree tree{"p", {}, {{"max", INT64_MAX}}, {{"max", UINT64_MAX}}, {}, 0.1};
  auto text = ProtocolJSON::encode(tree);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find("9223372036854775807"), std::string::npos);
  EXPECT_EQ(ProtocolJSON::decode<Tree>(text), tree);
  EXPECT_EQ(ProtocolJSON::decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(ProtocolJSON::decode<std::uint64_t>("18446744073709551616"), DecodingError);
  EXPECT_THROW(ProtocolJSON::decode<std::uint64_t>("-1"), DecodingError);
  // Whole-valued, but above INT64_MAX (about 9.22e18), so it is refused, not clamped or wrapped.
  EXPECT_THROW(ProtocolJSON::decode<std::int64_t>("9.3e18"), DecodingError);
  // A whole-valued number with a fraction part of zero reads as an integer.
  auto whole =
      ProtocolJSON::decode<Tree>(R"({"path":"p","leaves":[{"name":"a","size":5.0}],"counts":{}})");
  EXPECT_EQ(whole.leaves[0].size, 5);
}

TEST(ProtocolJSON, NonFiniteNumbersCannotBeWritten) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // The JSON library on its own writes null for such numbers, which would read back as an absent
    // weight; the codec has to throw instead.
    Tree tree{"p", {}, {}, {}, {}, bad};
    EXPECT_THROW(ProtocolJSON::encode(tree), EncodingError);
  }
}

TEST(ProtocolJSON, RefusesHostileDocuments) {
  // Depth has to end in an ordinary DecodingError, not in exhausted stack.
  std::string deep(100000, '[');
  EXPECT_THROW(ProtocolJSON::parse(deep), DecodingError);
  EXPECT_THROW(ProtocolJSON::parse(""), DecodingError);
  EXPECT_THROW(ProtocolJSON::parse("[1e999999]"), DecodingError);
  // Nesting within the limit still parses.
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(ProtocolJSON::parse(fine));
}

TEST(ProtocolJSON, TimestampsAreWholeUTCSeconds) {
  using namespace std::chrono;
  // The last second of a leap day: one more second carries through minute, hour, day and month.
  const sys_seconds base = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59};
  EXPECT_EQ(ProtocolJSON::timestamp(base), "2024-02-29T23:59:59Z");
  EXPECT_EQ(ProtocolJSON::timestamp(base + milliseconds{999}), "2024-02-29T23:59:59Z");
  EXPECT_EQ(ProtocolJSON::timestamp(base + seconds{1}), "2024-03-01T00:00:00Z");
  // Fields of fixed width, largest unit first, make text order the same as time order.
  EXPECT_LT(ProtocolJSON::timestamp(base), ProtocolJSON::timestamp(base + seconds{1}));
  // Rounding goes down, not toward zero: one millisecond before the epoch belongs to second -1,
  // where truncation would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(ProtocolJSON::timestamp(sys_seconds{} - milliseconds{1}), "1969-12-31T23:59:59Z");
  EXPECT_EQ(ProtocolJSON::timestamp(base).size(), 20u);
}

} // namespace
} // namespace kestro
