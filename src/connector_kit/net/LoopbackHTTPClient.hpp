#pragma once

// A small HTTP/1.1 client for servers of this computer: plain http to 127.0.0.1 only, one POST
// per connection, the whole answer read into memory, nothing cached, no cookies and no stored
// credentials. Each exchange is bounded as a whole on the injected clock; a cancelled caller
// ends the exchange at once. Beast stays in the source file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "util/Error.hpp"

namespace kestro {

struct LoopbackHTTPResponse {
  int status = 0;
  std::string body;
};

// An exchange that failed before its answer was whole: refused before any traffic, not done in
// time, or broken on the way. The description never holds a header or the body.
class LoopbackHTTPError : public Error {
public:
  enum class Kind { invalidRequest, timedOut, network };
  LoopbackHTTPError(Kind kind, std::string description);
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

class LoopbackHTTPClient {
public:
  // The longest one exchange may take, connecting included.
  static constexpr Duration exchangeLimit = std::chrono::seconds(30);
  static constexpr std::size_t defaultMaxResponseBytes = 64 * 1024 * 1024;

  explicit LoopbackHTTPClient(std::shared_ptr<Clock> clock = Clock::system(),
                              std::size_t maxResponseBytes = defaultMaxResponseBytes);

  // POSTs `body` to http://127.0.0.1:<port><path> with the given headers (besides Host,
  // Content-Length and "Connection: close") and returns the answer whatever its status. `port`
  // must lie in 1…65535 and `path` begin with "/", else `invalidRequest`. Throws
  // LoopbackHTTPError, or operation_aborted when the caller is cancelled.
  Awaitable<LoopbackHTTPResponse> post(std::int64_t port, std::string path,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::string body) const;

private:
  std::shared_ptr<Clock> clock_;
  std::size_t maxResponseBytes_;
};

} // namespace kestro
