// The records of the wire protocol that arrive from outside, opened from their sealed forms:
// the first byte picks the record; the rest is its JSON text.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "protocol/records/AgentInfo.hpp"
#include "protocol/records/Artifact.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/CommandResult.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/records/FailureDiagnosis.hpp"
#include "protocol/records/ListDismissals.hpp"
#include "protocol/records/Notify.hpp"
#include "protocol/records/Project.hpp"
#include "protocol/records/Snapshot.hpp"
#include "protocol/records/SystemPermissionNotice.hpp"
#include "protocol/records/TaskMessages.hpp"
#include "protocol/records/TaskRecord.hpp"
#include "protocol/records/WorkingChanges.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/workspace/TerminalSessionInfo.hpp"

// Runs one decoder per input: selector chooses the record type and rest is handed to it. Nothing
// is caught here, so an exception that decodesAndRoundTrips lets out leaves the target.
KESTRO_FUZZ_TARGET(wire_records) {
  using namespace kestro;
  const fuzz::Input input(data, size);
  using Decoder = void (*)(std::string_view);
  // The order is part of the input format, because a selector reaches its record by position.
  // Adding an entry at the end leaves selectors 0 to 18 on their present records, while inserting
  // or removing one in the middle moves the later ones.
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
  // The remainder maps any selector into the table. With its 19 entries, selector 20 gives index 1
  // and decodes an Event.
  decoders[input.selector % std::size(decoders)](input.rest);
  return 0;
}
