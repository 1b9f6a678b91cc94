#pragma once

// Why a command from the phone cannot be run, in the phone's words and in the log's: it does
// not open with the pair key, its sealed copy names another id, it comes from a newer phone with
// a kind this computer does not know, or its content or its frame do not read.

#include <exception>
#include <optional>
#include <string>

#include "agent_core/relay/RelayCommandJournal.hpp"
#include "protocol/relay/SealedEvent.hpp"
#include "protocol/sealing/PairSealer.hpp"

namespace kestro {

struct RelayCommandRefusal {
  // Chinese, for the failure result the phone shows.
  std::string userText;
  // English, for the log; holds no content of the command.
  std::string logText;

  // `failure` is what opening `sealed` with the pair's sealers (none: no pair key) threw.
  static RelayCommandRefusal forCommand(const SealedCommand &sealed, const PairSealer *sealer,
                                        std::exception_ptr failure);
  // A sealed command that does not open with the pair key (another key, another version, not
  // base64url): made once, for a flood of them costs nothing per frame.
  static const RelayCommandRefusal &forUnopened();
  // A command frame whose own fields do not read; `why` is the decoder's description.
  static RelayCommandRefusal forFrame(const std::string &why);
  // A command id with control characters.
  static RelayCommandRefusal forId();
  // A command created before what the computer's memory of run commands still covers: too old,
  // or from a phone whose clock is that far behind this computer's.
  static RelayCommandRefusal forReplay(const RelayCommandJournal::ReplayCheck &check = {
                                           RelayCommandJournal::Replay::tooOld, {}});
  // A command that could not be recorded on disk before it would run.
  static RelayCommandRefusal forUnstoredJournal();
};

} // namespace kestro
