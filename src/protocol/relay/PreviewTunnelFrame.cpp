/*
 * Turns preview tunnel frames into byte messages and back. A message is a four-byte header length,
 * a JSON header and, for data and WebSocket messages, the raw payload. Encoding writes the header
 * by hand so that its key order is fixed, then checks both sizes before building the message.
 * Decoding checks the sizes first, reads the header into a loosely typed WireHeader, and lets the
 * type text choose which factory builds the frame. Failures found in the bytes or sizes are thrown
 * as PreviewTunnelFrameError.
 */
#include "protocol/relay/PreviewTunnelFrame.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestro {

namespace {

using Json = nlohmann::json;
using Kind = PreviewTunnelFrame::Kind;

// Used for header failures that name no field: bad JSON, a value that is not an object, a wrong
// type, a number out of range, or a missing "t" or "id".
constexpr std::string_view genericMalformed = "头部无法解析（不是合法 JSON 或字段类型不对）";
// Used only when a headers item has the wrong number of texts; an item that is no array, or holds
// something other than text, gets the generic message.
constexpr std::string_view headerPairMalformed = "headers 项必须是 [name, value]";

struct TypeName {
  Kind kind;
  std::string_view wire;
};

// Read by type() when encoding. decode() compares against its own literals, so a new kind has to
// be added in both places.
constexpr TypeName typeNames[] = {
    {Kind::request, "req"},
    {Kind::data, "data"},
    {Kind::end, "end"},
    {Kind::abort, "abort"},
    {Kind::response, "res"},
    {Kind::error, "error"},
    {Kind::webSocketOpen, "wsopen"},
    {Kind::webSocketAccept, "wsaccept"},
    {Kind::webSocketMessage, "wsmsg"},
    {Kind::webSocketClose, "wsclose"},
};

// A JSON string as the standard encoders write it: UTF-8 kept, "/" escaped.
std::string quoted(const std::string &text) {
  // With the replace handler, invalid UTF-8 becomes the replacement character, where the library's
  // default would throw.
  const std::string dumped = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size() + 4);
  // The library leaves "/" unescaped, and in UTF-8 that byte never occurs inside a longer
  // character, so going byte by byte is enough: a/b becomes a\/b.
  for (char c : dumped) {
    if (c == '/') {
      out += "\\/";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes `"key":value` pairs of one object in the order they are added.
class HeaderWriter {
public:
  // The opening brace is what lets raw() tell the first pair from later ones by size alone.
  HeaderWriter() { out_ = "{"; }
  void text(std::string_view key, const std::string &value) { raw(key, quoted(value)); }
  void integer(std::string_view key, std::int64_t value) { raw(key, std::to_string(value)); }
  void flag(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
  // Written as an array of pairs, not as an object, so order and repeated names survive:
  // [["A","1"],["A","2"]]. An empty list is still written, as [].
  void headers(const std::vector<PreviewHeader> &headers) {
    std::string list = "[";
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (i > 0) {
        list += ',';
      }
      list += '[' + quoted(headers[i].name) + ',' + quoted(headers[i].value) + ']';
    }
    raw("headers", list + "]");
  }
  void texts(std::string_view key, const std::vector<std::string> &values) {
    std::string list = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        list += ',';
      }
      list += quoted(values[i]);
    }
    raw(key, list + "]");
  }
  std::string finish() { return out_ + "}"; }

private:
  // The value must already be JSON text, and the key is written without escaping, so keys have to
  // be plain names.
  void raw(std::string_view key, const std::string &value) {
    if (out_.size() > 1) {
      out_ += ',';
    }
    out_ += '"';
    out_ += key;
    out_ += "\":";
    out_ += value;
  }
  std::string out_;
};

PreviewTunnelFrameError malformed() {
  return PreviewTunnelFrameError::malformedHeader(std::string(genericMalformed));
}

// Null counts as absent.
const Json *member(const Json &object, const char *key) {
  // The pointer refers into `object` and is valid only while that object lives and is not changed.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return nullptr;
  }
  return &*found;
}

