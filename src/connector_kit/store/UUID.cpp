#include "connector_kit/store/UUID.hpp"

#include <algorithm>

#include "protocol/sealing/Crypto.hpp"
#include "util/Hex.hpp"

namespace kestro {

UUID UUID::random() {
  UUID out;
  auto bytes = crypto::randomBytes(out.bytes_.size());
  std::copy_n(bytes.begin(), out.bytes_.size(), out.bytes_.begin());
  out.bytes_[6] = static_cast<std::uint8_t>((out.bytes_[6] & 0x0f) | 0x40);
  out.bytes_[8] = static_cast<std::uint8_t>((out.bytes_[8] & 0x3f) | 0x80);
  return out;
}

std::string UUID::text() const { return uuidText(bytes_); }

} // namespace kestro
