// A relay without the pair key floods a running daemon with command frames that do not open
// while its paired phone keeps sending real commands; prints what the phone waited and what the
// daemon's memory did, as one JSON line.
//
//   kestro_bench_flood <phone state folder> <daemon pid> [frames] [frames per push] [settle s]
//
// The relay is the phone's (a kestro-relay-sim: the junk goes through its control call
// "sendToAgents", `frames per push` at a time, numbered so that each has an id of its own). The
// phone posts one real command at a time, 50 ms apart, from before the flood until the first
// command posted after the last push is answered: the daemon reads its link in order, so that
// answer comes after every junk frame was read. Then the daemon rests `settle` seconds and its
// memory is read again.
//
// Memory is read from /proc/<pid>/smaps_rollup, in KiB, as the machine pays for it: resident
// size, proportional share (Pss), private dirty pages and anonymous memory; "peak" is the largest
// resident size seen while sampling every 50 ms.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "RelayBench.hpp"
#include "common/PhoneState.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/relay/RelayFrame.hpp"
#include "protocol/sealing/PairSealer.hpp"

namespace {

using namespace kestro;
using namespace kestro::bench;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

struct Memory {
  long rss = 0;
  long pss = 0;
  long privateDirty = 0;
  long anonymous = 0;
};

Memory memoryOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::map<std::string, long> values;
  std::string key;
  long value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> key >> value) {
      values[key] = value;
    }
  }
  if (values.empty()) {
    throw std::runtime_error("cannot read the memory of process " + std::to_string(pid));
  }
  return Memory{values["Rss:"], values["Pss:"], values["Private_Dirty:"], values["Anonymous:"]};
}

Json memoryJSON(const Memory &memory) {
  return Json{{"rss_kib", memory.rss},
              {"pss_kib", memory.pss},
              {"private_dirty_kib", memory.privateDirty},
              {"anonymous_kib", memory.anonymous}};
}

Awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string runTag() {
  std::random_device random;
  return std::to_string(random());
}

struct Phone {
  std::unique_ptr<KeptHttpConnection> http;
  std::shared_ptr<BeastWebSocketConnection> socket;
  std::map<std::string, std::string> headers;
  std::string agentId;
};

// Posts one real command and waits for its result; the milliseconds it took.
Awaitable<double> realCommand(Phone &phone, const PairSealer &sealer, const std::string &id) {
  Command::Interrupt interrupt;
  interrupt.taskId = "claude:00000000-0000-4000-8000-000000000000";
  const Command command =
      Command::makeInterrupt(interrupt, ProtocolJSON::timestamp(std::chrono::system_clock::now()), id,
                             phone.agentId);
  std::string body = ProtocolJSON::encode(SealedCommand::seal(command, sealer.content));
  std::string target = "/client/commands";
  auto headers = phone.headers;
  const auto posted = SteadyClock::now();
  auto answer = co_await phone.http->post(std::move(target), std::move(headers), std::move(body));
  if (answer.status != 202) {
    throw std::runtime_error("the relay refused a real command: " + answer.body);
  }
  for (;;) {
    std::string text = co_await phone.socket->receiveText();
    Json json = ProtocolJSON::parse(text);
    if (!json.is_object() || json.value("type", "") != "event") {
      continue;
    }
    std::optional<Event> event;
    try {
      event = ProtocolJSON::decodeValue<AgentFrame>(json).event.open(sealer);
    } catch (const std::exception &) {
      continue;
    }
    if (event->kind == Event::Kind::commandResult && event->commandResult->commandId == id) {
      break;
    }
  }
  co_return std::chrono::duration<double, std::milli>(SteadyClock::now() - posted).count();
}

struct Figures {
  std::vector<double> waits;
  std::vector<double> waitsDuringFlood;
  double pushSeconds = 0;
  double handledSeconds = 0;
  long peakRss = 0;
};

