// What a program of the user's costs the daemon through the ACP reverse socket: the hub and the
// reverse server run on a main context of their own thread, as in the daemon, while another
// thread connects and floods. A ticker on the main context due every millisecond records how late
// it ran: what a phone command, handled on that context, would wait for.
//
// Counters: rss_before_MB, rss_peak_MB (the process's peak resident size, VmHWM, from the start of
// the flood) and loop_delay_max_ms.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/Async.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/common/ConnectorRegistry.hpp"
#include "connector_kit/files/WorktreeResolver.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "connectors/acp/AcpHub.hpp"
#include "connectors/acp/AcpReverseServer.hpp"
#include "connectors/acp/AcpSessionArchive.hpp"

namespace kestro::acp {
namespace {

using namespace std::chrono_literals;

// A size line of /proc/self/status ("VmRSS:", "VmHWM:"), in MiB.
double statusMegabytes(const std::string &key) {
  std::ifstream status("/proc/self/status");
  for (std::string name; status >> name;) {
    if (name == key) {
      double kilobytes = 0;
      status >> kilobytes;
      return kilobytes / 1024.0;
    }
  }
  return 0;
}
double residentMegabytes() { return statusMegabytes("VmRSS:"); }

// The daemon's side: a hub knowing the agent "flood" (no command: it can only link) and the
// reverse server, on a context run by a thread of its own.
struct Daemon {
  Daemon() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("kestro-acp-bench-" + std::to_string(random()));
    std::filesystem::create_directories(dir / "run");
    auto clock = Clock::system();
    registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders(),
                                                   std::map<ConnectorKind, bool>{},
                                                   std::map<std::string, bool>{});
    registry->setAcpEntries({{"flood", "Flood"}});
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("computer-1", "Desk", "1.0");
    configuration.connectors = registry;
    configuration.outsideProjects.homeDirectory = dir.string();
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, clock);
    configuration.clock = clock;
    store = TaskStore::make(context.get_executor(), configuration);
    auto tokens = TaskContextRegistry::create(clock);
    auto archive = std::make_shared<AcpSessionArchive>(dir / "acp-sessions.json", clock);
    const Executor executor = context.get_executor();
    const std::string home = dir.string();
    auto storeRef = store;
    hub = AcpHub::make(
        executor, store,
        [executor, storeRef, tokens, archive, clock,
         home](const AcpAgentSpec &agent, AcpConnector::HealthReport onHealth,
               AcpConnector::TasksChanged onTasksChanged) {
          AcpConnector::Configuration out;
          out.spec = agent;
          out.store = storeRef;
          out.registry = tokens;
          out.archive = archive;
          out.clock = clock;
          out.homeDirectory = home;
          out.onHealth = std::move(onHealth);
          out.onTasksChanged = std::move(onTasksChanged);
          return AcpConnector::make(executor, std::move(out));
        },
        clock);
    AcpAgentSpec agent{"flood", "Flood", std::nullopt, {}, {}, AcpAgentSpec::Origin::manifest,
                       true};
    runMain(context, hub->sync({agent}));
    server = AcpReverseServer::make(executor, socketPath(), hub,
                                    AcpReverseServer::defaultHelloTimeout, clock);
    server->start();
    auto ticker = [this]() -> Awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      for (;;) {
        const auto due = std::chrono::steady_clock::now() + 1ms;
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
        const auto late = std::chrono::steady_clock::now() - due;
        const double ms = std::chrono::duration<double, std::milli>(late).count();
        if (ms > maxDelayMs.load()) {
          maxDelayMs = ms;
        }
      }
    };
    tick = spawnTask(executor, std::move(ticker), "bench ticker");
    work.emplace(context.get_executor());
    context.restart(); // runMain leaves it stopped
    thread = std::thread([this] { context.run(); });
  }

  ~Daemon() {
    work.reset();
    boost::asio::post(context, [this] {
      tick.cancel();
      server->stop();
    });
    context.stop();
    thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string socketPath() const { return (dir / "run" / "acp.sock").string(); }

  // The delay and the peak from now on ("5" resets the peak resident size the kernel keeps).
  void resetFigures() {
    std::ofstream("/proc/self/clear_refs") << "5";
    maxDelayMs = 0;
  }

  std::filesystem::path dir;
  boost::asio::io_context context;
  std::shared_ptr<ConnectorRegistry> registry;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<AcpHub> hub;
  std::shared_ptr<AcpReverseServer> server;
  TaskHandle tick;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<double> maxDelayMs = 0;
};

// The attacker's side: plain blocking sockets written from buffers made before the figures start,
// so that the process's resident size grows only by what the daemon takes.
struct Attacker {
  static int connect(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
      std::perror("connect");
      std::abort();
    }
    return fd;
  }
  // Writes everything, or stops once the daemon closed the connection.
  static void send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
};

std::string helloLine() {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "_kestro/hello"},
                        {"params", {{"id", "flood"}, {"version", 1}}}}
             .dump() +
         "\n";
}

void report(benchmark::State &state, Daemon &daemon, double before) {
  // Lets the daemon finish what it read before the figures are taken.
  std::this_thread::sleep_for(500ms);
  state.counters["rss_before_MB"] = before;
  state.counters["rss_peak_MB"] = statusMegabytes("VmHWM:");
  state.counters["loop_delay_max_ms"] = daemon.maxDelayMs.load();
}

