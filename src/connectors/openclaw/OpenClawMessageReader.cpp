/*
 * Turns the gateway's `chat.history` payload into transcript entries. The asynchronous entries()
 * fetches a batch through fetch_, the other entries() flattens its records into a list with
 * distinct ids, and TranscriptWindow::latest() cuts that list to the requested page. A record can
 * give no entry, one or several, so the number of messages fetched differs from the number of
 * entries asked for. oneOffFetch() supplies a fetch that opens a gateway session for a single
 * request and closes it again.
 */
#include "connectors/openclaw/OpenClawMessageReader.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "connector_kit/store/SessionFormatting.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/openclaw/OpenClawGateway.hpp"
#include "protocol/codec/LaxJSON.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "util/Text.hpp"

namespace kestro::openclaw {

namespace {

using Clock_ = std::chrono::system_clock;

using LaxJSON::member;
using LaxJSON::textMember;

std::optional<std::int64_t> wholeNumber(const Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // The bound keeps the cast within the int64 range; outside it the conversion is undefined.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

// A number is read as milliseconds since the epoch, so 1500 is 1.5 s after it; text goes to
// parseTimestamp(). Zero, negative and non-finite numbers and those above 1e15 count as no date.
std::optional<Clock_::time_point> messageDate(const Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number() && !value->is_boolean()) {
    const double millis = value->get<double>();
    if (!(millis > 0) || !std::isfinite(millis) || millis > 1e15) {
      return std::nullopt;
    }
    return Clock_::time_point(std::chrono::duration_cast<Clock_::duration>(
        std::chrono::duration<double, std::milli>(millis)));
  }
  if (value->is_string()) {
    return parseTimestamp(value->get_ref<const std::string &>());
  }
  return std::nullopt;
}

// Splits one assistant message into entries in their original order, joining texts up to the next
// tool call. Parts text "a", text "b", a tool call and text "c" under base "m" give "a\nb" as "m",
// the call as "m#1" and "c" as "m#2". Parts of other types are skipped and do not split the text
// around them.
std::vector<TranscriptEntry> assistantEntries(const Json *content, const std::string &base,
                                              const std::string &createdAt) {
  std::vector<TranscriptEntry> made;
  if (content != nullptr && content->is_string()) {
    if (auto entry = transcriptEntry(base, Message::Role::agent, content->get<std::string>(), {},
                                     createdAt, true)) {
      made.push_back(std::move(*entry));
    }
    return made;
  }
  // Numbered by the entries made so far, so a part for which transcriptEntry() gives nothing uses
  // up no number.
  auto nextId = [&] { return made.empty() ? base : base + "#" + std::to_string(made.size()); };
  std::vector<std::string> pending;
  auto flush = [&] {
    if (pending.empty()) {
      return;
    }
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      joined += (i == 0 ? "" : "\n") + pending[i];
    }
    pending.clear();
    if (auto entry = transcriptEntry(nextId(), Message::Role::agent, joined, {}, createdAt, true)) {
      made.push_back(std::move(*entry));
    }
  };
  if (content != nullptr && content->is_array()) {
    for (const Json &part : *content) {
      const std::string *type = textMember(&part, "type");
      if (type == nullptr) {
        continue;
      }
      if (*type == "text") {
        if (const std::string *text = textMember(&part, "text")) {
          pending.push_back(*text);
        }
      } else if (*type == "toolCall" || *type == "tool_use") {
        // Text gathered so far must become an entry before the call does, or it would appear after
        // it.
        flush();
        if (auto entry =
                transcriptEntry(nextId(), Message::Role::tool,
                                OpenClawTranscript::toolSummary(part), {}, createdAt, true)) {
          made.push_back(std::move(*entry));
        }
      }
    }
  }
  // Text after the last tool call, or all of it when there was no call, is still pending here.
  flush();
  return made;
}

std::vector<TranscriptEntry> entriesOfRecord(const Json &message) {
  if (!message.is_object()) {
    return {};
  }
  const Json *meta = member(&message, "__openclaw");
  // Records whose `__openclaw` member has a textual `kind` are left out of the transcript.
  if (meta != nullptr && meta->is_object() && textMember(meta, "kind") != nullptr) {
    return {};
  }
  const std::string *role = textMember(&message, "role");
  const auto date = messageDate(member(&message, "timestamp"));
  // A record without a usable date gets the epoch as its creation time.
  const std::string createdAt = ProtocolJSON::timestamp(date.value_or(Clock_::time_point()));
  std::string base;
  // The id comes from the record alone, by the first source present: the metadata's id, its
  // sequence number (12 gives "seq-12"), the message's own id, then role and time. A user message
  // dated 1500 ms with no id becomes "user-1500", and without a date "user-0"; such ids can
  // collide, which entries() resolves.
  if (const std::string *id = textMember(meta, "id")) {
    base = *id;
  } else if (auto seq = wholeNumber(member(meta, "seq"))) {
    base = "seq-" + std::to_string(*seq);
  } else if (const std::string *id = textMember(&message, "id")) {
    base = *id;
  } else {
    std::int64_t millis = 0;
    if (date) {
      millis =
          std::llround(std::chrono::duration<double, std::milli>(date->time_since_epoch()).count());
    }
    base = (role ? *role : std::string()) + "-" + std::to_string(millis);
  }
  if (role == nullptr) {
    return {};
  }
  const Json *content = member(&message, "content");
  if (*role == "user") {
    const Json *carrier = member(&message, "runtimeContextCarrier");
    // A user message flagged as a runtime context carrier gives no entry.
    if (carrier != nullptr && carrier->is_boolean() && carrier->get<bool>()) {
      return {};
    }
    auto entry = transcriptEntry(base, Message::Role::user, OpenClawTranscript::text(content),
                                 OpenClawTranscript::images(content), createdAt, true);
    if (!entry) {
      return {};
    }
    return {std::move(*entry)};
  }
  if (*role == "assistant") {
    return assistantEntries(content, base, createdAt);
  }
  return {};
}

} // namespace

