#include "relay-sim/RelaySimulator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <vector>

#include "protocol/Crypto.hpp"
#include "protocol/ProtocolVersion.hpp"
#include "protocol/RelayBodies.hpp"
#include "protocol/RelayFrame.hpp"
#include "util/Base64URL.hpp"

namespace kestro::sim {

namespace {

using SystemClock = std::chrono::system_clock;

constexpr std::chrono::minutes codeLifetime{10};
constexpr std::chrono::hours storageLifetime{24 * 7};
constexpr std::chrono::hours previewLifetime{1};
constexpr std::size_t maxUnackedCommands = 500;
constexpr std::size_t maxRecentResults = 50;
constexpr std::size_t maxRecentMessages = 20;
constexpr std::size_t maxLogEntries = 1000;

std::string now() { return ProtocolJSON::timestamp(SystemClock::now()); }
std::string later(SystemClock::duration span) {
  return ProtocolJSON::timestamp(SystemClock::now() + span);
}

std::string randomId(std::string_view prefix) {
  return std::string(prefix) + crypto::hex(crypto::randomBytes(8));
}
std::string randomToken() { return Base64URL::encode(crypto::randomBytes(32)); }
std::string randomCode() {
  static constexpr std::string_view alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::string code;
  for (auto byte : crypto::randomBytes(8)) {
    code += alphabet[byte % alphabet.size()];
  }
  return code;
}

template <typename T> void keepNewest(std::vector<T> &list, std::size_t limit) {
  if (list.size() > limit) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
  }
}
template <typename T> void keepNewest(std::deque<T> &list, std::size_t limit) {
  while (list.size() > limit) {
    list.pop_front();
  }
}

bool sameSecret(std::string_view a, std::string_view b) {
  return crypto::constantTimeEqual(crypto::bytesOf(a), crypto::bytesOf(b));
}

std::optional<std::string> bearerToken(const HttpRequest &request) {
  auto value = request.header("authorization");
  constexpr std::string_view prefix = "Bearer ";
  if (!value || value->size() <= prefix.size() || value->compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return value->substr(prefix.size());
}

Json jsonOrNull(const std::optional<std::string> &value) {
  return value ? Json(*value) : Json(nullptr);
}

struct Agent {
  std::string id;
  std::string token;
  std::optional<std::string> pairId;
  std::string registeredAt;
  std::string lastSeenAt;
  bool online = false;
  std::optional<KeyEnvelope> keyEnvelope;
  std::optional<std::string> minClientProtocol;
  std::optional<ServerWebSocket> connection;
  bool ready = false;
  std::deque<SealedCommand> unacked;
  // The computer's state as its events built it up, sealed as it came.
  std::optional<SealedSnapshot> part;
  std::map<std::string, std::string> artifacts;
  int badFrames = 0;
  std::deque<std::string> eventKinds;
};

struct Client {
  std::string id;
  std::string token;
  std::string pairId;
  std::optional<Sealed> sealedName;
  std::string addedAt;
  std::vector<ServerWebSocket> connections;
};

struct Device {
  DeviceRegistration registration;
  std::string clientId;
  std::string lastSeenAt;
};

struct Pair {
  std::string id;
  std::vector<std::string> agentIds;
  std::vector<std::string> clientIds;
  std::int64_t seq = 0;
  std::vector<Device> devices;
  std::map<std::string, std::string> uploads;
};

struct Code {
  // A new pair's code names the registered computer; an invitation names the pair.
  std::optional<std::string> agentId;
  std::optional<std::string> pairId;
  SystemClock::time_point expiresAt;
};

struct Preview {
  std::string id;
  std::string agentId;
  std::optional<std::string> title;
  std::string expiresAt;
  std::vector<ServerWebSocket> tunnels;
};

struct HandshakeFault {
  std::string socket; // "agent", "client" or "tunnel"
  int status = 0;
  int remaining = -1; // -1: until reset
};

struct ForcedAnswer {
  std::optional<std::string> method;
  std::string path;
  HttpReply reply;
  int remaining = -1;
};

struct RequestRecord {
  std::string method;
  std::string path;
  int status = 0;
  std::optional<std::string> protocolVersion;
  bool upgrade = false;
};

// A control request that cannot be applied.
class ControlError : public Error {
public:
  using Error::Error;
};

} // namespace

struct RelaySimulator::State {
  Executor executor;
  RelaySettings initial;
  RelaySettings settings;
  std::map<std::string, std::shared_ptr<Agent>> agents;
  std::map<std::string, std::shared_ptr<Client>> clients;
  std::map<std::string, Pair> pairs;
  std::map<std::string, Code> codes;
  std::map<std::string, Preview> previews;
  std::vector<HandshakeFault> handshakeFaults;
  std::vector<ForcedAnswer> forcedAnswers;
  bool duplicateCommands = false;
  std::deque<RequestRecord> requests;
  std::deque<std::string> ackedCommandIds;

