/*
 * Runs one phone word per process and turns its outcome into an exit code. The command line
 * becomes an Invocation checked against wordRules; seal, open and envelope then run without a
 * network, while the other words run as a coroutine on an io_context. claim creates or extends the
 * PhoneState in the --state folder, and the other network words take the relay URL, credentials
 * and pair key from it. Results go to standard output, and progress notes and failures to standard
 * error, so the output can be piped.
 */
#include "phone-sim/PhoneSimulator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "common/HttpClient.hpp"
#include "common/PairingLink.hpp"
#include "common/PhoneRelayAPI.hpp"
#include "common/PhoneState.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "phone-sim/ProtocolOperations.hpp"
#include "phone-sim/TerminalWord.hpp"
#include "phone-sim/WorkspaceWord.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/KeyEnvelope.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "util/Base64URL.hpp"

namespace kestro::sim {

namespace {

constexpr std::string_view usage = R"(usage: kestro-phone-sim <word> [arguments] [options]

A command-line phone for a relay on this computer (kestro-relay-sim). Its state (pair key,
credentials, the computers of its pair) lives in the folder given by --state.

words:
  claim <pairing-link> --state DIR [--name NAME]
      Pair with the computer that shows the link. A link with "agent" and "pk" sends the
      computer a new pair key in a key envelope (or, when DIR already holds a pair, joins the
      computer to it); a link with "key" joins the computer's existing pair.
  send --state DIR [--agent ID] [--timeout SECONDS]
      Seal the command on standard input (JSON; "id", "createdAt" and "agentId" are filled in
      when missing), post it and print its command result. Exit 1 when the result is not ok.
  watch --state DIR [--count N] [--timeout SECONDS]
      Print every event the computers send, opened, as one JSON line each; a snapshot the
      relay sends is printed as an event of kind snapshot.
  snapshot --state DIR [--since SEQ]
      Fetch the pair's snapshot and print it opened (null when there is none newer).
  upload <file> --state DIR [--agent ID] [--id ID]
      Seal a file for a computer and store it at the relay; prints its id and size.
  fetch <artifact-id> --state DIR [--agent ID]
      Fetch an artifact a computer stored and write it, opened, to standard output.
  device --state DIR [--platform ios|watchos|android] [--token T]
         [--environment sandbox|production] [--name NAME]
      Register a device of this phone for notifications.
  revoke --state DIR
      Leave the pair; the state is deleted.
  workspace <path> --state DIR --preview ID [--agent ID] [--get] [--no-channel] [--stamp MS]
            [--repeat]
      Seal the JSON object on standard input as a workspace request for <path> (a fresh
      channel unless --no-channel; the stamp is now unless --stamp), post it to the preview's
      visitor host at the relay and print the opened reply, or {"status", "text"} of a plain
      refusal. --get sends a plain GET instead; --repeat sends the same bytes twice.
  workspace read <path> --state DIR --preview ID [--agent ID] [--out FILE]
      Read a file of the computer over the workspace channel: its bytes go to FILE (or
      standard output) once the sealed packet stream is whole; the header and end records, or
      a failure, go to standard error as JSON lines.
  workspace upload <file> <dir> --state DIR --preview ID [--agent ID] [--chunk BYTES]
      Upload a file into the computer's folder <dir> in chunks (by default 4194304 bytes,
      the most the computer takes) and print the path it landed at; each chunk's progress,
      or a failure, goes to standard error as a JSON line.
  terminal attach <session-id> --state DIR --preview ID [--agent ID] [--size COLSxROWS]
           [--input TEXT]... [--until TEXT] [--timeout SECONDS] [--tamper]
      Attach to a terminal of the computer through the workspace preview's visitor host:
      replay and output go to standard output, the stream's events (replayEnd, lock, exit,
      close) to standard error as JSON lines. --size resizes after the hello; each --input
      is typed after the replay ("\n", "\r", "\t", "\e" and "\\" are escapes); stops at the
      close or once the output holds --until (default time-out 30 s); --tamper sends one
      frame with a flipped byte.
  seal | open | envelope [--state DIR]
      One-shot protocol operations: a JSON object on standard input, JSON on standard output.
        seal      {"type": T, "record": {...}, "agentId"?, "pairKey"?, "fixtureNonce"?}
        open      {"type": T, "sealed": ..., "pairKey"?}
        envelope  {"to": PK, "agentId": ID, "pairKey"?}   or
                  {"envelope": {...}, "privateKey": KEY, "agentId": ID}   or
                  {"keypair": true}   (a fresh X25519 key pair, for trying pairing by hand)
      T: command event snapshot agent task result notify messages projects name artifact
      (artifact: {"data" | "sealed": base64url, "agentId", "id"}).
  help
      This text.

Exit codes: 0 success, 1 a failure on the way, 2 input that cannot be used.
)";