namespace OpenClawTranscript {

// Collects text from the shapes content may have: a string, an array of strings and text parts
// joined by line breaks, or an object holding either. An array with no text gives no value rather
// than an empty string.
std::optional<std::string> text(const Json *value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  if (value->is_array()) {
    std::vector<std::string> parts;
    for (const Json &element : *value) {
      if (element.is_string()) {
        parts.push_back(element.get<std::string>());
      } else if (const std::string *type = textMember(&element, "type");
                 type != nullptr && *type == "text") {
        if (const std::string *text = textMember(&element, "text")) {
          parts.push_back(*text);
        }
      }
    }
    if (parts.empty()) {
      return std::nullopt;
    }
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      joined += (i == 0 ? "" : "\n") + parts[i];
    }
    return joined;
  }
  if (value->is_object()) {
    if (const Json *content = member(value, "content")) {
      // `content` takes precedence: once it is present its result is final, and the object's
      // `text` is not tried even if nothing was found.
      return text(content);
    }
    if (const std::string *text = textMember(value, "text")) {
      return *text;
    }
  }
  return std::nullopt;
}

std::vector<ImageSource> images(const Json *value) {
  std::vector<ImageSource> result;
  if (value == nullptr || !value->is_array()) {
    return result;
  }
  for (const Json &element : *value) {
    const std::string *type = textMember(&element, "type");
    const std::string *data = textMember(&element, "data");
    const std::string *mimeType = textMember(&element, "mimeType");
    // An image needs its type, data and MIME type all as text; a part lacking one, or one that
    // fromBase64() does not accept, is skipped without affecting the others.
    if (type != nullptr && *type == "image" && data != nullptr && mimeType != nullptr) {
      if (auto image = ImageSource::fromBase64(*data, *mimeType)) {
        result.push_back(std::move(*image));
      }
    }
  }
  return result;
}

