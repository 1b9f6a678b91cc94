/*
 * Judges media from a few header fields. ImageHeader::sniff picks a format by its leading bytes
 * and hands over to a reader for that format, each of which ends in make, so a header with no
 * positive size is no header at all. ImageTranscoder::passThrough then holds that header and the
 * byte count against the limits, and either moves the bytes on or throws Failure. VideoPreparer
 * works on an opened file instead: prepareWithoutTranscoding opens it and check reads 16 bytes and
 * the size from that one descriptor, which it passes on in Prepared.
 */
#include "agent_core/artifacts/MediaChecks.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/SystemSupport.hpp"
#include "util/ByteCount.hpp"

namespace kestro {

namespace {

// Bounds-checked little- and big-endian readers over the scanned bytes; the callers check the
// length before each read.
std::uint32_t byteAt(std::string_view d, std::size_t at) {
  // Through uint8_t because char may be signed: 0xFF would otherwise widen to 0xFFFFFFFF and spoil
  // each value built from it.
  return static_cast<std::uint8_t>(d[at]);
}
std::uint32_t be16(std::string_view d, std::size_t at) {
  return (byteAt(d, at) << 8) | byteAt(d, at + 1);
}
std::uint32_t le16(std::string_view d, std::size_t at) {
  return byteAt(d, at) | (byteAt(d, at + 1) << 8);
}
std::uint32_t le24(std::string_view d, std::size_t at) {
  return byteAt(d, at) | (byteAt(d, at + 1) << 8) | (byteAt(d, at + 2) << 16);
}
std::uint32_t be32(std::string_view d, std::size_t at) {
  // The operands are already uint32_t, so a first byte of 0x80 or more can be shifted by 24
  // without signed overflow.
  return (byteAt(d, at) << 24) | (byteAt(d, at + 1) << 16) | (byteAt(d, at + 2) << 8) |
         byteAt(d, at + 3);
}
std::uint32_t le32(std::string_view d, std::size_t at) {
  return byteAt(d, at) | (byteAt(d, at + 1) << 8) | (byteAt(d, at + 2) << 16) |
         (byteAt(d, at + 3) << 24);
}

std::optional<ImageHeader> make(ImageHeader::Format format, std::int64_t width, std::int64_t height,
                                int orientation = 1) {
  // A zero side is refused for each format; a negative one can only come from a BMP width, which
  // is read as signed.
  if (width <= 0 || height <= 0) {
    return std::nullopt;
  }
  return ImageHeader{format, width, height, orientation};
}

// Walks the segments from just after the two-byte start marker until a frame header gives the
// size. An orientation counts only if its segment comes before that frame header, and a later
// valid one replaces an earlier one.
std::optional<ImageHeader> sniffJPEG(std::string_view d) {
  std::size_t p = 2;
  int orientation = 1;
  for (;;) {
    if (d.size() < p + 4 || byteAt(d, p) != 0xFF) {
      return std::nullopt;
    }
    const std::uint32_t m = byteAt(d, p + 1);
    // These markers stand alone, with no length field to skip by.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      p += 2;
      continue;
    }
    // Extra 0xFF bytes may pad a marker, so move one byte on and look again.
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    // The image data or the end came before any frame header, so there is no size to report.
    if (m == 0xD9 || m == 0xDA) {
      return std::nullopt;
    }
    const std::uint32_t length = be16(d, p + 2);
    // The length counts its own two bytes, so anything smaller is corrupt.
    if (length < 2) {
      return std::nullopt;
    }
    // C4, C8 and CC lie in the frame header range but are not frame headers. In a real one the
    // height comes before the width.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (d.size() < p + 9) {
        return std::nullopt;
      }
      return make(ImageHeader::Format::jpeg, be16(d, p + 7), be16(d, p + 5), orientation);
    }
    // The length is spelled out because the identifier ends in two NUL bytes, which a plain
    // literal comparison would drop.
    if (m == 0xE1 && d.size() >= p + 10 && d.substr(p + 4, 6) == std::string_view("Exif\0\0", 6)) {
      const std::size_t start = p + 10;
      // The segment may claim more than was scanned, or less than its own identifier; the first is
      // cut off and the second gives an empty block, which exifOrientation refuses.
      const std::size_t end = std::min<std::size_t>(p + 2 + length, d.size());
      const std::string_view tiff = end > start ? d.substr(start, end - start) : std::string_view();
      if (auto found = ImageHeader::exifOrientation(tiff)) {
        orientation = *found;
      }
    }
    // Two marker bytes plus the length: a segment at 2 with length 16 is followed by a marker at
    // 20.
    p += length + 2;
  }
}

