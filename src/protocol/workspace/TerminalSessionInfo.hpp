#pragma once

// Terminal channel vocabulary: limits, WebSocket close codes of an attachment, and the records
// of "/term/list" and "/term/create". The paths live in `WorkspacePath`, the request bodies in
// `WorkspaceRequest`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/codec/WireHasher.hpp"

namespace kestro {

struct TerminalLimits {
  TerminalLimits() = delete;

  static constexpr int maxSessions = 8;
  // Output kept per session and replayed to a newly attached phone.
  static constexpr std::int64_t replayBytes = 262'144;
  static constexpr std::int64_t maxOutputChunk = 65'536;
  static constexpr std::int64_t maxInputChunk = 16'384;
  // Accepted column and row counts, both ends included.
  struct SizeRange {
    std::int64_t lower;
    std::int64_t upper;
    constexpr bool contains(std::int64_t value) const { return value >= lower && value <= upper; }
  };
  static constexpr SizeRange sizeRange{1, 1000};
  // A session without an attached phone for this long is ended.
  static constexpr std::int64_t idleReapSeconds = 86'400;
};

struct TerminalCloseCode {
  TerminalCloseCode() = delete;

  static constexpr std::uint16_t normal = 1000;
  static constexpr std::uint16_t unsupportedData = 1003;
  static constexpr std::uint16_t violation = 1008;
  static constexpr std::uint16_t internalError = 1011;
  static constexpr std::uint16_t slowConsumer = 4008;
  static constexpr std::uint16_t sessionGone = 4404;
  static constexpr std::uint16_t tooManyConnections = 4429;
};

// One open terminal session.
struct TerminalSessionInfo {
  struct Exit {
    std::int32_t code = 0;

    bool operator==(const Exit &) const = default;
    std::size_t hashValue() const;
    Json toJSON() const;
    static Exit fromJSON(const JSONReader &in);
  };

  std::string id;
  std::string title;
  std::string cwd;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::int64_t createdAt = 0; // ms since 1970
  std::optional<Exit> exited;

  bool operator==(const TerminalSessionInfo &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static TerminalSessionInfo fromJSON(const JSONReader &in);
};

// Reply of "/term/list".
struct TerminalList {
  std::vector<TerminalSessionInfo> sessions;

  bool operator==(const TerminalList &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static TerminalList fromJSON(const JSONReader &in);
};

// Reply of "/term/create".
struct TerminalCreated {
  std::string id;

  bool operator==(const TerminalCreated &) const = default;
  std::size_t hashValue() const;
  Json toJSON() const;
  static TerminalCreated fromJSON(const JSONReader &in);
};

} // namespace kestro
