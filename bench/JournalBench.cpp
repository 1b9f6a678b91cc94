// What the relay client's command journal costs, each case in a process of its own so that no
// case inherits another's heap:
//
//   kestro_bench_journal fresh             a journal that remembers one settled command
//   kestro_bench_journal remembered N      one that remembers N settled commands, each recorded,
//                                          answered, delivered and acknowledged as the relay
//                                          client does it
//   kestro_bench_journal undelivered N     one opened from a journal of the earlier form holding
//                                          N undelivered results, then one new command recorded
//                                          and stored
//   kestro_bench_journal road R S N        R commands a second for S seconds, each taking the
//                                          journal's part of the command's road (recorded and on
//                                          disk, then answered and on disk), into a log of N
//                                          settled commands that the memory forgets during the
//                                          run, so that the log grows past what it describes and
//                                          is compacted under the load; in the folder given
//                                          after N (a memory file system leaves out the disk);
//                                          beside the trips, how late the main loop ran a timer
//                                          due every millisecond
//   kestro_bench_journal snapshot N        what the copy of the state for a compaction costs the
//                                          main loop, for N remembered commands (the newest
//                                          `maxResults` with their results), in microseconds per
//                                          thousand entries, beside a deep copy of the same
//                                          entries for scale
//
// The first three print one JSON line with the process's memory while the journal is alive, in
// KiB, as the machine pays for it: resident size, proportional share (Pss), private dirty pages
// and anonymous memory (from /proc/self/smaps_rollup), and the journal log's bytes on disk; the
// road prints the round trip's percentiles in milliseconds and p99.9 / p50.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent_core/relay/RelayCommandJournal.hpp"
#include "agent_core/relay/RelayCommandJournalMemory.hpp"
#include "platform/MemoryTuning.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;

// A command id of the shape the phone makes (a UUID).
std::string commandId(std::mt19937_64 &random) {
  static const char *digits = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) {
      id += '-';
    }
    id += digits[random() % 16];
  }
  return id;
}

CommandResult resultFor(const std::string &id) {
  CommandResult result;
  result.commandId = id;
  result.ok = true;
  result.taskId = "claude:00000000-0000-4000-8000-000000000000";
  result.finishedAt = "2026-12-17T07:25:00Z";
  return result;
}

std::map<std::string, long> memoryKiB() {
  std::map<std::string, long> figures;
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> key >> value >> unit && unit == "kB") {
      figures[key] = value;
    }
  }
  return figures;
}

// Written as text, so that building it leaves nothing in this process's heap.
void writeLegacyJournal(const std::filesystem::path &file, long count) {
  const auto now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  std::mt19937_64 random(7);
  std::ofstream out(file);
  std::string outbox;
  out << R"({"agentId":"agent-bench","entries":[)";
  for (long i = 0; i < count; ++i) {
    const std::string id = commandId(random);
    const std::string result = R"({"commandId":")" + id +
                               R"(","error":"命令的目标电脑不是本机","finishedAt":)"
                               R"("2026-12-17T07:25:00Z","ok":false})";
    out << (i ? "," : "") << R"({"acknowledged":true,"answered":true,"delivered":false,"id":")"
        << id << R"(","recordedAt":)" << now << R"(,"result":)" << result << "}";
    outbox += (i ? "," : "") + result;
  }
  out << R"(],"format":1,"outbox":[)" << outbox << "]}";
}

} // namespace

// A log of `count` settled commands recorded 48 hours ago less an even share of `seconds` each:
// they leave the memory one by one during a run of that length.
void writeExpiringLog(const std::filesystem::path &log, long count, long seconds) {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto start = now - duration_cast<milliseconds>(hours(48)).count();
  std::mt19937_64 random(5);
  std::ofstream out(log);
  out << R"({"agentId":"agent-bench","format":2})"
      << "\n";
  for (long i = 0; i < count; ++i) {
    const auto at = std::to_string(start + (i + 1) * seconds * 1000 / count);
    out << R"({"op":"entry","id":")" << commandId(random) << R"(","recordedAt":)" << at
        << R"(,"createdAt":)" << at << R"(,"answered":true,"delivered":true,"acknowledged":true})"
        << "\n";
  }
}