// Gives a tool call one line, preferring the command, then a path, then the bare name. Arguments
// with the command " ls " give "$ ls"; a tool "read" without arguments gives "调用 read".
std::string toolSummary(const Json &part) {
  const std::string *nameText = textMember(&part, "name");
  const std::string name = nameText != nullptr ? *nameText : "工具";
  const Json *argsMember = member(&part, "arguments");
  if (argsMember == nullptr) {
    argsMember = member(&part, "input");
  }
  if (argsMember == nullptr) {
    return "调用 " + name;
  }
  Json args = *argsMember;
  if (args.is_string()) {
    // Arguments may arrive as JSON encoded in a string. Parsing with exceptions off marks bad
    // input as discarded, and the string is then kept as it was.
    Json decoded = Json::parse(args.get<std::string>(), nullptr, false);
    if (!decoded.is_discarded()) {
      args = std::move(decoded);
    }
  }
  const std::string *command = textMember(&args, "command");
  if (command == nullptr) {
    command = textMember(&args, "cmd");
  }
  if (command != nullptr) {
    std::string trimmedCommand = text::trimmed(*command);
    // A blank command falls through to the path keys.
    if (!trimmedCommand.empty()) {
      return "$ " + trimmedCommand;
    }
  }
  for (const char *key : {"path", "file_path", "filePath"}) {
    if (const std::string *path = textMember(&args, key); path != nullptr && !path->empty()) {
      return "调用 " + name + "：" + SessionFormatting::projectName(*path);
    }
  }
  return "调用 " + name;
}

} // namespace OpenClawTranscript

int OpenClawMessageReader::messageCount(int limit) { return std::clamp(limit, 1, 40) * 8 + 8; }

std::vector<TranscriptEntry> OpenClawMessageReader::entries(const Json &payload) {
  // The history may be the payload itself or its `messages` member; with neither an array, the
  // result is empty.
  const Json *messages = nullptr;
  if (payload.is_array()) {
    messages = &payload;
  } else if (const Json *inner = member(&payload, "messages");
             inner != nullptr && inner->is_array()) {
    messages = inner;
  }
  std::vector<TranscriptEntry> all;
  if (messages == nullptr) {
    return all;
  }
  for (const Json &message : *messages) {
    auto made = entriesOfRecord(message);
    std::move(made.begin(), made.end(), std::back_inserter(all));
  }
  // Repeated ids are made distinct in order of appearance: three entries with id "a" become "a",
  // "a~1" and "a~2".
  std::map<std::string, int> seen;
  for (TranscriptEntry &entry : all) {
    const int count = seen[entry.message.id]++;
    if (count > 0) {
      entry.message.id += "~" + std::to_string(count);
    }
  }
  return all;
}

Awaitable<TranscriptPage> OpenClawMessageReader::entries(std::string taskId, int limit) {
  const std::string key = nativeTaskId(taskId, ConnectorKind::openclaw);
  // A coroutine lambda keeps its captures in the callable, as the one from oneOffFetch() does, so
  // the callable must outlive the call. The local copy ensures that across the suspension.
  auto fetch = fetch_;
  const Json payload = co_await fetch(key, messageCount(limit));
  TranscriptPage page = TranscriptWindow::latest(entries(payload), limit);
  // If the window cut nothing off, older messages may still exist on the gateway, so its own
  // `hasMore` decides; anything but a boolean true counts as no.
  if (!page.hasMore) {
    const Json *more = member(&payload, "hasMore");
    page.hasMore = more != nullptr && more->is_boolean() && more->get<bool>();
  }
  co_return page;
}

OpenClawMessageReader::Fetch
OpenClawMessageReader::oneOffFetch(Executor executor, std::function<OpenClawConfig()> config,
                                   std::shared_ptr<WebSocketTransport> transport,
                                   std::string clientVersion, std::shared_ptr<Clock> clock) {
  return [executor, config, transport, clientVersion, clock](std::string sessionKey,
                                                             int count) -> Awaitable<Json> {
    // Read on each fetch, so a changed configuration applies to the next one. The gateway is also
    // made anew each time, because connect() works only once per object.
    const OpenClawConfig current = config();
    auto configuration = OpenClawGateway::Configuration::from(current, clientVersion);
    auto gateway = OpenClawGateway::make(executor, transport, configuration, clock);
    std::exception_ptr failure;
    Json payload;
    try {
      co_await gateway->connect();
      Json params = {{"sessionKey", sessionKey}, {"limit", count}};
      payload =
          co_await gateway->request("chat.history", std::move(params), std::chrono::seconds(15));
    } catch (...) {
      // Held until the gateway has been closed, so the session ends on success and failure alike
      // before the error reaches the caller. After a failed connect() the close has nothing left
      // to do.
      failure = std::current_exception();
    }
    gateway->close();
    if (failure) {
      std::rethrow_exception(failure);
    }
    co_return payload;
  };
}

} // namespace kestro::openclaw