  State(Executor executor, RelaySettings settings)
      : executor(std::move(executor)), initial(settings), settings(std::move(settings)) {
    if (this->settings.refuseAgentHandshake) {
      handshakeFaults.push_back({"agent", *this->settings.refuseAgentHandshake, -1});
    }
  }

  // ---- answers ------------------------------------------------------------------------------

  void addVersionHeaders(HeaderList &headers, int status) const {
    if (settings.sendsVersionHeader) {
      headers.emplace_back(std::string(ProtocolVersion::header), settings.protocolVersion);
    }
    if (status == ProtocolVersion::upgradeRequiredStatus) {
      headers.emplace_back(std::string(ProtocolVersion::minimumHeader),
                           settings.minimumClientVersion);
    }
  }

  void record(const HttpRequest &request, int status, bool upgrade) {
    requests.push_back(
        {request.method, request.path(), status, request.header("x-protocol-version"), upgrade});
    keepNewest(requests, maxLogEntries);
    if (settings.verbose) {
      std::cerr << "relay-sim: " << (upgrade ? "WS " : "") << request.method << ' '
                << request.path() << " -> " << status << std::endl;
    }
  }

  // 412 for a caller that announces a version older than the relay takes.
  std::optional<HttpReply> versionRefusal(const HttpRequest &request) const {
    auto version = request.header("x-protocol-version");
    if (version && ProtocolVersion::isOlder(*version, settings.minimumClientVersion)) {
      return HttpReply::error(ProtocolVersion::upgradeRequiredStatus,
                              "protocol version " + *version + " is too old; " +
                                  settings.minimumClientVersion + " or newer is needed");
    }
    return std::nullopt;
  }

