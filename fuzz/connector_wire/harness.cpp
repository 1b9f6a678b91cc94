// What the agents' own programs send the connectors, one reader per selector value (the first
// byte); the rest is the wire text. Codex app-server lines with their notifications and
// requests, Claude Code's control requests and hook bodies, ACP messages, the OpenClaw
// gateway's payloads, Pi's and Hermes' event streams, and the DeepSeek harness' web frames and
// transcript records. The stream readers must read the same run whatever the chunks it comes in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "connectors/acp/AcpMessages.hpp"
#include "connectors/claude/ClaudeControl.hpp"
#include "connectors/claude/ClaudeFailure.hpp"
#include "connectors/claude/ClaudeHookEvent.hpp"
#include "connectors/codex/CodexMessage.hpp"
#include "connectors/codex/CodexNotification.hpp"
#include "connectors/codex/CodexServerRequest.hpp"
#include "connectors/dsh/DshSessionRecords.hpp"
#include "connectors/dsh/DshWebRecords.hpp"
#include "connectors/hermes/HermesStreamReader.hpp"
#include "connectors/openclaw/OpenClawConnector.hpp"
#include "connectors/openclaw/OpenClawGateway.hpp"
#include "connectors/openclaw/OpenClawMessageReader.hpp"
#include "connectors/pi/PiJSONStreamReader.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using namespace kestro;

// Only a DecodingError counts as a refusal here. Any other exception from the parser passes
// through the callers uncaught and ends the run as a failure.
std::optional<JSONValue> value(std::string_view text) {
  try {
    return JSONValue::parse(text);
  } catch (const DecodingError &) {
    return std::nullopt;
  }
}

// With exceptions turned off, malformed text comes back as a discarded value, so that check has to
// come before any use of it. The text `null` is valid JSON: it is returned as a null value and
// still reaches the readers.
std::optional<Json> document(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return std::nullopt;
  }
  return parsed;
}

// A line that decodes to a notification or a request goes one step further, into the typed form
// built from its method and params. Whatever else decodes only has its log description made.
void codexLine(std::string_view line) {
  const auto message = codex::CodexIncomingMessage::fromLine(line);
  if (!message) {
    return;
  }
  (void)message->logDescription();
  if (const auto *notification =
          std::get_if<codex::CodexIncomingMessage::Notification>(&message->value)) {
    const auto made = codex::CodexNotification::make(notification->method, notification->params);
    (void)made;
  } else if (const auto *request =
                 std::get_if<codex::CodexIncomingMessage::Request>(&message->value)) {
    const codex::CodexServerRequest made(request->id, request->method, request->params);
    (void)codex::CodexServerRequest::isApproval(made.kind);
    (void)codex::CodexServerRequest::pendingRequestKind(made.kind);
  }
}

// The line goes to the failure diagnosis whether or not it decoded as a control request, so plain
// text exercises that path too.
void claudeLine(std::string_view line) {
  const auto request = ClaudeControlRequest::decode(line);
  if (request && request->requestId().empty()) {
    fuzz::fail(); // a request without an id cannot be answered
  }
  (void)ClaudeFailure::diagnosis(std::optional<std::string>(line));
}

void claudeHook(std::string_view body) {
  const auto event = ClaudeHookEvent::decode(body);
  if (event && event->toolInput && event->toolInput->find('\n') != std::string::npos) {
    fuzz::fail(); // the tool input is summarised in one line
  }
}

// Each reader gets the same value whatever its shape, so each also meets JSON meant for the
// others. The results are dropped: what is tested is that none of them crashes or throws.
void acpMessage(std::string_view text) {
  const auto json = value(text);
  if (!json) {
    return;
  }
  (void)acp::AcpSessionUpdate::fromJSON(*json);
  (void)acp::AcpPermissionRequest::fromParams(*json);
  (void)acp::AcpCapabilities::fromInitializeResult(*json);
  (void)acp::AcpToolCall::fromJSON(*json);
  (void)acp::AcpContent::fromBlock(&*json);
}

void openClawPayload(std::string_view text) {
  const auto json = document(text);
  if (!json) {
    return;
  }
  // A fixed time rather than the real clock, so that a kept input takes the same path on every
  // replay.
  const WallTime now{std::chrono::milliseconds(1714555800000)};
  (void)openclaw::OpenClawConnector::approval(*json, now);
  (void)openclaw::OpenClawConnector::parse(*json, now, "/work");
  (void)openclaw::OpenClawMessageReader::entries(*json);
  // The hello check refuses a payload by throwing, so its own error is an ordinary outcome; any
  // other exception still ends the run.
  try {
    openclaw::OpenClawGateway::validateHello(*json);
  } catch (const openclaw::OpenClawGatewayError &) {
  }
}

