#pragma once

// Replies of the workspace channel: the JSON bodies the computer seals for each request, and
// the failure reply that may stand in for any of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "util/Error.hpp"

namespace kestro {

// A file's modification time (ms since 1970) and size; a write with `expect` compares both.
struct WorkspaceFileStamp {
  std::int64_t mtimeMs = 0;
  std::int64_t size = 0;

  bool operator==(const WorkspaceFileStamp &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceFileStamp fromJSON(const JSONReader &in);
};

// Reply of "/status" and "/arm".
struct WorkspaceStatus {
  struct Display {
    std::uint32_t id = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const Display &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Display fromJSON(const JSONReader &in);
  };

  std::optional<std::vector<std::string>> features;
  bool armed = false;
  std::optional<std::int64_t> armedUntil;
  std::optional<std::string> home;
  std::optional<std::string> platform;
  // Screen side, present only when the computer shares its screen.
  std::optional<bool> accessibility;
  std::optional<bool> screenCapture;
  std::optional<bool> secureInput;
  std::optional<bool> streaming;
  std::optional<std::string> frontmost;
  std::optional<std::vector<Display>> displays;

  // With `features`: whether it names the feature. Without: true only for "screen", which is
  // what a computer that predates the feature list offered.
  bool supports(std::string_view feature) const;

  bool operator==(const WorkspaceStatus &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceStatus fromJSON(const JSONReader &in);
};

// One item of a listing.
struct WorkspaceEntry {
  enum class Kind { file, dir, other };

  std::string name;
  Kind kind = Kind::other;
  std::optional<bool> link;
  std::optional<std::int64_t> size;
  std::int64_t mtimeMs = 0;
  std::optional<bool> hidden;
  std::optional<std::string> git;
  std::optional<bool> undecodable;

  bool operator==(const WorkspaceEntry &) const = default;
  std::size_t hashValue() const;
  // Reading an unknown kind text gives `other`; a kind that is not a text fails.
  Json toJSON() const;
  static WorkspaceEntry fromJSON(const JSONReader &in);
};

template <> struct WireEnumTable<WorkspaceEntry::Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::pair<WorkspaceEntry::Kind, std::string_view>, 3> cases{
      {{WorkspaceEntry::Kind::file, "file"},
       {WorkspaceEntry::Kind::dir, "dir"},
       {WorkspaceEntry::Kind::other, "other"}}};
};

// Reply of "/fs/list".
struct WorkspaceListing {
  std::string path;
  std::vector<WorkspaceEntry> entries;
  std::optional<bool> truncated;
  std::optional<std::string> repoRoot;

  bool operator==(const WorkspaceListing &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceListing fromJSON(const JSONReader &in);
};

// First packet of a file read.
struct WorkspaceFileHeader {
  std::int64_t size = 0;
  std::int64_t mtimeMs = 0;
  std::optional<std::string> contentType;

  bool operator==(const WorkspaceFileHeader &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceFileHeader fromJSON(const JSONReader &in);
};

// Last packet of a file read: the number of file bytes actually sent.
struct WorkspaceReadEnd {
  std::int64_t size = 0;

  bool operator==(const WorkspaceReadEnd &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceReadEnd fromJSON(const JSONReader &in);
};

// Reply of "/fs/upload/begin".
struct WorkspaceUploadStarted {
  std::string uploadId;

  bool operator==(const WorkspaceUploadStarted &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceUploadStarted fromJSON(const JSONReader &in);
};

// Reply of "/fs/upload/chunk".
struct WorkspaceUploadProgress {
  std::int64_t received = 0;

  bool operator==(const WorkspaceUploadProgress &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceUploadProgress fromJSON(const JSONReader &in);
};

// Reply of "/fs/upload/commit": the uploaded file's final path.
struct WorkspaceCommitted {
  std::string path;

  bool operator==(const WorkspaceCommitted &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceCommitted fromJSON(const JSONReader &in);
};

// Reply without content; written as {} and read from any JSON object.
struct WorkspaceEmpty {
  bool operator==(const WorkspaceEmpty &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static WorkspaceEmpty fromJSON(const JSONReader &in);
};

// The one error reply of the workspace channel, carried as {"failure": ...}; also thrown by
// `WorkspaceReply::decode` and by the services that raise it.
class WorkspaceFailure : public Error {
public:
  enum class Code {
    notFound,
    notDirectory,
    exists,
    tooLarge,
    invalid,
    denied,
    tcc,
    timeout,
    locked,
    conflict,
    uploadGone,
    noTrash,
    failed,
  };

  explicit WorkspaceFailure(Code code, std::optional<std::string> detail = std::nullopt,
                            std::optional<WorkspaceFileStamp> current = std::nullopt);

  Code code;
  std::optional<std::string> detail;
  std::optional<WorkspaceFileStamp> current;

  bool operator==(const WorkspaceFailure &other) const {
    return code == other.code && detail == other.detail && current == other.current;
  }
  std::size_t hashValue() const;
  // Reading an unknown code text gives `failed`.
  Json toJSON() const;
  static WorkspaceFailure fromJSON(const JSONReader &in);
};

template <> struct WireEnumTable<WorkspaceFailure::Code> {
  using C = WorkspaceFailure::Code;
  static constexpr std::string_view name = "Code";
  static constexpr std::array<std::pair<C, std::string_view>, 13> cases{{
      {C::notFound, "notFound"},
      {C::notDirectory, "notDirectory"},
      {C::exists, "exists"},
      {C::tooLarge, "tooLarge"},
      {C::invalid, "invalid"},
      {C::denied, "denied"},
      {C::tcc, "tcc"},
      {C::timeout, "timeout"},
      {C::locked, "locked"},
      {C::conflict, "conflict"},
      {C::uploadGone, "uploadGone"},
      {C::noTrash, "noTrash"},
      {C::failed, "failed"},
  }};
};

namespace WorkspaceReply {

// Fixed body used when a failure cannot be written.
inline constexpr std::string_view fallbackFailureBody = R"({"failure":{"code":"failed"}})";

// Bytes of the failure reply body {"failure": {...}}. Never fails.
std::string encodeFailure(const WorkspaceFailure &failure) noexcept;

namespace detail {
// Throws the failure a reply body carries, if it carries one (a broken one as `failed` with
// detail "malformed failure"); returns when the body is not a JSON object or has no "failure".
void throwCarriedFailure(std::string_view body);
} // namespace detail

// Reads a reply body as T, or throws the WorkspaceFailure it carries; a body that is neither
// gives the JSON decoder's error (DecodingError).
template <typename T> T decode(std::string_view body) {
  detail::throwCarriedFailure(body);
  return ProtocolJSON::decode<T>(body);
}

} // namespace WorkspaceReply

} // namespace kestro