// The optional readers share one pattern: absent or null gives nothing, while a present value of
// the wrong type throws and is not treated as absent.
std::optional<std::string> optionalText(const Json &object, const char *key) {
  const Json *value = member(object, key);
  if (!value) {
    return std::nullopt;
  }
  if (!value->is_string()) {
    throw malformed();
  }
  return value->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const Json &object, const char *key, std::int64_t min,
                                            std::int64_t max) {
  const Json *value = member(object, key);
  if (!value) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  // Tested first because the library also counts unsigned numbers as integers, and it stores
  // parsed non-negative numbers as unsigned.
  if (value->is_number_unsigned()) {
    const auto unsignedNumber = value->get<std::uint64_t>();
    // Compared before the cast: 9223372036854775808 is one above the largest int64 and would
    // otherwise turn negative. The cast of `max` requires it to be non-negative.
    if (unsignedNumber > static_cast<std::uint64_t>(max)) {
      throw malformed();
    }
    number = static_cast<std::int64_t>(unsignedNumber);
  } else if (value->is_number_integer()) {
    number = value->get<std::int64_t>();
  } else {
    // Numbers the library parses as floating point end here too, so 1.0 is refused even though its
    // value is whole.
    throw malformed();
  }
  if (number < min || number > max) {
    throw malformed();
  }
  return number;
}

// The bounds are those of int, so the narrowing cast cannot change the value.
std::optional<int> optionalInt(const Json &object, const char *key) {
  auto value = optionalInteger(object, key, std::numeric_limits<int>::min(),
                               std::numeric_limits<int>::max());
  return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

std::optional<bool> optionalFlag(const Json &object, const char *key) {
  const Json *value = member(object, key);
  if (!value) {
    return std::nullopt;
  }
  if (!value->is_boolean()) {
    throw malformed();
  }
  return value->get<bool>();
}

// Every element an array of texts (any count: the count is judged when the headers are taken).
std::optional<std::vector<std::vector<std::string>>> optionalHeaderArrays(const Json &object) {
  const Json *value = member(object, "headers");
  if (!value) {
    return std::nullopt;
  }
  if (!value->is_array()) {
    throw malformed();
  }
  std::vector<std::vector<std::string>> out;
  for (const Json &element : *value) {
    if (!element.is_array()) {
      throw malformed();
    }
    std::vector<std::string> texts;
    for (const Json &text : element) {
      if (!text.is_string()) {
        throw malformed();
      }
      texts.push_back(text.get<std::string>());
    }
    out.push_back(std::move(texts));
  }
  return out;
}

// An empty array gives an empty list, which is distinct from the absent result.
std::optional<std::vector<std::string>> optionalTexts(const Json &object, const char *key) {
  const Json *value = member(object, key);
  if (!value) {
    return std::nullopt;
  }
  if (!value->is_array()) {
    throw malformed();
  }
  std::vector<std::string> out;
  for (const Json &text : *value) {
    if (!text.is_string()) {
      throw malformed();
    }
    out.push_back(text.get<std::string>());
  }
  return out;
}

// The fields of a header, each checked for its JSON type; unknown keys are ignored.
struct WireHeader {
  std::string t;
  std::int64_t id = 0;
  std::optional<std::string> method, path, message, protocol, reason;
  std::optional<std::vector<std::vector<std::string>>> headers;
  std::optional<int> status, code;
  std::optional<std::vector<std::string>> protocols;
  std::optional<bool> text;

  static WireHeader read(const std::uint8_t *bytes, std::size_t length) {
    Json object;
    try {
      // A header length of 0 leaves nothing to parse, which the library reports as a parse error,
      // so it ends as a malformed header.
      object = Json::parse(bytes, bytes + length);
    } catch (const Json::exception &) {
      throw malformed();
    }
    if (!object.is_object()) {
      throw malformed();
    }
    WireHeader header;
    auto t = optionalText(object, "t");
    auto id = optionalInteger(object, "id", std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max());
    // Both are needed for every frame type, so they are demanded here, while the other fields are
    // demanded by decode() where a type needs them. Any int64 is accepted as id, including 0 and
    // negative numbers.
    if (!t || !id) {
      throw malformed();
    }
    header.t = *t;
    header.id = *id;
    // Known keys are type-checked whatever the frame type is: an "end" frame with a number as
    // "path" is refused although it has no use for a path.
    header.method = optionalText(object, "method");
    header.path = optionalText(object, "path");
    header.headers = optionalHeaderArrays(object);
    header.status = optionalInt(object, "status");
    header.message = optionalText(object, "message");
    header.protocols = optionalTexts(object, "protocols");
    header.protocol = optionalText(object, "protocol");
    header.text = optionalFlag(object, "text");
    header.code = optionalInt(object, "code");
    header.reason = optionalText(object, "reason");
    return header;
  }

  // Missing headers read as an empty list. The count of two is checked only here, so a frame type
  // that does not take headers is not refused for an item of one or three texts.
  std::vector<PreviewHeader> previewHeaders() const {
    std::vector<PreviewHeader> out;
    if (!headers) {
      return out;
    }
    for (const auto &pair : *headers) {
      if (pair.size() != 2) {
        throw PreviewTunnelFrameError::malformedHeader(std::string(headerPairMalformed));
      }
      out.push_back({pair[0], pair[1]});
    }
    return out;
  }

  // The error text starts with the frame type and ends with the key, so it shows which field of
  // which frame was absent.
  template <typename T> T required(const std::optional<T> &value, const char *key) const {
    if (!value) {
      throw PreviewTunnelFrameError::malformedHeader(t + " 缺少 " + key);
    }
    return *value;
  }
};

} // namespace