// What one reading of a stream produced, in a form two readings can be compared by.
template <typename Result> struct StreamRun {
  Result result;
  std::vector<std::string> sessionIDs;
  bool operator==(const StreamRun &) const = default;
};

// `chunk` must be at least 1, or the loop never advances. Empty output skips the loop, yet
// finishing must still report a result.
StreamRun<pi::PiJSONStreamReader::Result> piRun(std::string_view output, std::size_t chunk) {
  StreamRun<pi::PiJSONStreamReader::Result> run;
  std::size_t finished = 0;
  pi::PiJSONStreamReader reader;
  // The callbacks write into this function's locals, so they are set before the first chunk and
  // the reader must not outlive the call.
  reader.onSessionId = [&](const std::string &id) { run.sessionIDs.push_back(id); };
  reader.onFinished = [&](const pi::PiJSONStreamReader::Result &result) {
    run.result = result;
    ++finished;
  };
  for (std::size_t at = 0; at < output.size(); at += chunk) {
    reader.consume(output.substr(at, chunk));
  }
  reader.finish(0);
  // Counted after finish, so a result reported both during the stream and at its end is caught, as
  // is one never reported.
  if (finished != 1 || run.sessionIDs.size() > 1) {
    fuzz::fail();
  }
  return run;
}

StreamRun<hermes::HermesStreamReader::Result> hermesRun(std::string_view output,
                                                        std::size_t chunk) {
  StreamRun<hermes::HermesStreamReader::Result> run;
  hermes::HermesStreamReader reader;
  for (std::size_t at = 0; at < output.size(); at += chunk) {
    // Each chunk tells the first id its lines carry; the connector keeps the first of all.
    auto id = reader.consume(output.substr(at, chunk));
    // Small chunks can yield an id many times where the whole text yields one, so keeping them all
    // would make equal runs compare unequal.
    if (id && run.sessionIDs.empty()) {
      run.sessionIDs.push_back(std::move(*id));
    }
  }
  run.result = reader.finish(0);
  // A missing last text is fine, but one that is present must not be empty.
  if (run.result.lastText && run.result.lastText->empty()) {
    fuzz::fail();
  }
  return run;
}

void dshWebFrame(std::string_view text) {
  const auto json = value(text);
  if (!json) {
    return;
  }
  (void)dsh::DshEventsFrame::fromJSON(*json);
  (void)dsh::DshFollowFrame::fromJSON(*json);
  (void)dsh::DshWebSessionSummary::fromJSON(*json);
  (void)dsh::DshQuestion::fromJSON(*json);
  (void)dsh::DshWaterfall::fromJSON(*json);
  // The first element names the event and the others are its arguments: `["a",1,2]` gives "a" with
  // 1 and 2, and `["a"]` gives no arguments. The emptiness check has to precede reading element 0.
  if (const auto *array = json->arrayValue(); array && !array->empty()) {
    if (const std::string *event = (*array)[0].stringValue()) {
      const JSONValue::Array args(array->begin() + 1, array->end());
      (void)dsh::DshSessionEmit::make(*event, args);
    }
  }
}

void dshRecord(std::string_view text) {
  const auto json = value(text);
  if (!json) {
    return;
  }
  (void)dsh::DshSessionHeader::fromJSON(*json);
  (void)dsh::DshTurnEndReason::fromJSON(*json);
  (void)dsh::DshSessionEvent::texts(&*json);
  if (const auto event = dsh::DshSessionEvent::fromJSON(*json)) {
    (void)event->text();
    (void)event->title();
    (void)event->sourceKind();
    (void)event->turnEndReason();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(connector_wire) {
  const fuzz::Input input(data, size);
  // From 1 to 16, never 0. Selector 50 gives 50 / 16 + 1 = 4 and 50 % 9 = 5, so Pi's stream is
  // read in pieces of 4 bytes.
  const std::size_t chunk = input.selector / 16 + 1;
  // Changing the divisor or the order of the cases would send inputs already kept to other
  // readers.
  switch (input.selector % 9) {
  case 0:
    codexLine(input.rest);
    break;
  case 1:
    claudeLine(input.rest);
    break;
  case 2:
    claudeHook(input.rest);
    break;
  case 3:
    acpMessage(input.rest);
    break;
  case 4:
    openClawPayload(input.rest);
    break;
  case 5:
    // The second run takes everything in one chunk; the added 1 keeps its step above zero for
    // empty input.
    if (piRun(input.rest, chunk) != piRun(input.rest, input.rest.size() + 1)) {
      fuzz::fail();
    }
    break;
  case 6:
    if (hermesRun(input.rest, chunk) != hermesRun(input.rest, input.rest.size() + 1)) {
      fuzz::fail();
    }
    break;
  case 7:
    dshWebFrame(input.rest);
    break;
  default:
    dshRecord(input.rest);
    break;
  }
  return 0;
}
