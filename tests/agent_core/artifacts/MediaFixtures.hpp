/*
 * Builds just enough of each format for a header reader: signature, dimensions and the fields
 * leading to them, with zeros elsewhere. The builders place numbers at absolute offsets through
 * putBE and putLE, which grow the string as needed, and mostly finish with padded to reach a
 * wanted file size. Text is appended at the current end, so the order of writes decides where it
 * lands.
 */
#pragma once

// Image and video headers built as bytes, as real encoders write them.

#include <cstdint>
#include <string>

namespace kestro::testing {

// Most significant byte first: 640 in 4 bytes becomes 00 00 02 80. A gap before the offset is
// filled with zeros, and value bits beyond the given width are dropped.
inline void putBE(std::string &s, std::size_t at, std::uint64_t value, int bytes) {
  if (s.size() < at + bytes) {
    s.resize(at + bytes, '\0');
  }
  for (int i = 0; i < bytes; ++i) {
    s[at + i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
  }
}
inline void putLE(std::string &s, std::size_t at, std::uint64_t value, int bytes) {
  if (s.size() < at + bytes) {
    s.resize(at + bytes, '\0');
  }
  for (int i = 0; i < bytes; ++i) {
    s[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}
// Only ever lengthens: a size below the header's own leaves the header whole, so tests cut with
// substr instead.
inline std::string padded(std::string s, std::size_t size) {
  if (s.size() < size) {
    s.resize(size, '\0');
  }
  return s;
}

inline std::string png(std::uint32_t width, std::uint32_t height, std::size_t size = 33) {
  std::string s("\x89PNG\r\n\x1A\n", 8);
  putBE(s, 8, 13, 4);
  // Lands at byte 12, because the length written above has grown the string to exactly 12 bytes.
  s += "IHDR";
  putBE(s, 16, width, 4);
  putBE(s, 20, height, 4);
  return padded(s, size);
}

// A JPEG with an EXIF orientation (0: no APP1 segment) before its frame header.
inline std::string jpeg(std::uint16_t width, std::uint16_t height, int orientation = 0,
                        std::size_t size = 0) {
  std::string s("\xFF\xD8", 2);
  if (orientation) {
    std::string tiff("II", 2);
    putLE(tiff, 2, 42, 2);
    putLE(tiff, 4, 8, 4);
    putLE(tiff, 8, 1, 2);
    putLE(tiff, 10, 0x0112, 2);
    putLE(tiff, 12, 3, 2);
    putLE(tiff, 14, 1, 4);
    putLE(tiff, 18, static_cast<std::uint64_t>(orientation), 2);
    putLE(tiff, 20, 0, 2);
    putLE(tiff, 22, 0, 4);
    std::string app1("\xFF\xE1", 2);
    // A segment length counts its own two bytes but not the marker: 2 + 6 for the Exif tag + 26 of
    // TIFF = 34.
    putBE(app1, 2, 2 + 6 + tiff.size(), 2);
    app1 += std::string("Exif\0\0", 6) + tiff;
    s += app1;
  }
  std::string sof("\xFF\xC0", 2);
  putBE(sof, 2, 17, 2);
  sof.push_back(8);
  // The frame header stores height before width.
  putBE(sof, 5, height, 2);
  putBE(sof, 7, width, 2);
  s += padded(sof, 19);
  s += std::string("\xFF\xDA", 2);
  return padded(s, size);
}

inline std::string gif(std::uint16_t width, std::uint16_t height, std::size_t size = 13) {
  std::string s = "GIF89a";
  putLE(s, 6, width, 2);
  putLE(s, 8, height, 2);
  return padded(s, size);
}

inline std::string riff(const std::string &chunk) {
  std::string s = "RIFF";
  // The RIFF size leaves out the first 8 bytes: 30 - 8 = 22, which fits the three WebP builders,
  // as they all end at 30 bytes.
  putLE(s, 4, 22, 4);
  s += "WEBP" + chunk;
  return s;
}
inline std::string webpLossy(std::uint16_t width, std::uint16_t height, bool startCode = true) {
  std::string s = riff("VP8 ");
  putLE(s, 16, 10, 4);
  s.resize(23, '\0');
  s += startCode ? std::string("\x9D\x01\x2A", 3) : std::string("\0\0\0", 3);
  putLE(s, 26, width, 2);
  putLE(s, 28, height, 2);
  return padded(s, 30);
}
inline std::string webpLossless(std::uint32_t width, std::uint32_t height) {
  std::string s = riff("VP8L");
  putLE(s, 16, 10, 4);
  s.push_back('\x2F');
  // Both sizes are stored less one in 14 bits each: 1024x768 packs as 1023 | (767 << 14). A width
  // above 16384 would spill into the height.
  putLE(s, 21, (width - 1) | ((height - 1) << 14), 4);
  return padded(s, 30);
}
inline std::string webpExtended(std::uint32_t width, std::uint32_t height) {
  std::string s = riff("VP8X");
  putLE(s, 16, 10, 4);
  putLE(s, 20, 0x10, 4);
  // Three bytes hold the size less one, so 16777216 is the largest side, stored as FF FF FF.
  putLE(s, 24, width - 1, 3);
  putLE(s, 27, height - 1, 3);
  return padded(s, 30);
}

inline std::string bmp(std::int32_t width, std::int32_t height, std::uint32_t headerSize = 40) {
  std::string s = "BM";
  putLE(s, 14, headerSize, 4);
  if (headerSize == 12) {
    putLE(s, 18, static_cast<std::uint16_t>(width), 2);
    putLE(s, 20, static_cast<std::uint16_t>(height), 2);
  } else {
    putLE(s, 18, static_cast<std::uint32_t>(width), 4);
    // A negative height, which marks rows stored top to bottom, keeps its two's complement bits:
    // -50 is written as 0xFFFFFFCE.
    putLE(s, 22, static_cast<std::uint32_t>(height), 4);
  }
  return padded(s, 54);
}

// The first box of an MP4 file.
inline std::string mp4(std::size_t size = 16) {
  std::string s;
  putBE(s, 0, 16, 4);
  s += "ftypisom";
  return padded(s, size);
}

} // namespace kestro::testing
