#pragma once

// What the relay simulator holds, shared by its sources: the computers, phones, pairs, codes and
// previews, the switches that make it misbehave, and the state that owns them with the rules on
// it (credentials, merging the computers' snapshots, delivery, revocation). The HTTP paths live in
// RelayRoutes.cpp, the "/_sim" paths in RelayControl.cpp, the WebSockets in RelaySimulator.cpp.

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/AsyncQueue.hpp"
#include "common/LoopbackServer.hpp"
#include "protocol/relay/PreviewTunnelFrame.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "relay-sim/RelaySimulator.hpp"
#include "util/Error.hpp"

namespace kestro::sim {

namespace relay {

using SystemClock = std::chrono::system_clock;

inline constexpr std::chrono::minutes codeLifetime{10};
inline constexpr std::chrono::hours storageLifetime{24 * 7};
inline constexpr std::size_t maxUnackedCommands = 500;
inline constexpr std::size_t maxRecentResults = 50;
inline constexpr std::size_t maxRecentMessages = 20;
inline constexpr std::size_t maxLogEntries = 1000;

// Timestamps in the wire form: now, and a span from now.
std::string now();
std::string later(SystemClock::duration span);
// Fresh random ids ("<prefix><16 hex digits>"), bearer tokens and pairing codes.
std::string randomId(std::string_view prefix);
std::string randomToken();
std::string randomCode();

// Drops the oldest entries beyond the limit.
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
  // The connection is being lost (loseAgentResults): nothing more is read from it or sent to it.
  bool losing = false;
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

// One computer's tunnel WebSocket of a preview and the visitor exchanges running on it; ids
// count from 1 per tunnel.
struct Tunnel {
  explicit Tunnel(ServerWebSocket socket) : socket(std::move(socket)) {}

  ServerWebSocket socket;
  std::int64_t nextId = 1;
  // The frames the computer sent for each open exchange.
  std::map<std::int64_t, AsyncQueue<PreviewTunnelFrame>> exchanges;
};

struct Preview {
  std::string id;
  std::string agentId;
  std::optional<std::string> title;
  std::string expiresAt;
  SystemClock::time_point expiry;
  // Oldest first: visitors go to the newest.
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  // Frames from the computer the relay could not use, described, newest last.
  std::deque<std::string> refusedFrames;

  bool isExpired() const { return SystemClock::now() >= expiry; }
};

inline constexpr std::size_t maxRefusedFrames = 50;
// How long a visitor waits for a tunnel to appear.
inline constexpr std::chrono::seconds visitorTunnelWait{5};
// Largest visitor request body.
inline constexpr std::size_t maxVisitorBodyBytes = 16 * 1024 * 1024;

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

// Answers shared by the relay's paths, the control paths and the upgrades.
inline HttpReply notFound() { return HttpReply::error(404, "not found"); }
inline HttpReply wrongMethod() { return HttpReply::error(405, "method not allowed"); }
inline HttpReply unauthorized() { return HttpReply::error(401, "unknown or missing credentials"); }

template <typename T> HttpReply jsonReply(int status, const T &body) {
  return HttpReply::json(status, ProtocolJSON::encode(body));
}

// True when the request's path segments are the pattern's; "*" stands for any one segment.
bool is(const HttpRequest &request, std::initializer_list<std::string_view> pattern);

} // namespace relay

struct RelaySimulator::State {
  Executor executor;
  // The port the relay listens on, for the visitor URLs it shows.
  std::uint16_t port = 0;
  RelaySettings initial;
  RelaySettings settings;
  std::map<std::string, std::shared_ptr<relay::Agent>> agents;
  std::map<std::string, std::shared_ptr<relay::Client>> clients;
  std::map<std::string, relay::Pair> pairs;
  std::map<std::string, relay::Code> codes;
  std::map<std::string, relay::Preview> previews;
  std::vector<relay::HandshakeFault> handshakeFaults;
  std::vector<relay::ForcedAnswer> forcedAnswers;
  bool duplicateCommands = false;
  // Command results from computers still to be lost unread: from the first of them on, nothing
  // more is read from that connection or sent to it, and the one that carried the last of them
  // is dropped, as if it died with them in its buffers.
  int loseAgentResults = 0;
  std::deque<relay::RequestRecord> requests;
  std::deque<std::string> ackedCommandIds;