// 100 notifications of 15 MiB before the hello.
void BM_ReverseEarlyNotifications(benchmark::State &state) {
  for (auto _ : state) {
    Daemon daemon;
    const std::string line = R"({"jsonrpc":"2.0","method":"_kestro/session","params":{"pad":")" +
                             std::string(15 * 1024 * 1024, 'p') + "\"}}\n";
    std::this_thread::sleep_for(200ms);
    const double before = residentMegabytes();
    daemon.resetFigures();
    const int fd = Attacker::connect(daemon.socketPath());
    for (int i = 0; i < 100; ++i) {
      Attacker::send(fd, line);
    }
    Attacker::send(fd, helloLine());
    report(state, daemon, before);
    ::close(fd);
  }
}
BENCHMARK(BM_ReverseEarlyNotifications)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One line of 14 MiB of empty objects after an accepted hello.
void BM_ReverseEmptyObjectsLine(benchmark::State &state) {
  for (auto _ : state) {
    Daemon daemon;
    std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":[)";
    while (line.size() < 14 * 1024 * 1024) {
      line += "{},";
    }
    line += "{}]}\n";
    const int fd = Attacker::connect(daemon.socketPath());
    Attacker::send(fd, helloLine());
    std::this_thread::sleep_for(300ms);
    const double before = residentMegabytes();
    daemon.resetFigures();
    Attacker::send(fd, line);
    report(state, daemon, before);
    ::close(fd);
  }
}
BENCHMARK(BM_ReverseEmptyObjectsLine)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Twice as many links as the server takes, each greeted and then holding an unfinished line of
// 16 MiB; then each in turn finishes its line (within the value limit) and starts another.
void BM_ReverseEveryLinkFull(benchmark::State &state) {
  for (auto _ : state) {
    Daemon daemon;
    const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":[")";
    const std::string body = head + std::string(16 * 1024 * 1024 - head.size() - 8, 'p');
    std::this_thread::sleep_for(200ms);
    const double before = residentMegabytes();
    daemon.resetFigures();
    std::vector<int> links;
    for (std::size_t i = 0; i < 2 * AcpReverseServer::maxConnections; ++i) {
      links.push_back(Attacker::connect(daemon.socketPath()));
      Attacker::send(links.back(), helloLine());
    }
    std::this_thread::sleep_for(300ms);
    for (const int fd : links) {
      Attacker::send(fd, body);
    }
    for (const int fd : links) {
      Attacker::send(fd, "\"]}\n");
      Attacker::send(fd, body);
    }
    report(state, daemon, before);
    for (const int fd : links) {
      ::close(fd);
    }
  }
}
BENCHMARK(BM_ReverseEveryLinkFull)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Every link the server takes greeted, with a session in a turn, then sending 80 permission
// requests of 256 KiB each: requests that wait for the phone, held as trees until answered.
void BM_ReversePermissionRequests(benchmark::State &state) {
  for (auto _ : state) {
    Daemon daemon;
    const std::string cwd = daemon.dir.string();
    std::vector<std::string> floods;
    for (std::size_t i = 0; i < AcpReverseServer::maxConnections; ++i) {
      const std::string session = "s" + std::to_string(i);
      std::string flood =
          nlohmann::json{{"jsonrpc", "2.0"},
                         {"method", "_kestro/session"},
                         {"params", {{"sessionId", session}, {"cwd", cwd}}}}
              .dump() +
          "\n" +
          nlohmann::json{{"jsonrpc", "2.0"},
                         {"method", "_kestro/turn"},
                         {"params", {{"sessionId", session}, {"state", "started"}}}}
              .dump() +
          "\n";
      for (int id = 100; id < 180; ++id) {
        flood += nlohmann::json{
            {"jsonrpc", "2.0"},
            {"id", id},
            {"method", "session/request_permission"},
            {"params",
             {{"sessionId", session},
              {"toolCall", {{"toolCallId", "call-" + std::to_string(id)}, {"title", "Write"}}},
              {"options", {{{"optionId", "once"}, {"name", "Once"}, {"kind", "allow_once"}}}},
              {"pad", std::string(256 * 1024, 'p')}}}}
                     .dump() +
                 "\n";
      }
      floods.push_back(std::move(flood));
    }
    std::vector<int> links;
    // Links that take prompts drive their sessions: their permission requests go to the phone.
    const std::string hello = nlohmann::json{{"jsonrpc", "2.0"},
                                             {"id", 1},
                                             {"method", "_kestro/hello"},
                                             {"params",
                                              {{"id", "flood"},
                                               {"version", 1},
                                               {"capabilities", {{"prompt", true}}}}}}
                                  .dump() +
                              "\n";
    for (std::size_t i = 0; i < AcpReverseServer::maxConnections; ++i) {
      links.push_back(Attacker::connect(daemon.socketPath()));
      Attacker::send(links.back(), hello);
    }
    std::this_thread::sleep_for(300ms);
    const double before = residentMegabytes();
    daemon.resetFigures();
    // One writer per link: a link whose read-ahead is full does not hold up the others.
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < links.size(); ++i) {
      writers.emplace_back([&, i] { Attacker::send(links[i], floods[i]); });
    }
    for (auto &writer : writers) {
      writer.join();
    }
    report(state, daemon, before);
    state.counters["waiting_request_MB"] =
        static_cast<double>(daemon.server->waitingRequestBytes()) / (1024.0 * 1024.0);
    for (const int fd : links) {
      ::close(fd);
    }
  }
}
BENCHMARK(BM_ReversePermissionRequests)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace kestro::acp
