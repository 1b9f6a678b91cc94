/*
 * Runs tables of file extensions through the lookups and the comparison of MediaType.
 */
#include <gtest/gtest.h>

#include "connector_kit/files/MediaType.hpp"

namespace kestro {
namespace {

TEST(MediaType, LooksUpExtensionsInAnyLetterCase) {
  struct Case {
    const char *extension;
    std::optional<std::string> type;
  } cases[] = {
      {"png", "image/png"},  {"PNG", "image/png"},   {"ts", "text/x-typescript"},
      {"log", "text/x-log"}, {"Jpeg", "image/jpeg"}, {".png", std::nullopt},
      {"", std::nullopt},    {"abc", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MediaType::portableContentType(c.extension), c.type) << c.extension;
    // An extension without a known type falls back to application/octet-stream, so ".png" with its
    // dot ends there too.
    EXPECT_EQ(MediaType::contentType(c.extension), c.type.value_or("application/octet-stream"))
        << c.extension;
  }
}

TEST(MediaType, SameTypeByTextOrByTable) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"jpg", "JPEG", true}, {"htm", "html", true}, {"tif", "png", false}, {"abc", "ABC", true},
      {"abc", "xyz", false}, {"", "", false},       {"png", "", false},    {"yml", "YAML", true},
  };
  // "jpg" and "JPEG" differ as text and match by type, while "abc" and "ABC" have no type and
  // match as text. Two empty extensions never match.
  for (const auto &c : cases) {
    EXPECT_EQ(MediaType::isSameType(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

} // namespace
} // namespace kestro