// The base class is initialised before the members, so describe() still sees the full text; it is
// moved into `text_` only afterwards.
PreviewTunnelFrameError::PreviewTunnelFrameError(Kind kind, std::int64_t length, std::string text)
    : Error(describe(kind, length, text)), kind_(kind), length_(length), text_(std::move(text)) {}

PreviewTunnelFrameError PreviewTunnelFrameError::headerTooLarge(std::int64_t length) {
  return {Kind::headerTooLarge, length, {}};
}
PreviewTunnelFrameError PreviewTunnelFrameError::payloadTooLarge(std::int64_t length) {
  return {Kind::payloadTooLarge, length, {}};
}
PreviewTunnelFrameError PreviewTunnelFrameError::malformedHeader(std::string explanation) {
  return {Kind::malformedHeader, 0, std::move(explanation)};
}
PreviewTunnelFrameError PreviewTunnelFrameError::unknownType(std::string type) {
  return {Kind::unknownType, 0, std::move(type)};
}
PreviewTunnelFrameError PreviewTunnelFrameError::truncated() { return {Kind::truncated, 0, {}}; }

std::string PreviewTunnelFrameError::describe(Kind kind, std::int64_t length,
                                              const std::string &text) {
  switch (kind) {
  case Kind::headerTooLarge:
    return "headerTooLarge(" + std::to_string(length) + ")";
  case Kind::payloadTooLarge:
    return "payloadTooLarge(" + std::to_string(length) + ")";
  case Kind::malformedHeader:
    // Encoding the text as JSON escapes quotes and control characters, and the replace handler
    // keeps invalid UTF-8 from throwing while an error is being built. Unlike in quoted(), "/"
    // stays as it is.
    return "malformedHeader(" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) +
           ")";
  case Kind::unknownType:
    return "unknownType(" + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  case Kind::truncated:
    break;
  }
  return "truncated";
}

PreviewTunnelFrame PreviewTunnelFrame::request(std::int64_t id, std::string method,
                                               std::string path,
                                               std::vector<PreviewHeader> headers) {
  // The factories set only the fields their kind uses and leave the rest at their defaults. They
  // check no sizes, so a frame that is too large is noticed in encoded().
  PreviewTunnelFrame frame;
  frame.kind = Kind::request;
  frame.id = id;
  frame.method = std::move(method);
  frame.path = std::move(path);
  frame.headers = std::move(headers);
  return frame;
}

PreviewTunnelFrame PreviewTunnelFrame::data(std::int64_t id, std::vector<std::uint8_t> payload) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::data;
  frame.id = id;
  frame.payload = std::move(payload);
  return frame;
}

PreviewTunnelFrame PreviewTunnelFrame::end(std::int64_t id) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::end;
  frame.id = id;
  return frame;
}

PreviewTunnelFrame PreviewTunnelFrame::abort(std::int64_t id) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::abort;
  frame.id = id;
  return frame;
}

PreviewTunnelFrame PreviewTunnelFrame::response(std::int64_t id, int status,
                                                std::vector<PreviewHeader> headers) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::response;
  frame.id = id;
  frame.status = status;
  frame.headers = std::move(headers);
  return frame;
}

