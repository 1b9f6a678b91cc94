#pragma once

// The private index files that remember uploads until the relay forgets them:
// {"version": n, "entries": {key: {…, "expiresAt": time}}}. An entry that does not decode, or
// whose time does not parse, is dropped alone; a file that is not an index is logged and ignored;
// saving drops what has expired and writes the file privately and atomically.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connector_kit/store/TaskStoreArchives.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::ExpiringIndexFile {

// Reads the entries of `file` (named `name` in log lines). `version`, when given, must match;
// another version gives no entries. `decode(JSONReader&)` makes an entry apart from its time.
template <typename Entry, typename Decode>
std::map<std::string, Entry> load(const std::filesystem::path &file, std::string_view name,
                                  std::optional<std::int64_t> version, const PlatformLogger &log,
                                  Decode decode) {
  std::map<std::string, Entry> index;
  auto text = ArchiveFile::read(file);
  if (!text) {
    return index;
  }
  Json root;
  try {
    root = ProtocolJSON::parse(*text);
    if (!root.is_object() || !root.contains("version") || !root["version"].is_number_integer() ||
        !root.contains("entries") || !root["entries"].is_object()) {
      throw std::runtime_error("the file is not an index");
    }
  } catch (const std::exception &error) {
    log.error(LogMessage() << logPublic(std::string(name)) << " 解析失败，忽略："
                           << logPublic(error.what()));
    return index;
  }
  if (version && root["version"].get<std::int64_t>() != *version) {
    return index;
  }
  for (const auto &[key, value] : root["entries"].items()) {
    try {
      JSONReader reader(value);
      auto expires = parseTimestamp(reader.required<std::string>("expiresAt"));
      if (!expires) {
        continue;
      }
      Entry entry = decode(reader);
      entry.expiresAt = *expires;
      index[key] = std::move(entry);
    } catch (const std::exception &) {
      // An entry that does not decode is dropped alone.
    }
  }
  return index;
}

// Drops the entries expired at `now` from `index`, then writes it. `encode(const Entry&)` gives
// an entry's object apart from its time. A failed write is logged; the index in memory stays.
template <typename Entry, typename Encode, typename Time>
void save(const std::filesystem::path &file, std::string_view name, std::int64_t version,
          std::map<std::string, Entry> &index, Time now, const PlatformLogger &log, Encode encode) {
  std::erase_if(index, [now](const auto &item) { return item.second.expiresAt <= now; });
  try {
    Json entries = Json::object();
    for (const auto &[key, entry] : index) {
      Json value = encode(entry);
      value["expiresAt"] = ProtocolJSON::timestamp(entry.expiresAt);
      entries[key] = std::move(value);
    }
    Json root{{"version", version}, {"entries", std::move(entries)}};
    ArchiveFile::writePrivate(file, ProtocolJSON::encode(root));
  } catch (const std::exception &error) {
    log.error(LogMessage() << "写 " << logPublic(std::string(name)) << " 失败："
                           << logPublic(error.what()));
  }
}

} // namespace kestro::ExpiringIndexFile
