#pragma once

// The transcript of an OpenClaw task: the session's chat history from the gateway
// (`chat.history`), turned into transcript entries, and the newest page of them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"
#include "connectors/openclaw/OpenClawConfig.hpp"

namespace kestro::openclaw {

using Json = nlohmann::json;

// Reading the text, images and tool calls of one message's content.
namespace OpenClawTranscript {
std::optional<std::string> text(const Json *value);
std::vector<ImageSource> images(const Json *value);
std::string toolSummary(const Json &part);
} // namespace OpenClawTranscript

class OpenClawMessageReader : public MessageReader {
public:
  // Gives the gateway's chat-history payload for a session key and a message count; may fail.
  using Fetch = std::function<Awaitable<Json>(std::string sessionKey, int count)>;

  explicit OpenClawMessageReader(Fetch fetch) : fetch_(std::move(fetch)) {}

  // A fetch that opens a gateway session of its own for every call and always closes it.
  static Fetch oneOffFetch(Executor executor, std::function<OpenClawConfig()> config,
                           std::shared_ptr<WebSocketTransport> transport, std::string clientVersion,
                           std::shared_ptr<Clock> clock);

  ConnectorKind kind() const override { return ConnectorKind::openclaw; }
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override;

  // The number of messages asked for a page of `limit` entries: 8 per entry plus 8.
  static int messageCount(int limit);
  // Every entry of a history payload, with unique ids.
  static std::vector<TranscriptEntry> entries(const Json &payload);

private:
  Fetch fetch_;
};

} // namespace kestro::openclaw
