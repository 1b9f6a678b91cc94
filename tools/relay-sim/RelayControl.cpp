/*
 * Answers the simulator's own endpoints: GET on _sim/state returns a JSON snapshot of the relay,
 * and POST on _sim/control changes its behaviour or disturbs its connections. A control body is an
 * object whose keys are first all checked against a known list and then applied in the order of
 * the code, whatever their order in the body. The helpers throw ControlError for a wrong type or
 * value, which becomes a 400 reply; blocks applied before it keep their effect. dump reads the
 * same settings, agents, pairs, clients and previews that control works on, so a change can be
 * checked with a following state request.
 */
#include "relay-sim/RelayState.hpp"

#include <algorithm>

#include "util/Base64URL.hpp"

namespace kestro::sim {

using namespace relay;

namespace {

// Keeps the key in the snapshot with a null, so a reader can tell an unset value from an empty
// text.
Json jsonOrNull(const std::optional<std::string> &value) {
  return value ? Json(*value) : Json(nullptr);
}

// The fallback is for a missing key only. A null, a text or 7.0 is present but not an integer and
// is refused.
int intMember(const Json &object, const char *key, int fallback) {
  if (!object.contains(key)) {
    return fallback;
  }
  if (!object[key].is_number_integer()) {
    throw ControlError(std::string(key) + " must be an integer");
  }
  return object[key].get<int>();
}

// As with intMember, a null is refused and not taken as missing.
std::optional<std::string> textMember(const Json &object, const char *key) {
  if (!object.contains(key)) {
    return std::nullopt;
  }
  if (!object[key].is_string()) {
    throw ControlError(std::string(key) + " must be a string");
  }
  return object[key].get<std::string>();
}

// The key must be known to exist, because operator[] on a const object has no defined result for a
// missing one. Callers test contains first.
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
    // The replace handler puts a substitute character where a text is not valid UTF-8; the default
    // would throw and lose the whole snapshot.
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
        "respond",      "sendToAgents",    "duplicateCommands", "expireCodes",
        "closeTunnels", "dropTunnels",     "expirePreview",     "loseAgentResults"};
    // This pass ends before anything is applied, so a misspelt key changes nothing at all.
    for (const auto &[key, value] : control.items()) {
      if (std::find(knownKeys.begin(), knownKeys.end(), key) == knownKeys.end()) {
        throw ControlError("unknown control key: " + key);
      }
    }
    // Without an agentId every agent is selected, so {"closeAgents":{}} closes them all. An id
    // that matches nobody gives an empty list, not an error. The result holds shared pointers and
    // keeps the agents alive while their connections are closed.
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
    // Works like selectedAgents but returns plain pointers into previews, so no entry may be
    // erased while the list is in use.
    auto selectedPreviews = [&](const Json &options) {
      std::vector<Preview *> selected;
      auto only = textMember(options, "previewId");
      for (auto &[id, preview] : previews) {
        if (!only || *only == id) {
          selected.push_back(&preview);
        }
      }
      return selected;
    };
    // Comes first so that one body can reset and then set new values: {"reset":true,"delayMs":50}
    // ends with a delay of 50. Agents, pairs, clients and previews are left as they are.
    if (control.contains("reset")) {
      settings = initial;
      handshakeFaults.clear();
      // The list was just cleared, so a refusal that belongs to the initial settings has to be put
      // back.
      if (settings.refuseAgentHandshake) {
        handshakeFaults.push_back({"agent", *settings.refuseAgentHandshake, -1});
      }
      forcedAnswers.clear();
      duplicateCommands = false;
      loseAgentResults = 0;
    }
    if (control.contains("refuseHandshake")) {
      const Json &options = objectMember(control, "refuseHandshake");
      HandshakeFault fault;
      fault.socket = textMember(options, "socket").value_or("agent");
      if (fault.socket != "agent" && fault.socket != "client" && fault.socket != "tunnel") {
        throw ControlError("socket must be agent, client or tunnel");
      }
      // status is required in effect: when it is missing, the fallback 0 fails the range check
      // below.
      fault.status = intMember(options, "status", 0);
      if (fault.status < 200 || fault.status > 599) {
        throw ControlError("status must be an HTTP status from 200 to 599");
      }
      fault.remaining = intMember(options, "count", -1);
      // Added only after every member has passed its check, so a rejected request leaves no
      // half-filled fault behind.
      handshakeFaults.push_back(fault);
    }
    if (control.contains("respond")) {
      const Json &options = objectMember(control, "respond");
      ForcedAnswer forced;
      forced.method = textMember(options, "method");
      forced.path = textMember(options, "path").value_or("");
      // The empty test must come first, since front() on an empty string is undefined. It also
      // turns away a missing path.
      if (forced.path.empty() || forced.path.front() != '/') {
        throw ControlError("respond.path must begin with /");
      }
      // A forced answer is a 500 with an empty body unless the request says otherwise.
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
      // A negative delay becomes 0: -50 means no delay.
      settings.delay = std::chrono::milliseconds(std::max(0, intMember(control, "delayMs", 0)));
    }
    if (control.contains("loseAgentResults")) {
      loseAgentResults = intMember(control, "loseAgentResults", 0);
    }
    if (control.contains("duplicateCommands")) {
      duplicateCommands = control.value("duplicateCommands", false);
    }
    if (control.contains("expireCodes")) {
      // The codes stay in the map and only their time moves into the past, so a later lookup meets
      // an expired code and not an unknown one.
      for (auto &[code, entry] : codes) {
        entry.expiresAt = SystemClock::now() - std::chrono::seconds(1);
      }
    }
    if (control.contains("sendToAgents")) {
      const Json &options = objectMember(control, "sendToAgents");
      auto text = textMember(options, "text").value_or("");
      // With a count, the text goes that many times, each "{n}" in it the frame's number from
      // "first" (0) on: a flood of distinct frames.
      const int count = std::max(1, intMember(options, "count", 1));
      const int first = intMember(options, "first", 0);
      const bool numbered = text.find("{n}") != std::string::npos;
      for (const auto &agent : selectedAgents(options)) {
        // An agent without a connection is skipped; nothing is queued for it.
        if (!agent->connection) {
          continue;
        }
        for (int n = 0; n < count; ++n) {
          std::string frame = text;
          // Every {n} in a frame gets the same number, and the search goes on from the place just
          // filled. With first 5 and count 2, "a{n}b{n}" is sent as "a5b5" and "a6b6". The
          // numbering starts again for each agent.
          for (auto at = frame.find("{n}"); numbered && at != std::string::npos;
               at = frame.find("{n}", at)) {
            frame.replace(at, 3, std::to_string(first + n));
          }
          agent->connection->send(std::move(frame));
        }
      }
    }
    if (control.contains("closeAgents")) {
      const Json &options = objectMember(control, "closeAgents");
      // 1000 is the WebSocket code for a normal closure.
      int code = intMember(options, "code", 1000);
      auto reason = textMember(options, "reason").value_or("");
      for (const auto &agent : selectedAgents(options)) {
        closeAgentConnection(*agent, code, reason);
      }
    }
    if (control.contains("dropAgents")) {
      for (const auto &agent : selectedAgents(objectMember(control, "dropAgents"))) {
        // Unlike closeAgents, a drop passes no code or reason. The connection may be absent, so it
        // is tested first.
        if (agent->connection) {
          agent->connection->drop();
        }
      }
    }
    if (control.contains("closeClients")) {
      const Json &options = objectMember(control, "closeClients");
      int code = intMember(options, "code", 1000);
      auto reason = textMember(options, "reason").value_or("");
      // There is no selection by id here: every connection of every client is closed.
      for (const auto &[id, client] : clients) {
        for (const auto &socket : client->connections) {
          socket.close(code, reason);
        }
      }
    }
    if (control.contains("closeTunnels")) {
      const Json &options = objectMember(control, "closeTunnels");
      int code = intMember(options, "code", 1000);
      auto reason = textMember(options, "reason").value_or("");
      for (Preview *preview : selectedPreviews(options)) {
        // One preview can hold several tunnels, and each gets the same code and reason.
        for (const auto &tunnel : preview->tunnels) {
          tunnel->socket.close(code, reason);
        }
      }
    }
    if (control.contains("dropTunnels")) {
      for (Preview *preview : selectedPreviews(objectMember(control, "dropTunnels"))) {
        for (const auto &tunnel : preview->tunnels) {
          tunnel->socket.drop();
        }
      }
    }
    if (control.contains("expirePreview")) {
      for (Preview *preview : selectedPreviews(objectMember(control, "expirePreview"))) {
        // The two fields are set together: expiry is the time point moved one second back, and
        // expiresAt is the value the snapshot shows.
        preview->expiry = SystemClock::now() - std::chrono::seconds(1);
        preview->expiresAt = now();
      }
    }
  } catch (const ControlError &error) {
    // Changes made before the error stay. {"delayMs":100,"sendToAgents":3} answers 400, yet the
    // delay is already 100.
    return HttpReply::error(400, error.what());
  }
  return HttpReply::json(200, R"({"ok":true})");
}

