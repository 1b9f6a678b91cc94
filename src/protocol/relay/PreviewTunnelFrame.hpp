#pragma once

// The frames of a preview tunnel. Each binary WebSocket message on a tunnel is one frame: a
// 4-byte big-endian header length, a compact JSON header (type, exchange id and the type's own
// fields) and, for "data" and "wsmsg", the payload bytes up to the end of the message. Many
// HTTP exchanges and WebSocket streams share one tunnel; every frame of one carries the id of
// the frame that opened it.
//
// The header is written with its keys in field order and "/" escaped as "\/", the way the
// phone's and the relay's encoders write it; either form reads. The codec is pure: no state,
// no input or output, no logging.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/Error.hpp"

namespace kestro {

// One HTTP header line; lists keep their order and may repeat a name.
struct PreviewHeader {
  std::string name;
  std::string value;

  bool operator==(const PreviewHeader &) const = default;
};

class PreviewTunnelFrameError : public Error {
public:
  enum class Kind { headerTooLarge, payloadTooLarge, malformedHeader, unknownType, truncated };

  static PreviewTunnelFrameError headerTooLarge(std::int64_t length);
  static PreviewTunnelFrameError payloadTooLarge(std::int64_t length);
  static PreviewTunnelFrameError malformedHeader(std::string explanation);
  static PreviewTunnelFrameError unknownType(std::string type);
  static PreviewTunnelFrameError truncated();

  Kind kind() const { return kind_; }
  // The length of `headerTooLarge` and `payloadTooLarge`.
  std::int64_t length() const { return length_; }
  // The explanation of `malformedHeader`, the type read for `unknownType`.
  const std::string &text() const { return text_; }

  friend bool operator==(const PreviewTunnelFrameError &a, const PreviewTunnelFrameError &b) {
    return a.kind_ == b.kind_ && a.length_ == b.length_ && a.text_ == b.text_;
  }

  // The text logs show: the case and its payload, `headerTooLarge(65537)`,
  // `malformedHeader("req 缺少 method")`, `truncated`.
  static std::string describe(Kind kind, std::int64_t length, const std::string &text);

private:
  PreviewTunnelFrameError(Kind kind, std::int64_t length, std::string text);

  Kind kind_;
  std::int64_t length_;
  std::string text_;
};

// A frame: its kind, the exchange id and the kind's own fields (the others keep their
// defaults, so frames compare by kind and payload). Build them with the named constructors.
struct PreviewTunnelFrame {
  enum class Kind {
    request,
    data,
    end,
    abort,
    response,
    error,
    webSocketOpen,
    webSocketAccept,
    webSocketMessage,
    webSocketClose
  };

  static constexpr std::size_t maxPayloadBytes = 262'144;
  static constexpr std::size_t maxHeaderBytes = 65'536;
  static constexpr std::size_t maxDecodedPayloadBytes = 16'777'216;
  // The largest message `decode` accepts.
  static constexpr std::size_t maxMessageBytes = 4 + maxHeaderBytes + maxDecodedPayloadBytes;

  Kind kind = Kind::end;
  std::int64_t id = 0;
  std::string method{};                  // request
  std::string path{};                    // request, webSocketOpen
  std::vector<PreviewHeader> headers{};  // request, response, webSocketOpen
  std::vector<std::uint8_t> payload{};   // data, webSocketMessage
  int status = 0;                        // response
  std::string message{};                 // error
  std::vector<std::string> protocols{};  // webSocketOpen
  std::optional<std::string> protocol{}; // webSocketAccept
  bool text = false;                     // webSocketMessage
  std::optional<int> code{};             // webSocketClose
  std::optional<std::string> reason{};   // webSocketClose

  bool operator==(const PreviewTunnelFrame &) const = default;

  static PreviewTunnelFrame request(std::int64_t id, std::string method, std::string path,
                                    std::vector<PreviewHeader> headers);
  static PreviewTunnelFrame data(std::int64_t id, std::vector<std::uint8_t> payload);
  static PreviewTunnelFrame end(std::int64_t id);
  static PreviewTunnelFrame abort(std::int64_t id);
  static PreviewTunnelFrame response(std::int64_t id, int status,
                                     std::vector<PreviewHeader> headers);
  static PreviewTunnelFrame error(std::int64_t id, std::string message);
  static PreviewTunnelFrame webSocketOpen(std::int64_t id, std::string path,
                                          std::vector<PreviewHeader> headers,
                                          std::vector<std::string> protocols);
  static PreviewTunnelFrame webSocketAccept(std::int64_t id, std::optional<std::string> protocol);
  static PreviewTunnelFrame webSocketMessage(std::int64_t id, bool text,
                                             std::vector<std::uint8_t> payload);
  static PreviewTunnelFrame webSocketClose(std::int64_t id, std::optional<int> code,
                                           std::optional<std::string> reason);

  // The wire type: "req", "data", "end", "abort", "res", "error", "wsopen", "wsaccept", "wsmsg",
  // "wsclose".
  std::string_view type() const;

  // The binary form. Throws PreviewTunnelFrameError: `payloadTooLarge` over maxPayloadBytes,
  // `headerTooLarge` when the JSON header is over maxHeaderBytes.
  std::vector<std::uint8_t> encoded() const;
  // One whole WebSocket message. Throws PreviewTunnelFrameError.
  static PreviewTunnelFrame decode(const std::vector<std::uint8_t> &message);

  // `data` cut into pieces of `size` bytes (size ≥ 1), the last one shorter; none for empty data.
  static std::vector<std::vector<std::uint8_t>> chunks(const std::vector<std::uint8_t> &data,
                                                       std::size_t size);
  // One data frame per chunk of `payload`; none for an empty payload.
  static std::vector<PreviewTunnelFrame>
  dataFrames(std::int64_t id, const std::vector<std::uint8_t> &payload, std::size_t chunkSize);
};

} // namespace kestro
