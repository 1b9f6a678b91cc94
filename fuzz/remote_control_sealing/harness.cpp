// The computer's opening of workspace requests: plaintexts from the input, sealed properly under
// a fixed key (or, for some selectors, the input itself as the request body), are unsealed and
// admitted against a fixed clock. Whatever is admitted must carry the path it was sent to, a
// stamp inside the clock window and a well-formed channel, and must not be admitted twice.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_core/remote_control/RemoteControlSealing.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"

namespace {

using namespace kestro;

constexpr std::int64_t nowMs = 1714555800000;

const PairKey &pairKey() {
  static const std::array<std::uint8_t, 32> root{3, 1, 4, 1, 5, 9, 2, 6};
  static const PairKey key(root);
  return key;
}

const Sealer &phoneSealer() {
  static const Sealer value(pairKey(), PairKey::Purpose::remoteControl, Sealer::fixtureNonce);
  return value;
}

constexpr std::array<std::string_view, 4> paths{"/status", "/arm", "/fs/list", "/fs/read"};

} // namespace

KESTRO_FUZZ_TARGET(remote_control_sealing) {
  const fuzz::Input input(data, size);
  auto sealing = std::make_shared<RemoteControlSealing>(std::make_shared<fuzz::FixedClock>(nowMs));
  sealing->update("A", pairKey());
  const std::string path(paths[(input.selector / 2) % paths.size()]);
  std::string body;
  if (input.selector % 2 == 0) {
    const std::string aad = SealingContext::remoteControl("A");
    body = WorkspaceEnvelope::sealBody(phoneSealer(), aad, input.rest);
  } else {
    body = std::string(input.rest);
  }
  RemoteControlSealing::UnsealedRequest unsealed;
  try {
    unsealed = sealing->unseal(body, path);
  } catch (const RemoteControlSealing::Rejection &) {
    return 0;
  }
  if (unsealed.path != path) {
    fuzz::fail();
  }
  RemoteControlSealing::OpenedRequest opened;
  try {
    opened = sealing->admit(unsealed);
  } catch (const RemoteControlSealing::Rejection &) {
    return 0;
  }
  if (opened.stamp < nowMs - RemoteControlSealing::clockSkewMs ||
      opened.stamp > nowMs + RemoteControlSealing::clockSkewMs) {
    fuzz::fail();
  }
  if (opened.channel && !WorkspaceEnvelope::isValidChannel(*opened.channel)) {
    fuzz::fail();
  }
  try {
    sealing->admit(unsealed);
    fuzz::fail(); // the same request twice
  } catch (const RemoteControlSealing::Rejection &rejection) {
    if (rejection.which != RemoteControlSealing::Rejection::Case::replayed) {
      fuzz::fail();
    }
  }
  // A reply can always be sealed for an admitted request.
  (void)sealing->sealJSON("{}", &opened);
  return 0;
}
