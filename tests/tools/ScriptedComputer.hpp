#pragma once

// A computer played by the test, built from the protocol code alone: it registers with the
// relay, shows a pairing link, takes its pair key from the relay's hello, seals events, opens
// commands and moves sealed artifacts, the way the host does.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/HttpClient.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/Event.hpp"
#include "protocol/relay/RelayBodies.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "protocol/sealing/X25519Key.hpp"

namespace kestro::testing {

class ScriptedComputer {
public:
  explicit ScriptedComputer(std::string relayURL);

  // POST agent/register; keeps the agent id, token and pairing code, and makes an offer key.
  boost::asio::awaitable<void> registerAtRelay();
  // The new-pair link a phone claims.
  std::string pairingLink() const;

  const std::string &agentId() const { return agentId_; }
  const std::string &code() const { return code_; }
  X25519PublicKey offerPublicKey() const { return offerKey_->publicKey(); }
  const std::optional<PairKey> &pairKey() const { return pairKey_; }
  const std::optional<std::string> &pairId() const { return pairId_; }
  // Authorization, X-Agent-Id and X-Protocol-Version.
  std::map<std::string, std::string> headers() const;

  // Opens the computer's WebSocket and sends the ready frame; without a pair key it then reads
  // frames until the hello and opens the key envelope it carries.
  boost::asio::awaitable<void> connect(std::optional<std::string> minClientProtocol = {});
  void disconnect();
  // The open connection (after connect).
  const std::shared_ptr<WebSocketConnection> &connection() const { return connection_; }

  boost::asio::awaitable<void> sendEvent(Event event);
  // Reads frames until a command frame, opens its command and, when asked, acknowledges it.
  boost::asio::awaitable<Command> nextCommand(bool acknowledge = true);

  // A call with the computer's credentials.
  boost::asio::awaitable<sim::HttpResponse> call(std::string method,
                                                 std::vector<std::string> segments,
                                                 std::optional<std::string> body = std::nullopt);
  // Seals `plaintext` for the artifact id and PUTs it to agent/artifacts/<id>.
  boost::asio::awaitable<ArtifactUploadResponse> uploadArtifact(std::string id,
                                                                std::string plaintext);
  // GETs agent/uploads/<id> and opens it.
  boost::asio::awaitable<std::string> downloadUpload(std::string id);

private:
  std::string relayURL_;
  std::string agentId_;
  std::string token_;
  std::string code_;
  std::optional<X25519PrivateKey> offerKey_;
  std::optional<PairKey> pairKey_;
  std::optional<std::string> pairId_;
  std::shared_ptr<WebSocketConnection> connection_;
};

// A computer description and a task, for snapshots.
AgentInfo sampleAgent(const std::string &agentId, const std::string &name);
TaskRecord sampleTask(const std::string &agentId, const std::string &taskId,
                      const std::string &title);

} // namespace kestro::testing