// Makes an awaited operation hand back its error code as a value instead of throwing, so that a
// cancelled timer is an ordinary outcome for closeAtDeadline.
constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The command line after parsing. Switches without a value are stored in options as "1", and
// readers of them test presence, not the text.
struct Invocation {
  std::string word;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> options;
  // Every --input, in order.
  std::vector<std::string> inputs;

  std::optional<std::string> option(const std::string &name) const {
    auto found = options.find(name);
    if (found == options.end()) {
      return std::nullopt;
    }
    return found->second;
  }
};

// What parseArguments holds a word to: the least number of arguments after the word, the options
// it accepts and whether --state is compulsory.
struct WordRule {
  std::size_t arguments;
  std::vector<std::string> options;
  bool needsState;
  // More arguments the word may take (its sub-words).
  std::size_t moreArguments = 0;
};

const std::map<std::string, WordRule> &wordRules() {
  static const std::map<std::string, WordRule> rules = {
      {"claim", {1, {"state", "name"}, true}},
      {"send", {0, {"state", "agent", "timeout"}, true}},
      {"watch", {0, {"state", "count", "timeout"}, true}},
      {"snapshot", {0, {"state", "since"}, true}},
      {"upload", {1, {"state", "agent", "id"}, true}},
      {"fetch", {1, {"state", "agent"}, true}},
      {"device", {0, {"state", "platform", "token", "environment", "name"}, true}},
      {"revoke", {0, {"state"}, true}},
      {"workspace",
       {1,
        {"state", "agent", "preview", "get", "no-channel", "stamp", "repeat", "out", "chunk"},
        true,
        2}},
      {"terminal",
       {2, {"state", "agent", "preview", "size", "input", "until", "timeout", "tamper"}, true}},
      {"seal", {0, {"state"}, false}},
      {"open", {0, {"state"}, false}},
      {"envelope", {0, {"state"}, false}},
  };
  return rules;
}

// Works in two passes: first it splits the line into positionals and options, then it checks them
// against the word's rule. The checks must wait for the second pass because options may stand
// before the word they belong to.
Invocation parseArguments(int argc, char **argv) {
  Invocation invocation;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Help wins over whatever was read before it and skips the rule checks. As the value of an
    // option it is not seen: in "--name --help" the text is the name.
    if (argument == "--help" || argument == "-h") {
      invocation.word = "help";
      return invocation;
    }
    if (argument == "--") {
      // What follows is read as it stands: an id may begin with dashes.
      positional.insert(positional.end(), argv + i + 1, argv + argc);
      break;
    }
    if (argument.starts_with("--")) {
      std::string name = argument.substr(2);
      // Switches without a value.
      if (name == "input" && i + 1 < argc) {
        invocation.inputs.push_back(argv[++i]);
        continue;
      }
      if (name == "get" || name == "no-channel" || name == "repeat" || name == "tamper") {
        invocation.options[name] = "1";
        continue;
      }
      if (i + 1 >= argc) {
        throw UsageError(argument + " needs a value");
      }
      // The next word is taken whatever it looks like, so "--since -5" works. An option given
      // twice keeps its last value.
      invocation.options[name] = argv[++i];
    } else {
      positional.push_back(std::move(argument));
    }
  }
  if (positional.empty()) {
    throw UsageError("no word given");
  }
  invocation.word = positional.front();
  invocation.arguments.assign(positional.begin() + 1, positional.end());
  // help has no entry in wordRules, so it must leave before the lookup.
  if (invocation.word == "help") {
    return invocation;
  }
  auto rule = wordRules().find(invocation.word);
  if (rule == wordRules().end()) {
    throw UsageError("unknown word: " + invocation.word);
  }
  // For terminal both bounds are 2; for workspace they are 1 and 3.
  if (invocation.arguments.size() < rule->second.arguments ||
      invocation.arguments.size() > rule->second.arguments + rule->second.moreArguments) {
    throw UsageError(
        invocation.word + " takes " + std::to_string(rule->second.arguments) +
        (rule->second.moreArguments == 0
             ? ""
             : " to " + std::to_string(rule->second.arguments + rule->second.moreArguments)) +
        " argument(s)");
  }
  for (const auto &[name, value] : invocation.options) {
    const auto &allowed = rule->second.options;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw UsageError("unknown option for " + invocation.word + ": --" + name);
    }
  }
  // stateFolder dereferences this option without a test, so words that need a folder rely on this
  // check.
  if (rule->second.needsState && !invocation.option("state")) {
    throw UsageError(invocation.word + " needs --state <folder>");
  }
  return invocation;
}

