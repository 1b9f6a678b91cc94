#include "phone-sim/WorkspaceWord.hpp"

#include <chrono>
#include <iostream>

#include <boost/url/parse.hpp>

#include "common/HttpClient.hpp"
#include "protocol/ProtocolJSON.hpp"
#include "protocol/Sealer.hpp"
#include "protocol/SealingContext.hpp"
#include "protocol/WorkspaceEnvelope.hpp"
#include "protocol/WorkspacePacket.hpp"

namespace kestro::sim {

namespace {

void printLine(const std::string &line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// The reply opened and printed; whether it was a success.
bool printReply(const HttpResponse &response, const WorkspaceCall &call, const Sealer &sealer,
                const std::optional<std::string> &channel, std::int64_t stamp) {
  const std::string type = response.header("content-type").value_or("");
  if (response.status != 200 || type.rfind("text/plain", 0) == 0) {
    printLine(Json{{"status", response.status}, {"text", response.body}}.dump());
    return false;
  }
  if (type == "application/octet-stream") {
    if (!channel) {
      throw Error("a packet stream needs a channel");
    }
    WorkspacePacket::Reader reader(sealer, call.agentId, *channel, stamp);
    Bytes bytes(response.body.begin(), response.body.end());
    std::int64_t data = 0;
    for (const auto &packet : reader.feed(bytes)) {
      const std::string payload(packet.payload.begin(), packet.payload.end());
      if (packet.kind == WorkspacePacket::Kind::data) {
        data += static_cast<std::int64_t>(payload.size());
      } else {
        printLine(payload);
      }
    }
    if (!reader.finished()) {
      throw Error("the packet stream ended early after " + std::to_string(data) + " bytes");
    }
    return true;
  }
  const auto aad = channel ? SealingContext::remoteControlResponse(call.agentId, *channel, stamp)
                           : SealingContext::remoteControl(call.agentId);
  const std::string opened = WorkspaceEnvelope::openBody(sealer, aad, response.body);
  printLine(opened);
  const Json json = ProtocolJSON::parse(opened);
  return !(json.is_object() && json.contains("failure"));
}

} // namespace

boost::asio::awaitable<int> workspaceRequest(WorkspaceCall call) {
  Sealer sealer(call.state.pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  auto relay = boost::urls::parse_absolute_uri(call.state.relayURL);
  if (!relay) {
    throw Error("the state's relay is not a URL: " + call.state.relayURL);
  }
  const std::string port = relay->has_port() ? std::string(relay->port()) : "80";

  HttpCall http;
  // The preview's visitor host at the relay, reached on the relay's own address.
  http.url = "http://" + std::string(relay->encoded_host_and_port()) + call.path;
  http.headers["Host"] = call.previewId + ".preview.localhost:" + port;

  std::optional<std::string> channel;
  std::int64_t stamp = 0;
  if (call.get) {
    http.method = "GET";
  } else {
    Json fields = call.body.empty() ? Json::object() : ProtocolJSON::parse(call.body);
    stamp = call.stamp.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
    if (call.channel) {
      channel = WorkspaceEnvelope::newChannel();
    }
    const auto plaintext =
        WorkspaceEnvelope::plaintextOf(std::move(fields), call.path, stamp, channel);
    http.method = "POST";
    http.body =
        WorkspaceEnvelope::sealBody(sealer, SealingContext::remoteControl(call.agentId), plaintext);
  }
  bool ok = false;
  for (int round = 0; round < (call.repeat ? 2 : 1); ++round) {
    auto attempt = http;
    auto response = co_await httpExchange(std::move(attempt));
    ok = printReply(response, call, sealer, channel, stamp);
  }
  co_return ok ? 0 : 1;
}

} // namespace kestro::sim
