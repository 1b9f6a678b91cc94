// Round trips through kestro-relay-sim beside plain loopback TCP echoes that cross loopback as
// often (the ceilings). Everything of this process runs on one thread, except the forwarder of
// the two-hop echo, which stands in for the relay (a process of its own) on a thread of its own.
// All report wall time.
//
//   WebSocketRoundTrip      host -> relay -> phone: an event frame, and the relay's "changed"
//                           notice after it (ceiling: TcpRoundTrip, client -> echo -> client)
//   PhoneCommandRoundTrip   phone -> relay -> computer -> relay -> phone: a sealed command
//                           posted on a kept HTTP connection, answered by a trivial computer
//                           with an acknowledgement and a sealed result that the phone opens
//                           (ceiling: TwoHopTcpEcho, client -> forwarder -> echo and back)
//   DaemonCommandRoundTrip  the same command to a running daemon, with the phone of the state
//                           folder KESTRO_BENCH_PHONE_STATE (ceiling: PhoneCommandRoundTrip on
//                           the same relay); registered only when that variable is set
//   RelayClientCommandRoundTrip/N
//                           the same command to this computer's own relay client, its command
//                           journal on disk already remembering N settled commands, with a
//                           handler that answers at once (ceiling: PhoneCommandRoundTrip on the
//                           same relay; and the figure at 50 for the larger ones)
//   RelayClientCommandRoundTripAfterBusyMinute/N
//                           the same at 50 remembered, after N commands just answered whose
//                           results the relay has not yet been shown to have (ceiling: the
//                           figure at 50)
//   JournalOpenWithUndeliveredResults/N
//                           opening a journal of the earlier form that holds N undelivered
//                           results, then recording and storing one new command
//   SnapshotThroughRelay/N  a snapshot of N tasks sealed by the host, sent through the relay and
//                           opened by the phone; reports the frame's bytes per task

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchFixtures.hpp"
#include "RelayBench.hpp"
#include "agent_core/relay/RelayClient.hpp"
#include "common/PhoneState.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"

