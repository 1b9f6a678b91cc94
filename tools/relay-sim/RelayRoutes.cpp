/*
 * Answers the relay's ordinary HTTP paths by reading or changing the shared maps of agents,
 * clients, pairs, codes and previews. route checks the protocol version and picks a handler by the
 * first path segment. The agent and client handlers turn away an unknown path before they check
 * credentials, then look at the method and do the work. A computer registers and gets a code, a
 * phone claims that code and so creates the pair, and later calls mostly act through that pair. No
 * function here suspends, so a request's checks and changes aren't split by another coroutine on
 * the same thread.
 */
#include "relay-sim/RelayState.hpp"

#include <algorithm>
#include <stdexcept>

#include "protocol/relay/ProtocolVersion.hpp"

namespace kestro::sim {

// A "*" stands for exactly one segment, whatever its text. The sizes are compared first, which
// keeps segments[i] in range: {"agent", "uploads", "*"} matches agent/uploads/u1 but neither
// agent/uploads nor agent/uploads/u1/x.
bool relay::is(const HttpRequest &request, std::initializer_list<std::string_view> pattern) {
  if (request.segments.size() != pattern.size()) {
    return false;
  }
  std::size_t i = 0;
  for (auto part : pattern) {
    if (part != "*" && request.segments[i] != part) {
      return false;
    }
    ++i;
  }
  return true;
}

using namespace relay;

// Needs at least one path segment, since front() on an empty list is undefined; handleRequest
// answers the bare root itself. The version check comes ahead of the handlers, so an outdated
// caller gets the upgrade refusal even with bad credentials or an unknown path.
HttpReply RelaySimulator::State::route(const HttpRequest &request) {
  if (auto refusal = versionRefusal(request)) {
    return *refusal;
  }
  const std::string &area = request.segments.front();
  try {
    if (area == "agent") {
      return agentCall(request);
    }
    if (area == "pair") {
      return pairCall(request);
    }
    if (area == "client") {
      return clientCall(request);
    }
  } catch (const DecodingError &error) {
    // The handlers decode a body before they change a map, so a request that ends here has left
    // the state as it was.
    return HttpReply::error(400, std::string("bad request body: ") + error.what());
  }
  return notFound();
}

HttpReply RelaySimulator::State::agentCall(const HttpRequest &request) {
  if (is(request, {"agent", "register"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    auto agent = std::make_shared<Agent>();
    agent->id = randomId("agent-");
    agent->token = randomToken();
    agent->registeredAt = now();
    agent->lastSeenAt = agent->registeredAt;
    agents[agent->id] = agent;
    std::string code = randomCode();
    // A registration code names the agent and no pair; an invitation, further down, names the pair
    // and no agent. pairCall relies on exactly one of the two being set.
    codes[code] = Code{agent->id, std::nullopt, SystemClock::now() + codeLifetime};
    return jsonReply(201,
                     AgentRegisterResponse{agent->id, agent->token, code, later(codeLifetime)});
  }

  // This list and the branches below must be kept in step. A path missing here gets a 404 before
  // its branch is reached, and one listed without a branch would fall through to the preview
  // deletion at the end.
  const bool known = is(request, {"agent", "invite"}) || is(request, {"agent", "devices"}) ||
                     is(request, {"agent", "uploads", "*"}) ||
                     is(request, {"agent", "artifacts", "*"}) ||
                     is(request, {"agent", "artifact", "*"}) ||
                     is(request, {"agent", "previews"}) || is(request, {"agent", "previews", "*"});
  if (!known) {
    return notFound();
  }
  auto agent = authenticatedAgent(request);
  if (!agent) {
    return unauthorized();
  }
  Pair *pair = pairOf(*agent);

  if (is(request, {"agent", "invite"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    if (!pair) {
      return HttpReply::error(409, "this computer belongs to no pair");
    }
    std::string code = randomCode();
    codes[code] = Code{std::nullopt, pair->id, SystemClock::now() + codeLifetime};
    return jsonReply(201, AgentInviteResponse{code, later(codeLifetime)});
  }
  if (is(request, {"agent", "devices"})) {
    if (request.method != "GET") {
      return wrongMethod();
    }
    if (!pair) {
      return HttpReply::error(409, "this computer belongs to no pair");
    }
    AgentDevicesResponse response;
    for (const auto &device : pair->devices) {
      response.devices.push_back({device.registration.sealedName, device.registration.platform,
                                  device.lastSeenAt, device.clientId});
    }
    // at() throws on a missing id, so this relies on clientIds naming phones that are still in
    // clients. newClient adds to both, and revokeClient and dissolve remove from both.
    for (const auto &clientId : pair->clientIds) {
      const auto &client = *clients.at(clientId);
      response.clients.push_back({client.id, client.sealedName, client.addedAt});
    }
    return jsonReply(200, response);
  }
  if (is(request, {"agent", "uploads", "*"})) {
    if (request.method != "GET") {
      return wrongMethod();
    }
    if (!pair) {
      return notFound();
    }
    auto found = pair->uploads.find(request.segments[2]);
    if (found == pair->uploads.end()) {
      return HttpReply::error(404, "no such upload");
    }
    return HttpReply::bytes(200, found->second, "application/octet-stream");
  }
  if (is(request, {"agent", "artifacts", "*"}) || is(request, {"agent", "artifact", "*"})) {
    if (request.method != "PUT") {
      return wrongMethod();
    }
    const std::string &id = request.segments[2];
    // A second PUT under the same id replaces the bytes. They are kept with the agent, so two
    // computers can use one id without overwriting each other.
    agent->artifacts[id] = request.body;
    return jsonReply(201, ArtifactUploadResponse{id, static_cast<std::int64_t>(request.body.size()),
                                                 later(storageLifetime)});
  }
  if (is(request, {"agent", "previews"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    // An absent body is decoded as an empty object instead of failing as malformed JSON.
    auto body =
        ProtocolJSON::decode<PreviewCreateRequest>(request.body.empty() ? "{}" : request.body);
    const auto lifetime = std::chrono::duration_cast<SystemClock::duration>(settings.previewLifetime);
    Preview preview{randomId("pv-"), agent->id, body.title, later(lifetime),
                    SystemClock::now() + lifetime, {}, {}};
    previews[preview.id] = preview;
    return jsonReply(201, PreviewCreateResponse{preview.id, preview.expiresAt});
  }
  // agent/previews/<id>
  if (request.method != "DELETE") {
    return wrongMethod();
  }
  auto found = previews.find(request.segments[2]);
  // Another agent's preview gets the same 404 as one that doesn't exist, so the answer doesn't
  // tell that the id is in use.
  if (found == previews.end() || found->second.agentId != agent->id) {
    return HttpReply::error(404, "no such preview");
  }
  // The tunnels are closed while the entry still holds them; after the erase there would be no
  // list left to walk.
  for (const auto &tunnel : found->second.tunnels) {
    tunnel->socket.close(1000, "preview deleted");
  }
  previews.erase(found);
  return HttpReply::empty(204);
}

// Pairing has three outcomes. A claim with a registration code makes a new pair of that computer
// and the calling phone. A known phone that posts a registration code to pair/agents adds the
// computer to its own pair. A claim with an invitation code adds a new phone to the pair that
// issued it. Success uses the code up, while a refusal such as a missing key envelope leaves it in
// place for another try.
HttpReply RelaySimulator::State::pairCall(const HttpRequest &request) {
  if (is(request, {"pair", "claim"}) || is(request, {"pair", "agents"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    const bool joining = is(request, {"pair", "agents"});
    std::shared_ptr<Client> client;
    if (joining) {
      client = authenticatedClient(request);
      if (!client) {
        return unauthorized();
      }
    }
    auto claim = ProtocolJSON::decode<PairClaimRequest>(request.body);
    auto found = codes.find(claim.code);
    if (found == codes.end()) {
      return HttpReply::error(404, "unknown pairing code");
    }
    // A code is still good at the exact moment it expires. One found later is dropped on the spot,
    // so a second try gets 404 instead of 410.
    if (found->second.expiresAt < SystemClock::now()) {
      codes.erase(found);
      return HttpReply::error(410, "pairing code expired");
    }
    Code code = found->second;
    if (joining) {
      if (!code.agentId) {
        return HttpReply::error(409, "an invitation is claimed, not joined");
      }
      if (!claim.keyEnvelope) {
        return HttpReply::error(400, "joining a computer needs a key envelope");
      }
    }
    if (code.agentId) {
      auto agent = agents.find(*code.agentId);
      if (agent == agents.end()) {
        codes.erase(found);
        return HttpReply::error(404, "unknown pairing code");
      }
      if (agent->second->pairId) {
        return HttpReply::error(409, "the computer is already paired");
      }
      codes.erase(found);
      Pair *pair = nullptr;
      if (joining) {
        pair = &pairs.at(client->pairId);
      } else {
        std::string pairId = randomId("pair-");
        pair = &pairs[pairId];
        pair->id = pairId;
      }
      pair->agentIds.push_back(agent->second->id);
      agent->second->pairId = pair->id;
      // The envelope is stored as sent and reaches the computer in the hello that answers its
      // ready frame.
      agent->second->keyEnvelope = claim.keyEnvelope;
      // Phones already in the pair must hear of the added computer. A new pair has no connected
      // phone yet, so a first claim needs no touch.
      if (joining) {
        touch(*pair);
        return jsonReply(201, PairAgentsResponse{sealedAgent(*agent->second)});
      }
      client = newClient(*pair, claim.sealedName);
      return jsonReply(201, PairClaimResponse{pair->id, client->token, sealedAgents(*pair)});
    }
    // Without an agentId the code came from an invitation, so pairId is set. The code is spent
    // even if its pair turns out to be gone.
    auto pair = pairs.find(*code.pairId);
    codes.erase(found);
    if (pair == pairs.end()) {
      return HttpReply::error(404, "unknown pairing code");
    }
    client = newClient(pair->second, claim.sealedName);
    touch(pair->second);
    return jsonReply(201,
                     PairClaimResponse{pair->first, client->token, sealedAgents(pair->second)});
  }

  if (is(request, {"pair", "revoke"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    // The header decides who is leaving. With it the caller must prove to be that computer, and a
    // failed check isn't tried again as a phone.
    if (request.header("x-agent-id")) {
      auto agent = authenticatedAgent(request);
      if (!agent) {
        return unauthorized();
      }
      revokeAgent(agent->id);
      return HttpReply::empty(204);
    }
    auto client = authenticatedClient(request);
    if (!client) {
      return unauthorized();
    }
    revokeClient(client->id);
    return HttpReply::empty(204);
  }

  if (is(request, {"pair", "clients", "*"})) {
    if (request.method != "DELETE") {
      return wrongMethod();
    }
    auto agent = authenticatedAgent(request);
    if (!agent) {
      return unauthorized();
    }
    Pair *pair = pairOf(*agent);
    const std::string &clientId = request.segments[2];
    if (!pair || std::find(pair->clientIds.begin(), pair->clientIds.end(), clientId) ==
                     pair->clientIds.end()) {
      return HttpReply::error(404, "no such phone in this pair");
    }
    // revokeClient dissolves a pair that loses its last phone, which would also erase the computer
    // that is asking. The last phone can still leave through pair/revoke.
    if (pair->clientIds.size() == 1) {
      return HttpReply::error(409, "the last phone of a pair cannot be removed alone");
    }
    revokeClient(clientId);
    return HttpReply::empty(204);
  }
  return notFound();
}

HttpReply RelaySimulator::State::clientCall(const HttpRequest &request) {
  const bool known = is(request, {"client", "snapshot"}) || is(request, {"client", "commands"}) ||
                     is(request, {"client", "devices"}) || is(request, {"client", "clients"}) ||
                     is(request, {"client", "uploads", "*"}) ||
                     is(request, {"client", "artifacts", "*"});
  if (!known) {
    return notFound();
  }
  auto client = authenticatedClient(request);
  if (!client) {
    return unauthorized();
  }
  // at() finds the pair because dissolve removes a pair's phones along with it, so a phone that
  // authenticates still has one.
  Pair &pair = pairs.at(client->pairId);

  if (is(request, {"client", "snapshot"})) {
    if (request.method != "GET") {
      return wrongMethod();
    }
    std::int64_t since = 0;
    if (auto text = request.query.find("since"); text != request.query.end()) {
      try {
        std::size_t used = 0;
        since = std::stoll(text->second, &used);
        // stoll stops at the first character it can't use, so "12abc" gives 12 with used at 2 of
        // 5. Throwing here sends that to the same 400 as text without digits or a number out of
        // range.
        if (used != text->second.size()) {
          throw std::invalid_argument("since");
        }
      } catch (const std::exception &) {
        return HttpReply::error(400, "since must be an integer");
      }
    }
    // The phone already has this state: with seq at 7, since=7 gets 304 and since=6 gets the
    // snapshot.
    if (pair.seq <= since) {
      return HttpReply::empty(304);
    }
    if (!hasSnapshot(pair)) {
      return HttpReply::json(200, "null");
    }
    return jsonReply(200, mergedSnapshot(pair));
  }
  if (is(request, {"client", "commands"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    auto command = ProtocolJSON::decode<SealedCommand>(request.body);
    auto found = agents.find(command.agentId);
    // pairId is optional and an empty one equals no string, so an unpaired computer gets the same
    // 404 as one of another pair.
    if (found == agents.end() || found->second->pairId != pair.id) {
      return HttpReply::error(404, "no such computer in this pair");
    }
    Agent &agent = *found->second;
    if (agent.minClientProtocol) {
      // A phone that sends no version counts as legacy here, whereas versionRefusal lets a missing
      // header pass.
      auto version =
          request.header("x-protocol-version").value_or(std::string(ProtocolVersion::legacy));
      if (ProtocolVersion::isOlder(version, *agent.minClientProtocol)) {
        return HttpReply::error(ProtocolVersion::upgradeRequiredStatus,
                                "this computer needs phones of protocol " +
                                    *agent.minClientProtocol + " or newer");
      }
    }
    // A command posted again replaces its earlier copy and moves to the end, so a retry doesn't
    // queue it twice. It is queued before delivery: what can't be sent now goes out when the
    // computer next reports ready, unless it was trimmed by then.
    std::erase_if(agent.unacked, [&](const SealedCommand &c) { return c.id == command.id; });
    agent.unacked.push_back(command);
    keepNewest(agent.unacked, maxUnackedCommands);
    const bool delivered = deliver(agent, command);
    return jsonReply(202, CommandAccepted{command.id, delivered});
  }
  if (is(request, {"client", "devices"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    auto registration = ProtocolJSON::decode<DeviceRegistration>(request.body);
    // One entry per token: registering it again replaces the old entry, even if another phone of
    // the pair made it, and the new one carries this phone's id.
    std::erase_if(pair.devices,
                  [&](const Device &d) { return d.registration.token == registration.token; });
    pair.devices.push_back({registration, client->id, now()});
    return HttpReply::empty(204);
  }
  if (is(request, {"client", "clients"})) {
    if (request.method != "GET") {
      return wrongMethod();
    }
    PairClientsResponse response;
    for (const auto &clientId : pair.clientIds) {
      const auto &member = *clients.at(clientId);
      response.clients.push_back(
          {member.id, member.sealedName, member.addedAt, member.id == client->id});
    }
    return jsonReply(200, response);
  }
  if (is(request, {"client", "uploads", "*"})) {
    if (request.method != "PUT") {
      return wrongMethod();
    }
    const std::string &id = request.segments[2];
    // Kept with the pair and not the phone, so a computer of the pair finds it through
    // agent/uploads whichever phone sent it.
    pair.uploads[id] = request.body;
    return jsonReply(201, ArtifactUploadResponse{id, static_cast<std::int64_t>(request.body.size()),
                                                 later(storageLifetime)});
  }
  // client/artifacts/<id>
  if (request.method != "GET") {
    return wrongMethod();
  }
  // Artifacts are stored per computer, so the pair's computers are searched in the order they
  // joined and the first match wins. X-Agent-Id tells the phone whose copy it got.
  for (const auto &agentId : pair.agentIds) {
    auto agent = agents.find(agentId);
    if (agent == agents.end()) {
      continue;
    }
    if (auto found = agent->second->artifacts.find(request.segments[2]);
        found != agent->second->artifacts.end()) {
      HttpReply reply = HttpReply::bytes(200, found->second, "application/octet-stream");
      reply.headers.emplace_back("X-Agent-Id", agentId);
      return reply;
    }
  }
  return HttpReply::error(404, "no such artifact");
}

} // namespace kestro::sim