PreviewTunnelFrame PreviewTunnelFrame::error(std::int64_t id, std::string message) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::error;
  frame.id = id;
  frame.message = std::move(message);
  return frame;
}

PreviewTunnelFrame PreviewTunnelFrame::webSocketOpen(std::int64_t id, std::string path,
                                                     std::vector<PreviewHeader> headers,
                                                     std::vector<std::string> protocols) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::webSocketOpen;
  frame.id = id;
  frame.path = std::move(path);
  frame.headers = std::move(headers);
  frame.protocols = std::move(protocols);
  return frame;
}

// Without a protocol the key is left out of the header, and decode() gives back an absent
// protocol, not an empty one.
PreviewTunnelFrame PreviewTunnelFrame::webSocketAccept(std::int64_t id,
                                                       std::optional<std::string> protocol) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::webSocketAccept;
  frame.id = id;
  frame.protocol = std::move(protocol);
  return frame;
}

// `text` is only a marker for the receiver: the payload is carried as raw bytes either way and is
// not checked to be UTF-8.
PreviewTunnelFrame PreviewTunnelFrame::webSocketMessage(std::int64_t id, bool text,
                                                        std::vector<std::uint8_t> payload) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::webSocketMessage;
  frame.id = id;
  frame.text = text;
  frame.payload = std::move(payload);
  return frame;
}

// Code and reason are independent: either may be given without the other, and an absent one is not
// written.
PreviewTunnelFrame PreviewTunnelFrame::webSocketClose(std::int64_t id, std::optional<int> code,
                                                      std::optional<std::string> reason) {
  PreviewTunnelFrame frame;
  frame.kind = Kind::webSocketClose;
  frame.id = id;
  frame.code = code;
  frame.reason = std::move(reason);
  return frame;
}

std::string_view PreviewTunnelFrame::type() const {
  for (const auto &name : typeNames) {
    if (name.kind == kind) {
      return name.wire;
    }
  }
  // Reached only by a kind that has no entry in the table.
  return "end";
}