namespace {

using namespace kestro;
using namespace kestro::bench;
namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// ---- one hop ----------------------------------------------------------------------------------

void WebSocketRoundTrip(benchmark::State &state) {
  const std::string url = relayURL();
  const std::string frame = smallFrame();
  // The sockets outlive the loop that ends their connections; the context outlives them.
  asio::io_context io;
  PairedSockets sockets;
  runHere(state, io, [&]() -> Awaitable<void> {
    sockets = co_await pairedSockets(url);
    for (auto _ : state) {
      co_await sockets.host->send(frame);
      auto event = co_await sockets.phone->receiveText();
      auto notice = co_await sockets.phone->receiveText();
      benchmark::DoNotOptimize(event);
      benchmark::DoNotOptimize(notice);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    sockets.host->close();
    sockets.phone->close();
  });
}

// Sends back what it reads until the peer closes.
Awaitable<void> echo(tcp::socket socket) {
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto [error, got] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
    if (error) {
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(buffer.data(), got), asio::use_awaitable);
  }
}

struct ConnectedPair {
  tcp::socket client;
  tcp::socket served;
};

// A connection to a fresh listener on loopback, both ends with TCP_NODELAY.
Awaitable<ConnectedPair> connectedPair() {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket served = co_await acceptor.async_accept(asio::use_awaitable);
  client.set_option(tcp::no_delay(true));
  served.set_option(tcp::no_delay(true));
  co_return ConnectedPair{std::move(client), std::move(served)};
}

// Writes `frame` and reads as many bytes back, once per iteration.
Awaitable<void> echoLoop(benchmark::State &state, tcp::socket &client, const std::string &frame) {
  std::string reply(frame.size(), '\0');
  for (auto _ : state) {
    co_await asio::async_write(client, asio::buffer(frame), asio::use_awaitable);
    co_await asio::async_read(client, asio::buffer(reply), asio::use_awaitable);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

void TcpRoundTrip(benchmark::State &state) {
  const std::string frame = smallFrame();
  asio::io_context io;
  runHere(state, io, [&]() -> Awaitable<void> {
    auto pair = co_await connectedPair();
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(pair.served)),
                   asio::detached);
    co_await echoLoop(state, pair.client, frame);
    pair.client.close();
  });
}

// ---- two hops ---------------------------------------------------------------------------------

// Copies from one socket to the other until either ends, then ends both.
Awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    auto [readError, got] = co_await from->async_read_some(asio::buffer(buffer), asTuple);
    if (readError) {
      break;
    }
    auto [writeError, written] =
        co_await asio::async_write(*to, asio::buffer(buffer.data(), got), asTuple);
    if (writeError) {
      break;
    }
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// A forwarder on a thread of its own: takes one connection and relays it, both ways, to
// `target`, every socket with TCP_NODELAY.
class Forwarder {
public:
  explicit Forwarder(tcp::endpoint target)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, serve(target), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Forwarder() { thread_.join(); }
  Forwarder(const Forwarder &) = delete;
  Forwarder &operator=(const Forwarder &) = delete;

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

private:
  Awaitable<void> serve(tcp::endpoint target) {
    auto inbound =
        std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
    auto outbound = std::make_shared<tcp::socket>(io_);
    co_await outbound->async_connect(target, asio::use_awaitable);
    inbound->set_option(tcp::no_delay(true));
    outbound->set_option(tcp::no_delay(true));
    acceptor_.close();
    asio::co_spawn(io_, pump(inbound, outbound), asio::detached);
    asio::co_spawn(io_, pump(outbound, inbound), asio::detached);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void TwoHopTcpEcho(benchmark::State &state) {
  const std::string frame = smallFrame();
  asio::io_context io;
  runHere(state, io, [&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor echoAcceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Forwarder forwarder(echoAcceptor.local_endpoint());
    tcp::socket client(executor);
    co_await client.async_connect(forwarder.endpoint(), asio::use_awaitable);
    client.set_option(tcp::no_delay(true));
    tcp::socket served = co_await echoAcceptor.async_accept(asio::use_awaitable);
    served.set_option(tcp::no_delay(true));
    asio::co_spawn(executor, echo(std::move(served)), asio::detached);
    co_await echoLoop(state, client, frame);
    client.close();
  });
}

// ---- commands ---------------------------------------------------------------------------------

// Answers every command the relay delivers, as a computer that has nothing to do would: an
// acknowledgement, then a sealed failed result.
Awaitable<void> trivialComputer(std::shared_ptr<BeastWebSocketConnection> host, PairSealer sealer,
                                std::string agentId) {
  for (;;) {
    std::string text;
    try {
      text = co_await host->receiveText();
    } catch (const std::exception &) {
      co_return;
    }
    Json json = ProtocolJSON::parse(text);
    if (!json.is_object() || json.value("type", "") != "command") {
      continue;
    }
    const Command command =
        ProtocolJSON::decodeValue<RelayFrame>(json).command.open(sealer.content);
    RelayAckFrame ack;
    ack.commandIds.push_back(command.id);
    std::string ackText = ProtocolJSON::encode(ack);
    co_await host->send(std::move(ackText));
    CommandResult result;
    result.commandId = command.id;
    result.error = "no such task";
    result.finishedAt = command.createdAt;
    const AgentFrame frame{
        AgentFrame::FrameType::event,
        SealedEvent::seal(Event::makeCommandResult(std::move(result)), agentId, sealer)};
    std::string resultText = ProtocolJSON::encode(frame);
    co_await host->send(std::move(resultText));
  }
}

struct Phone {
  std::unique_ptr<KeptHttpConnection> http;
  std::shared_ptr<BeastWebSocketConnection> socket;
  std::map<std::string, std::string> headers;
  std::string agentId;
};

// The phone of a freshly paired pair, with a kept connection to post its commands on.
Awaitable<void> phoneOf(const PairedSockets &sockets, const std::string &url, Phone &phone) {
  // Named before the await: GCC 12 mishandles an aggregate built around a co_await.
  auto http = co_await KeptHttpConnection::open(url);
  phone.http = std::move(http);
  phone.socket = sockets.phone;
  phone.headers = sockets.phoneHeaders();
  phone.agentId = sockets.agentId;
}

// A command id no earlier command to this computer had. The computer runs an id it has seen
// (within its de-duplication window) no second time and sends no second result, and the
// benchmark library calls each benchmark several times (estimate, repetitions) against the same
// daemon: the ids differ across calls and across runs of this program.
std::string freshCommandId() {
  static const std::string prefix = [] {
    std::random_device random;
    return "cmd-bench-" + std::to_string(random()) + "-";
  }();
  static std::int64_t serial = 0;
  return prefix + std::to_string(++serial);
}

// Posts one command and waits for its result, opened.
Awaitable<void> oneCommand(Phone &phone, const PairSealer &sealer) {
  const std::string id = freshCommandId();
  Command::Interrupt interrupt;
  interrupt.taskId = "claude:00000000-0000-4000-8000-000000000000";
  const Command command =
      Command::makeInterrupt(interrupt, "2026-12-17T07:25:00Z", id, phone.agentId);
  std::string body = ProtocolJSON::encode(SealedCommand::seal(command, sealer.content));
  std::string target = "/client/commands";
  auto headers = phone.headers;
  auto answer = co_await phone.http->post(std::move(target), std::move(headers), std::move(body));
  if (answer.status != 202) {
    throw std::runtime_error("the relay refused the command: " + answer.body);
  }
  for (;;) {
    std::string text = co_await phone.socket->receiveText();
    Json json = ProtocolJSON::parse(text);
    if (!json.is_object() || json.value("type", "") != "event") {
      continue;
    }
    Event event = ProtocolJSON::decodeValue<AgentFrame>(json).event.open(sealer);
    if (event.kind == Event::Kind::commandResult && event.commandResult->commandId == id) {
      break;
    }
  }
}

// Posts one command per iteration and waits for its result.
Awaitable<void> commandLoop(benchmark::State &state, Phone &phone, const PairSealer &sealer) {
  for (auto _ : state) {
    co_await oneCommand(phone, sealer);
  }
}

void PhoneCommandRoundTrip(benchmark::State &state) {
  const std::string url = relayURL();
  asio::io_context io;
  PairedSockets sockets;
  Phone phone;
  runHere(state, io, [&]() -> Awaitable<void> {
    sockets = co_await pairedSockets(url);
    const PairSealer sealer(sockets.pairKey, Sealer::randomNonce);
    asio::co_spawn(co_await asio::this_coro::executor,
                   trivialComputer(sockets.host, sealer, sockets.agentId), asio::detached);
    co_await phoneOf(sockets, url, phone);
    co_await commandLoop(state, phone, sealer);
    phone.http.reset();
    sockets.host->close();
    sockets.phone->close();
  });
}

void DaemonCommandRoundTrip(benchmark::State &state) {
  const auto saved = sim::PhoneState::load(std::getenv("KESTRO_BENCH_PHONE_STATE"));
  if (!saved || saved->agentIds.empty()) {
    state.SkipWithError("no paired phone in KESTRO_BENCH_PHONE_STATE");
    return;
  }
  asio::io_context io;
  Phone phone;
  runHere(state, io, [&]() -> Awaitable<void> {
    phone.socket = co_await openPhoneSocket(saved->relayURL, saved->pairId, saved->clientToken);
    phone.http = co_await KeptHttpConnection::open(saved->relayURL);
    PairedSockets credentials;
    credentials.pairId = saved->pairId;
    credentials.clientToken = saved->clientToken;
    phone.headers = credentials.phoneHeaders();
    phone.agentId = saved->agentIds.front();
    const PairSealer sealer(saved->pairKey, Sealer::randomNonce);
    co_await commandLoop(state, phone, sealer);
    phone.http.reset();
    phone.socket->close();
  });
}

// A journal file in a fresh folder that remembers `count` settled commands (answered, delivered
// and acknowledged, within the memory window), written the way the client itself writes it.
Awaitable<std::filesystem::path> rememberingJournal(std::string agentId, std::int64_t count) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kestro-bench-journal-" + std::to_string(::getpid()) + "-" +
                       std::to_string(count) + "-" + freshCommandId());
  std::filesystem::create_directories(folder);
  const auto file = folder / "relay-commands.json";
  auto executor = co_await asio::this_coro::executor;
  auto journal = RelayCommandJournal::open(executor, file, agentId, Clock::system());
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string id = freshCommandId();
    journal->record(id);
    CommandResult result;
    result.commandId = id;
    result.ok = true;
    result.finishedAt = "2026-12-17T07:25:00Z";
    journal->answer(id, result);
    journal->delivered(id);
    journal->acknowledged(id);
  }
  co_await journal->quiet();
  co_return file;
}

