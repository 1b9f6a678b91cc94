/*
 * Plays the computer's side against a relay, over HTTP for registration and artifacts and over a
 * WebSocket for events and commands. registerAtRelay has to come first, since it fills the
 * credentials and the offer key that the link and later calls use. connect then stores the
 * connection and, the first time, the pair key, and sending events, taking commands and moving
 * artifacts dereference these without a check. disconnect drops only the connection, so a later
 * connect keeps the same pair key and does not wait for a hello.
 */
#include "tools/ScriptedComputer.hpp"

#include <stdexcept>

#include "async/Clock.hpp"
#include "common/PairingLink.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/Crypto.hpp"
#include "protocol/sealing/SealingContext.hpp"

namespace kestro::testing {

ScriptedComputer::ScriptedComputer(std::string relayURL) : relayURL_(std::move(relayURL)) {}

boost::asio::awaitable<void> ScriptedComputer::registerAtRelay() {
  sim::HttpCall request;
  request.method = "POST";
  request.url = sim::appendingPath(relayURL_, {"agent", "register"});
  request.headers = ProtocolVersion::requestHeaders();
  auto response = co_await sim::httpExchange(std::move(request));
  // Only 201 counts as registered; the relay's body goes into the exception, so a failing test
  // shows the reason.
  if (response.status != 201) {
    throw std::runtime_error("register: " + std::to_string(response.status) + " " + response.body);
  }
  auto registration = ProtocolJSON::decode<AgentRegisterResponse>(response.body);
  agentId_ = registration.agentId;
  token_ = registration.agentToken;
  code_ = registration.code;
  // Each registration makes a new offer key, so a link built earlier still names the previous
  // public key.
  offerKey_ = X25519PrivateKey::generate();
}

std::string ScriptedComputer::pairingLink() const {
  return sim::PairingLink::newPair(relayURL_, code_, agentId_, offerKey_->publicKey()).text();
}

// Built afresh on each call from the current id and token; before registration both are empty.
std::map<std::string, std::string> ScriptedComputer::headers() const {
  auto headers = ProtocolVersion::requestHeaders();
  headers["Authorization"] = "Bearer " + token_;
  headers["X-Agent-Id"] = agentId_;
  return headers;
}

// The connection is stored before the ready frame goes out, so it stays set even when the wait for
// the hello ends in an exception.
boost::asio::awaitable<void>
ScriptedComputer::connect(std::optional<std::string> minClientProtocol) {
  BeastWebSocketTransport transport(Clock::system());
  auto url = sim::webSocketURL(sim::appendingPath(relayURL_, {"agent", "ws"}));
  connection_ = co_await transport.connect(url, headers());
  AgentReadyFrame ready;
  ready.minClientProtocol = std::move(minClientProtocol);
  co_await connection_->send(ProtocolJSON::encode(ready));
  // On a reconnect the key is already there. Whatever the relay sends next stays unread for the
  // next reader, such as nextCommand.
  if (pairKey_) {
    co_return;
  }
  for (;;) {
    auto text = co_await connection_->receiveText();
    RelayHelloFrame hello;
    // Frames that do not decode as a hello are skipped, so others may come first. receiveText
    // stands outside the try, so its errors end the wait instead of being skipped.
    try {
      hello = ProtocolJSON::decode<RelayHelloFrame>(text);
    } catch (const DecodingError &) {
      continue;
    }
    // Set before the envelope check, so the pair id is known even when the missing envelope
    // throws.
    pairId_ = hello.pairId;
    if (!hello.keyEnvelope) {
      throw std::runtime_error("the hello carries no key envelope");
    }
    // Needs the private half of the key shown in the pairing link, together with the agent id from
    // that registration.
    pairKey_ = hello.keyEnvelope->open(*offerKey_, agentId_);
    co_return;
  }
}

// Does nothing without a connection, so it may be called twice.
void ScriptedComputer::disconnect() {
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
}

boost::asio::awaitable<void> ScriptedComputer::sendEvent(Event event) {
  PairSealer sealer(*pairKey_, Sealer::randomNonce);
  AgentFrame frame;
  frame.event = SealedEvent::seal(event, agentId_, sealer);
  co_await connection_->send(ProtocolJSON::encode(frame));
}

// The acknowledgement goes out only after the command has been opened, so a command that fails to
// open is never acknowledged. Each call returns one command.
boost::asio::awaitable<Command> ScriptedComputer::nextCommand(bool acknowledge) {
  for (;;) {
    auto text = co_await connection_->receiveText();
    RelayFrame frame;
    try {
      frame = ProtocolJSON::decode<RelayFrame>(text);
    } catch (const DecodingError &) {
      continue;
    }
    PairSealer sealer(*pairKey_, Sealer::randomNonce);
    Command command = frame.command.open(sealer.content);
    if (acknowledge) {
      RelayAckFrame ack;
      ack.commandIds.push_back(command.id);
      co_await connection_->send(ProtocolJSON::encode(ack));
    }
    co_return command;
  }
}

// Returns the response whatever its status; the caller decides what counts as failure.
boost::asio::awaitable<sim::HttpResponse> ScriptedComputer::call(std::string method,
                                                                 std::vector<std::string> segments,
                                                                 std::optional<std::string> body) {
  sim::HttpCall request;
  request.method = std::move(method);
  request.url = sim::appendingPath(relayURL_, segments);
  request.headers = headers();
  request.body = std::move(body);
  co_return co_await sim::httpExchange(std::move(request));
}

boost::asio::awaitable<ArtifactUploadResponse>
ScriptedComputer::uploadArtifact(std::string id, std::string plaintext) {
  // The purpose and the artifact context have the same form as in downloadUpload. The id in the
  // context must be the id in the URL, because the opener rebuilds the context from it.
  Sealer sealer(*pairKey_, PairKey::Purpose::content, Sealer::randomNonce);
  Bytes blob = sealer.sealRaw(crypto::bytesOf(plaintext), SealingContext::artifact(agentId_, id));
  sim::HttpCall request;
  request.method = "PUT";
  request.url = sim::appendingPath(relayURL_, {"agent", "artifacts", id});
  request.headers = headers();
  request.body = std::string(blob.begin(), blob.end());
  request.contentType = "application/octet-stream";
  auto response = co_await sim::httpExchange(std::move(request));
  // Either success status is accepted, so a test that cares which one came has to use call
  // instead.
  if (response.status != 201 && response.status != 200) {
    throw std::runtime_error("artifact upload: " + std::to_string(response.status));
  }
  co_return ProtocolJSON::decode<ArtifactUploadResponse>(response.body);
}

boost::asio::awaitable<std::string> ScriptedComputer::downloadUpload(std::string id) {
  std::vector<std::string> path = {"agent", "uploads", id};
  auto response = co_await call("GET", std::move(path));
  if (response.status != 200) {
    throw std::runtime_error("upload download: " + std::to_string(response.status));
  }
  Sealer sealer(*pairKey_, PairKey::Purpose::content, Sealer::randomNonce);
  Bytes plain =
      sealer.openRaw(crypto::bytesOf(response.body), SealingContext::artifact(agentId_, id));
  co_return std::string(plain.begin(), plain.end());
}

// The times are constants, not read from a clock, so equal arguments give equal records.
AgentInfo sampleAgent(const std::string &agentId, const std::string &name) {
  AgentInfo agent;
  agent.agentId = agentId;
  agent.name = name;
  agent.platform = AgentPlatformCase::linux;
  agent.online = true;
  agent.lastSeenAt = "2024-05-01T09:30:00Z";
  agent.appVersion = "1.0.5";
  return agent;
}

// A running task that was updated one minute after it started.
TaskRecord sampleTask(const std::string &agentId, const std::string &taskId,
                      const std::string &title) {
  TaskRecord task;
  task.id = taskId;
  task.agentId = agentId;
  task.source = TaskSource::codex;
  task.title = title;
  task.projectPath = "/home/someone/project";
  task.projectName = "project";
  task.status = TaskStatus::running;
  task.origin = TaskOrigin::watch;
  task.controllable = true;
  task.startedAt = "2024-05-01T09:30:00Z";
  task.updatedAt = "2024-05-01T09:31:00Z";
  return task;
}

} // namespace kestro::testing
