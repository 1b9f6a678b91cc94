#pragma once

// A WebSocket server that speaks frames by hand, for tests that need frames no library would
// send. It accepts one connection on 127.0.0.1, answers the upgrade, and runs `script` on a
// thread of its own. Once the script returns the peer keeps TCP open, reading nothing more,
// until it is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::testing {

class RawWebSocketPeer {
public:
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string payload; // unmasked
  };

  class Connection {
  public:
    virtual ~Connection() = default;
    // The client's next frame; none once the client ended TCP.
    virtual std::optional<Frame> readFrame() = 0;
    // Reads frames up to the client's closing frame and returns its code (0 without one);
    // none when TCP ended first. Pings are answered on the way.
    std::optional<int> readUntilClose();
    virtual void write(std::string_view bytes) = 0;
    // One byte per write, so that the client sees every frame boundary arrive in pieces.
    virtual void writeByteByByte(std::string_view bytes) = 0;
  };

  // A frame as a server sends it (unmasked). `rsv` holds the three reserved bits (0 to 7).
  static std::string frame(int opcode, std::string_view payload, bool fin = true, int rsv = 0);
  // A closing frame's payload: the code in two bytes, then the reason.
  static std::string closePayload(int code, std::string_view reason);

  explicit RawWebSocketPeer(std::function<void(Connection &)> script);
  ~RawWebSocketPeer();
  RawWebSocketPeer(const RawWebSocketPeer &) = delete;
  RawWebSocketPeer &operator=(const RawWebSocketPeer &) = delete;

  std::string url(std::string_view path = "/") const;

  class Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace kestro::testing