int road(long rate, long seconds, long remembered, const std::filesystem::path &base) {
  const auto folder =
      base / ("kestro-bench-journal-road-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "relay-commands.json";
  writeExpiringLog(RelayCommandJournal::logFile(file), remembered, seconds);
  asio::io_context io;
  std::vector<double> trips;
  // Each trip's two halves (recorded and on disk; answered and on disk), to tell which one the
  // slow trips lose their time in.
  std::vector<std::pair<double, double>> halves;
  // How late the main loop runs a timer due every millisecond: what it was busy with meanwhile
  // held every command.
  std::vector<double> lags;
  bool running = true;
  auto clock = Clock::system();
  auto lagProbe = [&]() -> Awaitable<void> {
    while (running) {
      const auto due = clock->now() + std::chrono::milliseconds(1);
      co_await clock->sleepUntil(due);
      lags.push_back(std::chrono::duration<double, std::milli>(clock->now() - due).count());
    }
  };
  auto run = [&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto journal = RelayCommandJournal::open(executor, file, "agent-bench", clock);
    co_await journal->quiet();
    std::mt19937_64 random(3);
    const auto interval = std::chrono::nanoseconds(1000000000 / rate);
    const auto begin = clock->now();
    const long total = rate * seconds;
    long done = 0;
    for (long n = 0; n < total; ++n) {
      co_await clock->sleepUntil(begin + n * interval);
      auto command = [journal, id = commandId(random), clock, &trips, &halves,
                      &done]() -> Awaitable<void> {
        const auto start = clock->now();
        journal->record(id, ProtocolJSON::timestamp(clock->wallNow()));
        co_await journal->durable();
        const auto recorded = clock->now();
        journal->answer(id, resultFor(id));
        co_await journal->durable();
        const auto end = clock->now();
        trips.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        halves.emplace_back(std::chrono::duration<double, std::milli>(recorded - start).count(),
                            std::chrono::duration<double, std::milli>(end - recorded).count());
        journal->delivered(id);
        journal->acknowledged(id);
        ++done;
      };
      journal->spawn("bench command", std::move(command));
    }
    while (done < total) {
      co_await clock->sleepFor(std::chrono::milliseconds(10));
    }
    co_await journal->quiet();
    running = false;
  };
  asio::co_spawn(io, lagProbe(), asio::detached);
  asio::co_spawn(io, run(), [](std::exception_ptr failure) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  });
  io.run();
  const auto at = [](const std::vector<double> &sorted, double share) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * sorted.size()))];
  };
  std::vector<double> sortedTrips = trips;
  std::sort(sortedTrips.begin(), sortedTrips.end());
  const double p50 = at(sortedTrips, 0.5);
  // The trips over three times the median: how many, and the share of their time in each half.
  long slow = 0;
  double slowFirst = 0;
  double slowSecond = 0;
  for (std::size_t i = 0; i < trips.size(); ++i) {
    if (trips[i] > 3 * p50) {
      ++slow;
      slowFirst += halves[i].first;
      slowSecond += halves[i].second;
    }
  }
  std::sort(lags.begin(), lags.end());
  if (lags.empty()) {
    lags.push_back(0);
  }
  trips = std::move(sortedTrips);
  const auto tripAt = [&](double share) { return at(trips, share); };
  std::cout << Json{{"mode", "road"},
                    {"rate", rate},
                    {"seconds", seconds},
                    {"remembered", remembered},
                    {"commands", trips.size()},
                    {"p50_ms", tripAt(0.5)},
                    {"p99_ms", tripAt(0.99)},
                    {"p999_ms", tripAt(0.999)},
                    {"max_ms", trips.back()},
                    {"p999_over_p50", tripAt(0.999) / tripAt(0.5)},
                    {"over_3x_p50", slow},
                    {"over_3x_first_half_share", slow ? slowFirst / (slowFirst + slowSecond) : 0},
                    {"loop_lag_p50_ms", at(lags, 0.5)},
                    {"loop_lag_p999_ms", at(lags, 0.999)},
                    {"loop_lag_max_ms", lags.back()}}
                   .dump()
            << "\n";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