  std::optional<HttpReply> forcedAnswer(const HttpRequest &request) {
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

  std::optional<int> handshakeFault(std::string_view socket) {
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

  // ---- credentials --------------------------------------------------------------------------

  std::shared_ptr<Agent> authenticatedAgent(const HttpRequest &request) const {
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

  std::shared_ptr<Client> authenticatedClient(const HttpRequest &request) const {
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

  Pair *pairOf(const Agent &agent) {
    if (!agent.pairId) {
      return nullptr;
    }
    auto found = pairs.find(*agent.pairId);
    return found == pairs.end() ? nullptr : &found->second;
  }

  // ---- what phones see ----------------------------------------------------------------------

  SealedAgent sealedAgent(const Agent &agent) const {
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

  std::vector<SealedAgent> sealedAgents(const Pair &pair) const {
    std::vector<SealedAgent> list;
    for (const auto &agentId : pair.agentIds) {
      if (auto found = agents.find(agentId); found != agents.end()) {
        list.push_back(sealedAgent(*found->second));
      }
    }
    return list;
  }

  bool hasSnapshot(const Pair &pair) const {
    return std::any_of(pair.agentIds.begin(), pair.agentIds.end(), [&](const std::string &id) {
      auto found = agents.find(id);
      return found != agents.end() && found->second->part.has_value();
    });
  }

  // Every computer's part of the pair's state, in the order they joined.
  SealedSnapshot mergedSnapshot(const Pair &pair) const {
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

  void sendToPhones(const Pair &pair, const std::string &text) {
    for (const auto &clientId : pair.clientIds) {
      if (auto found = clients.find(clientId); found != clients.end()) {
        for (const auto &socket : found->second->connections) {
          socket.send(text);
        }
      }
    }
  }

  // The pair's state changed: a new sequence number for the phones.
  void touch(Pair &pair) {
    ++pair.seq;
    sendToPhones(pair, ProtocolJSON::encode(ClientFrame::changedTo(pair.seq)));
  }

  // ---- computers ----------------------------------------------------------------------------

  bool deliver(Agent &agent, const SealedCommand &command) {
    if (!agent.connection || !agent.connection->isOpen() || !agent.ready) {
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

  void apply(Agent &agent, const SealedEvent &event) {
    if (!agent.part) {
      agent.part = SealedSnapshot{};
    }
    auto &part = *agent.part;
    switch (event.kind) {
    case Event::Kind::snapshot:
      part = *event.snapshot;
      break;
    case Event::Kind::taskUpdated: {
      auto same = std::find_if(part.tasks.begin(), part.tasks.end(),
                               [&](const SealedTask &t) { return t.id == event.task->id; });
      if (same != part.tasks.end()) {
        *same = *event.task;
      } else {
        part.tasks.push_back(*event.task);
      }
      break;
    }
    case Event::Kind::taskRemoved:
      std::erase_if(part.tasks, [&](const SealedTask &t) { return t.id == *event.taskId; });
      break;
    case Event::Kind::commandResult:
      std::erase_if(part.recentResults, [&](const SealedResult &r) {
        return r.commandId == event.commandResult->commandId;
      });
      part.recentResults.push_back(*event.commandResult);
      keepNewest(part.recentResults, maxRecentResults);
      break;
    case Event::Kind::notify:
      break;
    case Event::Kind::taskMessages:
      std::erase_if(part.recentMessages, [&](const SealedMessages &m) {
        return m.taskId == event.taskMessages->taskId;
      });
      part.recentMessages.push_back(*event.taskMessages);
      keepNewest(part.recentMessages, maxRecentMessages);
      break;
    }
    agent.eventKinds.push_back(std::string(toWire(event.kind)));
    keepNewest(agent.eventKinds, maxLogEntries);
  }

  void handleAgentFrame(const std::shared_ptr<Agent> &agent, const ServerWebSocket &socket,
                        const std::string &text) {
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
        agent->ready = true;
        agent->minClientProtocol = ready.minClientProtocol;
        RelayHelloFrame hello;
        hello.pairId = agent->pairId.value_or("");
        hello.keyEnvelope = agent->keyEnvelope;
        socket.send(ProtocolJSON::encode(hello));
        for (const auto &command : agent->unacked) {
          deliver(*agent, command);
        }
      } else if (type == "event") {
        auto frame = ProtocolJSON::decodeValue<AgentFrame>(json);
        apply(*agent, frame.event);
        if (Pair *pair = pairOf(*agent)) {
          sendToPhones(*pair, text);
          touch(*pair);
        }
      } else if (type == "ack") {
        auto ack = ProtocolJSON::decodeValue<RelayAckFrame>(json);
        for (const auto &id : ack.commandIds) {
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

  void closeAgentConnection(Agent &agent, int code, const std::string &reason) {
    if (agent.connection) {
      agent.connection->close(code, reason);
    }
  }

  void dissolve(std::string pairId) {
    auto found = pairs.find(pairId);
    if (found == pairs.end()) {
      return;
    }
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
    std::erase_if(codes, [&](const auto &entry) { return entry.second.pairId == pairId; });
  }

  // The computer's registration ends; a pair left without computers ends with it.
  void revokeAgent(const std::string &agentId) {
    auto found = agents.find(agentId);
    if (found == agents.end()) {
      return;
    }
    auto agent = found->second;
    agents.erase(found);
    closeAgentConnection(*agent, 4001, "revoked");
    std::erase_if(codes, [&](const auto &entry) { return entry.second.agentId == agentId; });
    if (Pair *pair = pairOf(*agent)) {
      std::erase(pair->agentIds, agentId);
      if (pair->agentIds.empty()) {
        dissolve(pair->id);
      } else {
        touch(*pair);
      }
    }
  }

  // The phone leaves its pair; a pair left without phones ends with it.
  void revokeClient(const std::string &clientId) {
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

  std::shared_ptr<Client> newClient(Pair &pair, std::optional<Sealed> sealedName) {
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

  // ---- HTTP paths ---------------------------------------------------------------------------

  HttpReply route(const HttpRequest &request);
  HttpReply agentCall(const HttpRequest &request);
  HttpReply pairCall(const HttpRequest &request);
  HttpReply clientCall(const HttpRequest &request);
  HttpReply control(const HttpRequest &request);
  Json dump() const;
};

namespace {

HttpReply notFound() { return HttpReply::error(404, "not found"); }
HttpReply wrongMethod() { return HttpReply::error(405, "method not allowed"); }
HttpReply unauthorized() { return HttpReply::error(401, "unknown or missing credentials"); }

template <typename T> HttpReply jsonReply(int status, const T &body) {
  return HttpReply::json(status, ProtocolJSON::encode(body));
}

bool is(const HttpRequest &request, std::initializer_list<std::string_view> pattern) {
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

} // namespace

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
    codes[code] = Code{agent->id, std::nullopt, SystemClock::now() + codeLifetime};
    return jsonReply(201,
                     AgentRegisterResponse{agent->id, agent->token, code, later(codeLifetime)});
  }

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
    agent->artifacts[id] = request.body;
    return jsonReply(201, ArtifactUploadResponse{id, static_cast<std::int64_t>(request.body.size()),
                                                 later(storageLifetime)});
  }
  if (is(request, {"agent", "previews"})) {
    if (request.method != "POST") {
      return wrongMethod();
    }
    auto body =
        ProtocolJSON::decode<PreviewCreateRequest>(request.body.empty() ? "{}" : request.body);
    Preview preview{randomId("pv-"), agent->id, body.title, later(previewLifetime), {}};
    previews[preview.id] = preview;
    return jsonReply(201, PreviewCreateResponse{preview.id, preview.expiresAt});
  }
  // agent/previews/<id>
  if (request.method != "DELETE") {
    return wrongMethod();
  }
  auto found = previews.find(request.segments[2]);
  if (found == previews.end() || found->second.agentId != agent->id) {
    return HttpReply::error(404, "no such preview");
  }
  for (const auto &tunnel : found->second.tunnels) {
    tunnel.close(1000, "preview deleted");
  }
  previews.erase(found);
  return HttpReply::empty(204);
}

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
      agent->second->keyEnvelope = claim.keyEnvelope;
      if (joining) {
        touch(*pair);
        return jsonReply(201, PairAgentsResponse{sealedAgent(*agent->second)});
      }
      client = newClient(*pair, claim.sealedName);
      return jsonReply(201, PairClaimResponse{pair->id, client->token, sealedAgents(*pair)});
    }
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
        if (used != text->second.size()) {
          throw std::invalid_argument("since");
        }
      } catch (const std::exception &) {
        return HttpReply::error(400, "since must be an integer");
      }
    }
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
    if (found == agents.end() || found->second->pairId != pair.id) {
      return HttpReply::error(404, "no such computer in this pair");
    }
    Agent &agent = *found->second;
    if (agent.minClientProtocol) {
      auto version =
          request.header("x-protocol-version").value_or(std::string(ProtocolVersion::legacy));
      if (ProtocolVersion::isOlder(version, *agent.minClientProtocol)) {
        return HttpReply::error(ProtocolVersion::upgradeRequiredStatus,
                                "this computer needs phones of protocol " +
                                    *agent.minClientProtocol + " or newer");
      }
    }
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
    pair.uploads[id] = request.body;
    return jsonReply(201, ArtifactUploadResponse{id, static_cast<std::int64_t>(request.body.size()),
                                                 later(storageLifetime)});
  }
  // client/artifacts/<id>
  if (request.method != "GET") {
    return wrongMethod();
  }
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

// ---- control ------------------------------------------------------------------------------------

namespace {

int intMember(const Json &object, const char *key, int fallback) {
  if (!object.contains(key)) {
    return fallback;
  }
  if (!object[key].is_number_integer()) {
    throw ControlError(std::string(key) + " must be an integer");
  }
  return object[key].get<int>();
}

std::optional<std::string> textMember(const Json &object, const char *key) {
  if (!object.contains(key)) {
    return std::nullopt;
  }
  if (!object[key].is_string()) {
    throw ControlError(std::string(key) + " must be a string");
  }
  return object[key].get<std::string>();
}

const Json &objectMember(const Json &control, const char *key) {
  if (!control[key].is_object()) {
    throw ControlError(std::string(key) + " must be an object");
  }
  return control[key];
}

} // namespace

HttpReply RelaySimulator::State::control(const HttpRequest &request) {
  if (is(request, {"_sim", "state"})) {
    if (request.method != "GET") {
      return wrongMethod();
    }
    return HttpReply::json(200, dump().dump(2, ' ', false, Json::error_handler_t::replace));
  }
  if (!is(request, {"_sim", "control"})) {
    return notFound();
  }
  if (request.method != "POST") {
    return wrongMethod();
  }
  Json control;
  try {
    control = Json::parse(request.body);
  } catch (const Json::exception &error) {
    return HttpReply::error(400, std::string("control body is not JSON: ") + error.what());
  }
  if (!control.is_object()) {
    return HttpReply::error(400, "control body must be a JSON object");
  }
  try {
    static const std::vector<std::string> knownKeys = {
        "reset",        "refuseHandshake", "closeAgents",       "dropAgents",
        "closeClients", "versionHeader",   "protocolVersion",   "delayMs",
        "respond",      "sendToAgents",    "duplicateCommands", "expireCodes"};
    for (const auto &[key, value] : control.items()) {
      if (std::find(knownKeys.begin(), knownKeys.end(), key) == knownKeys.end()) {
        throw ControlError("unknown control key: " + key);
      }
    }
    auto selectedAgents = [&](const Json &options) {
      std::vector<std::shared_ptr<Agent>> selected;
      auto only = textMember(options, "agentId");
      for (const auto &[id, agent] : agents) {
        if (!only || *only == id) {
          selected.push_back(agent);
        }
      }
      return selected;
    };
    if (control.contains("reset")) {
      settings = initial;
      handshakeFaults.clear();
      if (settings.refuseAgentHandshake) {
        handshakeFaults.push_back({"agent", *settings.refuseAgentHandshake, -1});
      }
      forcedAnswers.clear();
      duplicateCommands = false;
    }
    if (control.contains("refuseHandshake")) {
      const Json &options = objectMember(control, "refuseHandshake");
      HandshakeFault fault;
      fault.socket = textMember(options, "socket").value_or("agent");
      if (fault.socket != "agent" && fault.socket != "client" && fault.socket != "tunnel") {
        throw ControlError("socket must be agent, client or tunnel");
      }
      fault.status = intMember(options, "status", 0);
      if (fault.status < 200 || fault.status > 599) {
        throw ControlError("status must be an HTTP status from 200 to 599");
      }
      fault.remaining = intMember(options, "count", -1);
      handshakeFaults.push_back(fault);
    }
    if (control.contains("respond")) {
      const Json &options = objectMember(control, "respond");
      ForcedAnswer forced;
      forced.method = textMember(options, "method");
      forced.path = textMember(options, "path").value_or("");
      if (forced.path.empty() || forced.path.front() != '/') {
        throw ControlError("respond.path must begin with /");
      }
      forced.reply = HttpReply::json(intMember(options, "status", 500),
                                     textMember(options, "body").value_or(""));
      forced.reply.drop = options.value("drop", false);
      forced.remaining = intMember(options, "count", -1);
      forcedAnswers.push_back(std::move(forced));
    }
    if (control.contains("versionHeader")) {
      if (!control["versionHeader"].is_boolean()) {
        throw ControlError("versionHeader must be true or false");
      }
      settings.sendsVersionHeader = control["versionHeader"].get<bool>();
    }
    if (auto version = textMember(control, "protocolVersion")) {
      settings.protocolVersion = *version;
    }
    if (control.contains("delayMs")) {
      settings.delay = std::chrono::milliseconds(std::max(0, intMember(control, "delayMs", 0)));
    }
    if (control.contains("duplicateCommands")) {
      duplicateCommands = control.value("duplicateCommands", false);
    }
    if (control.contains("expireCodes")) {
      for (auto &[code, entry] : codes) {
        entry.expiresAt = SystemClock::now() - std::chrono::seconds(1);
      }
    }
    if (control.contains("sendToAgents")) {
      const Json &options = objectMember(control, "sendToAgents");
      auto text = textMember(options, "text").value_or("");
      for (const auto &agent : selectedAgents(options)) {
        if (agent->connection) {
          agent->connection->send(text);
        }
      }
    }
    if (control.contains("closeAgents")) {
      const Json &options = objectMember(control, "closeAgents");
      int code = intMember(options, "code", 1000);
      auto reason = textMember(options, "reason").value_or("");
      for (const auto &agent : selectedAgents(options)) {
        closeAgentConnection(*agent, code, reason);
      }
    }
    if (control.contains("dropAgents")) {
      for (const auto &agent : selectedAgents(objectMember(control, "dropAgents"))) {
        if (agent->connection) {
          agent->connection->drop();
        }
      }
    }
    if (control.contains("closeClients")) {
      const Json &options = objectMember(control, "closeClients");
      int code = intMember(options, "code", 1000);
      auto reason = textMember(options, "reason").value_or("");
      for (const auto &[id, client] : clients) {
        for (const auto &socket : client->connections) {
          socket.close(code, reason);
        }
      }
    }
  } catch (const ControlError &error) {
    return HttpReply::error(400, error.what());
  }
  return HttpReply::json(200, R"({"ok":true})");
}

Json RelaySimulator::State::dump() const {
  Json state = Json::object();
  state["settings"] = {{"protocolVersion", settings.protocolVersion},
                       {"versionHeader", settings.sendsVersionHeader},
                       {"delayMs", settings.delay.count()},
                       {"duplicateCommands", duplicateCommands}};
  Json agentList = Json::array();
  Json artifactList = Json::array();
  for (const auto &[id, agent] : agents) {
    Json unacked = Json::array();
    for (const auto &command : agent->unacked) {
      unacked.push_back(command.id);
    }
    agentList.push_back({{"agentId", id},
                         {"pairId", jsonOrNull(agent->pairId)},
                         {"online", agent->online},
                         {"ready", agent->ready},
                         {"lastSeenAt", agent->lastSeenAt},
                         {"minClientProtocol", jsonOrNull(agent->minClientProtocol)},
                         {"hasKeyEnvelope", agent->keyEnvelope.has_value()},
                         {"unackedCommandIds", unacked},
                         {"eventKinds", agent->eventKinds},
                         {"badFrames", agent->badFrames}});
    for (const auto &[artifactId, bytes] : agent->artifacts) {
      artifactList.push_back({{"agentId", id},
                              {"id", artifactId},
                              {"size", bytes.size()},
                              {"bytes", Base64URL::encode(bytes)}});
    }
  }
  state["agents"] = agentList;
  state["artifacts"] = artifactList;

  Json pairList = Json::array();
  Json uploadList = Json::array();
  Json deviceList = Json::array();
  for (const auto &[id, pair] : pairs) {
    pairList.push_back({{"pairId", id},
                        {"agentIds", pair.agentIds},
                        {"clientIds", pair.clientIds},
                        {"seq", pair.seq}});
    for (const auto &[uploadId, bytes] : pair.uploads) {
      uploadList.push_back({{"pairId", id},
                            {"id", uploadId},
                            {"size", bytes.size()},
                            {"bytes", Base64URL::encode(bytes)}});
    }
    for (const auto &device : pair.devices) {
      deviceList.push_back({{"pairId", id},
                            {"clientId", device.clientId},
                            {"platform", std::string(toWire(device.registration.platform))},
                            {"lastSeenAt", device.lastSeenAt}});
    }
  }
  state["pairs"] = pairList;
  state["uploads"] = uploadList;
  state["devices"] = deviceList;

  Json clientList = Json::array();
  for (const auto &[id, client] : clients) {
    clientList.push_back({{"clientId", id},
                          {"pairId", client->pairId},
                          {"addedAt", client->addedAt},
                          {"connections", client->connections.size()}});
  }
  state["clients"] = clientList;

  Json previewList = Json::array();
  for (const auto &[id, preview] : previews) {
    previewList.push_back({{"previewId", id},
                           {"agentId", preview.agentId},
                           {"title", jsonOrNull(preview.title)},
                           {"expiresAt", preview.expiresAt},
                           {"tunnels", preview.tunnels.size()}});
  }
  state["previews"] = previewList;
  state["ackedCommandIds"] = ackedCommandIds;

  Json requestList = Json::array();
  for (const auto &entry : requests) {
    requestList.push_back({{"method", entry.method},
                           {"path", entry.path},
                           {"status", entry.status},
                           {"upgrade", entry.upgrade},
                           {"protocolVersion", jsonOrNull(entry.protocolVersion)}});
  }
  state["requests"] = requestList;
  return state;
}

// ---- the service ----------------------------------------------------------------------------

RelaySimulator::RelaySimulator(Executor executor, RelaySettings settings)
    : state_(std::make_unique<State>(std::move(executor), std::move(settings))) {}

RelaySimulator::~RelaySimulator() = default;

namespace {

Awaitable<void> pause(std::chrono::milliseconds span) {
  if (span.count() <= 0) {
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

} // namespace

Awaitable<HttpReply> RelaySimulator::handleRequest(HttpRequest request) {
  State &state = *state_;
  if (!request.segments.empty() && request.segments.front() == "_sim") {
    co_return state.control(request);
  }
  co_await pause(state.settings.delay);
  HttpReply reply;
  if (auto forced = state.forcedAnswer(request)) {
    reply = std::move(*forced);
  } else if (request.segments.empty()) {
    reply = notFound();
  } else {
    reply = state.route(request);
  }
  state.addVersionHeaders(reply.headers, reply.status);
  state.record(request, reply.drop ? 0 : reply.status, false);
  co_return reply;
}

HeaderList RelaySimulator::serverAnswerHeaders(int status) {
  HeaderList headers;
  state_->addVersionHeaders(headers, status);
  return headers;
}

namespace {

Awaitable<void> serveAgent(RelaySimulator::State &state, std::shared_ptr<Agent> agent,
                           ServerWebSocket socket) {
  if (agent->connection && agent->connection->isOpen()) {
    agent->connection->close(4000, "replaced by a newer connection");
  }
  agent->connection = socket;
  agent->ready = false;
  agent->online = true;
  agent->lastSeenAt = now();
  if (Pair *pair = state.pairOf(*agent)) {
    state.touch(*pair);
  }
  for (;;) {
    auto text = co_await socket.receive();
    if (!text) {
      break;
    }
    // The computer may have been revoked meanwhile; its socket is closing then.
    if (agent->connection == socket) {
      state.handleAgentFrame(agent, socket, *text);
    }
  }
  if (agent->connection == socket) {
    agent->connection.reset();
    agent->ready = false;
    agent->online = false;
    agent->lastSeenAt = now();
    if (state.agents.count(agent->id) != 0) {
      if (Pair *pair = state.pairOf(*agent)) {
        state.touch(*pair);
      }
    }
  }
}

Awaitable<void> serveClient(RelaySimulator::State &state, std::shared_ptr<Client> client,
                            ServerWebSocket socket) {
  client->connections.push_back(socket);
  if (auto pair = state.pairs.find(client->pairId);
      pair != state.pairs.end() && state.hasSnapshot(pair->second)) {
    socket.send(
        ProtocolJSON::encode(ClientFrame::makeSnapshot(state.mergedSnapshot(pair->second))));
  }
  // Phones have nothing to say on this socket; read until it ends.
  for (;;) {
    auto text = co_await socket.receive();
    if (!text) {
      break;
    }
  }
  std::erase(client->connections, socket);
}

Awaitable<void> serveTunnel(RelaySimulator::State &state, std::string previewId,
                            ServerWebSocket socket) {
  state.previews.at(previewId).tunnels.push_back(socket);
  // Tunnel traffic has no visitor here to go to; read until it ends.
  for (;;) {
    auto text = co_await socket.receive();
    if (!text) {
      break;
    }
  }
  if (auto preview = state.previews.find(previewId); preview != state.previews.end()) {
    std::erase(preview->second.tunnels, socket);
  }
}

} // namespace

Awaitable<void> RelaySimulator::handleUpgrade(ServerWebSocket socket) {
  State &state = *state_;
  const HttpRequest &request = socket.request();
  co_await pause(state.settings.delay);

  std::string kind;
  if (is(request, {"agent", "ws"})) {
    kind = "agent";
  } else if (is(request, {"client", "ws"})) {
    kind = "client";
  } else if (is(request, {"agent", "previews", "*", "tunnel"})) {
    kind = "tunnel";
  }

  std::optional<HttpReply> refusal;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Client> client;
  if (kind.empty()) {
    refusal = notFound();
  } else if (auto status = state.handshakeFault(kind)) {
    refusal = HttpReply::error(*status, "refused by the simulator's switch");
  } else if (auto old = state.versionRefusal(request)) {
    refusal = *old;
  } else if (kind == "client") {
    client = state.authenticatedClient(request);
    if (!client) {
      refusal = unauthorized();
    }
  } else {
    agent = state.authenticatedAgent(request);
    if (!agent) {
      refusal = unauthorized();
    } else if (kind == "agent" && !agent->pairId) {
      refusal = HttpReply::error(409, "no phone has claimed this computer's code yet");
    } else if (kind == "tunnel") {
      auto preview = state.previews.find(request.segments[2]);
      if (preview == state.previews.end() || preview->second.agentId != agent->id) {
        refusal = HttpReply::error(404, "no such preview");
      }
    }
  }

  if (refusal) {
    state.addVersionHeaders(refusal->headers, refusal->status);
    state.record(request, refusal->status, true);
    co_await socket.refuse(std::move(*refusal));
    co_return;
  }
  HeaderList headers;
  state.addVersionHeaders(headers, 101);
  state.record(request, 101, true);
  bool accepted = co_await socket.accept(std::move(headers));
  if (!accepted) {
    co_return;
  }
  // The accept awaited: what was checked may have changed meanwhile.
  if (kind == "agent") {
    if (state.agents.count(agent->id) == 0) {
      socket.close(4001, "revoked");
      co_return;
    }
    co_await serveAgent(state, agent, socket);
  } else if (kind == "client") {
    if (state.clients.count(client->id) == 0) {
      socket.close(4001, "revoked");
      co_return;
    }
    co_await serveClient(state, client, socket);
  } else {
    if (state.previews.count(request.segments[2]) == 0) {
      socket.close(1000, "preview deleted");
      co_return;
    }
    co_await serveTunnel(state, request.segments[2], socket);
  }
}

} // namespace kestro::sim
