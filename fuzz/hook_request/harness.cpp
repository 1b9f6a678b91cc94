// The hook server's request reading: the pure parser on the whole input, and the reader on the
// same bytes in chunks, which must come to the same request or the same refusal.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "connector_kit/net/LocalHookServer.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {

using kestro::Awaitable;
using kestro::HookHold;
using kestro::HookTransport;
using kestro::LocalHookServer;
using kestro::ReceivedChunk;

// Both readings are given this same limit. With two different limits, a body sized between them
// would pass one and be refused by the other, and the comparison would fail.
constexpr std::size_t maxBody = 4096;

class ChunkedTransport final : public HookTransport {
public:
  // The chunk size must be at least 1, or the loop would never advance. The last piece may be
  // shorter: 10 bytes in chunks of 4 are queued as 4, 4 and 2. Empty input queues nothing.
  ChunkedTransport(std::string_view bytes, std::size_t chunk) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      chunks_.emplace_back(bytes.substr(at, chunk));
    }
  }
  Awaitable<std::optional<ReceivedChunk>> receiveChunk() override {
    if (chunks_.empty()) {
      co_return std::nullopt;
    }
    // The front string is moved out before pop_front destroys it.
    ReceivedChunk next{std::move(chunks_.front()), false};
    chunks_.pop_front();
    co_return next;
  }
  Awaitable<void> sendFinal(std::string) override { co_return; }
  void watchForDisconnect(std::shared_ptr<HookHold>) override {}
  void cancel() override {}

private:
  std::deque<std::string> chunks_;
};

using Outcome = std::variant<LocalHookServer::Request, int>;

// The kinds are compared first, so the std::get calls below cannot throw: once they match, both
// sides hold a status or both hold a request.
bool same(const Outcome &a, const Outcome &b) {
  if (a.index() != b.index()) {
    return false;
  }
  if (const int *status = std::get_if<int>(&a)) {
    return *status == std::get<int>(b);
  }
  const auto &x = std::get<LocalHookServer::Request>(a);
  const auto &y = std::get<LocalHookServer::Request>(b);
  return x.method == y.method && x.target == y.target && x.path == y.path &&
         x.headers == y.headers && x.body == y.body;
}

// Both arguments are references kept in the coroutine's frame, so they must outlive the io_context
// run. Only a BadRequest becomes a status; any other exception leaves the result empty, which the
// target counts as a failure.
Awaitable<void> readInto(ChunkedTransport &transport, std::optional<Outcome> &read) {
  try {
    read = co_await LocalHookServer::readRequest(transport, maxBody);
  } catch (const LocalHookServer::BadRequest &bad) {
    read = bad.status();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(hook_request) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  Outcome parsed;
  try {
    parsed = LocalHookServer::parseRequest(bytes, maxBody);
    const auto &request = std::get<LocalHookServer::Request>(parsed);
    if (request.method != "POST" || request.body.size() > maxBody ||
        !request.header("content-length") || request.header("transfer-encoding")) {
      kestro::fuzz::fail();
    }
  } catch (const LocalHookServer::BadRequest &bad) {
    parsed = bad.status();
  }

  std::optional<Outcome> read;
  boost::asio::io_context io;
  // Gives chunks of 1 to 13 bytes, decided by the input's length alone so that a run repeats
  // exactly: 40 bytes give 40 % 13 + 1 = 2, hence twenty chunks.
  ChunkedTransport transport(bytes, size % 13 + 1);
  boost::asio::co_spawn(io, readInto(transport, read), boost::asio::detached);
  io.run();
  if (!read || !same(parsed, *read)) {
    kestro::fuzz::fail();
  }
  return 0;
}
