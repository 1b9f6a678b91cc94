// The records of the wire protocol that arrive from outside, opened from their sealed forms:
// the first byte picks the record; the rest is its JSON text.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/AgentInfo.hpp"
#include "protocol/Artifact.hpp"
#include "protocol/Command.hpp"
#include "protocol/CommandResult.hpp"
#include "protocol/Event.hpp"
#include "protocol/FailureDiagnosis.hpp"
#include "protocol/ListDismissals.hpp"
#include "protocol/Notify.hpp"
#include "protocol/Project.hpp"
#include "protocol/SealedEvent.hpp"
#include "protocol/Snapshot.hpp"
#include "protocol/SystemPermissionNotice.hpp"
#include "protocol/TaskMessages.hpp"
#include "protocol/TaskRecord.hpp"
#include "protocol/TerminalSessionInfo.hpp"
#include "protocol/WorkingChanges.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace kestro;
  const fuzz::Input input(data, size);
  using Decoder = void (*)(std::string_view);
  static constexpr Decoder decoders[] = {
      fuzz::decodesAndRoundTrips<Command>,
      fuzz::decodesAndRoundTrips<Event>,
      fuzz::decodesAndRoundTrips<SealedEvent>,
      fuzz::decodesAndRoundTrips<SealedCommand>,
      fuzz::decodesAndRoundTrips<TaskRecord>,
      fuzz::decodesAndRoundTrips<Snapshot>,
      fuzz::decodesAndRoundTrips<AgentInfo>,
      fuzz::decodesAndRoundTrips<Project>,
      fuzz::decodesAndRoundTrips<CommandResult>,
      fuzz::decodesAndRoundTrips<Notify>,
      fuzz::decodesAndRoundTrips<TaskMessages>,
      fuzz::decodesAndRoundTrips<Artifact>,
      fuzz::decodesAndRoundTrips<FailureDiagnosis>,
      fuzz::decodesAndRoundTrips<ListDismissals>,
      fuzz::decodesAndRoundTrips<SystemPermissionNotice>,
      fuzz::decodesAndRoundTrips<TerminalSessionInfo>,
      fuzz::decodesAndRoundTrips<TerminalList>,
      fuzz::decodesAndRoundTrips<TerminalCreated>,
      fuzz::decodesAndRoundTrips<WorkingChanges>,
  };
  decoders[input.selector % std::size(decoders)](input.rest);
  return 0;
}