void relayClientRoundTrip(benchmark::State &state, std::int64_t remembered, std::int64_t busy) {
  const std::string url = relayURL();
  asio::io_context io;
  PairedSockets sockets;
  Phone phone;
  std::shared_ptr<RelayClient> client;
  std::filesystem::path journalFile;
  runHere(state, io, [&]() -> Awaitable<void> {
    sockets = co_await pairedSockets(url, false);
    const PairSealer sealer(sockets.pairKey, Sealer::randomNonce);
    journalFile = co_await rememberingJournal(sockets.agentId, remembered);
    RelayClient::Configuration c;
    c.credentials = RelayCredentials{url,
                                     sockets.agentId,
                                     sockets.agentToken,
                                     sockets.pairId,
                                     sockets.pairKey.base64url(),
                                     std::nullopt};
    c.transport = std::make_shared<BeastWebSocketTransport>(Clock::system());
    c.snapshotProvider = []() -> Awaitable<Snapshot> { co_return Snapshot{}; };
    c.commandHandler = [](Command command) -> Awaitable<CommandResult> {
      CommandResult result;
      result.commandId = command.id;
      result.error = "no such task";
      result.finishedAt = command.createdAt;
      co_return result;
    };
    c.commandJournalURL = journalFile;
    c.clock = Clock::system();
    client = RelayClient::make(co_await asio::this_coro::executor, std::move(c));
    client->start();
    while (client->state() != RelayConnectionState::connected()) {
      co_await Clock::system()->sleepFor(std::chrono::milliseconds(5));
    }
    co_await phoneOf(sockets, url, phone);
    for (std::int64_t n = 0; n < busy; ++n) {
      co_await oneCommand(phone, sealer);
    }
    co_await commandLoop(state, phone, sealer);
    phone.http.reset();
    co_await client->shutdown();
    sockets.phone->close();
  });
  client.reset();
  std::error_code ignored;
  std::filesystem::remove_all(journalFile.parent_path(), ignored);
}

