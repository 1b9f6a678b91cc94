/*
 * Builds the params of each host call, sends them through the shared peer and reads the reply into
 * a typed result. Replies are read strictly where the caller cannot go on without the value, as
 * with the protocol version and a new session's id, and leniently elsewhere. The client keeps no
 * protocol state and does not enforce an order; callers initialize first, then open a session,
 * then prompt in it. The coroutines that send requests copy the peer into their own frame first,
 * so a request under way does not depend on the client object that made it.
 */
#include "connectors/acp/AcpClient.hpp"

#include "connector_kit/common/ConnectorError.hpp"

namespace kestro::acp {

namespace {

// No servers give an empty array rather than no member, so `mcpServers` is present whenever a
// session is created, loaded or resumed.
JSONValue serverList(const std::vector<AcpMcpServer> &servers) {
  JSONValue::Array list;
  for (const auto &server : servers) {
    list.push_back(server.json());
  }
  return list;
}

// Load and resume send the same params and differ only in the method; `newSession` has no id to
// send yet.
JSONValue sessionParams(const std::string &sessionId, const std::string &cwd,
                        const std::vector<AcpMcpServer> &servers) {
  return JSONValue::object(
      {{"cwd", cwd}, {"mcpServers", serverList(servers)}, {"sessionId", sessionId}});
}

} // namespace

Awaitable<AcpCapabilities> AcpClient::initialize(std::string clientVersion, Duration timeout) {
  auto peer = peer_;
  // Tells the agent that the host offers neither file access nor a terminal, so it has to use its
  // own.
  JSONValue params = JSONValue::object(
      {{"clientCapabilities",
        JSONValue::object(
            {{"fs", JSONValue::object({{"readTextFile", false}, {"writeTextFile", false}})},
             {"terminal", false}})},
       {"clientInfo", JSONValue::object({{"name", "kestro"}, {"version", clientVersion}})},
       {"protocolVersion", AcpProtocol::version}});
  std::string method = "initialize";
  std::optional<Duration> limit = timeout;
  JSONValue result = co_await peer->request(method, std::move(params), limit);
  AcpCapabilities capabilities = AcpCapabilities::fromInitializeResult(result);
  // The agent names the version it will speak, so the answer has to be compared: a reply of 2
  // throws 不支持的 ACP 版本：2.
  if (capabilities.protocolVersion != AcpProtocol::version) {
    throw ConnectorError::refusal("不支持的 ACP 版本：" +
                                  std::to_string(capabilities.protocolVersion));
  }
  co_return capabilities;
}

Awaitable<std::string> AcpClient::newSession(std::string cwd,
                                             std::vector<AcpMcpServer> mcpServers) {
  auto peer = peer_;
  JSONValue params = JSONValue::object({{"cwd", cwd}, {"mcpServers", serverList(mcpServers)}});
  std::optional<Duration> limit = sessionTimeout;
  std::string method = "session/new";
  JSONValue result = co_await peer->request(method, std::move(params), limit);
  const JSONValue *id = result["sessionId"];
  // An id that is absent, not a string or empty counts as none. `stringValue` gives null for
  // anything but a string, so it is tested before it is dereferenced.
  if (id == nullptr || id->stringValue() == nullptr || id->stringValue()->empty()) {
    throw ConnectorError::refusal("agent 没有返回会话 id");
  }
  co_return *id->stringValue();
}

Awaitable<AcpStopReason> AcpClient::prompt(std::string sessionId, std::string text,
                                           std::vector<AcpImage> images) {
  auto peer = peer_;
  JSONValue::Array blocks;
  // Text comes before the images, and empty text adds no block: two images without text make two
  // blocks.
  if (!text.empty()) {
    blocks.push_back(JSONValue::object({{"text", text}, {"type", "text"}}));
  }
  for (const auto &image : images) {
    blocks.push_back(JSONValue::object(
        {{"data", image.base64}, {"mimeType", image.mimeType}, {"type", "image"}}));
  }
  if (blocks.empty()) {
    throw ConnectorError::refusal("消息不能为空");
  }
  JSONValue params =
      JSONValue::object({{"prompt", std::move(blocks)}, {"sessionId", std::move(sessionId)}});
  std::string method = "session/prompt";
  // An empty limit lets a turn run as long as it needs. A caller that wants a limit puts it around
  // the call, as the check command does.
  std::optional<Duration> noLimit;
  JSONValue result = co_await peer->request(method, std::move(params), noLimit);
  // Falling through to `endTurn` lets a turn finish normally when the agent gives a reason that
  // this host does not know.
  if (const JSONValue *reason = result["stopReason"]; reason && reason->stringValue()) {
    if (auto known = fromWire<AcpStopReason>(*reason->stringValue())) {
      co_return *known;
    }
  }
  co_return AcpStopReason::endTurn;
}

Awaitable<void> AcpClient::loadSession(std::string sessionId, std::string cwd,
                                       std::vector<AcpMcpServer> mcpServers) {
  auto peer = peer_;
  std::optional<Duration> limit = sessionTimeout;
  std::string method = "session/load";
  JSONValue params = sessionParams(sessionId, cwd, mcpServers);
  co_await peer->request(method, std::move(params), limit);
}

Awaitable<void> AcpClient::resumeSession(std::string sessionId, std::string cwd,
                                         std::vector<AcpMcpServer> mcpServers) {
  auto peer = peer_;
  std::optional<Duration> limit = sessionTimeout;
  std::string method = "session/resume";
  JSONValue params = sessionParams(sessionId, cwd, mcpServers);
  co_await peer->request(method, std::move(params), limit);
}

void AcpClient::cancel(const std::string &sessionId) {
  // There is no reply to wait for; the cancelled turn ends through the reply to its own
  // `session/prompt` request.
  peer_->notify("session/cancel", JSONValue::object({{"sessionId", sessionId}}));
}

Awaitable<AcpClient::SessionList> AcpClient::listAllSessions(std::size_t maxPages) {
  auto peer = peer_;
  SessionList list;
  // The loop sends a request before it counts, so zero pages must return here; `complete` stays
  // false because nothing was asked.
  if (maxPages == 0) {
    co_return list;
  }
  std::size_t pages = 0;
  JSONValue params = JSONValue::Object{};
  std::optional<Duration> limit = sessionTimeout;
  const std::string method = "session/list";
  for (;;) {
    JSONValue result = co_await peer->request(method, params, limit);
    // A missing or non-array `sessions` counts as an empty page, and an entry that cannot be read
    // is skipped, so one bad entry does not lose the others.
    if (const JSONValue *sessions = result["sessions"]; sessions && sessions->arrayValue()) {
      for (const JSONValue &entry : *sessions->arrayValue()) {
        if (auto info = AcpSessionInfo::fromJSON(entry)) {
          list.sessions.push_back(std::move(*info));
        }
      }
    }
    const JSONValue *cursor = result["nextCursor"];
    if (cursor == nullptr || cursor->stringValue() == nullptr || cursor->stringValue()->empty()) {
      list.complete = true;
      co_return list;
    }
    // Counted after the page's entries were stored: with `maxPages` 2 and three pages, the entries
    // of the first two are returned and `complete` stays false.
    if (++pages == maxPages) {
      co_return list;
    }
    params = JSONValue::object({{"cursor", *cursor->stringValue()}});
  }
}

// Drops the `complete` flag, so a listing cut off at `maxPages` looks like a full one; a caller
// that draws conclusions from a session's absence needs `listAllSessions`.
Awaitable<std::vector<AcpSessionInfo>> AcpClient::listSessions(std::size_t maxPages) {
  SessionList list = co_await listAllSessions(maxPages);
  co_return std::move(list.sessions);
}

} // namespace kestro::acp