Awaitable<void> drive(const sim::PhoneState &saved, int pid, int frames, int perPush,
                      int settleSeconds) {
  const PairSealer sealer(saved.pairKey, Sealer::randomNonce);
  Phone phone;
  phone.socket = co_await openPhoneSocket(saved.relayURL, saved.pairId, saved.clientToken);
  phone.http = co_await KeptHttpConnection::open(saved.relayURL);
  PairedSockets credentials;
  credentials.pairId = saved.pairId;
  credentials.clientToken = saved.clientToken;
  phone.headers = credentials.phoneHeaders();
  phone.agentId = saved.agentIds.front();
  auto control = co_await KeptHttpConnection::open(saved.relayURL);

  const std::string tag = runTag();
  int serial = 0;
  auto nextId = [&] { return "flood-real-" + tag + "-" + std::to_string(++serial); };
  // The road is warm before anything is counted.
  for (int n = 0; n < 3; ++n) {
    const std::string id = nextId();
    co_await realCommand(phone, sealer, id);
  }
  const Memory before = memoryOf(pid);

  // One frame sealed under a key the daemon does not hold; the relay numbers each copy's id.
  PairSealer stranger(PairKey::random(), Sealer::randomNonce);
  RelayFrame junk;
  junk.command = SealedCommand::seal(
      Command::makeInterrupt(Command::Interrupt{"task-1"}, "2026-12-29T09:30:00Z",
                             "junk-" + tag + "-{n}", phone.agentId),
      stranger.content);
  const std::string junkText = ProtocolJSON::encode(junk);

  Figures figures;
  figures.peakRss = before.rss;
  bool pushed = false;
  bool handled = false;
  const auto start = SteadyClock::now();
  auto seconds = [&] { return std::chrono::duration<double>(SteadyClock::now() - start).count(); };

  auto sampler = [&]() -> Awaitable<void> {
    while (!handled) {
      figures.peakRss = std::max(figures.peakRss, memoryOf(pid).rss);
      const std::chrono::milliseconds interval(50);
      co_await pause(interval);
    }
  };
  auto flood = [&]() -> Awaitable<void> {
    for (int first = 0; first < frames; first += perPush) {
      const int count = std::min(perPush, frames - first);
      Json body = {{"sendToAgents", {{"text", junkText}, {"count", count}, {"first", first}}}};
      std::string target = "/_sim/control";
      std::map<std::string, std::string> none;
      std::string text = body.dump();
      auto answer = co_await control->post(std::move(target), std::move(none), std::move(text));
      if (answer.status != 200) {
        throw std::runtime_error("the relay simulator refused the flood: " + answer.body);
      }
    }
    figures.pushSeconds = seconds();
    pushed = true;
  };
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr floodFailure;
  asio::co_spawn(executor, sampler(), asio::detached);
  asio::co_spawn(executor, flood(),
                 [&](std::exception_ptr failure) { floodFailure = failure; });
  for (;;) {
    const bool afterPush = pushed;
    const std::string id = nextId();
    const double wait = co_await realCommand(phone, sealer, id);
    figures.waits.push_back(wait);
    if (!afterPush) {
      figures.waitsDuringFlood.push_back(wait);
    }
    if (floodFailure) {
      std::rethrow_exception(floodFailure);
    }
    if (afterPush) {
      break;
    }
    const std::chrono::milliseconds interval(50);
    co_await pause(interval);
  }
  figures.handledSeconds = seconds();
  handled = true;
  const Memory right = memoryOf(pid);
  const std::chrono::milliseconds settle(1000 * settleSeconds);
  co_await pause(settle);
  const std::string lastId = nextId();
  const double afterWait = co_await realCommand(phone, sealer, lastId);
  const Memory rested = memoryOf(pid);

  std::vector<double> sorted = figures.waits;
  std::sort(sorted.begin(), sorted.end());
  auto percentile = [&](double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
  };
  Json out = {
      {"frames", frames},
      {"frames_per_push", perPush},
      {"pushed_s", figures.pushSeconds},
      {"handled_s", figures.handledSeconds},
      {"real_commands", sorted.size()},
      {"wait_ms", {{"median", percentile(0.5)},
                   {"p90", percentile(0.9)},
                   {"max", sorted.back()}}},
      {"wait_after_rest_ms", afterWait},
      {"memory_before", memoryJSON(before)},
      {"peak_rss_kib", figures.peakRss},
      {"memory_when_handled", memoryJSON(right)},
      {"settle_s", settleSeconds},
      {"memory_after_rest", memoryJSON(rested)},
      {"rss_after_rest_over_before", static_cast<double>(rested.rss) / before.rss},
      {"rss_when_handled_over_before", static_cast<double>(right.rss) / before.rss},
  };
  std::cout << out.dump() << std::endl;
  phone.http.reset();
  control.reset();
  phone.socket->close();
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::cerr << "usage: kestro_bench_flood <phone state folder> <daemon pid> [frames] "
                 "[frames per push] [settle seconds]\n";
    return 2;
  }
  const auto saved = sim::PhoneState::load(argv[1]);
  if (!saved || saved->agentIds.empty()) {
    std::cerr << "no paired phone in " << argv[1] << "\n";
    return 2;
  }
  const int pid = std::stoi(argv[2]);
  const int frames = argc > 3 ? std::stoi(argv[3]) : 100'000;
  const int perPush = argc > 4 ? std::stoi(argv[4]) : 1'000;
  const int settle = argc > 5 ? std::stoi(argv[5]) : 40;
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, drive(*saved, pid, frames, perPush, settle),
                 [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception &error) {
      std::cerr << "kestro_bench_flood: " << error.what() << "\n";
      return 1;
    }
  }
  return 0;
}
