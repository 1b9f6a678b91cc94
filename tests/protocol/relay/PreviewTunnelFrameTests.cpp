/*
 * Checks the binary frames of the preview tunnel against exact bytes, exact errors and exact size
 * limits. A frame is a four-byte header length, a JSON header and then a raw payload that runs to
 * the end of the message. Tests assemble expected messages by hand, independently of the encoder,
 * and compare them with encoded frames or feed them to the decoder. Encoding and decoding have
 * different payload limits, and splitting a large body gives frames that fit the smaller one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/relay/PreviewTunnelFrame.hpp"

namespace kestro {
namespace {

using Frame = PreviewTunnelFrame;
using Bytes = std::vector<std::uint8_t>;

// Converts through iterators, so the bytes are those of the UTF-8 text and no terminator is added.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A message of the given header text and payload, with the header length in front.
Bytes message(std::string_view header, const Bytes &payload = {}) {
  // The length is big-endian and counts bytes, not characters. A header of 91 bytes gives 0, 0, 0,
  // 0x5B. The explicit casts are needed because narrowing is not allowed inside braces.
  Bytes out = {std::uint8_t(header.size() >> 24), std::uint8_t(header.size() >> 16),
               std::uint8_t(header.size() >> 8), std::uint8_t(header.size())};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Catches only the frame error; another exception type fails the calling test. If decoding
// succeeds, the failure is recorded first and the returned value only lets the test go on.
PreviewTunnelFrameError decodeFailure(const Bytes &bytes) {
  try {
    Frame::decode(bytes);
  } catch (const PreviewTunnelFrameError &error) {
    return error;
  }
  ADD_FAILURE() << "decoded";
  return PreviewTunnelFrameError::truncated();
}

TEST(PreviewTunnelFrame, WorkedLayoutsHoldByteForByte) {
  struct Case {
    Frame frame;
    std::string header;
    std::size_t total;
  };
  // Each total is four length bytes plus header plus payload: the end frame has 18 header bytes,
  // so 22, and the data frame has 19 header bytes and 5 of payload, so 28. Slashes are written as
  // \/ in the header, and the fields have a fixed order, so an encoder that changes either one
  // fails here.
  const std::vector<Case> cases = {
      {Frame::end(7), R"({"t":"end","id":7})", 22},
      {Frame::data(3, bytesOf("hello")), R"({"t":"data","id":3})", 28},
      {Frame::request(1, "GET", "/index.html", {{"Accept", "text/html"}}),
       R"({"t":"req","id":1,"method":"GET","path":"\/index.html","headers":[["Accept","text\/html"]]})",
       95},
      {Frame::response(1, 200, {{"Content-Type", "text/html"}}),
       R"({"t":"res","id":1,"status":200,"headers":[["Content-Type","text\/html"]]})", 77},
      {Frame::webSocketClose(9, 1000, std::nullopt), R"({"t":"wsclose","id":9,"code":1000})", 38},
  };
  for (const auto &c : cases) {
    const Bytes encoded = c.frame.encoded();
    // Of these frames only the data frame is expected to carry bytes after its header.
    const Bytes payload = c.frame.kind == Frame::Kind::data ? c.frame.payload : Bytes{};
    EXPECT_EQ(encoded, message(c.header, payload)) << c.header;
    EXPECT_EQ(encoded.size(), c.total) << c.header;
    EXPECT_EQ(Frame::decode(encoded), c.frame) << c.header;
  }
  // The request header above has 91 bytes, and 0x5B is that length in the last of the four length
  // bytes.
  EXPECT_EQ(
      message(
          R"({"t":"req","id":1,"method":"GET","path":"\/index.html","headers":[["Accept","text\/html"]]})")
          [3],
      0x5B);
  // Other fields in order: optional ones only when present, lists always.
  EXPECT_EQ(Frame::webSocketOpen(2, "/ws", {}, {}).encoded(),
            message(R"({"t":"wsopen","id":2,"path":"\/ws","headers":[],"protocols":[]})"));
  EXPECT_EQ(Frame::webSocketAccept(2, std::nullopt).encoded(),
            message(R"({"t":"wsaccept","id":2})"));
  EXPECT_EQ(Frame::webSocketMessage(2, true, bytesOf("hi")).encoded(),
            message(R"({"t":"wsmsg","id":2,"text":true})", bytesOf("hi")));
  EXPECT_EQ(Frame::error(4, "本机 \"x\"").encoded(),
            message(R"({"t":"error","id":4,"message":"本机 \"x\""})"));
}

TEST(PreviewTunnelFrame, DecodeErrorTable) {
  using E = PreviewTunnelFrameError;
  const std::string generic = "头部无法解析（不是合法 JSON 或字段类型不对）";
  // The limit is checked before the bytes are looked for. Otherwise this message, with nothing
  // after its length, would be reported as truncated.
  Bytes huge = {0, 1, 0, 1}; // 65,537 announced, nothing follows
  // Announces 65,536 bytes, which is exactly the limit, but only 100 follow the length field. The
  // result is therefore truncated and not too large.
  Bytes announced = {0, 1, 0, 0};
  announced.resize(104, '{');
  struct Case {
    std::string name;
    Bytes bytes;
    E expected;
  };
  // Some cases fix an order or a scope. A request lacking both fields reports method, types are
  // matched with their case, and a status of the wrong type fails even an end frame, which doesn't
  // use it. Wrong JSON types give the generic text, while missing fields and header items of the
  // wrong length have their own.
  const std::vector<Case> cases = {
      {"three bytes", {0, 0, 0}, E::truncated()},
      {"empty header", {0, 0, 0, 0}, E::malformedHeader(generic)},
      {"header over the limit", huge, E::headerTooLarge(65537)},
      {"header cut short", announced, E::truncated()},
      {"req without method", message(R"({"t":"req","id":1,"path":"/"})"),
       E::malformedHeader("req 缺少 method")},
      {"req without either", message(R"({"t":"req","id":1})"),
       E::malformedHeader("req 缺少 method")},
      {"req without path", message(R"({"t":"req","id":1,"method":"GET"})"),
       E::malformedHeader("req 缺少 path")},
      {"res without status", message(R"({"t":"res","id":1})"),
       E::malformedHeader("res 缺少 status")},
      {"wsopen without path", message(R"({"t":"wsopen","id":1})"),
       E::malformedHeader("wsopen 缺少 path")},
      {"unknown type", message(R"({"t":"nope","id":1})"), E::unknownType("nope")},
      {"type in another case", message(R"({"t":"END","id":1})"), E::unknownType("END")},
      {"no id", message(R"({"t":"end"})"), E::malformedHeader(generic)},
      {"id not an integer", message(R"({"t":"end","id":1.5})"), E::malformedHeader(generic)},
      {"not an object", message(R"([1])"), E::malformedHeader(generic)},
      {"not JSON", message("{"), E::malformedHeader(generic)},
      {"three-element header",
       message(R"({"t":"res","id":1,"status":1,"headers":[["a","b","c"]]})"),
       E::malformedHeader("headers 项必须是 [name, value]")},
      {"header value not text", message(R"({"t":"res","id":1,"status":1,"headers":[["a",1]]})"),
       E::malformedHeader(generic)},
      {"unused key of the wrong type", message(R"({"t":"end","id":1,"status":"x"})"),
       E::malformedHeader(generic)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decodeFailure(c.bytes), c.expected) << c.name;
  }
  // The text form holds the error name with its value in brackets; a message is quoted, and an
  // error without a value has no brackets.
  EXPECT_EQ(std::string(E::headerTooLarge(65537).what()), "headerTooLarge(65537)");
  EXPECT_EQ(std::string(E::truncated().what()), "truncated");
  EXPECT_EQ(std::string(E::malformedHeader("req 缺少 method").what()),
            "malformedHeader(\"req 缺少 method\")");
}

TEST(PreviewTunnelFrame, PayloadLimits) {
  EXPECT_NO_THROW(Frame::data(1, Bytes(Frame::maxPayloadBytes)).encoded());
  try {
    // One byte over the encoding limit of 262,144. The error carries the actual size and not the
    // limit.
    Frame::data(1, Bytes(Frame::maxPayloadBytes + 1)).encoded();
    ADD_FAILURE();
  } catch (const PreviewTunnelFrameError &error) {
    EXPECT_EQ(error, PreviewTunnelFrameError::payloadTooLarge(262145));
  }
  const std::string header = R"({"t":"data","id":1})";
  // Decoding accepts payloads up to 16,777,216 bytes, far more than encoding produces, so a frame
  // that was read can't always be encoded again.
  EXPECT_EQ(Frame::decode(message(header, Bytes(Frame::maxDecodedPayloadBytes))).payload.size(),
            Frame::maxDecodedPayloadBytes);
  EXPECT_EQ(decodeFailure(message(header, Bytes(Frame::maxDecodedPayloadBytes + 1))),
            PreviewTunnelFrameError::payloadTooLarge(16777217));
  // A header of exactly 64 KiB passes; one byte more does not.
  const std::string prefix = R"({"t":"error","id":1,"message":")";
  // The prefix ends inside the open message string. The two bytes taken off are the closing quote
  // and brace, so the finished header is exactly at the limit. The fill is plain letters because
  // escaped characters would take more bytes.
  std::string fill(Frame::maxHeaderBytes - prefix.size() - 2, 'x');
  // The four length bytes are not counted against the header limit.
  EXPECT_EQ(Frame::error(1, fill).encoded().size(), 4 + Frame::maxHeaderBytes);
  try {
    Frame::error(1, fill + "x").encoded();
    ADD_FAILURE();
  } catch (const PreviewTunnelFrameError &error) {
    EXPECT_EQ(error, PreviewTunnelFrameError::headerTooLarge(65537));
  }
}

TEST(PreviewTunnelFrame, ReadingDefaultsAndRoundTrips) {
  // Missing fields with a default: an error without a message reads as an empty text, and a wsmsg
  // without its flag reads as not text.
  EXPECT_EQ(Frame::decode(message(R"({"t":"error","id":4})")), Frame::error(4, ""));
  EXPECT_EQ(Frame::decode(message(R"({"t":"wsmsg","id":2})", {1, 2})),
            Frame::webSocketMessage(2, false, {1, 2}));
  // Bytes after the header of an end frame are dropped without an error.
  EXPECT_EQ(Frame::decode(message(R"({"t":"end","id":3})", {1, 2})), Frame::end(3));
  // Reading is looser than writing: keys may come in another order, slashes may be unescaped,
  // missing headers mean an empty list, and an unknown key is ignored.
  EXPECT_EQ(Frame::decode(message(R"({"id":5,"t":"req","path":"/a/b","method":"GET","x":[]})")),
            Frame::request(5, "GET", "/a/b", {}));
  EXPECT_EQ(Frame::decode(message(R"({"t":"wsclose","id":1,"code":null,"reason":"r"})")),
            Frame::webSocketClose(1, std::nullopt, "r"));

  // Includes a negative and a zero id, an empty data payload, and a header name given twice, whose
  // pairs must both survive in order. Each frame must equal itself after encoding and decoding.
  const std::vector<Frame> frames = {
      Frame::request(-1, "POST", "/p?q=1", {{"A", "1"}, {"A", "2"}}),
      Frame::request(0, "GET", "/", {}),
      Frame::data(2, {}),
      Frame::abort(3),
      Frame::response(4, 404, {}),
      Frame::error(5, "本机 3000 端口没有响应"),
      Frame::webSocketOpen(6, "/ws", {{"Origin", "x"}}, {"chat", "v2"}),
      Frame::webSocketAccept(7, "chat"),
      Frame::webSocketMessage(8, true, bytesOf("{\"a\":\"/\"}")),
      Frame::webSocketClose(9, std::nullopt, std::nullopt),
      Frame::webSocketClose(10, 4001, "revoked"),
  };
  for (const auto &frame : frames) {
    EXPECT_EQ(Frame::decode(frame.encoded()), frame) << frame.type();
  }
}

TEST(PreviewTunnelFrame, Splitting) {
  // 600,000 bytes are two full chunks of 262,144 and a rest of 75,712.
  const auto frames = Frame::dataFrames(5, Bytes(600'000, 7), Frame::maxPayloadBytes);
  // ASSERT stops the test here, since the indexing below would run out of range with fewer frames.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.size(), 262'144u);
  EXPECT_EQ(frames[1].payload.size(), 262'144u);
  EXPECT_EQ(frames[2].payload.size(), 75'712u);
  for (const auto &frame : frames) {
    EXPECT_EQ(frame.id, 5);
    EXPECT_EQ(frame.kind, Frame::Kind::data);
  }
  // An empty body gives no frames at all, not one empty frame.
  EXPECT_TRUE(Frame::dataFrames(5, {}, Frame::maxPayloadBytes).empty());
  // When the size divides evenly, no empty chunk follows; otherwise the last chunk is shorter.
  EXPECT_EQ(Frame::chunks({1, 2, 3, 4}, 2), (std::vector<Bytes>{{1, 2}, {3, 4}}));
  EXPECT_EQ(Frame::chunks({1, 2, 3}, 2), (std::vector<Bytes>{{1, 2}, {3}}));
}

} // namespace
} // namespace kestro
