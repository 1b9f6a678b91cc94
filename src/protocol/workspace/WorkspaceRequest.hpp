#pragma once

// Request bodies of the workspace channel. Decoding only checks JSON types; every limit is
// applied by the workspace service after decoding. No body uses the keys "p", "t" or "c",
// which the request envelope reserves.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"

namespace kestro {

struct WorkspaceRequest {
  WorkspaceRequest() = delete;

  // "/fs/list": an empty path asks for the drives.
  struct List {
    std::string path;
    std::optional<bool> hidden;

    bool operator==(const List &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static List fromJSON(const JSONReader &in);
  };

  // "/fs/read", "/fs/mkdir", "/fs/create", "/fs/trash".
  struct Target {
    std::string path;

    bool operator==(const Target &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Target fromJSON(const JSONReader &in);
  };

  // "/fs/write": `content` is the whole new file in padded standard base64; with `expect` the
  // write succeeds only while the file still has that stamp.
  struct Write {
    std::string path;
    std::string content;
    std::optional<WorkspaceFileStamp> expect;

    bool operator==(const Write &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Write fromJSON(const JSONReader &in);
  };

  // "/fs/rename".
  struct Rename {
    std::string from;
    std::string to;

    bool operator==(const Rename &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Rename fromJSON(const JSONReader &in);
  };

  // "/fs/upload/begin": `name` is a single path component, `size` the total byte count.
  struct UploadBegin {
    std::string dir;
    std::string name;
    std::int64_t size = 0;

    bool operator==(const UploadBegin &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static UploadBegin fromJSON(const JSONReader &in);
  };

  // "/fs/upload/chunk": `offset` is the number of bytes sent before this piece.
  struct UploadChunk {
    std::string uploadId;
    std::int64_t offset = 0;
    std::string bytes;

    bool operator==(const UploadChunk &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static UploadChunk fromJSON(const JSONReader &in);
  };

  // "/fs/upload/commit".
  struct UploadCommit {
    std::string uploadId;

    bool operator==(const UploadCommit &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static UploadCommit fromJSON(const JSONReader &in);
  };

  // "/arm": true arms remote control, false disarms it.
  struct Arm {
    bool on = false;

    bool operator==(const Arm &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Arm fromJSON(const JSONReader &in);
  };

  // "/term/create".
  struct TermCreate {
    std::string cwd;
    std::int64_t cols = 0;
    std::int64_t rows = 0;

    bool operator==(const TermCreate &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static TermCreate fromJSON(const JSONReader &in);
  };

  // "/term/close".
  struct TermClose {
    std::string id;

    bool operator==(const TermClose &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static TermClose fromJSON(const JSONReader &in);
  };
};

} // namespace kestro
