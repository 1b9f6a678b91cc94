/*
 * Turns each incoming message into a list of deliveries, with one entry point for each of the
 * three sides. Requests from the desktop or the agent are entered in an outbound table under a new
 * id, and the upstream answer looks that id up to find its way back. Requests made by the upstream
 * keep their id and wait in a second table until one side answers, the turn completes or the
 * upstream reports them resolved. Attaching and detaching change which agent session the other
 * methods deliver to or accept. The agent is refused until the desktop's `initialize` has
 * succeeded.
 */
#include "connectors/codex/CodexBridgeRouter.hpp"

#include <algorithm>
#include <array>

namespace kestro::codex {
namespace {

// Null both when there is no method and when it is not a string; `upstream` tells the two apart by
// looking at the member itself.
const std::string *methodOf(const JSONValue &message) {
  const JSONValue *method = message["method"];
  return method ? method->stringValue() : nullptr;
}

const JSONValue *idOf(const JSONValue &message) { return message["id"]; }

std::optional<std::string> stringAt(const JSONValue &message, std::string_view a,
                                    std::string_view b) {
  const JSONValue *value = message.pathOf({a, b});
  if (value == nullptr || value->stringValue() == nullptr) {
    return std::nullopt;
  }
  return *value->stringValue();
}

// Copies the message with only its id replaced. It must be an object, which holds for the callers
// because they have already found an id in it.
JSONValue withId(const JSONValue &message, JSONValue id) {
  JSONValue::Object members = *message.objectValue();
  members.insert_or_assign("id", std::move(id));
  return JSONValue(std::move(members));
}

const char *failureText(CodexBridgeRouter::Failure::Kind kind) {
  switch (kind) {
  case CodexBridgeRouter::Failure::Kind::notReady:
    return "notReady";
  case CodexBridgeRouter::Failure::Kind::staleSession:
    return "staleSession";
  case CodexBridgeRouter::Failure::Kind::forbiddenMethod:
    return "forbiddenMethod";
  case CodexBridgeRouter::Failure::Kind::unknownApproval:
    return "unknownApproval";
  case CodexBridgeRouter::Failure::Kind::tooManyRequests:
    return "tooManyRequests";
  }
  return "unknown";
}

} // namespace

CodexBridgeRouter::Failure::Failure(Kind kind)
    : Error(std::string("Codex bridge refused the message: ") + failureText(kind)), kind_(kind) {}

// Decides in every direction what the agent takes part in: which requests it is shown or replayed,
// which it may answer, and which settlements by the desktop it hears of.
bool CodexBridgeRouter::isPhoneApprovalMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 4> methods = {
      "item/commandExecution/requestApproval", "item/fileChange/requestApproval",
      "item/permissions/requestApproval", "item/tool/requestUserInput"};
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// `initialize` is not among them, so the handshake with the upstream stays with the desktop.
bool CodexBridgeRouter::isAgentMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> methods = {
      "thread/start", "thread/resume",  "thread/read",    "thread/loaded/list", "turn/start",
      "turn/steer",   "turn/interrupt", "thread/archive", "thread/delete"};
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// Gives a request its upstream id and records the way back. A desktop request with id 7 may leave
// as "kestro-1", with 7 stored as the original id and no session, which marks it as the desktop's.
// The message must have an id. The counter never restarts, so a late answer to a dropped route
// cannot match a newer request.
JSONValue CodexBridgeRouter::rewrite(const JSONValue &message, const std::string &method,
                                     std::optional<std::string> session) {
  JSONValue id(std::string(idPrefix) + std::to_string(nextId_++));
  outbound_.insert_or_assign(id, Origin{std::move(session), *idOf(message), method});
  return withId(message, id);
}

void CodexBridgeRouter::dropAgentRoutes() {
  // Entries without a session belong to the desktop and stay. An answer to a dropped request later
  // finds no entry and is discarded by `upstream`.
  std::erase_if(outbound_, [](const auto &entry) { return entry.second.session.has_value(); });
}

// Removes the id from both the table and the order, which must hold the same ids. Pass a copy, not
// a reference into either container, since the erased element would take the id with it.
void CodexBridgeRouter::forgetServerRequest(const JSONValue &id) {
  serverRequests_.erase(id);
  std::erase(serverRequestOrder_, id);
}

// Carries the upstream's own request id, which both sides know because these requests are passed
// on unchanged. A request without a thread id gives an empty string.
JSONValue CodexBridgeRouter::resolvedNotice(const JSONValue &id,
                                            const ServerRequest &request) const {
  return JSONValue::object(
      {{"method", "serverRequest/resolved"},
       {"params",
        JSONValue::object({{"requestId", id}, {"threadId", request.threadId.value_or("")}})}});
}

std::vector<JSONValue> CodexBridgeRouter::attach(std::string session) {
  agentSession_ = std::move(session);
  // Also runs when the same session name attaches again, so requests it had open before are no
  // longer answered to it.
  dropAgentRoutes();
  std::vector<JSONValue> replay;
  for (const auto &[thread, started] : activeTurns_) {
    replay.push_back(started);
  }
  for (const auto &id : serverRequestOrder_) {
    auto found = serverRequests_.find(id);
    if (found != serverRequests_.end() && isPhoneApprovalMethod(found->second.method)) {
      replay.push_back(found->second.message);
    }
  }
  return replay;
}

// Pending approvals and running turns are kept, so the desktop can still answer and the next agent
// gets them replayed.
void CodexBridgeRouter::detach() {
  agentSession_.reset();
  dropAgentRoutes();
}

std::vector<CodexBridgeRouter::Delivery> CodexBridgeRouter::desktop(const JSONValue &message) {
  const JSONValue *id = idOf(message);
  if (const std::string *method = methodOf(message)) {
    if (id == nullptr) {
      return {Delivery::upstream(message)};
    }
    // The limit counts the open requests of both sides together. With 1024 open, the next one is
    // answered here under the desktop's own id, so the desktop is not left waiting.
    if (outbound_.size() >= maxOutbound) {
      return {Delivery::desktop(JSONValue::object(
          {{"id", *id},
           {"error", JSONValue::object({{"code", -32000},
                                        {"message", "Codex bridge request limit exceeded"}})}}))};
    }
    return {Delivery::upstream(rewrite(message, *method, std::nullopt))};
  }
  if (id == nullptr) {
    return {};
  }
  auto found = serverRequests_.find(*id);
  // Already answered by the agent, settled or never seen: the answer is dropped silently, so the
  // upstream does not get a second one.
  if (found == serverRequests_.end()) {
    return {};
  }
  // Copied because the erase below invalidates the iterator, while the notice still needs the
  // method and thread id.
  const ServerRequest request = found->second;
  const JSONValue key = *id;
  forgetServerRequest(key);
  std::vector<Delivery> deliveries{Delivery::upstream(message)};
  if (isPhoneApprovalMethod(request.method) && agentSession_) {
    deliveries.push_back(Delivery::agent(*agentSession_, resolvedNotice(key, request)));
  }
  return deliveries;
}

std::vector<CodexBridgeRouter::Delivery> CodexBridgeRouter::agent(const JSONValue &message,
                                                                  const std::string &session) {
  using Kind = Failure::Kind;
  // The checks all come before the first change to the tables, so a throw leaves the router as it
  // was.
  if (!initializeResult_) {
    throw Failure(Kind::notReady);
  }
  if (!agentSession_ || *agentSession_ != session) {
    throw Failure(Kind::staleSession);
  }
  const JSONValue *id = idOf(message);
  if (const std::string *method = methodOf(message)) {
    // A notification is refused even with a permitted method, because an agent message with a
    // method must also carry an id.
    if (!isAgentMethod(*method) || id == nullptr) {
      throw Failure(Kind::forbiddenMethod);
    }
    if (outbound_.size() >= maxOutbound) {
      throw Failure(Kind::tooManyRequests);
    }
    return {Delivery::upstream(rewrite(message, *method, session))};
  }
  if (id == nullptr) {
    throw Failure(Kind::unknownApproval);
  }
  auto found = serverRequests_.find(*id);
  // A pending request that is not the agent's to answer gets the same failure as an unknown id,
  // and stays open for the desktop.
  if (found == serverRequests_.end() || !isPhoneApprovalMethod(found->second.method)) {
    throw Failure(Kind::unknownApproval);
  }
  const ServerRequest request = found->second;
  const JSONValue key = *id;
  forgetServerRequest(key);
  // The desktop was shown this request too, so it is told that it has been settled.
  return {Delivery::upstream(message), Delivery::desktop(resolvedNotice(key, request))};
}

std::vector<CodexBridgeRouter::Delivery> CodexBridgeRouter::upstream(const JSONValue &message) {
  const JSONValue *id = idOf(message);
  const std::string *method = methodOf(message);
  // Tests the member itself, not `method`: a message whose method is not a string is no answer and
  // falls through to the desktop at the end.
  if (id != nullptr && message["method"] == nullptr) {
    auto found = outbound_.find(*id);
    if (found == outbound_.end()) {
      return {};
    }
    const Origin origin = found->second;
    outbound_.erase(found);
    JSONValue restored = withId(message, origin.originalId);
    if (!origin.session) {
      // Only a successful answer opens the router to agents; an error leaves any earlier result in
      // place.
      if (origin.method == "initialize" && message["result"] != nullptr) {
        initializeResult_ = *message["result"];
      }
      return {Delivery::desktop(std::move(restored))};
    }
    // Guards against delivering to a session that is no longer the attached one; such an answer is
    // discarded.
    if (origin.session == agentSession_) {
      return {Delivery::agent(*origin.session, std::move(restored))};
    }
    return {};
  }
  if (method != nullptr && id == nullptr) {
    if (*method == "turn/started") {
      if (auto thread = stringAt(message, "params", "threadId")) {
        // The whole message is kept, since `attach` replays it as it came. A newer turn on the
        // same thread replaces it.
        activeTurns_.insert_or_assign(*thread, message);
      }
    } else if (*method == "turn/completed") {
      const auto thread = stringAt(message, "params", "threadId");
      const JSONValue *turnId = message.pathOf({"params", "turn", "id"});
      std::optional<std::string> turn;
      if (turnId != nullptr && turnId->stringValue() != nullptr) {
        turn = *turnId->stringValue();
      }
      if (thread) {
        activeTurns_.erase(*thread);
      }
      // The finished turn takes its open requests with it. If turn "a" ends, the thread's requests
      // of turn "a" and those without a turn id go, while those of turn "b" stay. Without a turn
      // id in the notification, all of the thread's requests go.
      std::erase_if(serverRequests_, [&](const auto &entry) {
        const ServerRequest &request = entry.second;
        return request.threadId == thread && (!turn || !request.turnId || request.turnId == turn);
      });
      // Brings the order back in line with the table, from which entries were just erased
      // directly.
      std::erase_if(serverRequestOrder_,
                    [&](const JSONValue &key) { return !serverRequests_.contains(key); });
    } else if (*method == "serverRequest/resolved") {
      if (const JSONValue *requestId = message.pathOf({"params", "requestId"})) {
        forgetServerRequest(JSONValue(*requestId));
      }
    }
    std::vector<Delivery> deliveries{Delivery::desktop(message)};
    if (agentSession_) {
      deliveries.push_back(Delivery::agent(*agentSession_, message));
    }
    return deliveries;
  }
  if (method != nullptr && id != nullptr) {
    const JSONValue key = *id;
    // An id sent again replaces its request in place: a second place in the order would grow
    // the order past the table's limit and replay the request twice.
    if (serverRequests_
            .insert_or_assign(key, ServerRequest{*method, stringAt(message, "params", "threadId"),
                                                 stringAt(message, "params", "turnId"), message})
            .second) {
      serverRequestOrder_.push_back(key);
    }
    // The 129th open request pushes out the oldest. A later answer to that one is dropped when it
    // comes from the desktop and refused as `unknownApproval` when it comes from the agent.
    while (serverRequests_.size() > maxServerRequests && !serverRequestOrder_.empty()) {
      // A copy, because erasing from the order would otherwise destroy the very value being
      // compared.
      const JSONValue oldest = serverRequestOrder_.front();
      forgetServerRequest(oldest);
    }
    std::vector<Delivery> deliveries{Delivery::desktop(message)};
    if (isPhoneApprovalMethod(*method) && agentSession_) {
      deliveries.push_back(Delivery::agent(*agentSession_, message));
    }
    return deliveries;
  }
  return {Delivery::desktop(message)};
}

} // namespace kestro::codex
