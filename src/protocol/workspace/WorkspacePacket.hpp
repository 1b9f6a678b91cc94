#pragma once

// The packet stream of the workspace channel: a file read is answered with packet 0 (the
// header), data packets 1, 2, … and a final end packet, each sealed raw under the packet context
// of the request's channel, stamp and index, and framed with a 4-byte big-endian length.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/Base64URL.hpp"

namespace kestro {

class Sealer;

struct WorkspacePacket {
  WorkspacePacket() = delete;

  enum class Kind : std::uint8_t { header = 0, data = 1, end = 2 };

  // Most file bytes one data packet carries.
  static constexpr std::int64_t dataChunkBytes = 262'144;
  // Largest length a frame may declare.
  static constexpr std::int64_t maxSealedBytes = 1'048'576;

  // 0, 1 and 2 give a kind; any other byte nothing.
  static std::optional<Kind> kindOf(std::uint8_t byte);

  // The kind byte followed by the payload.
  static Bytes plaintext(Kind kind, std::span<const std::uint8_t> data);
  // The 4-byte big-endian length of `data`, then `data`. Data of 4 GiB or more cannot be
  // framed and fails with std::length_error.
  static Bytes frame(std::span<const std::uint8_t> data);
  // Takes every complete frame off the front of `buffer` and returns their contents; the
  // incomplete rest stays. A length word of 0 or above `maxSealedBytes` fails with
  // SealingError::malformed and leaves `buffer` exactly as it was.
  static std::vector<Bytes> drain(Bytes &buffer);

  // One framed sealed packet (computer side).
  static Bytes sealFramed(const Sealer &sealer, std::string_view aad, Kind kind,
                          std::span<const std::uint8_t> data);

  struct Packet {
    Kind kind;
    Bytes payload;
    bool operator==(const Packet &) const = default;
  };

  // The requesting side of one packet stream: feed it the bytes as they arrive; it splits the
  // frames and opens them in index order under the packet context of the request. It keeps its
  // own copy of the sealer.
  class Reader {
  public:
    Reader(const Sealer &sealer, std::string agentId, std::string channel, std::int64_t stamp);

    // Opened packets completed by these bytes. Failures: SealingError::malformed for a bad
    // length word, an unknown kind, or a packet out of the stream's order (the header first,
    // then data, then the end, and nothing after it); the sealer's errors for a packet that
    // does not open. A failed stream stays failed.
    std::vector<Packet> feed(std::span<const std::uint8_t> bytes);

    // Bytes of an incomplete frame still waiting.
    std::size_t pending() const { return buffer_.size(); }
    std::uint64_t nextIndex() const { return index_; }
    // True once the end packet has been read: the stream is whole.
    bool finished() const { return finished_; }

  private:
    std::shared_ptr<const Sealer> sealer_;
    std::string agentId_;
    std::string channel_;
    std::int64_t stamp_;
    std::uint64_t index_ = 0;
    Bytes buffer_;
    bool failed_ = false;
    bool finished_ = false;
  };
};

} // namespace kestro
