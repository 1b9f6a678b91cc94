#pragma once

#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"

namespace kestro {

// The two record sealers of one pairing: notifications under the notify key, every other
// sealed record under the content key. The relay session builds it with Sealer::randomNonce.
struct PairSealer {
  Sealer content;
  Sealer notify;

  PairSealer(const PairKey &pairKey, const Sealer::NonceSource &nonce)
      : content(pairKey, PairKey::Purpose::content, nonce),
        notify(pairKey, PairKey::Purpose::notify, nonce) {}
};

} // namespace kestro
