// The Codex app-server client's reading of the process's output: the input is the output after
// the handshake, given once whole and once in pieces (of 1 to 16 bytes, by the first byte), to
// a client that keeps lines of at most 256 bytes.
//
// How the output is cut never changes what the client reads from it: both give the same
// events, in the same order (for output whose lines are within the limit: a longer line is kept
// when it comes whole in one read and dropped when its start alone passes the limit, and a read
// from the process's pipe is far shorter than the real limit); no line gives more than one event;
// and the client still answers its own requests' responses, so the line the script ends with (a
// response to the request made before the output) settles that request in both.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connectors/codex/CodexAppServer.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "support/fakes/FakeAgentProcess.hpp"

namespace {

using namespace kestro;
using namespace kestro::codex;
using kestro::testing::FakeAgentProcess;
using kestro::testing::FakeAgentProcessLauncher;

constexpr std::int64_t lineLimit = 256;

struct Reading {
  std::vector<CodexAppServerEvent> events;
  bool requestSettled = false;
};

Reading read(std::string_view output, std::size_t piece) {
  boost::asio::io_context io;
  auto settle = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  auto launcher = std::make_shared<FakeAgentProcessLauncher>();
  CodexAppServer::Configuration configuration{"Kestro", "1.2.3",
                                              CodexAppServer::defaultRequestTimeout,
                                              CodexAppServer::restartDelay, lineLimit};
  auto client = CodexAppServer::create(io.get_executor(), launcher, configuration,
                                       std::make_shared<fuzz::StillClock>(1714555800000));
  Reading reading;
  auto stream = client->events();
  auto collect = [stream, &reading]() mutable -> Awaitable<void> {
    for (;;) {
      auto next = stream.next();
      std::optional<CodexAppServerEvent> event = co_await std::move(next);
      if (!event) {
        co_return;
      }
      // The name of the process's life is random with every launch, so two readings differ
      // in it alone.
      if (auto *request = std::get_if<CodexAppServerEvent::ServerRequest>(&event->value)) {
        request->request.life.clear();
      }
      reading.events.push_back(std::move(*event));
    }
  };
  boost::asio::co_spawn(io, collect, boost::asio::detached);
  client->start();
  settle();
  FakeAgentProcess &process = *launcher->processes.at(0);
  const auto handshake = process.writtenMessages();
  if (handshake.empty()) {
    fuzz::fail();
  }
  process.emitLine(
      JSONValue::object({{"id", *handshake.back()["id"]}, {"result", JSONValue::object({})}}));
  settle();
  auto asking = [client, &reading]() -> Awaitable<void> {
    try {
      auto request = client->request("thread/list");
      (void)co_await std::move(request);
    } catch (const CodexAppServerError &) {
    }
    reading.requestSettled = true;
  };
  boost::asio::co_spawn(io, asking, boost::asio::detached);
  settle();
  const auto written = process.writtenMessages();
  const JSONValue requestId = *written.back()["id"];
  const std::string answer =
      "\n" +
      JSONValue::object({{"id", requestId}, {"result", JSONValue::object({})}}).acpLineOrThrow() +
      "\n";
  const std::string all = std::string(output) + answer;
  for (std::size_t at = 0; at < all.size(); at += piece) {
    process.emit(all.substr(at, piece));
    settle();
  }
  stream.cancel();
  bool stopped = false;
  auto stopping = [client, &stopped]() -> Awaitable<void> {
    co_await client->shutdown();
    stopped = true;
  };
  boost::asio::co_spawn(io, stopping, boost::asio::detached);
  settle();
  if (!stopped) {
    fuzz::fail();
  }
  return reading;
}

} // namespace

KESTRO_FUZZ_TARGET(codex_read_loop) {
  const fuzz::Input input(data, size);
  const Reading whole = read(input.rest, input.rest.size() + 1000);
  const Reading pieces = read(input.rest, 1 + input.selector % 16);
  std::size_t longest = 0;
  for (std::size_t start = 0; start <= input.rest.size();) {
    const auto end = std::min(input.rest.find('\n', start), input.rest.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  if (longest <= static_cast<std::size_t>(lineLimit) &&
      (whole.events != pieces.events || whole.requestSettled != pieces.requestSettled)) {
    fuzz::fail();
  }
  const auto lines =
      static_cast<std::size_t>(std::count(input.rest.begin(), input.rest.end(), '\n'));
  // Started and ready, then at most one event a line, the unterminated rest and the answer's.
  if (whole.events.size() > lines + 4) {
    fuzz::fail();
  }
  return 0;
}
