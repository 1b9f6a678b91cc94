#include "connector_kit/files/MediaType.hpp"

#include <unordered_map>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/Text.hpp"

namespace kestro::MediaType {

namespace {

const std::unordered_map<std::string, std::string> &table() {
  static const std::unordered_map<std::string, std::string> types = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"psd", "image/vnd.adobe.photoshop"},
      {"svg", "image/svg+xml"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"m4v", "video/x-m4v"},
      {"webm", "video/webm"},
      {"avi", "video/avi"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/vnd.wave"},
      {"m4a", "audio/x-m4a"},
      {"aac", "audio/aac"},
      {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"json", "application/json"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"xml", "application/xml"},
      {"rtf", "text/rtf"},
      {"yaml", "application/x-yaml"},
      {"yml", "application/x-yaml"},
      {"epub", "application/epub+zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"zip", "application/zip"},
      {"tar", "application/x-tar"},
      {"gz", "application/x-gzip"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/x-rar"},
      {"py", "text/x-python-script"},
      {"rb", "text/x-ruby-script"},
      {"swift", "text/x-swift"},
      {"ts", "text/x-typescript"},
      {"sh", "text/x-shellscript"},
      {"log", "text/x-log"},
  };
  return types;
}

const std::unordered_map<std::string, std::string> &webTable() {
  static const std::unordered_map<std::string, std::string> table{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"webmanifest", "application/manifest+json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"wasm", "application/wasm"},
      {"xml", "application/xml; charset=utf-8"},
      {"bin", "application/octet-stream"},
  };
  return table;
}

std::string lowercased(std::string_view text) {
  std::string result;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(result);
  return result;
}

} // namespace

std::optional<std::string> portableContentType(std::string_view pathExtension) {
  auto found = table().find(lowercased(pathExtension));
  if (found == table().end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<std::string> webContentType(std::string_view pathExtension) {
  auto found = webTable().find(text::asciiLowercased(pathExtension));
  if (found == webTable().end()) {
    return std::nullopt;
  }
  return found->second;
}

std::string contentType(std::string_view pathExtension) {
  if (pathExtension.empty()) {
    return "application/octet-stream";
  }
  return portableContentType(pathExtension).value_or("application/octet-stream");
}

std::string imageType(std::string_view pathExtension,
                      std::initializer_list<std::string_view> accepted) {
  const std::string lower = lowercased(pathExtension);
  for (std::string_view extension : accepted) {
    if (lower == extension) {
      return portableContentType(lower).value_or("image/jpeg");
    }
  }
  return "image/jpeg";
}

bool isSameType(std::string_view a, std::string_view b) {
  std::string left = lowercased(a), right = lowercased(b);
  if (left.empty() || right.empty()) {
    return false;
  }
  if (left == right) {
    return true;
  }
  auto first = table().find(left), second = table().find(right);
  return first != table().end() && second != table().end() && first->second == second->second;
}

} // namespace kestro::MediaType