  State(Executor executor, RelaySettings settings)
      : executor(std::move(executor)), initial(settings), settings(std::move(settings)) {
    if (this->settings.refuseAgentHandshake) {
      handshakeFaults.push_back({"agent", *this->settings.refuseAgentHandshake, -1});
    }
  }

  // ---- answers ------------------------------------------------------------------------------

  void addVersionHeaders(HeaderList &headers, int status) const;

  void record(const HttpRequest &request, int status, bool upgrade);

  // 412 for a caller that announces a version older than the relay takes.
  std::optional<HttpReply> versionRefusal(const HttpRequest &request) const;

  std::optional<HttpReply> forcedAnswer(const HttpRequest &request);

  std::optional<int> handshakeFault(std::string_view socket);

  // ---- credentials --------------------------------------------------------------------------

  std::shared_ptr<relay::Agent> authenticatedAgent(const HttpRequest &request) const;

  std::shared_ptr<relay::Client> authenticatedClient(const HttpRequest &request) const;

  relay::Pair *pairOf(const relay::Agent &agent);

  // ---- what phones see ----------------------------------------------------------------------

  SealedAgent sealedAgent(const relay::Agent &agent) const;

  std::vector<SealedAgent> sealedAgents(const relay::Pair &pair) const;

  bool hasSnapshot(const relay::Pair &pair) const;

  // Every computer's part of the pair's state, in the order they joined.
  SealedSnapshot mergedSnapshot(const relay::Pair &pair) const;

  void sendToPhones(const relay::Pair &pair, std::string text);

  // The pair's state changed: a new sequence number for the phones.
  void touch(relay::Pair &pair);

  // ---- computers ----------------------------------------------------------------------------

  bool deliver(relay::Agent &agent, const SealedCommand &command);

  void apply(relay::Agent &agent, SealedEvent event);

  void handleAgentFrame(const std::shared_ptr<relay::Agent> &agent, const ServerWebSocket &socket,
                        std::string text);

  // Applies a computer's event to its part of the pair's state and passes the frame's text on
  // to the phones as it came.
  void forwardEvent(relay::Agent &agent, SealedEvent event, std::string text);

  void closeAgentConnection(relay::Agent &agent, int code, const std::string &reason);

  void dissolve(std::string pairId);

  // The computer's registration ends; a pair left without computers ends with it.
  void revokeAgent(const std::string &agentId);

  // The phone leaves its pair; a pair left without phones ends with it.
  void revokeClient(const std::string &clientId);

  std::shared_ptr<relay::Client> newClient(relay::Pair &pair, std::optional<Sealed> sealedName);

  // ---- HTTP paths: the relay's own (RelayRoutes.cpp), "/_sim" (RelayControl.cpp) -------------

  HttpReply route(const HttpRequest &request);
  HttpReply agentCall(const HttpRequest &request);
  HttpReply pairCall(const HttpRequest &request);
  HttpReply clientCall(const HttpRequest &request);
  HttpReply control(const HttpRequest &request);
  Json dump() const;

  // ---- previews' visitors and tunnels (RelayVisitors.cpp) ------------------------------------

  // The preview id of a visitor's Host "<previewId>.preview.localhost[:port]", if it is one.
  static std::optional<std::string> visitedPreview(const HttpRequest &request);
  Awaitable<HttpReply> visit(std::string previewId, HttpRequest request);
  // A visitor's WebSocket: opened through the tunnel, then messages and closes both ways.
  Awaitable<void> visitSocket(std::string previewId, ServerWebSocket socket);
  Awaitable<void> serveTunnel(std::string previewId, ServerWebSocket socket);
  void refuseFrame(const std::string &previewId, std::string description);
  std::string visitorURL(const std::string &previewId) const;
};

} // namespace kestro::sim
