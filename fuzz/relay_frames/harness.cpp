// What the relay sends: the frames of the agent socket and the bodies of its HTTP answers. The
// first byte picks the record; the rest is its JSON text.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "protocol/relay/RelayFrame.hpp"

KESTRO_FUZZ_TARGET(relay_frames) {
  using namespace kestro;
  const fuzz::Input input(data, size);
  using Decoder = void (*)(std::string_view);
  static constexpr Decoder decoders[] = {
      fuzz::decodesAndRoundTrips<AgentReadyFrame>,
      fuzz::decodesAndRoundTrips<RelayHelloFrame>,
      fuzz::decodesAndRoundTrips<AgentFrame>,
      fuzz::decodesAndRoundTrips<RelayFrame>,
      fuzz::decodesAndRoundTrips<RelayAckFrame>,
      fuzz::decodesAndRoundTrips<ClientFrame>,
      fuzz::decodesAndRoundTrips<AgentRegisterResponse>,
      fuzz::decodesAndRoundTrips<AgentInviteResponse>,
      fuzz::decodesAndRoundTrips<DeviceRegistration>,
      fuzz::decodesAndRoundTrips<AgentDevicesResponse>,
      fuzz::decodesAndRoundTrips<ArtifactUploadResponse>,
      fuzz::decodesAndRoundTrips<PreviewCreateRequest>,
      fuzz::decodesAndRoundTrips<PreviewCreateResponse>,
      fuzz::decodesAndRoundTrips<PairClaimRequest>,
      fuzz::decodesAndRoundTrips<PairClaimResponse>,
      fuzz::decodesAndRoundTrips<PairAgentsResponse>,
      fuzz::decodesAndRoundTrips<CommandAccepted>,
      fuzz::decodesAndRoundTrips<PairClientsResponse>,
      fuzz::decodesAndRoundTrips<PreviewSessionResponse>,
  };
  decoders[input.selector % std::size(decoders)](input.rest);
  return 0;
}
