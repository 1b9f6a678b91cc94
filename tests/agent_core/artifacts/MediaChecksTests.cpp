/*
 * Feeds hand-built headers to the image sniffer, the image pass-through and the video check, and
 * compares the answers with exact values or texts. The image bytes come from the builders in
 * MediaFixtures.hpp, so a case can claim huge dimensions without carrying any pixels. Images are
 * judged in memory, while videos are real files in a temporary directory, because there the checks
 * concern the file that was opened. Two lambdas turn acceptance and refusal alike into strings, so
 * both kinds of outcome are compared in one way.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_core/artifacts/MediaChecks.hpp"
#include "agent_core/artifacts/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

using Format = ImageHeader::Format;
using namespace testing;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST(ImageHeader, ReadsEveryFormatFromItsFirstBytes) {
  struct Case {
    const char *name;
    std::string data;
    std::optional<ImageHeader> expected;
  };
  // Several truncated cases stop one byte short of the last dimension byte: a PNG's height fills
  // bytes 20 to 23, so 23 bytes lack its end, and a GIF's fills bytes 8 and 9, so 9 bytes do.
  // Orientation is reported beside the stored size, not applied to it: the exif 6 case stays
  // 1600x1200.
  const Case cases[] = {
      {"png", png(640, 480), ImageHeader{Format::png, 640, 480, 1}},
      {"png without IHDR", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(16, 'x'),
       std::nullopt},
      {"png truncated", png(640, 480).substr(0, 23), std::nullopt},
      {"jpeg exif 6", jpeg(1600, 1200, 6), ImageHeader{Format::jpeg, 1600, 1200, 6}},
      {"jpeg no exif", jpeg(800, 600), ImageHeader{Format::jpeg, 800, 600, 1}},
      {"jpeg orientation 9 ignored", jpeg(800, 600, 9), ImageHeader{Format::jpeg, 800, 600, 1}},
      {"jpeg scan before frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + std::string(8, 0),
       std::nullopt},
      {"jpeg marker not FF",
       std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\x12\xC0", 10) + std::string(10, 0),
       std::nullopt},
      {"jpeg truncated frame", jpeg(800, 600).substr(0, 8), std::nullopt},
      {"gif", gif(320, 200), ImageHeader{Format::gif, 320, 200, 1}},
      {"gif truncated", gif(320, 200).substr(0, 9), std::nullopt},
      {"webp lossy", webpLossy(400, 300), ImageHeader{Format::webp, 400, 300, 1}},
      {"webp lossy without start code", webpLossy(400, 300, false), std::nullopt},
      {"webp lossless", webpLossless(1024, 768), ImageHeader{Format::webp, 1024, 768, 1}},
      {"webp extended", webpExtended(5000, 3000), ImageHeader{Format::webp, 5000, 3000, 1}},
      {"webp truncated", webpExtended(50, 30).substr(0, 29), std::nullopt},
      {"bmp top-down", bmp(100, -50), ImageHeader{Format::bmp, 100, 50, 1}},
      {"bmp core header", bmp(64, 32, 12), ImageHeader{Format::bmp, 64, 32, 1}},
      {"bmp negative width", bmp(-100, 50), std::nullopt},
      {"zero width", png(0, 10), std::nullopt},
      {"text", "hello, this is not a picture at all", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ImageHeader::sniff(c.data), c.expected) << c.name;
  }
}

TEST(ImageTranscoder, PassesOnlySmallImagesUnchanged) {
  const std::uint64_t mib = 1024 * 1024;
  auto outcome = [](const std::string &data) -> std::string {
    try {
      auto out = ImageTranscoder::passThrough(bytes(data));
      return out.contentType + " " + std::to_string(out.width) + "x" + std::to_string(out.height);
    } catch (const ImageTranscoder::Failure &failure) {
      switch (failure.kind) {
      case ImageTranscoder::Failure::Kind::tooManyPixels:
        return "tooManyPixels " + std::to_string(failure.width) + "x" +
               std::to_string(failure.height);
      case ImageTranscoder::Failure::Kind::tooLarge:
        return "tooLarge " + std::to_string(failure.byteCount);
      case ImageTranscoder::Failure::Kind::needsReencoding:
        return "needsReencoding " + std::to_string(failure.width) + "x" +
               std::to_string(failure.height);
      case ImageTranscoder::Failure::Kind::unreadable:
        return "unreadable";
      }
    }
    // Reached only if a failure carries a kind that no case above handles; the comparison then
    // fails with "?".
    return "?";
  };
  // Both limits are inclusive: 2048 pixels a side and exactly 1 MiB pass, while one more pixel or
  // one more byte needs re-encoding.
  EXPECT_EQ(outcome(png(2048, 2048, mib)), "image/png 2048x2048");
  EXPECT_EQ(outcome(png(2049, 2048, mib)), "needsReencoding 2049x2048");
  EXPECT_EQ(outcome(png(2048, 2048, mib + 1)), "needsReencoding 2048x2048");
  // Orientation 6 means a quarter turn, so the stored 1600x1200 comes out with its sides swapped,
  // as the picture is shown.
  EXPECT_EQ(outcome(jpeg(1600, 1200, 6, 900 * 1024)), "image/jpeg 1200x1600");
  // GIFs pass beyond the 2048 pixels and 1 MiB that stop a PNG. 10000x10000 is 100,000,000 pixels
  // and is accepted; one more row makes 100,010,000 and is refused.
  EXPECT_EQ(outcome(gif(10000, 10001)), "tooManyPixels 10000x10001");
  EXPECT_EQ(outcome(gif(10000, 10000, 9 * mib)), "image/gif 10000x10000");
  EXPECT_EQ(outcome(gif(100, 100, 10 * mib + 1)), "tooLarge 10485761");
  // Sizes whose product does not fit 64 bits are refused, not wrapped.
  EXPECT_EQ(outcome(webpExtended(16777216, 16777216)), "tooManyPixels 16777216x16777216");
  // In 32-bit arithmetic this product would wrap to 1 and slip under the pixel limit.
  EXPECT_EQ(outcome(png(0xFFFFFFFF, 0xFFFFFFFF)), "tooManyPixels 4294967295x4294967295");
  EXPECT_EQ(outcome("plain text"), "unreadable");
}

TEST(VideoPreparer, ChecksTheHeaderAndSizeOnTheOpenedFile) {
  TempDir dir;
  const auto mp4File = dir.write("clip.mp4", mp4(16));
  const auto webm = dir.write("clip.webm", std::string("\x1A\x45\xDF\xA3", 4) + "matroska");
  const auto text = dir.write("notes.mp4", "just some text, honestly");
  const auto big = dir.write("big.mp4", mp4(2048));
  for (const auto &accepted : {mp4File, webm}) {
    const std::string original = readFile(accepted);
    const VideoPreparer::Prepared prepared =
        VideoPreparer::prepareWithoutTranscoding(accepted.string(), 1024);
    EXPECT_EQ(prepared.url, accepted.string());
    EXPECT_FALSE(prepared.isTemporary) << "never re-encoded here";
    EXPECT_FALSE(prepared.duration);
    EXPECT_FALSE(prepared.poster);
    ASSERT_TRUE(prepared.file);
    EXPECT_EQ(prepared.file->size, original.size());
    // The upload reads the checked descriptor, not whatever the path names later.
    dir.write("swap", "not the checked video");
    // The rename puts another file behind the same path, while the open descriptor keeps the old
    // one. Reopening by path would read the swapped text and fail the next check.
    std::filesystem::rename(dir / "swap", accepted);
    EXPECT_EQ(System::readAt(*prepared.file, 0, 4096), original);
  }
  auto refusal = [](const std::filesystem::path &path, std::uint64_t limit) -> std::string {
    try {
      VideoPreparer::prepareWithoutTranscoding(path.string(), limit);
    } catch (const ArtifactServiceError &error) {
      // Refusals must carry status 400 whatever their text; an exception of another type escapes
      // the lambda and fails the test.
      EXPECT_EQ(error.status(), 400);
      return error.message();
    }
    return "accepted";
  };
  EXPECT_EQ(refusal(text, 1024), "读不出这个视频：notes.mp4");
  EXPECT_EQ(refusal(big, 1024), "视频太大（2.0 KB），这台电脑没法压缩视频，最多 1 KiB。"
                                "可以先剪短或压缩后再分享");
  // A FIFO named like a video is refused at once, never waited on; a link is not followed.
  const auto fifo = dir / "pipe.mp4";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refusal(fifo, 1024), "读不出这个视频：pipe.mp4（不是普通文件）");
  const auto link = dir / "link.mp4";
  std::filesystem::create_symlink(mp4File, link);
  // Searching backwards from position 0 can match only at the start, so this compares a prefix.
  // The opening bracket matters: notes.mp4 was refused without one, and clip.mp4 also holds plain
  // text since the swap above.
  EXPECT_EQ(refusal(link, 1024).rfind("读不出这个视频：link.mp4（", 0), 0u);
  EXPECT_EQ(refusal(dir / "missing.mp4", 1024).rfind("读不出这个视频：missing.mp4（", 0), 0u);
}

TEST(VideoPreparer, FormatsLimits) {
  // 10485760 is 10 × 1048576 and 524288 is 512 × 1024; 1000 is less than one KiB and is given in
  // bytes.
  EXPECT_EQ(VideoPreparer::formatLimit(10485760), "10 MiB");
  EXPECT_EQ(VideoPreparer::formatLimit(524288), "512 KiB");
  EXPECT_EQ(VideoPreparer::formatLimit(1000), "1000 字节");
}

} // namespace
} // namespace kestro
