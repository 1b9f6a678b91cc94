/*
 * Checks which inputs become an image source and how sources compare. Two tables feed the data URL
 * parser and the base64 parser, and both go through expectImage, where an empty expectation means
 * the input must be refused. The last test compares sources made in different ways, then the
 * transcript entries that hold them.
 */
#include <optional>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "connector_kit/agent_tools/ImageSource.hpp"
#include "connector_kit/agent_tools/TranscriptEntry.hpp"

namespace kestro {
namespace {

// The bytes are kept as a string so that rows can be written as literals and failures print
// readably.
struct Expected {
  std::string bytes;
  std::string contentType;
};

// A failed ASSERT returns from this helper alone, not from the calling test, so the remaining rows
// of a table are still checked.
void expectImage(const std::optional<ImageSource> &image, const std::optional<Expected> &expected,
                 const std::string &label) {
  if (!expected) {
    EXPECT_EQ(image, std::nullopt) << label;
    return;
  }
  ASSERT_TRUE(image.has_value()) << label;
  const ImageSource::Data *data = image->asData();
  ASSERT_NE(data, nullptr) << label;
  EXPECT_EQ(std::string(data->bytes.begin(), data->bytes.end()), expected->bytes) << label;
  EXPECT_EQ(data->contentType, expected->contentType) << label;
}

TEST(ImageSourceTest, DataURLs) {
  struct Case {
    std::string url;
    std::optional<Expected> expected;
  };
  // Scheme, type and base64 marker match in any case, the marker may stand anywhere among the
  // parameters, and white space is ignored even inside the data. Other parameters are dropped:
  // "image/png;name=a.png;charset=utf-8" gives "image/png". The base64 itself is strict, so "QUI="
  // gives two bytes but "QUJ" is refused.
  const Case cases[] = {
      {"data:image/gif;base64,R0lGODlh", Expected{"GIF89a", "image/gif"}},
      {"DATA:IMAGE/GIF;BASE64,R0lGODlh", Expected{"GIF89a", "image/gif"}},
      {"data:image/png;name=a.png;charset=utf-8;base64,QUJD", Expected{"ABC", "image/png"}},
      {"data:image/png; Base64 ;x=y,QUI=", Expected{"AB", "image/png"}},
      {" \n data:image/gif;base64,R0lG\r\nODlh \t\n", Expected{"GIF89a", "image/gif"}},
      {"data:image/svg+xml;base64,PHN2Zy8+", Expected{"<svg/>", "image/svg+xml"}},
      {"data:base64,QUJD", std::nullopt},        // no media type
      {"data:;base64,QUJD", std::nullopt},       // empty media type
      {"data:image/;base64,QUJD", std::nullopt}, // nothing after the slash
      {"data:application/octet-stream;base64,QUJD", std::nullopt},
      {"data:image/png,%89PNG", std::nullopt}, // percent-encoded text form
      {"data:image/png;base64", std::nullopt}, // no comma
      {"data:", std::nullopt},
      {"datx:image/png;base64,QUJD", std::nullopt},
      {"image/png;base64,QUJD", std::nullopt},
      {"data:image/png;base64,", std::nullopt},     // no bytes
      {"data:image/png;base64,QUJ", std::nullopt},  // padding missing
      {"data:image/png;base64,QU-_", std::nullopt}, // base64url alphabet
      {"data:image/png;base64,Q=JD", std::nullopt}, // padding inside
  };
  for (const Case &c : cases) {
    expectImage(ImageSource::fromDataURL(c.url), c.expected, c.url);
  }
}

TEST(ImageSourceTest, Base64WithAContentType) {
  struct Case {
    std::string base64;
    std::string contentType;
    std::optional<Expected> expected;
  };
  // Here the parameters stay in the content type, unlike in a data URL, and "image/PNG" comes out
  // in lower case. White space in the data is skipped, even U+2028, but data of nothing else is
  // refused.
  const Case cases[] = {
      {"QUJD", " image/PNG\t", Expected{"ABC", "image/png"}},
      {"QUJD", "image/png; q=1", Expected{"ABC", "image/png; q=1"}},
      {"Q U\tJ\nD\u2028", "image/webp", Expected{"ABC", "image/webp"}},
      {"/9j/", "image/png", Expected{"\xff\xd8\xff", "image/png"}}, // bytes are not inspected
      {"QUJD", "\nimage/png", std::nullopt}, // only spaces and tabs are trimmed from the type
      {"QUJD", "image/", std::nullopt},
      {"QUJD", "text/plain", std::nullopt},
      {"", "image/png", std::nullopt},
      {"   ", "image/png", std::nullopt},
      {"QUJD!", "image/png", std::nullopt},
  };
  for (const Case &c : cases) {
    expectImage(ImageSource::fromBase64(c.base64, c.contentType), c.expected, c.base64);
  }
}

TEST(ImageSourceTest, EqualityAndHashingOfSourcesAndEntries) {
  // These are dereferenced unchecked, as the inputs are known to be valid.
  auto data = *ImageSource::fromBase64("QUJD", "image/png");
  auto sameData = *ImageSource::fromDataURL("data:image/png;base64,QUJD");
  auto otherType = *ImageSource::fromBase64("QUJD", "image/gif");
  auto file = ImageSource::file("/p/a.png");
  EXPECT_EQ(data, sameData);
  // Equal sources must hash alike or the set below would keep both. Nothing is asked of unequal
  // ones, since hashes may collide.
  EXPECT_EQ(data.hashValue(), sameData.hashValue());
  EXPECT_NE(data, otherType);
  EXPECT_NE(file, data);
  EXPECT_EQ(file, ImageSource::file("/p/a.png"));
  EXPECT_NE(file, ImageSource::file("/p/b.png"));
  // Three go in, but data and sameData count as one.
  EXPECT_EQ(std::unordered_set<ImageSource>({data, sameData, file}).size(), 2u);

  Message message{"m1", Message::Role::agent, "see a.png and b.png", "2024-05-01T09:30:00Z"};
  TranscriptEntry entry{message, {file, data}, {"a.png", "b.png"}};
  TranscriptEntry same{message, {file, data}, {"a.png", "b.png"}};
  // Same candidates in another order: the order is part of an entry's value, as it is for the
  // images below.
  TranscriptEntry reordered{message, {file, data}, {"b.png", "a.png"}};
  EXPECT_EQ(entry, same);
  EXPECT_EQ(entry.hashValue(), same.hashValue());
  EXPECT_NE(entry, reordered);
  EXPECT_NE(entry, (TranscriptEntry{message, {data, file}, {"a.png", "b.png"}}));
}

} // namespace
} // namespace kestro
