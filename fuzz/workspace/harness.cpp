// The workspace channel: request bodies (sealed envelope and the request records), the framed
// packet stream as raw bytes, and a packet stream sealed properly from packets the input
// describes, fed to the reader in chunks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"
#include "protocol/workspace/WorkspaceRequest.hpp"

namespace {

using namespace kestro;

// Both sides of readStream, the sealing and the Reader, take this channel and stamp, so the two
// must go on sharing the same values.
const std::string channel = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::int64_t stamp = 1714555800000;

// Built on first use and then shared by later inputs. Entries of root that are not listed are
// zero.
const Sealer &sealer() {
  static const std::array<std::uint8_t, 32> root{3, 1, 4, 1, 5, 9, 2, 6};
  static const Sealer value(PairKey(root), PairKey::Purpose::remoteControl, Sealer::fixtureNonce);
  return value;
}

// Packets described by the input (kind byte, length byte, data), sealed as the computer would,
// then fed in chunks of the input's choosing.
void readStream(std::string_view description, std::size_t chunk) {
  Bytes stream;
  // Numbers the packets from 0 in the order they are sealed; the number goes into each packet's
  // sealing context.
  std::uint64_t index = 0;
  // A lone trailing byte cannot hold both a kind and a length, so it is ignored.
  while (description.size() >= 2) {
    const auto kindByte = static_cast<std::uint8_t>(description[0]);
    // The length byte is capped by what is left: with 7 bytes remaining and a length byte of 200,
    // 5 data bytes are taken and the description is used up.
    const auto length =
        std::min<std::size_t>(static_cast<std::uint8_t>(description[1]), description.size() - 2);
    const auto bytes = reinterpret_cast<const std::uint8_t *>(description.data() + 2);
    const Bytes plaintext = [&] {
      Bytes out{kindByte};
      out.insert(out.end(), bytes, bytes + length);
      return out;
    }();
    const Bytes blob = sealer().sealRaw(
        plaintext, SealingContext::remoteControlPacket("A", channel, stamp, index++));
    const Bytes framed = WorkspacePacket::frame(blob);
    stream.insert(stream.end(), framed.begin(), framed.end());
    description.remove_prefix(2 + length);
  }
  WorkspacePacket::Reader reader(sealer(), "A", channel, stamp);
  try {
    // chunk must be at least 1 or the loop would not advance; the caller's + 1 ensures it. A
    // 10-byte stream with chunk 4 is fed as 4, 4 and 2 bytes, so a frame may straddle two feeds.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t count = std::min(chunk, stream.size() - at);
      reader.feed(std::span<const std::uint8_t>(stream.data() + at, count));
    }
  } catch (const SealingError &) {
  }
}

} // namespace

KESTRO_FUZZ_TARGET(workspace) {
  const fuzz::Input input(data, size);
  using Decoder = void (*)(std::string_view);
  static constexpr Decoder records[] = {
      fuzz::decodesAndRoundTrips<WorkspaceRequest::List>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::Target>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::Write>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::Rename>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::UploadBegin>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::UploadChunk>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::UploadCommit>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::Arm>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::TermCreate>,
      fuzz::decodesAndRoundTrips<WorkspaceRequest::TermClose>,
      fuzz::decodesAndRoundTrips<WorkspaceStatus>,
      fuzz::decodesAndRoundTrips<WorkspaceListing>,
      fuzz::decodesAndRoundTrips<WorkspaceFileHeader>,
  };
  // The remainder by 4 picks the path and the quotient its detail. Selector 20 gives mode 0 and
  // record 5, UploadChunk; selector 7 gives mode 3 with chunks of 2 bytes.
  const std::size_t mode = input.selector % 4;
  // SealingError and DecodingError count as ordinary refusals of the input; other exceptions are
  // not caught here.
  try {
    if (mode == 0) {
      records[(input.selector / 4) % std::size(records)](input.rest);
    } else if (mode == 1) {
      WorkspaceEnvelope::openBody(sealer(), SealingContext::remoteControl("A"), input.rest);
    } else if (mode == 2) {
      Bytes buffer(input.bytes().begin(), input.bytes().end());
      // Kept for comparison, since drain works on buffer itself.
      const Bytes before = buffer;
      try {
        WorkspacePacket::drain(buffer);
      } catch (const SealingError &) {
        if (buffer != before) {
          fuzz::fail(); // a refused length word leaves the buffer as it was
        }
      }
    } else {
      readStream(input.rest, input.selector / 4 + 1);
    }
  } catch (const SealingError &) {
  } catch (const DecodingError &) {
  }
  return 0;
}
