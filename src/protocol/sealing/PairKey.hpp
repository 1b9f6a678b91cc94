#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/Base64URL.hpp"
#include "util/WireEnum.hpp"

namespace kestro {

// The 32-byte secret a computer shares with the phones of its pairing group. Every key the
// system seals with is derived from it, one per purpose.
class PairKey {
public:
  enum class Purpose { content, notify, remoteControl, artifactId };

  static constexpr std::size_t length = 32;

  // Fails with SealingError::badKey unless `root` holds exactly 32 bytes.
  explicit PairKey(std::span<const std::uint8_t> root);

  // Nothing when the text does not decode as base64url or not to exactly 32 bytes.
  static std::optional<PairKey> fromBase64URL(std::string_view text);
  // A new key from the secure random source (the phone makes pair keys; tests use this).
  static PairKey random();

  const std::array<std::uint8_t, length> &root() const { return root_; }
  // The stored and linked form: 43 characters of base64url.
  std::string base64url() const;

  // HKDF-SHA-256 of the root with no salt and the purpose's label as info: 32 bytes.
  Bytes derived(Purpose purpose) const;

  // First four bytes of SHA-256 of the root, as 8 lower-case hexadecimal digits.
  std::string fingerprint() const;

  // A keyed, content-derived id: the first 16 bytes of HMAC-SHA-256 of `data` under the
  // artifact-id key, in base64url (22 characters).
  std::string artifactId(std::span<const std::uint8_t> data) const;

  bool operator==(const PairKey &) const = default;

private:
  std::array<std::uint8_t, length> root_{};
};

// The purposes' labels are their derivation info texts.
template <> struct WireEnumTable<PairKey::Purpose> {
  static constexpr std::string_view name = "Purpose";
  static constexpr std::array<std::pair<PairKey::Purpose, std::string_view>, 4> cases{
      {{PairKey::Purpose::content, "kestro/v1/content"},
       {PairKey::Purpose::notify, "kestro/v1/notify"},
       {PairKey::Purpose::remoteControl, "kestro/v1/remote-control"},
       {PairKey::Purpose::artifactId, "kestro/v1/artifact-id"}}};
};

} // namespace kestro

template <> struct std::hash<kestro::PairKey> {
  std::size_t operator()(const kestro::PairKey &key) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(key.root().data()), key.root().size()));
  }
};