std::optional<ImageHeader> sniffWebP(std::string_view d) {
  // Thirty bytes cover the furthest read of all three chunk kinds, so none of them checks again.
  if (d.size() < 30) {
    return std::nullopt;
  }
  const std::string_view chunk = d.substr(12, 4);
  if (chunk == "VP8X") {
    // The canvas sides are stored less one in 24 bits each: a stored 1919 means 1920.
    return make(ImageHeader::Format::webp, 1 + static_cast<std::int64_t>(le24(d, 24)),
                1 + static_cast<std::int64_t>(le24(d, 27)));
  }
  if (chunk == "VP8 ") {
    if (byteAt(d, 23) != 0x9D || byteAt(d, 24) != 0x01 || byteAt(d, 25) != 0x2A) {
      return std::nullopt;
    }
    // Only the low 14 bits are the size; the upper two hold a scaling hint.
    return make(ImageHeader::Format::webp, le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (byteAt(d, 20) != 0x2F) {
      return std::nullopt;
    }
    // Both sides are packed less one into 28 bits, width lowest: 99 in the low 14 bits means a
    // width of 100.
    const std::uint32_t b = le32(d, 21);
    return make(ImageHeader::Format::webp, (b & 0x3FFF) + 1, ((b >> 14) & 0x3FFF) + 1);
  }
  return std::nullopt;
}

std::optional<ImageHeader> sniffBMP(std::string_view d) {
  if (d.size() < 26) {
    return std::nullopt;
  }
  // The oldest header, 12 bytes long, has 16-bit sides; the later ones have signed 32-bit sides.
  if (le32(d, 14) == 12) {
    return make(ImageHeader::Format::bmp, le16(d, 18), le16(d, 20));
  }
  const auto width = static_cast<std::int32_t>(le32(d, 18));
  // A negative height marks rows stored top-down. It is widened before the sign is turned, since
  // -2147483648 has no positive counterpart in 32 bits.
  const auto height = static_cast<std::int64_t>(static_cast<std::int32_t>(le32(d, 22)));
  return make(ImageHeader::Format::bmp, width, height < 0 ? -height : height);
}

} // namespace

std::string_view ImageHeader::mimeType(Format format) {
  switch (format) {
  case Format::png:
    return "image/png";
  case Format::jpeg:
    return "image/jpeg";
  case Format::gif:
    return "image/gif";
  case Format::webp:
    return "image/webp";
  case Format::bmp:
    return "image/bmp";
  }
  return "application/octet-stream";
}

std::pair<std::int64_t, std::int64_t> ImageHeader::displaySize() const {
  if (orientation >= 5 && orientation <= 8) {
    return {height, width};
  }
  return {width, height};
}

