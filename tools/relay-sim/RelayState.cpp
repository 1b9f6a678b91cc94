/*
 * Keeps the relay's state and applies to it what computers and phones do. An event from a computer
 * is folded into that agent's part, passed on to the pair's phones and followed by a higher
 * pair.seq. Commands travel the other way and stay in unacked until an ack removes them or the
 * list is trimmed. Agents and clients name their pair by id and the pair lists theirs, so code
 * that adds or revokes one must update both sides. A pair ends when its last computer or its last
 * phone is revoked.
 */
#include "relay-sim/RelayState.hpp"

#include <algorithm>
#include <iostream>

#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "util/Base64URL.hpp"

namespace kestro::sim {

namespace relay {

std::string now() { return ProtocolJSON::timestamp(SystemClock::now()); }
std::string later(SystemClock::duration span) {
  return ProtocolJSON::timestamp(SystemClock::now() + span);
}

// Eight random bytes give 16 hex digits after the prefix, so "pair-" leads to an id of 21
// characters.
std::string randomId(std::string_view prefix) {
  return std::string(prefix) + crypto::hex(crypto::randomBytes(8));
}
std::string randomToken() { return Base64URL::encode(crypto::randomBytes(32)); }
// The 31 characters leave out I, L, O, 0 and 1, which are easily misread. A byte picks one by
// remainder: 40 gives 40 % 31 = 9, which is K.
std::string randomCode() {
  static constexpr std::string_view alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::string code;
  for (auto byte : crypto::randomBytes(8)) {
    code += alphabet[byte % alphabet.size()];
  }
  return code;
}

} // namespace relay

namespace {

// Compares in constant time, so the duration doesn't show how much of a token was right.
bool sameSecret(std::string_view a, std::string_view b) {
  return crypto::constantTimeEqual(crypto::bytesOf(a), crypto::bytesOf(b));
}

// The scheme is matched exactly, with its case and single space. "Bearer " with nothing after it
// is refused too, so a returned token isn't empty.
std::optional<std::string> bearerToken(const HttpRequest &request) {
  auto value = request.header("authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!value || value->size() <= prefix.size() || value->compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return value->substr(prefix.size());
}

} // namespace

using namespace relay;

void RelaySimulator::State::addVersionHeaders(HeaderList &headers, int status) const {
  if (settings.sendsVersionHeader) {
    headers.emplace_back(std::string(ProtocolVersion::header), settings.protocolVersion);
  }
  // The minimum goes out with the upgrade refusal even when the ordinary version header is
  // switched off.
  if (status == ProtocolVersion::upgradeRequiredStatus) {
    headers.emplace_back(std::string(ProtocolVersion::minimumHeader),
                         settings.minimumClientVersion);
  }
}

void RelaySimulator::State::record(const HttpRequest &request, int status, bool upgrade) {
  requests.push_back(
      {request.method, request.path(), status, request.header("x-protocol-version"), upgrade});
  keepNewest(requests, maxLogEntries);
  if (settings.verbose) {
    std::cerr << "relay-sim: " << (upgrade ? "WS " : "") << request.method << ' ' << request.path()
              << " -> " << status << std::endl;
  }
}

// A request without the header passes; it takes an announced version older than the minimum to be
// refused.
std::optional<HttpReply> RelaySimulator::State::versionRefusal(const HttpRequest &request) const {
  auto version = request.header("x-protocol-version");
  if (version && ProtocolVersion::isOlder(*version, settings.minimumClientVersion)) {
    return HttpReply::error(ProtocolVersion::upgradeRequiredStatus,
                            "protocol version " + *version + " is too old; " +
                                settings.minimumClientVersion + " or newer is needed");
  }
  return std::nullopt;
}

// The first entry that fits path and method wins, and an entry without a method fits whichever is
// used. remaining counts the uses: 2 answers twice and is then erased, while 0 or less skips the
// countdown and stays in force. The reply is copied out first because the erase destroys the
// entry.
std::optional<HttpReply> RelaySimulator::State::forcedAnswer(const HttpRequest &request) {
  for (auto it = forcedAnswers.begin(); it != forcedAnswers.end(); ++it) {
    if (it->path != request.path() || (it->method && *it->method != request.method)) {
      continue;
    }
    HttpReply reply = it->reply;
    if (it->remaining > 0 && --it->remaining == 0) {
      forcedAnswers.erase(it);
    }
    return reply;
  }
  return std::nullopt;
}

// Asking has an effect: a match uses up one of the entry's counted refusals, by the same countdown
// as in forcedAnswer.
std::optional<int> RelaySimulator::State::handshakeFault(std::string_view socket) {
  for (auto it = handshakeFaults.begin(); it != handshakeFaults.end(); ++it) {
    if (it->socket != socket) {
      continue;
    }
    int status = it->status;
    if (it->remaining > 0 && --it->remaining == 0) {
      handshakeFaults.erase(it);
    }
    return status;
  }
  return std::nullopt;
}

// A missing header, an unknown id and a wrong token give the same null, so callers can't tell them
// apart in their answer.
std::shared_ptr<Agent> RelaySimulator::State::authenticatedAgent(const HttpRequest &request) const {
  auto id = request.header("x-agent-id");
  auto token = bearerToken(request);
  if (!id || !token) {
    return nullptr;
  }
  auto found = agents.find(*id);
  if (found == agents.end() || !sameSecret(found->second->token, *token)) {
    return nullptr;
  }
  return found->second;
}

// A phone sends its pair's id and not its own, so clients is walked until one of that pair has the
// token. The token is what tells the phones of a pair apart.
std::shared_ptr<Client>
RelaySimulator::State::authenticatedClient(const HttpRequest &request) const {
  auto pairId = request.header("x-pair-id");
  auto token = bearerToken(request);
  if (!pairId || !token) {
    return nullptr;
  }
  for (const auto &[id, client] : clients) {
    if (client->pairId == *pairId && sameSecret(client->token, *token)) {
      return client;
    }
  }
  return nullptr;
}

// Null for an agent not yet paired, and for one whose pair was dissolved while a socket loop still
// holds the agent. The pointer leads into pairs, so it must not be used after a call that may
// erase the pair.
Pair *RelaySimulator::State::pairOf(const Agent &agent) {
  if (!agent.pairId) {
    return nullptr;
  }
  auto found = pairs.find(*agent.pairId);
  return found == pairs.end() ? nullptr : &found->second;
}

// The entry comes from the agent's own last report, but online and lastSeenAt are replaced by what
// the relay has seen, as a computer that lost its connection can't report that itself. Without
// such an entry a bare one is returned, so phones still see that the computer exists.
SealedAgent RelaySimulator::State::sealedAgent(const Agent &agent) const {
  if (agent.part) {
    for (const auto &entry : agent.part->agents) {
      if (entry.agentId == agent.id) {
        SealedAgent copy = entry;
        copy.online = agent.online;
        copy.lastSeenAt = agent.lastSeenAt;
        return copy;
      }
    }
  }
  return SealedAgent{agent.id, agent.online, agent.lastSeenAt, std::nullopt};
}

std::vector<SealedAgent> RelaySimulator::State::sealedAgents(const Pair &pair) const {
  std::vector<SealedAgent> list;
  for (const auto &agentId : pair.agentIds) {
    if (auto found = agents.find(agentId); found != agents.end()) {
      list.push_back(sealedAgent(*found->second));
    }
  }
  return list;
}

// One reporting computer is enough. apply creates the part on whichever event comes first, so even
// a notify makes this true.
bool RelaySimulator::State::hasSnapshot(const Pair &pair) const {
  return std::any_of(pair.agentIds.begin(), pair.agentIds.end(), [&](const std::string &id) {
    auto found = agents.find(id);
    return found != agents.end() && found->second->part.has_value();
  });
}

// Joins the parts in the order the computers were paired: 3 tasks from one and 2 from another give
// 5, with no check for ids in common. seq is the pair's own counter and not one from a part,
// because clientCall compares since with it.
SealedSnapshot RelaySimulator::State::mergedSnapshot(const Pair &pair) const {
  SealedSnapshot merged;
  for (const auto &agentId : pair.agentIds) {
    auto found = agents.find(agentId);
    if (found == agents.end()) {
      continue;
    }
    const Agent &agent = *found->second;
    merged.agents.push_back(sealedAgent(agent));
    if (!agent.part) {
      continue;
    }
    for (const auto &entry : agent.part->agents) {
      // The agent's own entry was added above with the relay's view of it; taking it again would
      // list the computer twice.
      if (entry.agentId != agent.id) {
        merged.agents.push_back(entry);
      }
    }
    const auto &part = *agent.part;
    merged.tasks.insert(merged.tasks.end(), part.tasks.begin(), part.tasks.end());
    merged.projects.insert(merged.projects.end(), part.projects.begin(), part.projects.end());
    merged.recentResults.insert(merged.recentResults.end(), part.recentResults.begin(),
                                part.recentResults.end());
    merged.recentMessages.insert(merged.recentMessages.end(), part.recentMessages.begin(),
                                 part.recentMessages.end());
  }
  merged.seq = pair.seq;
  merged.generatedAt = now();
  return merged;
}

void RelaySimulator::State::sendToPhones(const Pair &pair, std::string text) {
  // The pointers lead into the phones' connections lists, so those must not change before the
  // sending loop ends.
  std::vector<const ServerWebSocket *> sockets;
  for (const auto &clientId : pair.clientIds) {
    if (auto found = clients.find(clientId); found != clients.end()) {
      for (const auto &socket : found->second->connections) {
        sockets.push_back(&socket);
      }
    }
  }
  // Every phone but the last gets a copy; the last one takes the text itself.
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    sockets[i]->send(i + 1 == sockets.size() ? std::move(text) : text);
  }
}

// Call this once the change is in place. The higher seq stops the 304 for phones that ask with the
// old number, and the frame tells connected phones the new one.
void RelaySimulator::State::touch(Pair &pair) {
  ++pair.seq;
  sendToPhones(pair, ProtocolJSON::encode(ClientFrame::changedTo(pair.seq)));
}

// False means the computer is away, not yet ready or in the middle of losing results; a queued
// command then waits in unacked. With duplicateCommands the same text goes out twice, and the
// result is that of the first send.
bool RelaySimulator::State::deliver(Agent &agent, const SealedCommand &command) {
  if (!agent.connection || !agent.connection->isOpen() || !agent.ready || agent.losing) {
    return false;
  }
  RelayFrame frame;
  frame.command = command;
  const std::string text = ProtocolJSON::encode(frame);
  bool sent = agent.connection->send(text);
  if (duplicateCommands) {
    agent.connection->send(text);
  }
  return sent;
}

// Updates the part that mergedSnapshot reads. The payload that belongs to event.kind must be set,
// since it is dereferenced directly.
void RelaySimulator::State::apply(Agent &agent, SealedEvent event) {
  if (!agent.part) {
    agent.part = SealedSnapshot{};
  }
  auto &part = *agent.part;
  switch (event.kind) {
  case Event::Kind::snapshot:
    part = std::move(*event.snapshot);
    break;
  case Event::Kind::taskUpdated: {
    // An updated task keeps its place in the list, and an unknown one goes to the end.
    auto same = std::find_if(part.tasks.begin(), part.tasks.end(),
                             [&](const SealedTask &t) { return t.id == event.task->id; });
    if (same != part.tasks.end()) {
      *same = std::move(*event.task);
    } else {
      part.tasks.push_back(std::move(*event.task));
    }
    break;
  }
  case Event::Kind::taskRemoved:
    std::erase_if(part.tasks, [&](const SealedTask &t) { return t.id == *event.taskId; });
    break;
  case Event::Kind::commandResult:
    // An earlier result for the same command is removed and the new one appended, so the list
    // stays in order of arrival for the trimming. Messages below work the same way, by task.
    std::erase_if(part.recentResults, [&](const SealedResult &r) {
      return r.commandId == event.commandResult->commandId;
    });
    part.recentResults.push_back(std::move(*event.commandResult));
    keepNewest(part.recentResults, maxRecentResults);
    break;
  // Nothing to store: forwardEvent still passes the notification on, and its kind is noted below.
  case Event::Kind::notify:
    break;
  case Event::Kind::taskMessages:
    std::erase_if(part.recentMessages,
                  [&](const SealedMessages &m) { return m.taskId == event.taskMessages->taskId; });
    part.recentMessages.push_back(std::move(*event.taskMessages));
    keepNewest(part.recentMessages, maxRecentMessages);
    break;
  }
  agent.eventKinds.push_back(std::string(toWire(event.kind)));
  keepNewest(agent.eventKinds, maxLogEntries);
}

void RelaySimulator::State::handleAgentFrame(const std::shared_ptr<Agent> &agent,
                                             const ServerWebSocket &socket, std::string text) {
  // Events, the busiest frames and the largest (whole snapshots), are read straight from the
  // text; anything that reader leaves goes through the tree as before.
  try {
    auto frame = ProtocolJSON::readDirectly<AgentFrame>(text);
    const bool result = frame && frame->event.kind == Event::Kind::commandResult;
    // Plays out results lost on the way. With loseAgentResults at 2, the first result sets losing
    // and leaves 1; from then on what the computer sends is swallowed, acks included; the second
    // result brings the count to 0, ends the loss and drops the socket. With 1, a single result
    // does all of this at once.
    if (agent->losing || (loseAgentResults > 0 && result)) {
      agent->losing = true;
      if (result && --loseAgentResults <= 0) {
        loseAgentResults = 0;
        agent->losing = false;
        socket.drop();
      }
      return;
    }
    if (frame) {
      forwardEvent(*agent, std::move(frame->event), std::move(text));
      return;
    }
  } catch (const std::exception &) {
    // A frame that makes the direct reader throw is counted and not tried again through the tree.
    ++agent->badFrames;
    return;
  }
  // Text that isn't JSON, or has no string under "type", leaves type empty and ends in the else
  // branch below as one bad frame.
  Json json;
  std::string type;
  try {
    json = ProtocolJSON::parse(text);
    if (json.is_object() && json.contains("type") && json["type"].is_string()) {
      type = json["type"].get<std::string>();
    }
  } catch (const std::exception &) {
  }
  try {
    if (type == "ready") {
      auto ready = ProtocolJSON::decodeValue<AgentReadyFrame>(json);
      // ready must be set before the loop below, because deliver refuses without it. The hello
      // goes first, so the computer has its pair id and key envelope before the queued commands
      // arrive.
      agent->ready = true;
      agent->minClientProtocol = ready.minClientProtocol;
      RelayHelloFrame hello;
      hello.pairId = agent->pairId.value_or("");
      hello.keyEnvelope = agent->keyEnvelope;
      socket.send(ProtocolJSON::encode(hello));
      // Sending doesn't take a command out of unacked, so a computer that reconnects before its
      // ack was read gets the same command again.
      for (const auto &command : agent->unacked) {
        deliver(*agent, command);
      }
    } else if (type == "event") {
      auto frame = ProtocolJSON::decodeValue<AgentFrame>(json);
      forwardEvent(*agent, std::move(frame.event), std::move(text));
    } else if (type == "ack") {
      auto ack = ProtocolJSON::decodeValue<RelayAckFrame>(json);
      for (const auto &id : ack.commandIds) {
        // An id that matches no waiting command is still logged as acked.
        std::erase_if(agent->unacked, [&](const SealedCommand &c) { return c.id == id; });
        ackedCommandIds.push_back(id);
      }
      keepNewest(ackedCommandIds, maxLogEntries);
    } else {
      ++agent->badFrames;
    }
  } catch (const std::exception &) {
    ++agent->badFrames;
  }
}

// The part is updated before the phones are told, so one that fetches a snapshot on the changed
// frame finds the event in it. The text goes out as received, without being encoded again. For an
// agent without a pair the part is updated and nothing is sent.
void RelaySimulator::State::forwardEvent(Agent &agent, SealedEvent event, std::string text) {
  apply(agent, std::move(event));
  if (Pair *pair = pairOf(agent)) {
    sendToPhones(*pair, std::move(text));
    touch(*pair);
  }
}

// Leaves agent.connection set; serveAgent clears it when its loop ends.
void RelaySimulator::State::closeAgentConnection(Agent &agent, int code,
                                                 const std::string &reason) {
  if (agent.connection) {
    agent.connection->close(code, reason);
  }
}

// Takes the id by value because callers pass one stored in the pair's own map entry. That entry is
// erased early on, while the codes at the end must still be compared with the id.
void RelaySimulator::State::dissolve(std::string pairId) {
  auto found = pairs.find(pairId);
  if (found == pairs.end()) {
    return;
  }
  // The pair leaves the map before its sockets are closed, so a socket loop that ends later finds
  // no pair to touch.
  Pair pair = std::move(found->second);
  pairs.erase(found);
  for (const auto &agentId : pair.agentIds) {
    if (auto agent = agents.find(agentId); agent != agents.end()) {
      closeAgentConnection(*agent->second, 4001, "pair revoked");
      agents.erase(agent);
    }
  }
  for (const auto &clientId : pair.clientIds) {
    if (auto client = clients.find(clientId); client != clients.end()) {
      for (const auto &socket : client->second->connections) {
        socket.close(4001, "pair revoked");
      }
      clients.erase(client);
    }
  }
  // Removes open invitations to this pair. Registration codes hold no pairId and don't match.
  std::erase_if(codes, [&](const auto &entry) { return entry.second.pairId == pairId; });
}

void RelaySimulator::State::revokeAgent(const std::string &agentId) {
  auto found = agents.find(agentId);
  if (found == agents.end()) {
    return;
  }
  // This copy keeps the agent alive past the erase, as its connection and pairId are still needed.
  auto agent = found->second;
  agents.erase(found);
  closeAgentConnection(*agent, 4001, "revoked");
  // An unclaimed registration code would otherwise point to an agent that is gone.
  std::erase_if(codes, [&](const auto &entry) { return entry.second.agentId == agentId; });
  if (Pair *pair = pairOf(*agent)) {
    std::erase(pair->agentIds, agentId);
    // The last computer takes the whole pair with it, phones included. Otherwise the phones are
    // told that the pair changed.
    if (pair->agentIds.empty()) {
      dissolve(pair->id);
    } else {
      touch(*pair);
    }
  }
}

// Also drops the devices this phone registered. If it was the last phone, the pair is dissolved
// and its computers lose their registration too.
void RelaySimulator::State::revokeClient(const std::string &clientId) {
  auto found = clients.find(clientId);
  if (found == clients.end()) {
    return;
  }
  auto client = found->second;
  clients.erase(found);
  for (const auto &socket : client->connections) {
    socket.close(4001, "revoked");
  }
  auto pair = pairs.find(client->pairId);
  if (pair == pairs.end()) {
    return;
  }
  std::erase(pair->second.clientIds, clientId);
  std::erase_if(pair->second.devices, [&](const Device &d) { return d.clientId == clientId; });
  if (pair->second.clientIds.empty()) {
    dissolve(pair->first);
  }
}

// Keeps clients and pair.clientIds in step, which the at() lookups in the routes depend on. It
// doesn't call touch; that is left to the caller, who knows whether other phones need to hear of
// it.
std::shared_ptr<Client> RelaySimulator::State::newClient(Pair &pair,
                                                         std::optional<Sealed> sealedName) {
  auto client = std::make_shared<Client>();
  client->id = randomId("client-");
  client->token = randomToken();
  client->pairId = pair.id;
  client->sealedName = std::move(sealedName);
  client->addedAt = now();
  clients[client->id] = client;
  pair.clientIds.push_back(client->id);
  return client;
}

} // namespace kestro::sim
