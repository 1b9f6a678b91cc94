#pragma once

// What image and video bytes really are before they leave the computer. Nothing is decoded,
// scaled or re-encoded here: an image goes to the phone unchanged only when it is small enough,
// a video only when its header names a video container and it fits the caller's limit.
//
// - ImageHeader reads format, pixel size and EXIF orientation from an image's first bytes.
// - ImageTranscoder decides whether image bytes may pass unchanged.
// - VideoPreparer checks a video on the descriptor its bytes are read from, so the content
//   checked is the content sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/services/ArtifactServiceError.hpp"
#include "platform/RegularFile.hpp"
#include "util/Base64URL.hpp"

namespace kestro {

struct ImageHeader {
  enum class Format { png, jpeg, gif, webp, bmp };

  // Only this much of the data is looked at.
  static constexpr std::size_t maxScannedBytes = 4 * 1024 * 1024;

  Format format = Format::png;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // EXIF orientation 1 to 8; 1 for everything but a JPEG that carries one.
  int orientation = 1;

  static std::string_view mimeType(Format format);
  // Width and height as shown: exchanged for orientations 5 to 8 (a quarter turn).
  std::pair<std::int64_t, std::int64_t> displaySize() const;

  static std::optional<ImageHeader> sniff(std::string_view data);
  static std::optional<ImageHeader> sniff(const Bytes &data);
  // The orientation stored in a TIFF block of an EXIF segment; nothing on any fault.
  static std::optional<int> exifOrientation(std::string_view tiff);

  bool operator==(const ImageHeader &) const = default;
};

namespace ImageTranscoder {

inline constexpr std::int64_t maxPixel = 2048;
inline constexpr std::uint64_t maxUntouchedBytes = 1024 * 1024;
inline constexpr std::int64_t maxPixelCount = 100'000'000;
inline constexpr std::uint64_t maxGIFBytes = 10 * 1024 * 1024;

struct Output {
  Bytes data;
  std::string contentType;
  std::int64_t width = 0;  // as displayed
  std::int64_t height = 0; // as displayed
};

// Why bytes cannot pass unchanged; thrown by `passThrough`.
struct Failure {
  enum class Kind { tooManyPixels, tooLarge, needsReencoding, unreadable };
  Kind kind = Kind::unreadable;
  std::int64_t width = 0; // tooManyPixels, needsReencoding: the stored size
  std::int64_t height = 0;
  std::uint64_t byteCount = 0; // tooLarge

  bool operator==(const Failure &) const = default;
};

// The bytes unchanged with their type and displayed size; throws Failure.
Output passThrough(Bytes data);
// The same; the content type is not used.
Output transcode(Bytes data, std::string_view contentType);
// `passThrough` with any failure turned into nothing.
std::optional<Output> prepare(Bytes data, std::string_view contentType);

} // namespace ImageTranscoder

namespace VideoPreparer {

// A video ready for upload. On this platform nothing is ever re-encoded: the file is the one
// given, there is no duration and no poster.
struct Prepared {
  std::string url;
  bool isTemporary = false;
  std::optional<double> duration{};
  std::optional<Bytes> poster{};
  // The descriptor the check read; the upload reads its bytes from here.
  std::shared_ptr<System::RegularFile> file;

  // Deletes a temporary file; nothing otherwise.
  void removeTemporaryFile() const;
};

// Whether a file's first (up to 16) bytes name a Matroska/WebM or MP4/QuickTime container.
bool looksLikeVideo(std::string_view header);

// Checks the opened file at `path`: its header and its size, both from the descriptor. Throws
// ArtifactServiceError (400) with the texts of the video check.
Prepared check(std::shared_ptr<System::RegularFile> file, const std::string &path,
               std::uint64_t limit);

// Opens `path` once (no link in the last place, never blocking on a FIFO) and checks it. Throws
// ArtifactServiceError (400). Blocks.
Prepared prepareWithoutTranscoding(const std::string &path, std::uint64_t limit);

// "10 MiB", "512 KiB" or "1000 字节".
std::string formatLimit(std::uint64_t bytes);

} // namespace VideoPreparer

} // namespace kestro