void RelayClientCommandRoundTrip(benchmark::State &state) {
  relayClientRoundTrip(state, state.range(0), 0);
}

void RelayClientCommandRoundTripAfterBusyMinute(benchmark::State &state) {
  relayClientRoundTrip(state, 50, state.range(0));
}

// Opening a journal left by the earlier version holding N undelivered results (40,000: about
// 8 MB), then recording and storing a new command: what a daemon does before it answers.
void JournalOpenWithUndeliveredResults(benchmark::State &state) {
  const auto count = state.range(0);
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kestro-bench-journal-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto original = folder / "original.json";
  {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Json entries = Json::array();
    Json outbox = Json::array();
    for (std::int64_t i = 0; i < count; ++i) {
      CommandResult result;
      result.commandId = "cmd-" + std::to_string(i);
      result.ok = false;
      result.error = "命令的目标电脑不是本机";
      result.finishedAt = "2026-12-17T07:25:00Z";
      const Json stored = toJSONValue(result);
      entries.push_back({{"id", result.commandId},
                         {"recordedAt", now},
                         {"answered", true},
                         {"delivered", false},
                         {"acknowledged", true},
                         {"result", stored}});
      outbox.push_back(stored);
    }
    const Json document = {
        {"format", 1}, {"agentId", "agent-bench"}, {"entries", entries}, {"outbox", outbox}};
    std::ofstream(original) << document.dump();
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(original));
  asio::io_context io;
  runHere(state, io, [&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    int round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      const auto file = folder / ("relay-commands-" + std::to_string(++round) + ".json");
      std::filesystem::copy_file(original, file);
      state.ResumeTiming();
      auto journal = RelayCommandJournal::open(executor, file, "agent-bench", Clock::system());
      journal->record("new-command");
      const bool stored = co_await journal->durable();
      benchmark::DoNotOptimize(stored);
      co_await journal->quiet();
      if (journal->outboxBytes() > RelayCommandJournal::maxOutboxBytes) {
        throw std::runtime_error("the outbox's bound did not hold");
      }
    }
  });
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