// Reads a time-out in seconds as whole milliseconds, cutting off the rest: 1.5 gives 1500. The
// range check applies to text the user gave; the fallback is taken as it is.
std::chrono::milliseconds secondsOption(const Invocation &invocation, const std::string &name,
                                        double fallback) {
  auto text = invocation.option(name);
  double seconds = fallback;
  if (text) {
    try {
      std::size_t used = 0;
      seconds = std::stod(*text, &used);
      // stod stops at the first character it cannot use: "5s" gives 5 with used at 1 of 2, and is
      // refused here.
      if (used != text->size()) {
        throw std::invalid_argument(name);
      }
    } catch (const std::exception &) {
      // Any failure to convert becomes a negative number, so bad text and a bad range share the
      // one message below.
      seconds = -1;
    }
    if (!std::isfinite(seconds) || seconds <= 0) {
      throw UsageError("--" + name + " must be a positive number of seconds");
    }
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Gives nothing when the option is absent, so that callers can tell that from any number. Trailing
// characters, overflow and values below the minimum all reach the single throw at the end.
std::optional<std::int64_t> integerOption(const Invocation &invocation, const std::string &name,
                                          std::int64_t minimum) {
  auto text = invocation.option(name);
  if (!text) {
    return std::nullopt;
  }
  try {
    std::size_t used = 0;
    std::int64_t value = std::stoll(*text, &used);
    if (used == text->size() && value >= minimum) {
      return value;
    }
  } catch (const std::exception &) {
  }
  throw UsageError("--" + name + " must be an integer of at least " + std::to_string(minimum));
}

// Reads until end of input, so a word that calls this waits for its standard input to be closed.
std::string readStandardInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

Json readJSONInput() {
  auto text = readStandardInput();
  try {
    return Json::parse(text);
  } catch (const Json::exception &error) {
    throw UsageError(std::string("standard input is not JSON: ") + error.what());
  }
}

// Flushed line by line, so a reader on a pipe sees each event of watch as it comes and not when a
// buffer fills.
void printLine(const std::string &line) {
  std::cout << line << '\n';
  std::cout.flush();
}

std::filesystem::path stateFolder(const Invocation &invocation) {
  return *invocation.option("state");
}

PhoneState loadState(const Invocation &invocation) {
  auto state = PhoneState::load(stateFolder(invocation));
  if (!state) {
    throw UsageError("no pairing in " + stateFolder(invocation).string() +
                     ": run claim with a pairing link first");
  }
  return *state;
}

ClientCredentials credentials(const PhoneState &state) {
  return ClientCredentials{state.pairId, state.clientToken};
}

// The computer a word is about: --agent, else the only computer of the pair.
std::string targetAgent(const Invocation &invocation, const PhoneState &state) {
  if (auto agent = invocation.option("agent")) {
    return *agent;
  }
  if (state.agentIds.size() == 1) {
    return state.agentIds.front();
  }
  throw UsageError(state.agentIds.empty() ? "the pair has no computer"
                                          : "the pair has several computers: choose one with "
                                            "--agent");
}

// Describes a computer for claim's output. A computer without a sealed part gets no name at all,
// while one whose sealed part does not open gets a null name, so one unreadable name does not fail
// a claim that has already gone through.
Json agentSummary(const SealedAgent &sealed, const Sealer &content) {
  Json summary = {{"agentId", sealed.agentId}, {"online", sealed.online}};
  if (sealed.sealed) {
    try {
      summary["name"] = sealed.open(content).name;
    } catch (const std::exception &) {
      summary["name"] = nullptr;
    }
  }
  return summary;
}

// ---- the phone's WebSocket --------------------------------------------------------------------

// Ends a wait on the phone's WebSocket: when the time is up, the connection is closed, which
// makes the pending receive fail.
struct Deadline {
  explicit Deadline(const Executor &executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  bool expired = false;
};

// The shared pointers are taken by value so that the timer and connection live as long as this
// detached wait. Cancelling the timer ends it with an error code, which leaves both the flag and
// the connection alone.
Awaitable<void> closeAtDeadline(std::shared_ptr<Deadline> deadline,
                                std::shared_ptr<WebSocketConnection> connection) {
  auto [ec] = co_await deadline->timer.async_wait(asTuple);
  if (!ec) {
    // Set before the close, so that the receive the close breaks off finds the flag already true.
    deadline->expired = true;
    connection->close();
  }
}

std::shared_ptr<Deadline> startDeadline(const Executor &executor,
                                        const std::shared_ptr<WebSocketConnection> &connection,
                                        std::optional<std::chrono::milliseconds> span) {
  auto deadline = std::make_shared<Deadline>(executor);
  // Without a span no timer is started: the wait is unlimited, and cancelling later has nothing to
  // stop.
  if (span) {
    deadline->timer.expires_after(*span);
    spawnDetached(executor, closeAtDeadline(deadline, connection), "deadline");
  }
  return deadline;
}

// The transport is gone once this returns; the shared connection is what the caller must keep for
// as long as it listens.
Awaitable<std::shared_ptr<WebSocketConnection>> openEvents(const PhoneRelayAPI &api,
                                                           const PhoneState &state) {
  BeastWebSocketTransport transport(Clock::system());
  co_return co_await transport.connect(api.eventsURL(), PhoneRelayAPI::headers(credentials(state)));
}

// The events one frame of the phone's socket carries, opened: an event frame gives its event, a
// snapshot frame its snapshot as a snapshot event, a changed notice nothing.
std::optional<Event> openFrame(const std::string &text, const PairSealer &sealer) {
  Json json = ProtocolJSON::parse(text);
  // JSON that is not an object gets an empty type and so ends in the unknown-type error at the
  // bottom.
  std::string type = json.is_object() ? json.value("type", "") : "";
  if (type == "event") {
    return ProtocolJSON::decodeValue<AgentFrame>(json).event.open(sealer);
  }
  if (type == "snapshot") {
    auto frame = ProtocolJSON::decodeValue<ClientFrame>(json);
    return Event::makeSnapshot(frame.snapshot->open(sealer.content));
  }
  if (type == "changed") {
    return std::nullopt;
  }
  // Cut to 200 bytes so that a large frame does not flood the error output.
  throw Error("the relay sent a frame of unknown type: " + text.substr(0, 200));
}

// ---- words ------------------------------------------------------------------------------------

Awaitable<int> claim(const Invocation &invocation) {
  PairingLink link = PairingLink::parse(invocation.arguments.front());
  // Checked before the folder is read or anything is sent, so a link to another host costs no more
  // than an error message.
  if (!isLoopbackHTTP(link.relay)) {
    throw UsageError("the phone simulator talks only to relays on this computer (http with "
                     "localhost or 127.x.x.x); the link names " +
                     link.relay);
  }
  const auto folder = stateFolder(invocation);
  auto existing = PhoneState::load(folder);
  auto name = invocation.option("name");
  PhoneRelayAPI api(link.relay);

  if (link.isNewPair() && existing) {
    // The stored pair id and token were issued by one relay, so a computer on a different relay
    // cannot be added with them.
    if (existing->relayURL != link.relay) {
      throw UsageError("the state folder belongs to the relay " + existing->relayURL);
    }
    PairClaimRequest request;
    request.code = link.code;
    // The computer gets the pair key the phone already holds, sealed to the offer key from its
    // link. parse guarantees that a new-pair link has both offerKey and agentId, so neither is
    // tested again.
    request.keyEnvelope = KeyEnvelope::seal(existing->pairKey, *link.offerKey, *link.agentId);
    auto response = co_await api.joinPair(request, credentials(*existing));
    // A computer that joins again must not be listed twice: with two equal entries targetAgent
    // would find several computers and demand --agent.
    if (std::find(existing->agentIds.begin(), existing->agentIds.end(), response.agent.agentId) ==
        existing->agentIds.end()) {
      existing->agentIds.push_back(response.agent.agentId);
    }
    existing->save(folder);
    Sealer content(existing->pairKey, PairKey::Purpose::content, Sealer::randomNonce);
    Json agents = Json::array({agentSummary(response.agent, content)});
    printLine(Json{{"pairId", existing->pairId}, {"agents", agents}}.dump());
    co_return 0;
  }
  if (existing) {
    throw UsageError("the state folder already holds a pairing; use another --state");
  }

  PhoneState state;
  state.relayURL = link.relay;
  // A new pair starts with a key made here, while a key link brings the computer's own. This must
  // come before the Sealer below, which is built from it. Exactly one of offerKey and pairKey is
  // set after parse, so the dereference holds.
  state.pairKey = link.isNewPair() ? PairKey::random() : *link.pairKey;
  state.name = name;
  Sealer content(state.pairKey, PairKey::Purpose::content, Sealer::randomNonce);
  PairClaimRequest request;
  request.code = link.code;
  if (name) {
    request.sealedName = content.sealValue(*name, SealingContext::clientName);
  }
  // On a key link the computer already has the key, so no envelope goes out.
  if (link.isNewPair()) {
    request.keyEnvelope = KeyEnvelope::seal(state.pairKey, *link.offerKey, *link.agentId);
  }
  auto response = co_await api.claim(request);
  // The id and token exist only once the relay has answered; together with the key they are what
  // later words load.
  state.pairId = response.pairId;
  state.clientToken = response.clientToken;
  Json agents = Json::array();
  for (const auto &agent : response.agents) {
    state.agentIds.push_back(agent.agentId);
    agents.push_back(agentSummary(agent, content));
  }
  state.save(folder);
  printLine(Json{{"pairId", state.pairId}, {"agents", agents}}.dump());
  co_return 0;
}

Awaitable<int> send(const Invocation &invocation) {
  Json input = readJSONInput();
  if (!input.is_object()) {
    throw UsageError("the command must be a JSON object");
  }
  PhoneState state = loadState(invocation);
  // Fills in what the input lacks and leaves given fields alone. The made-up id is "cmd-" and 16
  // hex digits, from 8 random bytes.
  if (!input.contains("id")) {
    input["id"] = "cmd-" + crypto::hex(crypto::randomBytes(8));
  }
  if (!input.contains("createdAt")) {
    input["createdAt"] = ProtocolJSON::timestamp(std::chrono::system_clock::now());
  }
  // An agentId in the JSON takes precedence over --agent, and targetAgent is then not asked, so a
  // pair of several computers causes no error.
  if (!input.contains("agentId")) {
    input["agentId"] = targetAgent(invocation, state);
  }
  Command command;
  try {
    // Decoded before any connection is made, so a malformed command ends as a usage error without
    // reaching the relay.
    command = ProtocolJSON::decodeValue<Command>(input);
  } catch (const DecodingError &error) {
    throw UsageError(std::string("not a valid command: ") + error.what());
  }
  auto timeout = secondsOption(invocation, "timeout", 60);

  PairSealer sealer(state.pairKey, Sealer::randomNonce);
  PhoneRelayAPI api(state.relayURL);
  auto executor = co_await boost::asio::this_coro::executor;
  // Listen before posting, so that the result cannot pass by unseen.
  auto connection = co_await openEvents(api, state);
  // The clock starts once the socket is open: connecting does not count towards the time-out,
  // posting does.
  auto deadline = startDeadline(executor, connection, timeout);
  auto accepted =
      co_await api.postCommand(SealedCommand::seal(command, sealer.content), credentials(state));
  std::cerr << "kestro-phone-sim: command " << accepted.commandId
            << (accepted.delivered ? " delivered" : " queued at the relay") << std::endl;

  // Reads frames until one holds the result for this command's id. Results of other commands,
  // other events and changed notices are passed over.
  for (;;) {
    std::string text;
    try {
      text = co_await connection->receiveText();
    } catch (const WebSocketClosed &closed) {
      if (deadline->expired) {
        throw Error("no result for command " + command.id + " within the time-out");
      }
      throw Error("the relay closed the phone's connection: " + std::to_string(closed.code()) +
                  " " + closed.reason());
    }
    std::optional<CommandResult> result;
    try {
      auto event = openFrame(text, sealer);
      if (event && event->kind == Event::Kind::commandResult &&
          event->commandResult->commandId == command.id) {
        result = event->commandResult;
      } else if (event && event->kind == Event::Kind::snapshot) {
        // A result can also come inside a snapshot, among its recent results, and then counts just
        // as a direct result event does.
        for (const auto &recent : event->snapshot->recentResults) {
          if (recent.commandId == command.id) {
            result = recent;
          }
        }
      }
    } catch (const std::exception &error) {
      // One frame that cannot be opened is reported and skipped; the wait for the result goes on.
      std::cerr << "kestro-phone-sim: a frame did not open: " << error.what() << std::endl;
    }
    if (result) {
      // Cancelled before the close so that the timer coroutine can finish and no time-out is
      // recorded for a wait that succeeded.
      deadline->timer.cancel();
      connection->close();
      printLine(ProtocolJSON::encode(*result));
      // A result that says not ok is still printed in full; only the exit code tells the two
      // apart.
      co_return result->ok ? 0 : 1;
    }
  }
}

// Ends on --count or on --timeout, whichever comes first; with neither it runs until the
// connection breaks, which is a failure.
Awaitable<int> watch(const Invocation &invocation) {
  PhoneState state = loadState(invocation);
  auto count = integerOption(invocation, "count", 1);
  std::optional<std::chrono::milliseconds> timeout;
  if (invocation.option("timeout")) {
    // The fallback of 0 is not used, since the option is known to be present here. Without the
    // option the span stays empty and no deadline runs.
    timeout = secondsOption(invocation, "timeout", 0);
  }
  PairSealer sealer(state.pairKey, Sealer::randomNonce);
  PhoneRelayAPI api(state.relayURL);
  auto executor = co_await boost::asio::this_coro::executor;
  auto connection = co_await openEvents(api, state);
  auto deadline = startDeadline(executor, connection, timeout);
  std::int64_t printed = 0;
  for (;;) {
    std::string text;
    try {
      text = co_await connection->receiveText();
    } catch (const WebSocketClosed &closed) {
      // Running out of time is the normal end when no count was asked for. With --count 5 and
      // three events printed, it is a failure that names 3 of 5.
      if (deadline->expired && !count) {
        co_return 0;
      }
      if (deadline->expired) {
        throw Error("only " + std::to_string(printed) + " of " + std::to_string(*count) +
                    " events came within the time-out");
      }
      throw Error("the relay closed the phone's connection: " + std::to_string(closed.code()) +
                  " " + closed.reason());
    }
    try {
      if (auto event = openFrame(text, sealer)) {
        printLine(ProtocolJSON::encode(*event));
        // Counts events that were opened and printed. Changed notices and frames that do not open
        // leave it as it is, so they do not use up --count.
        ++printed;
      }
    } catch (const std::exception &error) {
      std::cerr << "kestro-phone-sim: a frame did not open: " << error.what() << std::endl;
    }
    if (count && printed >= *count) {
      deadline->timer.cancel();
      connection->close();
      co_return 0;
    }
  }
}

Awaitable<int> snapshot(const Invocation &invocation) {
  PhoneState state = loadState(invocation);
  // The minimum is the smallest 64-bit value, so every integer that fits is accepted. Without the
  // option the request asks for what is newer than 0.
  auto since = integerOption(invocation, "since", std::numeric_limits<std::int64_t>::min());
  PhoneRelayAPI api(state.relayURL);
  auto sealed = co_await api.snapshot(since.value_or(0), credentials(state));
  if (!sealed) {
    printLine("null");
    co_return 0;
  }
  Sealer content(state.pairKey, PairKey::Purpose::content, Sealer::randomNonce);
  printLine(ProtocolJSON::encode(sealed->open(content)));
  co_return 0;
}

Awaitable<int> upload(const Invocation &invocation) {
  PhoneState state = loadState(invocation);
  const std::string agentId = targetAgent(invocation, state);
  std::ifstream file(invocation.arguments.front(), std::ios::binary);
  if (!file) {
    throw UsageError("cannot read " + invocation.arguments.front());
  }
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The id must be settled before sealing, because it is part of the sealing context as well as of
  // the upload's address.
  std::string id = invocation.option("id").value_or(Base64URL::encode(crypto::randomBytes(16)));
  Sealer content(state.pairKey, PairKey::Purpose::content, Sealer::randomNonce);
  Bytes blob = content.sealRaw(crypto::bytesOf(data), SealingContext::artifact(agentId, id));
  PhoneRelayAPI api(state.relayURL);
  auto stored = co_await api.upload(id, std::string(blob.begin(), blob.end()), credentials(state));
  // The size reported is that of the file itself, not of the sealed bytes that were sent.
  printLine(Json{{"id", stored.id},
                 {"agentId", agentId},
                 {"size", data.size()},
                 {"expiresAt", stored.expiresAt}}
                .dump());
  co_return 0;
}

Awaitable<int> fetch(const Invocation &invocation) {
  PhoneState state = loadState(invocation);
  const std::string agentId = targetAgent(invocation, state);
  const std::string &id = invocation.arguments.front();
  PhoneRelayAPI api(state.relayURL);
  auto sealed = co_await api.artifact(id, credentials(state));
  Sealer content(state.pairKey, PairKey::Purpose::content, Sealer::randomNonce);
  // The context is built from the agent id and the artifact id, so in a pair of several computers
  // --agent must name the one that stored the artifact. Opening comes before any output: if it
  // fails, standard output stays empty.
  Bytes plain = content.openRaw(crypto::bytesOf(sealed), SealingContext::artifact(agentId, id));
  // Written by length and without a newline, so binary content with zero bytes comes out
  // unchanged.
  std::cout.write(reinterpret_cast<const char *>(plain.data()),
                  static_cast<std::streamsize>(plain.size()));
  std::cout.flush();
  co_return 0;
}

Awaitable<int> device(const Invocation &invocation) {
  PhoneState state = loadState(invocation);
  DeviceRegistration registration;
  auto platform =
      fromWire<DeviceRegistration::Platform>(invocation.option("platform").value_or("ios"));
  if (!platform) {
    throw UsageError("--platform must be ios, watchos or android");
  }
  registration.platform = *platform;
  auto environment = fromWire<DeviceRegistration::PushEnvironment>(
      invocation.option("environment").value_or("production"));
  if (!environment) {
    throw UsageError("--environment must be sandbox or production");
  }
  registration.environment = *environment;
  // Without --token a random one of 32 hex digits is made, so each such run registers a different
  // token.
  registration.token = invocation.option("token").value_or(crypto::hex(crypto::randomBytes(16)));
  Sealer content(state.pairKey, PairKey::Purpose::content, Sealer::randomNonce);
  // The name is sealed under the same context as in claim. Without --name an empty name is sealed,
  // so the field is filled either way.
  registration.sealedName =
      content.sealValue(invocation.option("name").value_or(""), SealingContext::clientName);
  PhoneRelayAPI api(state.relayURL);
  co_await api.registerDevice(registration, credentials(state));
  co_return 0;
}

Awaitable<int> revoke(const Invocation &invocation) {
  PhoneState state = loadState(invocation);
  PhoneRelayAPI api(state.relayURL);
  // The relay comes first: if the call throws, the file stays and the credentials are there for
  // another try. Afterwards the state file is removed, not its folder.
  co_await api.revoke(credentials(state));
  std::filesystem::remove(stateFolder(invocation) / PhoneState::fileName);
  co_return 0;
}

// Handles the three words that need no relay. State is loaded before standard input is read, so a
// bad folder fails without waiting for input; without --state the operations get an empty key. The
// last branch is envelope, as the caller passes no other word.
int protocolOperation(const Invocation &invocation) {
  std::optional<PairKey> stateKey;
  if (invocation.option("state")) {
    stateKey = loadState(invocation).pairKey;
  }
  Json input = readJSONInput();
  Json output;
  if (invocation.word == "seal") {
    output = sealOperation(input, stateKey);
  } else if (invocation.word == "open") {
    output = openOperation(input, stateKey);
  } else {
    output = envelopeOperation(input, stateKey);
  }
  printLine(ProtocolJSON::encode(output));
  return 0;
}

// "workspace read" and "workspace upload": whole file transfers over the channel.
Awaitable<int> workspaceTransfer(const Invocation &invocation, const std::string &previewId) {
  const auto &arguments = invocation.arguments;
  // The word rule admits the options of all workspace forms together, so those that belong to
  // plain requests are turned away here by name.
  for (const auto *name : {"get", "no-channel", "stamp", "repeat"}) {
    if (invocation.option(name)) {
      throw UsageError("workspace " + arguments.front() + " does not take --" + name);
    }
  }
  // A wrong argument count or the other form's option makes the condition false and ends in the
  // usage error at the bottom: "read a --chunk 10" is refused there.
  if (arguments.front() == "read" && arguments.size() == 2 && !invocation.option("chunk")) {
    WorkspaceReadCall call;
    call.state = loadState(invocation);
    call.agentId = targetAgent(invocation, call.state);
    call.previewId = previewId;
    call.path = arguments[1];
    call.out = invocation.option("out");
    auto reading = workspaceRead(std::move(call));
    co_return co_await std::move(reading);
  }
  if (arguments.front() == "upload" && arguments.size() == 3 && !invocation.option("out")) {
    WorkspaceUploadCall call;
    call.state = loadState(invocation);
    call.agentId = targetAgent(invocation, call.state);
    call.previewId = previewId;
    call.file = arguments[1];
    call.directory = arguments[2];
    // Without --chunk the default of WorkspaceUploadCall stays in force.
    if (auto chunk = integerOption(invocation, "chunk", 1)) {
      call.chunkBytes = *chunk;
    }
    auto uploading = workspaceUpload(std::move(call));
    co_return co_await std::move(uploading);
  }
  throw UsageError("workspace takes <path>, read <path> [--out FILE] or "
                   "upload <file> <dir> [--chunk BYTES]");
}

Awaitable<int> workspace(const Invocation &invocation) {
  const std::string &first = invocation.arguments.front();
  // Decides between a transfer and a plain request. --out, --chunk or a second argument also leads
  // to the transfer side, where "workspace x --out f" gets the usage error and is not sent as a
  // request with the option ignored.
  if (first == "read" || first == "upload" || invocation.arguments.size() > 1 ||
      invocation.option("out") || invocation.option("chunk")) {
    auto preview = invocation.option("preview");
    if (!preview) {
      throw UsageError("workspace needs --preview <id>");
    }
    // The id is passed by reference; it lives in this coroutine's frame, which stays alive while
    // the transfer is awaited.
    auto transferring = workspaceTransfer(invocation, *preview);
    co_return co_await std::move(transferring);
  }
  WorkspaceCall call;
  call.state = loadState(invocation);
  call.agentId = targetAgent(invocation, call.state);
  auto preview = invocation.option("preview");
  if (!preview) {
    throw UsageError("workspace needs --preview <id>");
  }
  call.previewId = *preview;
  call.path = invocation.arguments.front();
  call.get = invocation.option("get").has_value();
  call.channel = !invocation.option("no-channel").has_value();
  call.repeat = invocation.option("repeat").has_value();
  call.stamp = integerOption(invocation, "stamp", std::numeric_limits<std::int64_t>::min());
  // A GET has no body, so standard input is left unread and the word does not wait for it.
  if (!call.get) {
    call.body = readStandardInput();
    // Input of blanks alone means no body. Anything else must be one JSON object; accept is asked
    // first so that parse is not reached with bad text. The body keeps the bytes as they were
    // typed and is not written out anew.
    if (call.body.find_first_not_of(" \t\r\n") == std::string::npos) {
      call.body.clear();
    } else if (!Json::accept(call.body) || !Json::parse(call.body).is_object()) {
      throw UsageError("the request must be a JSON object");
    }
  }
  auto requesting = workspaceRequest(std::move(call));
  co_return co_await std::move(requesting);
}

Awaitable<int> terminal(const Invocation &invocation) {
  if (invocation.arguments.front() != "attach") {
    throw UsageError("terminal knows only attach");
  }
  TerminalAttachCall call;
  call.state = loadState(invocation);
  call.agentId = targetAgent(invocation, call.state);
  auto preview = invocation.option("preview");
  if (!preview) {
    throw UsageError("terminal attach needs --preview <id>");
  }
  call.previewId = *preview;
  // The rule for terminal demands exactly two arguments, so the second one is there.
  call.sessionId = invocation.arguments[1];
  if (auto size = invocation.option("size")) {
    unsigned cols = 0;
    unsigned rows = 0;
    char separator = 0;
    std::istringstream in(*size);
    // For "80x24" this reads 80, x and 24 and stands at the end of the text. "80x24x" stops before
    // the last x, so eof is false and it is refused. The upper limits keep the casts to 16 bits
    // below from cutting a number.
    if (!(in >> cols >> separator >> rows) || separator != 'x' || !in.eof() || cols > 65535 ||
        rows > 65535) {
      throw UsageError("--size must be COLSxROWS");
    }
    call.size.emplace(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
  }
  call.inputs = invocation.inputs;
  call.until = invocation.option("until");
  // Back from milliseconds to seconds: --timeout 1.5 passes through as 1500 and arrives as 1.5.
  call.timeout = static_cast<double>(secondsOption(invocation, "timeout", 30).count()) / 1000;
  call.tamper = invocation.option("tamper").has_value();
  auto attaching = terminalAttach(std::move(call));
  co_return co_await std::move(attaching);
}

// Sends each network word to its coroutine. They hold the invocation by reference, so it must
// outlive the run.
Awaitable<int> networkWord(const Invocation &invocation) {
  const std::string &word = invocation.word;
  if (word == "workspace") {
    co_return co_await workspace(invocation);
  }
  if (word == "terminal") {
    co_return co_await terminal(invocation);
  }
  if (word == "claim") {
    co_return co_await claim(invocation);
  }
  if (word == "send") {
    co_return co_await send(invocation);
  }
  if (word == "watch") {
    co_return co_await watch(invocation);
  }
  if (word == "snapshot") {
    co_return co_await snapshot(invocation);
  }
  if (word == "upload") {
    co_return co_await upload(invocation);
  }
  if (word == "fetch") {
    co_return co_await fetch(invocation);
  }
  if (word == "device") {
    co_return co_await device(invocation);
  }
  // revoke is what remains after the tests above. A word added to wordRules needs its own branch
  // here, or it would end up leaving the pair.
  co_return co_await revoke(invocation);
}

int fail(int code, const std::string &message) {
  std::cerr << "kestro-phone-sim: " << message << std::endl;
  return code;
}

} // namespace

int runPhoneSimulator(int argc, char **argv) {
  // Writing to a pipe or socket whose other end is closed then fails as an error instead of
  // killing the process.
  System::ignoreBrokenPipeSignal();
  try {
    Invocation invocation = parseArguments(argc, argv);
    if (invocation.word == "help") {
      std::cout << usage;
      return 0;
    }
    if (invocation.word == "seal" || invocation.word == "open" || invocation.word == "envelope") {
      return protocolOperation(invocation);
    }
    // Declared after the invocation and so destroyed before it: coroutines still held by the
    // context go away while what they refer to exists.
    boost::asio::io_context io;
    return runMain(io, networkWord(invocation));
  } catch (const UsageError &error) {
    // Catch clauses run from specific to general, as std::exception at the end would take them
    // all. Unusable input gives 2 and a failure on the way gives 1; an unusable state file has no
    // clause of its own and ends as 1.
    return fail(2, std::string(error.what()) + "\n(kestro-phone-sim help lists the words)");
  } catch (const PairingLinkError &error) {
    return fail(2, error.what());
  } catch (const DecodingError &error) {
    return fail(2, std::string("invalid input: ") + error.what());
  } catch (const RelayCallError &error) {
    return fail(1, std::string("the relay refused: ") + error.what());
  } catch (const ProtocolIncompatibility &error) {
    return fail(1, error.errorCase() == ProtocolIncompatibility::Case::appOutdated
                       ? "the relay finds this phone's protocol version too old"
                       : "the relay's protocol version is too old (or it announced none)");
  } catch (const WebSocketHandshakeFailed &error) {
    // A status is present when the relay answered the handshake with HTTP; without one there is no
    // answer to quote.
    std::string detail = error.status() ? "HTTP " + std::to_string(*error.status()) : "no answer";
    return fail(1, "the relay refused the phone's WebSocket (" + detail + ")");
  } catch (const SealingError &error) {
    return fail(1, std::string("cannot open: ") + error.what());
  } catch (const std::exception &error) {
    return fail(1, error.what());
  }
}

} // namespace kestro::sim
