// The hook server's serving loop over real loopback connections: the input is cut at "\n--\n"
// into the bytes of up to six callers (a "{SECRET}" in them stands for the run's secret), all
// connected before any writes, to a server that serves three at once and asks for the secret.
// The first byte's low bits pick how many of the callers stay silent after their bytes instead
// of closing their side, so that the head time limit has to end them.
//
// The handler only ever sees requests that carry the run's secret; no caller gets the handler's
// answer without having sent that secret; every connection is ended by the server within its
// limits, answered or not; and once all have ended nothing stays open or buffered.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector_kit/net/LocalHookServer.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "util/Text.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view seenMark = "\"seen-by-handler\"";

std::vector<std::string> callers(std::string_view bytes, const std::string &secret) {
  std::vector<std::string> out;
  constexpr std::string_view cut = "\n--\n";
  while (out.size() < 6) {
    const auto at = bytes.find(cut);
    std::string piece(bytes.substr(0, at));
    for (auto mark = piece.find("{SECRET}"); mark != std::string::npos;
         mark = piece.find("{SECRET}", mark + secret.size())) {
      piece.replace(mark, 8, secret);
    }
    out.push_back(std::move(piece));
    if (at == std::string_view::npos) {
      break;
    }
    bytes.remove_prefix(at + cut.size());
  }
  return out;
}

struct Caller {
  Caller(tcp::socket socket, std::string bytes)
      : socket(std::move(socket)), bytes(std::move(bytes)) {}
  tcp::socket socket;
  std::string bytes;
  bool staysOpen = false;
  std::string answer;
  bool ended = false;
};

Awaitable<void> talk(Caller &caller) {
  boost::system::error_code error;
  co_await asio::async_write(caller.socket, asio::buffer(caller.bytes),
                             asio::redirect_error(asio::use_awaitable, error));
  if (!caller.staysOpen) {
    caller.socket.shutdown(tcp::socket::shutdown_send, error);
  }
  std::array<char, 512> chunk{};
  error.clear();
  while (!error) {
    const std::size_t read = co_await caller.socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    caller.answer.append(chunk.data(), read);
  }
  caller.ended = true;
}

// Out of the C entry point: GCC gives coroutine lambdas inside an extern "C" function clashing
// names.
void serveCallers(const fuzz::Input &input) {
  asio::io_context io;
  LocalHookServer::Options options;
  options.supportDirectory = fuzz::scratchFolder() / "hooks";
  options.sharedSecret = SharedSecret::platformDefault();
  options.maxBodyBytes = 4096;
  options.maxConnections = 3;
  options.headTimeLimit = std::chrono::milliseconds(150);
  options.clock = Clock::system();
  std::shared_ptr<std::string> secret = std::make_shared<std::string>();
  LocalHookServer server(
      io.get_executor(), options,
      [secret](LocalHookServer::Request request) -> Awaitable<LocalHookServer::Reply> {
        if (request.header(text::asciiLowercased(SharedSecret::headerName)) != *secret) {
          fuzz::fail();
        }
        co_return LocalHookServer::Response::json("{" + std::string(seenMark) + ":true}");
      });
  const std::uint16_t port = server.start();
  *secret = server.activeSecret().value_or("");
  if (secret->empty()) {
    fuzz::fail();
  }

  std::vector<std::unique_ptr<Caller>> all;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  const auto pieces = callers(input.rest, *secret);
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    auto caller = std::make_unique<Caller>(tcp::socket(io), pieces[index]);
    // Only a caller whose head is not whole yet is left to the head time limit: one with a whole
    // head would wait for the rest of its body, which only the request's own limit ends.
    caller->staysOpen =
        index < (input.selector & 3u) && pieces[index].find("\r\n\r\n") == std::string::npos;
    caller->socket.connect(endpoint);
    all.push_back(std::move(caller));
  }
  for (auto &caller : all) {
    asio::co_spawn(io, talk(*caller), asio::detached);
  }
  // Head time limit, then the whole request's 30 seconds at most: far less here, since every
  // caller that stays open sends nothing more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto allEnded = [&] {
    for (const auto &caller : all) {
      if (!caller->ended) {
        return false;
      }
    }
    return true;
  };
  while (!allEnded() && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(10));
  }
  if (!allEnded()) {
    fuzz::fail();
  }
  for (const auto &caller : all) {
    if (caller->answer.find(seenMark) != std::string::npos &&
        caller->bytes.find(*secret) == std::string::npos) {
      fuzz::fail();
    }
  }
  for (int turn = 0; turn < 50 && server.statistics().openConnections > 0; ++turn) {
    io.run_for(std::chrono::milliseconds(2));
  }
  const auto statistics = server.statistics();
  if (statistics.openConnections != 0 || statistics.bufferedBytes != 0) {
    fuzz::fail();
  }
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> Awaitable<void> {
        co_await server.shutdown();
        stopped = true;
      },
      asio::detached);
  while (!stopped && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
    io.run_for(std::chrono::milliseconds(10));
  }
  if (!stopped) {
    fuzz::fail();
  }
}

} // namespace

KESTRO_FUZZ_TARGET(hook_server) {
  serveCallers(fuzz::Input(data, size));
  return 0;
}
