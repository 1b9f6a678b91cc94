#include "protocol/workspace/WorkspacePacket.hpp"

#include <stdexcept>

#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/sealing/SealingError.hpp"

namespace kestro {

std::optional<WorkspacePacket::Kind> WorkspacePacket::kindOf(std::uint8_t byte) {
  if (byte > static_cast<std::uint8_t>(Kind::end)) {
    return std::nullopt;
  }
  return static_cast<Kind>(byte);
}

Bytes WorkspacePacket::plaintext(Kind kind, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(1 + data.size());
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes WorkspacePacket::frame(std::span<const std::uint8_t> data) {
  if (data.size() > 0xFFFF'FFFFull) {
    throw std::length_error("a workspace frame holds less than 4 GiB");
  }
  const auto length = static_cast<std::uint32_t>(data.size());
  Bytes out;
  out.reserve(4 + data.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<Bytes> WorkspacePacket::drain(Bytes &buffer) {
  std::vector<Bytes> frames;
  std::size_t position = 0;
  while (buffer.size() - position >= 4) {
    const std::uint32_t length =
        (std::uint32_t{buffer[position]} << 24) | (std::uint32_t{buffer[position + 1]} << 16) |
        (std::uint32_t{buffer[position + 2]} << 8) | std::uint32_t{buffer[position + 3]};
    if (length == 0 || length > static_cast<std::uint32_t>(maxSealedBytes)) {
      throw SealingError::malformed();
    }
    if (buffer.size() - position - 4 < length) {
      break;
    }
    auto start = buffer.begin() + static_cast<std::ptrdiff_t>(position + 4);
    frames.emplace_back(start, start + length);
    position += 4 + length;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
  return frames;
}

Bytes WorkspacePacket::sealFramed(const Sealer &sealer, std::string_view aad, Kind kind,
                                  std::span<const std::uint8_t> data) {
  return frame(sealer.sealRaw(plaintext(kind, data), aad));
}

WorkspacePacket::Reader::Reader(const Sealer &sealer, std::string agentId, std::string channel,
                                std::int64_t stamp)
    : sealer_(std::make_shared<const Sealer>(sealer)), agentId_(std::move(agentId)),
      channel_(std::move(channel)), stamp_(stamp) {}

std::vector<WorkspacePacket::Packet>
WorkspacePacket::Reader::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) {
    throw SealingError::malformed();
  }
  std::vector<Packet> packets;
  try {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    for (const Bytes &sealed : drain(buffer_)) {
      auto aad = SealingContext::remoteControlPacket(agentId_, channel_, stamp_, index_);
      Bytes plain = sealer_->openRaw(sealed, aad);
      auto kind = plain.empty() ? std::nullopt : kindOf(plain.front());
      if (!kind || finished_ || (index_ == 0) != (*kind == Kind::header)) {
        throw SealingError::malformed();
      }
      finished_ = *kind == Kind::end;
      packets.push_back(Packet{*kind, Bytes(plain.begin() + 1, plain.end())});
      ++index_;
    }
  } catch (...) {
    failed_ = true;
    throw;
  }
  return packets;
}

} // namespace kestro