// Builds the snapshot from scratch on each call and changes nothing. Maps become arrays whose
// entries carry their own id, and things owned by an agent or a pair are moved to top-level lists
// that name the owner.
Json RelaySimulator::State::dump() const {
  Json state = Json::object();
  state["settings"] = {{"protocolVersion", settings.protocolVersion},
                       {"versionHeader", settings.sendsVersionHeader},
                       {"delayMs", settings.delay.count()},
                       {"duplicateCommands", duplicateCommands},
                       {"loseAgentResults", loseAgentResults}};
  Json agentList = Json::array();
  Json artifactList = Json::array();
  for (const auto &[id, agent] : agents) {
    // Only the ids of the waiting commands are shown, not their content.
    Json unacked = Json::array();
    for (const auto &command : agent->unacked) {
      unacked.push_back(command.id);
    }
    // A braced list made up of name and value pairs becomes one JSON object, so each push_back
    // adds a single entry.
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
      // Raw bytes need not be valid UTF-8, so they are written as Base64URL text; size counts the
      // bytes before encoding.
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
    // Uploads are kept under their pair, and pairId is the only link back to it in the flat list.
    for (const auto &[uploadId, bytes] : pair.uploads) {
      uploadList.push_back({{"pairId", id},
                            {"id", uploadId},
                            {"size", bytes.size()},
                            {"bytes", Base64URL::encode(bytes)}});
    }
    for (const auto &device : pair.devices) {
      // Of the device's registration only the platform is shown.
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
    // Gives the number of open connections, since the sockets themselves have no JSON form.
    clientList.push_back({{"clientId", id},
                          {"pairId", client->pairId},
                          {"addedAt", client->addedAt},
                          {"connections", client->connections.size()}});
  }
  state["clients"] = clientList;

  Json previewList = Json::array();
  for (const auto &[id, preview] : previews) {
    // expired is worked out at the moment of the snapshot, so it can change between two calls
    // without any control request.
    previewList.push_back({{"previewId", id},
                           {"agentId", preview.agentId},
                           {"title", jsonOrNull(preview.title)},
                           {"expiresAt", preview.expiresAt},
                           {"expired", preview.isExpired()},
                           {"visitorURL", visitorURL(id)},
                           {"tunnels", preview.tunnels.size()},
                           {"refusedFrames", preview.refusedFrames}});
  }
  state["previews"] = previewList;
  state["ackedCommandIds"] = ackedCommandIds;

  Json requestList = Json::array();
  // Entries keep the order in which requests holds them, and a request without a protocol version
  // shows null.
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

} // namespace kestro::sim
