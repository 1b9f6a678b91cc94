#pragma once

// Shared vocabulary of the workspace channel: the request paths the phone sends through the
// relay tunnel, the feature names of the status reply, and the size limits both ends compile in.

#include <cstdint>
#include <string_view>

namespace kestro {

// Request paths, compared as exact, case-sensitive texts.
struct WorkspacePath {
  WorkspacePath() = delete;

  static constexpr std::string_view status = "/status";
  static constexpr std::string_view arm = "/arm";
  static constexpr std::string_view fsList = "/fs/list";
  static constexpr std::string_view fsRead = "/fs/read";
  static constexpr std::string_view fsWrite = "/fs/write";
  static constexpr std::string_view fsMkdir = "/fs/mkdir";
  static constexpr std::string_view fsCreate = "/fs/create";
  static constexpr std::string_view fsRename = "/fs/rename";
  static constexpr std::string_view fsTrash = "/fs/trash";
  static constexpr std::string_view fsUploadBegin = "/fs/upload/begin";
  static constexpr std::string_view fsUploadChunk = "/fs/upload/chunk";
  static constexpr std::string_view fsUploadCommit = "/fs/upload/commit";

  static constexpr std::string_view termList = "/term/list";
  static constexpr std::string_view termCreate = "/term/create";
  static constexpr std::string_view termClose = "/term/close";
  // WebSocket path of a terminal attachment; query items "id" (session) and "cn" (client nonce).
  static constexpr std::string_view termAttach = "/term/attach";
};

// Feature names a computer announces in `WorkspaceStatus::features`.
struct WorkspaceFeature {
  WorkspaceFeature() = delete;

  static constexpr std::string_view files = "files";
  static constexpr std::string_view terminal = "terminal";
  static constexpr std::string_view screen = "screen";
  static constexpr std::string_view pointer = "pointer";
};

// Size limits in bytes (entries for the listing).
struct WorkspaceLimits {
  WorkspaceLimits() = delete;

  // Largest content of one "/fs/write", after base64 decoding (decimal, not 1 MiB).
  static constexpr std::int64_t maxEditableBytes = 1'000'000;
  // Largest piece of one "/fs/upload/chunk", after base64 decoding.
  static constexpr std::int64_t maxUploadChunkBytes = 4'194'304;
  // Largest total size "/fs/upload/begin" may announce.
  static constexpr std::int64_t maxUploadBytes = 2'147'483'648;
  // Most entries one listing carries; a longer folder is cut and marked truncated.
  static constexpr std::int64_t maxListEntries = 5'000;

  // Padded base64 length of `bytes` bytes: the longest text that can decode to that many.
  static constexpr std::int64_t base64Length(std::int64_t bytes) { return (bytes + 2) / 3 * 4; }
};

} // namespace kestro
