/*
 * Takes requests and upgrades and decides in which order the simulator's rules apply to them.
 * Preview visitors, and plain requests to the control paths, are split off first. Other traffic
 * passes the set delay, the switches that force an answer or a refusal, and then the normal
 * checks, and is logged before the reply goes out. An accepted computer or phone socket is served
 * by a loop that runs until the socket ends, while other coroutines may change the same state, so
 * code after a co_await checks again what it relied on before.
 */
#include "relay-sim/RelaySimulator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay-sim/RelayState.hpp"

namespace kestro::sim {

using namespace relay;

RelaySimulator::RelaySimulator(Executor executor, RelaySettings settings)
    : state_(std::make_unique<State>(std::move(executor), std::move(settings))) {}

RelaySimulator::~RelaySimulator() = default;

namespace {

// A zero or negative span returns without a timer. as_tuple hands the wait's error code back as a
// value, so an aborted timer isn't thrown from here.
Awaitable<void> pause(std::chrono::milliseconds span) {
  if (span.count() <= 0) {
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

} // namespace

// Visits and control requests return early and skip the steps below, which keeps the switches
// reachable while ordinary answers are forced or slowed. A forced answer beats the version check
// and stands in for the route, so a forced registration, for example, creates no agent.
Awaitable<HttpReply> RelaySimulator::handleRequest(HttpRequest request) {
  State &state = *state_;
  if (auto previewId = State::visitedPreview(request)) {
    co_return co_await state.visit(*previewId, std::move(request));
  }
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
  // A reply marked drop is logged as 0 instead of the status it carries.
  state.record(request, reply.drop ? 0 : reply.status, false);
  co_return reply;
}

// For a visitor the preview limit replaces the standard one, whichever is larger.
std::size_t RelaySimulator::maxBodySize(const HttpRequest &head, std::size_t standard) {
  return State::visitedPreview(head) ? maxVisitorBodyBytes : standard;
}

void RelaySimulator::setPort(std::uint16_t port) { state_->port = port; }

HeaderList RelaySimulator::serverAnswerHeaders(int status) {
  HeaderList headers;
  state_->addVersionHeaders(headers, status);
  return headers;
}

namespace {

// An agent has one current connection, and a newer socket takes its place. The older loop then
// sees that agent->connection is no longer its own socket, ignores what still arrives and skips
// the clean-up, which would otherwise mark the newly connected computer offline.
Awaitable<void> serveAgent(RelaySimulator::State &state, std::shared_ptr<Agent> agent,
                           ServerWebSocket socket) {
  if (agent->connection && agent->connection->isOpen()) {
    agent->connection->close(4000, "replaced by a newer connection");
  }
  agent->connection = socket;
  // deliver holds commands back until the computer's ready frame sets this again.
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
      state.handleAgentFrame(agent, socket, std::move(*text));
    }
  }
  if (agent->connection == socket) {
    agent->connection.reset();
    agent->ready = false;
    agent->online = false;
    agent->lastSeenAt = now();
    // A revoked agent still carries its pairId, but revokeAgent has already told the pair, so its
    // departure isn't announced a second time.
    if (state.agents.count(agent->id) != 0) {
      if (Pair *pair = state.pairOf(*agent)) {
        state.touch(*pair);
      }
    }
  }
}

// Unlike a computer, a phone may have several sockets open at once. A new one gets the merged
// snapshot straight away if a computer has reported, without waiting for the next change.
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

} // namespace

Awaitable<void> RelaySimulator::handleUpgrade(ServerWebSocket socket) {
  State &state = *state_;
  const HttpRequest &request = socket.request();
  if (auto previewId = State::visitedPreview(request)) {
    co_await state.visitSocket(*previewId, std::move(socket));
    co_return;
  }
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
  // The first fault found decides the refusal. The switch is asked after the path is known to be
  // good, because a match in handshakeFault uses up one of its counted refusals.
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
      // The main socket needs a claimed code, while a tunnel needs just a preview that belongs to
      // this computer.
      refusal = unauthorized();
    } else if (kind == "agent" && !agent->pairId) {
      refusal = HttpReply::error(409, "no phone has claimed this computer's code yet");
    } else if (kind == "tunnel") {
      auto preview = state.previews.find(request.segments[2]);
      if (preview == state.previews.end() || preview->second.agentId != agent->id) {
        refusal = HttpReply::error(404, "no such preview");
      } else if (preview->second.isExpired()) {
        refusal = HttpReply::error(410, "preview expired");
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
  // Logged before the accept, so the entry records the decision and not a finished handshake.
  state.record(request, 101, true);
  bool accepted = co_await socket.accept(std::move(headers));
  if (!accepted) {
    co_return;
  }
  // The accept awaited: what was checked may have changed meanwhile.
  if (kind == "agent") {
    // dissolve erases a pair's agents too, so this also covers a pair that went away during the
    // accept.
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
    co_await state.serveTunnel(request.segments[2], socket);
  }
}

} // namespace kestro::sim