std::vector<std::uint8_t> PreviewTunnelFrame::encoded() const {
  HeaderWriter writer;
  writer.text("t", std::string(type()));
  writer.integer("id", id);
  // A payload set on a frame of another kind is neither written nor counted, so it cannot cause a
  // size error.
  const bool carriesPayload = kind == Kind::data || kind == Kind::webSocketMessage;
  switch (kind) {
  case Kind::request:
    writer.text("method", method);
    writer.text("path", path);
    writer.headers(headers);
    break;
  case Kind::response:
    writer.integer("status", status);
    writer.headers(headers);
    break;
  case Kind::error:
    writer.text("message", message);
    break;
  case Kind::webSocketOpen:
    writer.text("path", path);
    writer.headers(headers);
    writer.texts("protocols", protocols);
    break;
  case Kind::webSocketAccept:
    if (protocol) {
      writer.text("protocol", *protocol);
    }
    break;
  case Kind::webSocketMessage:
    writer.flag("text", text);
    break;
  case Kind::webSocketClose:
    if (code) {
      writer.integer("code", *code);
    }
    if (reason) {
      writer.text("reason", *reason);
    }
    break;
  case Kind::data:
  case Kind::end:
  case Kind::abort:
    break;
  }
  const std::size_t payloadLength = carriesPayload ? payload.size() : 0;
  // Checked before the header, so a frame that exceeds both limits is reported as payloadTooLarge.
  if (payloadLength > maxPayloadBytes) {
    throw PreviewTunnelFrameError::payloadTooLarge(static_cast<std::int64_t>(payloadLength));
  }
  const std::string header = writer.finish();
  // The limit applies to the bytes as written, with escapes included, so a path full of slashes
  // takes up more of it than its own length.
  if (header.size() > maxHeaderBytes) {
    throw PreviewTunnelFrameError::headerTooLarge(static_cast<std::int64_t>(header.size()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(4 + header.size() + payloadLength);
  const auto length = static_cast<std::uint32_t>(header.size());
  // The length goes out with the highest byte first, as decode() reads it: 300 becomes 0, 0, 1,
  // 44. It counts the header alone, without these four bytes or the payload.
  out.push_back(static_cast<std::uint8_t>(length >> 24));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), header.begin(), header.end());
  if (carriesPayload) {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

PreviewTunnelFrame PreviewTunnelFrame::decode(const std::vector<std::uint8_t> &message) {
  if (message.size() < 4) {
    throw PreviewTunnelFrameError::truncated();
  }
  const std::uint32_t length = (std::uint32_t(message[0]) << 24) |
                               (std::uint32_t(message[1]) << 16) |
                               (std::uint32_t(message[2]) << 8) | std::uint32_t(message[3]);
  // Checked before completeness, so a message announcing an oversized header is reported as
  // headerTooLarge even when few bytes follow.
  if (length > maxHeaderBytes) {
    throw PreviewTunnelFrameError::headerTooLarge(length);
  }
  if (message.size() < std::size_t(length) + 4) {
    throw PreviewTunnelFrameError::truncated();
  }
  // The check above ensures that this cannot go below zero. The payload has no length of its own
  // and is whatever follows the header: 50 bytes with a header of 40 leave 6.
  const std::size_t payloadLength = message.size() - length - 4;
  // This limit is a separate constant from the one encoded() applies. It is checked for every
  // frame type, even those whose extra bytes are then ignored.
  if (payloadLength > maxDecodedPayloadBytes) {
    throw PreviewTunnelFrameError::payloadTooLarge(static_cast<std::int64_t>(payloadLength));
  }
  const WireHeader header = WireHeader::read(message.data() + 4, length);
  // Copies the bytes after the header and is called only for the two types that carry a payload.
  auto takePayload = [&] {
    return std::vector<std::uint8_t>(message.begin() + 4 + length, message.end());
  };
  const std::string &t = header.t;
  if (t == "req") {
    // Taken one after the other, so a request lacking both method and path is reported as lacking
    // the method.
    std::string method = header.required(header.method, "method");
    std::string path = header.required(header.path, "path");
    return request(header.id, std::move(method), std::move(path), header.previewHeaders());
  }
  if (t == "data") {
    return data(header.id, takePayload());
  }
  if (t == "end") {
    return end(header.id);
  }
  if (t == "abort") {
    return abort(header.id);
  }
  if (t == "res") {
    const int status = header.required(header.status, "status");
    return response(header.id, status, header.previewHeaders());
  }
  if (t == "error") {
    // The message is optional on the wire, and an error frame without one gets an empty text.
    return error(header.id, header.message.value_or(""));
  }
  if (t == "wsopen") {
    std::string path = header.required(header.path, "path");
    // Missing protocols read as an empty list, whereas a missing path is refused.
    return webSocketOpen(header.id, std::move(path), header.previewHeaders(),
                         header.protocols.value_or(std::vector<std::string>{}));
  }
  if (t == "wsaccept") {
    return webSocketAccept(header.id, header.protocol);
  }
  if (t == "wsmsg") {
    // A message without the "text" flag counts as binary.
    return webSocketMessage(header.id, header.text.value_or(false), takePayload());
  }
  if (t == "wsclose") {
    return webSocketClose(header.id, header.code, header.reason);
  }
  // Reached after the whole header was read, so a wrongly typed field is reported ahead of an
  // unknown type.
  throw PreviewTunnelFrameError::unknownType(t);
}

std::vector<std::vector<std::uint8_t>>
PreviewTunnelFrame::chunks(const std::vector<std::uint8_t> &data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> out;
  // A step of 0 would never advance the loop below.
  if (size == 0) {
    size = 1;
  }
  for (std::size_t offset = 0; offset < data.size(); offset += size) {
    // The last piece may be shorter: 10 bytes in steps of 4 give 4, 4 and 2. Empty data gives no
    // pieces at all.
    const std::size_t end = std::min(data.size(), offset + size);
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

std::vector<PreviewTunnelFrame>
PreviewTunnelFrame::dataFrames(std::int64_t id, const std::vector<std::uint8_t> &payload,
                               std::size_t chunkSize) {
  std::vector<PreviewTunnelFrame> out;
  // An empty payload yields no frames, and no end frame is added, so the caller has to send that
  // itself. `chunkSize` is not compared with the payload limit here; encoded() throws for a piece
  // that exceeds it.
  for (auto &piece : chunks(payload, chunkSize)) {
    out.push_back(data(id, std::move(piece)));
  }
  return out;
}

} // namespace kestro
