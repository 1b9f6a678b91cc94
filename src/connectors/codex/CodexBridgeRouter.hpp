#pragma once

// The routing decisions of a desktop bridge: one `codex app-server` (the upstream) shared by the
// Codex desktop app (talking over the bridge's standard streams) and this system's app-server
// client (the agent, attached over loopback HTTP). A plain value without I/O: the bridge hands it
// each message from one side and makes the deliveries it returns, in order.
//
// Requests going upstream get ids of their own ("kestro-1", "kestro-2", …) so that the two id
// spaces cannot collide; answers return to the side that asked with the sender's id. Every
// upstream notification reaches both sides; approval and question requests are shared, and the
// side that answers second is too late.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector_kit/rpc/JSONValue.hpp"
#include "util/Error.hpp"

namespace kestro::codex {

class CodexBridgeRouter {
public:
  static constexpr std::size_t maxOutbound = 1024;
  static constexpr std::size_t maxServerRequests = 128;
  static constexpr std::string_view idPrefix = "kestro-";

  struct Delivery {
    enum class Kind { upstream, desktop, agent };
    Kind kind = Kind::upstream;
    std::string session; // for `agent` only
    JSONValue message;

    static Delivery upstream(JSONValue message) { return {Kind::upstream, {}, std::move(message)}; }
    static Delivery desktop(JSONValue message) { return {Kind::desktop, {}, std::move(message)}; }
    static Delivery agent(std::string session, JSONValue message) {
      return {Kind::agent, std::move(session), std::move(message)};
    }
    bool operator==(const Delivery &) const = default;
  };

  // Why an agent message was refused. A refused message changes nothing.
  class Failure : public Error {
  public:
    enum class Kind { notReady, staleSession, forbiddenMethod, unknownApproval, tooManyRequests };
    explicit Failure(Kind kind);
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
  };

  // The approval and question requests the agent sees too and may answer.
  static bool isPhoneApprovalMethod(std::string_view method);
  // The only requests an agent may send.
  static bool isAgentMethod(std::string_view method);

  // Attaches a new agent session, dropping the routes of the previous one's open requests, and
  // returns what to replay to it: running turns by thread id, then pending approvals in order.
  std::vector<JSONValue> attach(std::string session);
  void detach();

  std::vector<Delivery> desktop(const JSONValue &message);
  // Throws Failure.
  std::vector<Delivery> agent(const JSONValue &message, const std::string &session);
  std::vector<Delivery> upstream(const JSONValue &message);

  const std::optional<JSONValue> &initializeResult() const { return initializeResult_; }
  const std::optional<std::string> &agentSession() const { return agentSession_; }
  std::size_t outboundCount() const { return outbound_.size(); }
  std::size_t pendingServerRequestCount() const { return serverRequests_.size(); }

private:
  struct Origin {
    std::optional<std::string> session;
    JSONValue originalId;
    std::string method;
  };
  struct ServerRequest {
    std::string method;
    std::optional<std::string> threadId;
    std::optional<std::string> turnId;
    JSONValue message;
  };

  JSONValue rewrite(const JSONValue &message, const std::string &method,
                    std::optional<std::string> session);
  void dropAgentRoutes();
  void forgetServerRequest(const JSONValue &id);
  JSONValue resolvedNotice(const JSONValue &id, const ServerRequest &request) const;

  std::int64_t nextId_ = 1;
  std::unordered_map<JSONValue, Origin> outbound_;
  std::unordered_map<JSONValue, ServerRequest> serverRequests_;
  std::deque<JSONValue> serverRequestOrder_;
  std::map<std::string, JSONValue> activeTurns_;
  std::optional<JSONValue> initializeResult_;
  std::optional<std::string> agentSession_;
};

} // namespace kestro::codex