int snapshot(long count) {
  RelayCommandJournalMemory memory(Clock::system());
  std::mt19937_64 random(13);
  for (long i = 0; i < count; ++i) {
    const std::string id = commandId(random);
    memory.record(id, "2026-12-17T07:25:00Z");
    memory.answer(id, resultFor(id));
    memory.delivered(id);
    memory.acknowledged(id);
  }
  using Micro = std::chrono::duration<double, std::micro>;
  const auto perThousand = [&](auto copy) {
    std::vector<double> times;
    for (int round = 0; round < 21; ++round) {
      const auto start = std::chrono::steady_clock::now();
      copy();
      times.push_back(Micro(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2] * 1000 / static_cast<double>(memory.entries().size());
  };
  std::size_t kept = 0;
  const double shared = perThousand([&] { kept += memory.items().items.size(); });
  const double deep = perThousand([&] {
    std::vector<std::pair<std::string, std::unique_ptr<CommandResult>>> copy;
    copy.reserve(memory.entries().size());
    for (const auto &[id, entry] : memory.entries()) {
      copy.emplace_back(id,
                        entry.result ? std::make_unique<CommandResult>(*entry.result) : nullptr);
    }
    kept += copy.size();
  });
  std::cout << Json{{"mode", "snapshot"},
                    {"remembered", memory.entries().size()},
                    {"snapshot_us_per_1000", shared},
                    {"deep_copy_us_per_1000", deep},
                    {"copied", kept}}
                   .dump()
            << "\n";
  return 0;
}

int main(int argc, char **argv) {
  // As the daemon runs: its allocator settings, and what it hands back at each rest between
  // pings (MemoryTuning::releaseFreeMemory), done here before the figures are read.
  MemoryTuning::applyForLongRunningProcess();
  const std::string mode = argc > 1 ? argv[1] : "fresh";
  if (mode == "snapshot") {
    return snapshot(argc > 2 ? std::stol(argv[2]) : 20000);
  }
  if (mode == "road") {
    return road(argc > 2 ? std::stol(argv[2]) : 200, argc > 3 ? std::stol(argv[3]) : 60,
                argc > 4 ? std::stol(argv[4]) : 20000,
                argc > 5 ? std::filesystem::path(argv[5]) : std::filesystem::temp_directory_path());
  }
  const long count = argc > 2 ? std::stol(argv[2]) : 1;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kestro-bench-journal-memory-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "relay-commands.json";
  if (mode == "undelivered") {
    writeLegacyJournal(file, count);
  }
  asio::io_context io;
  std::shared_ptr<RelayCommandJournal> journal;
  auto work = [&]() -> Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    journal = RelayCommandJournal::open(executor, file, "agent-bench", Clock::system());
    std::mt19937_64 random(11);
    const long recorded = mode == "remembered" ? count : 1;
    for (long i = 0; i < recorded; ++i) {
      const std::string id = commandId(random);
      journal->record(id, "2026-12-17T07:25:00Z");
      journal->answer(id, resultFor(id));
      journal->delivered(id);
      journal->acknowledged(id);
      if (i % 500 == 0) {
        co_await journal->quiet(); // as a daemon would, a batch at a time
      }
    }
    co_await journal->quiet();
  };
  asio::co_spawn(io, work(), [](std::exception_ptr failure) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  });
  io.run();
  MemoryTuning::releaseFreeMemory();
  auto memory = memoryKiB();
  std::error_code ec;
  const auto logBytes = std::filesystem::file_size(RelayCommandJournal::logFile(file), ec);
  std::cout << Json{{"mode", mode},
                    {"count", count},
                    {"remembered", journal->entries().size()},
                    {"outbox", journal->outbox().size()},
                    {"rss_kib", memory["Rss:"]},
                    {"pss_kib", memory["Pss:"]},
                    {"private_dirty_kib", memory["Private_Dirty:"]},
                    {"anonymous_kib", memory["Anonymous:"]},
                    {"log_bytes", ec ? 0 : logBytes}}
                   .dump()
            << "\n";
  journal.reset();
  std::filesystem::remove_all(folder, ec);
  return 0;
}