[[maybe_unused]] const bool daemonRegistered = [] {
  if (const char *state = std::getenv("KESTRO_BENCH_PHONE_STATE"); state && *state) {
    benchmark::RegisterBenchmark("DaemonCommandRoundTrip", DaemonCommandRoundTrip)->UseRealTime();
  }
  return true;
}();

// ---- snapshots --------------------------------------------------------------------------------

void SnapshotThroughRelay(benchmark::State &state) {
  const auto tasks = static_cast<int>(state.range(0));
  const Snapshot snapshot = bench::snapshot(tasks);
  const std::string url = relayURL();
  asio::io_context io;
  PairedSockets sockets;
  std::size_t frameBytes = 0;
  runHere(state, io, [&]() -> Awaitable<void> {
    sockets = co_await pairedSockets(url);
    const PairSealer sealer(sockets.pairKey, Sealer::randomNonce);
    for (auto _ : state) {
      const std::string frame = ProtocolJSON::encode(
          AgentFrame{AgentFrame::FrameType::event,
                     SealedEvent::seal(Event::makeSnapshot(snapshot), sockets.agentId, sealer)});
      frameBytes = frame.size();
      co_await sockets.host->send(frame);
      for (;;) {
        std::string text = co_await sockets.phone->receiveText();
        Json json = ProtocolJSON::parse(text);
        if (json.is_object() && json.value("type", "") == "event") {
          Event event = ProtocolJSON::decodeValue<AgentFrame>(json).event.open(sealer);
          if (event.snapshot->tasks.size() != snapshot.tasks.size()) {
            throw std::runtime_error("the snapshot lost tasks on the way");
          }
          break;
        }
      }
    }
    sockets.host->close();
    sockets.phone->close();
  });
  state.counters["bytes_per_task"] = static_cast<double>(frameBytes) / tasks;
  state.counters["tasks"] = tasks;
}

} // namespace

BENCHMARK(WebSocketRoundTrip)->UseRealTime();
BENCHMARK(TcpRoundTrip)->UseRealTime();
BENCHMARK(PhoneCommandRoundTrip)->UseRealTime();
BENCHMARK(TwoHopTcpEcho)->UseRealTime();
BENCHMARK(RelayClientCommandRoundTrip)->Arg(50)->Arg(500)->Arg(2000)->UseRealTime();
BENCHMARK(RelayClientCommandRoundTripAfterBusyMinute)->Arg(5000)->UseRealTime();
BENCHMARK(JournalOpenWithUndeliveredResults)
    ->Arg(40000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(SnapshotThroughRelay)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