std::optional<int> ImageHeader::exifOrientation(std::string_view t) {
  if (t.size() < 8) {
    return std::nullopt;
  }
  bool little = false;
  if (t.starts_with("II")) {
    little = true;
  } else if (!t.starts_with("MM")) {
    return std::nullopt;
  }
  auto u16 = [&](std::size_t at) { return little ? le16(t, at) : be16(t, at); };
  auto u32 = [&](std::size_t at) { return little ? le32(t, at) : be32(t, at); };
  if (u16(2) != 42) {
    return std::nullopt;
  }
  // Kept in 64 bits so that the offset sums below cannot wrap around for an offset near
  // 4294967295.
  const std::uint64_t ifd = u32(4);
  if (ifd < 8 || t.size() < ifd + 2) {
    return std::nullopt;
  }
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // A two-byte count precedes the 12-byte entries: with the directory at 8, entry 1 starts at
    // 22.
    const std::uint64_t entry = ifd + 2 + 12 * static_cast<std::uint64_t>(i);
    if (t.size() < entry + 12) {
      return std::nullopt;
    }
    if (u16(entry) == 0x0112) {
      // A 16-bit value sits in the first two bytes of the four-byte value field, in either byte
      // order.
      const std::uint32_t value = u16(entry + 8);
      if (value >= 1 && value <= 8) {
        return static_cast<int>(value);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ImageHeader> ImageHeader::sniff(std::string_view data) {
  // A JPEG whose frame header lies beyond this window counts as unreadable.
  const std::string_view d = data.substr(0, std::min(data.size(), maxScannedBytes));
  static constexpr std::string_view pngSignature("\x89PNG\r\n\x1A\n", 8);
  if (d.starts_with(pngSignature)) {
    if (d.size() < 24 || d.substr(12, 4) != "IHDR") {
      return std::nullopt;
    }
    return make(Format::png, be32(d, 16), be32(d, 20));
  }
  if (d.size() >= 3 && byteAt(d, 0) == 0xFF && byteAt(d, 1) == 0xD8 && byteAt(d, 2) == 0xFF) {
    return sniffJPEG(d);
  }
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) {
    if (d.size() < 10) {
      return std::nullopt;
    }
    return make(Format::gif, le16(d, 6), le16(d, 8));
  }
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") {
    return sniffWebP(d);
  }
  if (d.starts_with("BM")) {
    return sniffBMP(d);
  }
  return std::nullopt;
}

std::optional<ImageHeader> ImageHeader::sniff(const Bytes &data) {
  return sniff(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
}

namespace ImageTranscoder {

Output passThrough(Bytes data) {
  const auto header = ImageHeader::sniff(data);
  if (!header) {
    throw Failure{Failure::Kind::unreadable};
  }
  std::int64_t pixels = 0;
  // PNG sides reach 4294967295, whose square does not fit 64 signed bits, so the product is
  // checked for overflow before it is compared.
  if (__builtin_mul_overflow(header->width, header->height, &pixels) || pixels > maxPixelCount) {
    throw Failure{Failure::Kind::tooManyPixels, header->width, header->height};
  }
  // GIFs are bound by their own byte limit and leave before the side and 1 MiB limits below.
  if (header->format == ImageHeader::Format::gif) {
    if (data.size() > maxGIFBytes) {
      throw Failure{Failure::Kind::tooLarge, 0, 0, data.size()};
    }
    return Output{std::move(data), "image/gif", header->width, header->height};
  }
  // Either limit is enough: 2049 by 10 pixels fails on its side however few bytes it has. The
  // longer side is the same in any orientation, so the stored size will do.
  if (std::max(header->width, header->height) > maxPixel || data.size() > maxUntouchedBytes) {
    throw Failure{Failure::Kind::needsReencoding, header->width, header->height};
  }
  // A 2000 by 1500 JPEG with orientation 6 is reported as 1500 by 2000.
  const auto [width, height] = header->displaySize();
  return Output{std::move(data), std::string(ImageHeader::mimeType(header->format)), width, height};
}

Output transcode(Bytes data, std::string_view) { return passThrough(std::move(data)); }

std::optional<Output> prepare(Bytes data, std::string_view) {
  // Only Failure becomes nothing; any other exception, such as a failed allocation, still reaches
  // the caller.
  try {
    return passThrough(std::move(data));
  } catch (const Failure &) {
    return std::nullopt;
  }
}

} // namespace ImageTranscoder

namespace VideoPreparer {

namespace {

std::string nameOf(const std::string &path) {
  return std::filesystem::path(path).filename().string();
}

ArtifactServiceError unreadable(const std::string &path, std::optional<int> error = std::nullopt) {
  std::string text = "读不出这个视频：" + nameOf(path);
  if (error) {
    text += "（" + System::errorMessage(*error) + "）";
  }
  return ArtifactServiceError::invalid(std::move(text));
}

} // namespace

void Prepared::removeTemporaryFile() const {
  if (isTemporary) {
    // The error code overload keeps a failed deletion from throwing; the failure is ignored.
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
  }
}

bool looksLikeVideo(std::string_view header) {
  if (header.starts_with(std::string_view("\x1A\x45\xDF\xA3", 4))) {
    return true;
  }
  if (header.size() < 8) {
    return false;
  }
  // An MP4 or QuickTime file starts with a box: four bytes of size, then its four-letter type.
  const std::string_view box = header.substr(4, 4);
  for (std::string_view known : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"}) {
    if (box == known) {
      return true;
    }
  }
  return false;
}

Prepared check(std::shared_ptr<System::RegularFile> file, const std::string &path,
               std::uint64_t limit) {
  // Cleared so that the number reported below cannot be left over from an earlier call.
  errno = 0;
  auto header = System::readAt(*file, 0, 16);
  if (!header) {
    throw unreadable(path, errno);
  }
  // Asked before the size, so a large file that is no video is called unreadable, not too large.
  if (!looksLikeVideo(*header)) {
    throw unreadable(path);
  }
  if (file->size > limit) {
    throw ArtifactServiceError::invalid("视频太大（" + ByteCount::format(file->size) +
                                        "），这台电脑没法压缩视频，最多 " + formatLimit(limit) +
                                        "。可以先剪短或压缩后再分享");
  }
  Prepared prepared;
  prepared.url = path;
  prepared.file = std::move(file);
  return prepared;
}

Prepared prepareWithoutTranscoding(const std::string &path, std::uint64_t limit) {
  auto opened = System::openNoFollow(path);
  if (!opened.entry) {
    throw unreadable(path, opened.error);
  }
  auto file = System::regularFile(std::move(*opened.entry));
  if (!file) {
    throw ArtifactServiceError::invalid("读不出这个视频：" + nameOf(path) + "（不是普通文件）");
  }
  return check(std::make_shared<System::RegularFile>(std::move(*file)), path, limit);
}

std::string formatLimit(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  // The largest unit that divides evenly wins: 10485760 gives 10 MiB, 1572864 gives 1536 KiB. The
  // lower bound keeps 0, which divides evenly by anything, out of both units.
  if (bytes >= mib && bytes % mib == 0) {
    return std::to_string(bytes / mib) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes / 1024) + " KiB";
  }
  return std::to_string(bytes) + " 字节";
}

} // namespace VideoPreparer

} // namespace kestro
