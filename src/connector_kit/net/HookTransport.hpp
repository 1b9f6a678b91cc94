#pragma once

// What one connection of the loopback hook server carries: the response it ends with, the hold
// that keeps a request open until its owner answers, and the transport that reads the request
// and writes the response. The server (LocalHookServer) and the socket connection both build
// on these; neither needs the other.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"

namespace kestro {

struct HookResponse {
  int status = 200;
  std::optional<std::string> contentType;
  std::string body;

  bool operator==(const HookResponse &) const = default;

  static HookResponse json(std::string body);
  static HookResponse text(int status, std::string_view text);
  static HookResponse noContent() { return {204, std::nullopt, {}}; }
  // For a held request whose caller went away or whose server stopped.
  static HookResponse abandoned() { return {503, std::nullopt, {}}; }
};

// A held request, shared by the server and the owner that answers it. The first of answer,
// time-out and abandon decides the response; later ones return false and change nothing.
class HookHold {
public:
  static constexpr Duration defaultTimeout = std::chrono::seconds(1800);

  explicit HookHold(Duration timeout = defaultTimeout,
                    std::function<HookResponse()> onTimeout = nullptr);

  Duration timeout() const { return timeout_; }
  bool answer(HookResponse response);
  bool abandon();
  bool timedOut();
  bool isSettled() const { return box_.isFinished(); }
  // The delivered response, waited for by the server. A cancelled wait throws
  // operation_aborted and leaves the hold as it is, so it can be waited for again.
  Awaitable<HookResponse> value();

private:
  Duration timeout_;
  std::function<HookResponse()> fallback_;
  OneShot<HookResponse> box_;
};

// One chunk of a request as it arrived. `isComplete`: the transport knows nothing follows.
struct ReceivedChunk {
  std::string data;
  bool isComplete = false;
};

// How the server reads and answers one connection.
class HookTransport {
public:
  virtual ~HookTransport() = default;
  // The next bytes from the peer, or none once the peer has finished sending. Throws on a
  // socket error.
  virtual Awaitable<std::optional<ReceivedChunk>> receiveChunk() = 0;
  // Writes the whole response and ends the sending direction. Never throws.
  virtual Awaitable<void> sendFinal(std::string bytes) = 0;
  // While the hold is pending, abandons it when the peer goes away.
  virtual void watchForDisconnect(std::shared_ptr<HookHold> hold) = 0;
  // Ends the connection; runs its cancel callback once.
  virtual void cancel() = 0;
};

} // namespace kestro
