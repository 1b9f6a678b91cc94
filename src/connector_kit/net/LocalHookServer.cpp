#include "connector_kit/net/LocalHookServer.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/Async.hpp"
#include "async/TaskScope.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/net/LoopbackSocket.hpp"
#include "connector_kit/net/SocketConnection.hpp"
#include "connector_kit/net/SocketListener.hpp"
#include "platform/SystemSupport.hpp"
#include "util/NetRules.hpp"
#include "util/PlatformLogger.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace asio = boost::asio;
using asio::ip::tcp;
using Server = LocalHookServer;

namespace {

const PlatformLogger log = PlatformLogger::agent("hookserver");
constexpr int listenBacklog = 64;

std::string failureText(Server::Failure::Kind kind, const std::string &detail) {
  switch (kind) {
  case Server::Failure::Kind::listenerFailed:
    return "the hook server cannot listen: " + detail;
  case Server::Failure::Kind::alreadyRunning:
    return "the hook server is already running";
  case Server::Failure::Kind::noPortAssigned:
    return "the system assigned no port to the hook server";
  }
  return "hook server failure";
}

} // namespace

// ---- Request and response -------------------------------------------------------------------

std::optional<std::string> Server::Request::header(std::string_view name) const {
  auto found = headers.find(text::asciiLowercased(name));
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::string Server::Request::bodyText() const { return text::repairedUTF8(body); }

// ---- Errors ---------------------------------------------------------------------------------

Server::Failure::Failure(Kind kind, std::string detail)
    : Error(failureText(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

Server::BadRequest::BadRequest(int status, std::string message)
    : Error("bad request (" + std::to_string(status) + ")", std::move(message)), status_(status) {}

// ---- Encoding, addresses -----------------------------------------------------------

std::string Server::encode(const Response &response) {
  const bool noBody = response.status == 204;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reason(response.status);
  out += "\r\n";
  if (response.contentType && !noBody) {
    out += "Content-Type: " + *response.contentType + "\r\n";
  }
  if (!noBody) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!noBody) {
    out += response.body;
  }
  return out;
}

std::string_view Server::reason(int status) {
  static const std::map<int, std::string_view> phrases = {
      {200, "OK"},
      {202, "Accepted"},
      {204, "No Content"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Payload Too Large"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  if (auto found = phrases.find(status); found != phrases.end()) {
    return found->second;
  }
  return status < 400 ? "OK" : "Error";
}

bool Server::isLoopbackAddress(std::string_view peer) { return net::isLoopbackPeerAddress(peer); }

std::filesystem::path Server::defaultSupportDirectory() {
  return System::defaultSupportDirectory();
}

// ---- The server -----------------------------------------------------------------------------

struct Server::State : std::enable_shared_from_this<State> {
  State(Executor executor, Options options, Handler handler)
      : executor(std::move(executor)), options(std::move(options)), handler(std::move(handler)) {
    if (!this->options.errorResponder) {
      this->options.errorResponder = [](int status, const std::string &message) {
        return Response::text(status, message);
      };
    }
    this->options.clock = Clock::required(std::move(this->options.clock), "LocalHookServer");
  }

  Executor executor;
  Options options;
  Handler handler;
  std::optional<std::string> activeSecret;
  std::shared_ptr<SocketListener> listener;
  std::optional<std::uint16_t> port;
  bool filesPublished = false;
  // The open connections; closed while stopping, so that late accepts are refused.
  std::map<const SocketConnection *, std::shared_ptr<SocketConnection>> live;
  bool liveClosed = false;
  // One coroutine per connection, until it has answered or the server shuts down.
  TaskScope serving;
  Statistics statistics;

  // The request bytes one connection holds while its request is being read, and its place
  // in the order of arrival.
  struct Traffic {
    std::uint64_t held = 0;
    bool reading = true;
    std::uint64_t arrival = 0;
  };
  // The connections whose callers have not shown who they are yet (the right secret, or a
  // whole head where none is asked for, and what `vouchesFor` asks of it), oldest first: the
  // ones that make room for a newcomer.
  std::map<std::uint64_t, std::shared_ptr<SocketConnection>> unscreened;
  std::uint64_t arrivals = 0;

  std::optional<std::filesystem::path> portFilePath() const {
    if (!options.portFileName) {
      return std::nullopt;
    }
    return options.supportDirectory / *options.portFileName;
  }

  std::optional<std::filesystem::path> secretFilePath() const {
    if (!options.sharedSecret) {
      return std::nullopt;
    }
    return options.supportDirectory / options.sharedSecret->fileName;
  }

  void accept(tcp::socket socket, const std::string &peer) {
    boost::system::error_code ignored;
    if (!isLoopbackAddress(peer)) {
      log.warning(LogMessage() << "拒绝非回环来源：" << logPublic(peer));
      socket.close(ignored);
      return;
    }
    // Anyone on this computer can connect, the secret or not: at the limit the oldest caller
    // that has not shown who it is gives way, so idle or trickling connections cannot keep
    // genuine calls out. Only when every slot is taken by a screened caller is one refused.
    if (live.size() >= options.maxConnections && !liveClosed) {
      if (unscreened.empty()) {
        ++statistics.refusedConnections;
        socket.close(ignored);
        return;
      }
      auto oldest = unscreened.extract(unscreened.begin());
      live.erase(oldest.mapped().get());
      statistics.openConnections = live.size();
      ++statistics.evictedConnections;
      oldest.mapped()->cancel();
    }
    // The hold of the request being served, abandoned when the connection is cancelled.
    auto holdBox = std::make_shared<std::shared_ptr<Hold>>();
    auto onCancel = [holdBox] {
      if (auto hold = std::exchange(*holdBox, nullptr)) {
        hold->abandon();
      }
    };
    auto traffic = std::make_shared<Traffic>();
    traffic->arrival = ++arrivals;
    auto onReceived = [weak = weak_from_this(), traffic](std::size_t count) {
      if (auto self = weak.lock()) {
        self->count(*traffic, count);
      }
    };
    auto connection = std::make_shared<SocketConnection>(std::move(socket), std::move(onCancel),
                                                         options.clock, std::move(onReceived));
    if (liveClosed) {
      connection->cancel();
      return;
    }
    live.emplace(connection.get(), connection);
    unscreened.emplace(traffic->arrival, connection);
    statistics.openConnections = live.size();
    serving.spawn(executor, serve(shared_from_this(), connection, holdBox, traffic),
                  "hookserver serve");
  }

  void count(Traffic &traffic, std::size_t received) {
    statistics.receivedBytes += received;
    if (traffic.reading) {
      traffic.held += received;
      statistics.bufferedBytes += received;
      statistics.peakBufferedBytes =
          std::max(statistics.peakBufferedBytes, statistics.bufferedBytes);
    }
  }

  void doneReading(Traffic &traffic) {
    if (traffic.reading) {
      traffic.reading = false;
      statistics.bufferedBytes -= traffic.held;
      traffic.held = 0;
    }
  }

  // The caller has shown who it is: its connection keeps its place.
  void screen(const Traffic &traffic) { unscreened.erase(traffic.arrival); }

  void forget(const std::shared_ptr<SocketConnection> &connection, Traffic &traffic) {
    unscreened.erase(traffic.arrival);
    live.erase(connection.get());
    statistics.openConnections = live.size();
  }

  // Thrown by the header watcher to end reading at a wrong secret.
  struct SecretRefused {};

  // The head within its own time limit, its secret checked the moment the secret's line is
  // in; then, for a caller that passed, the body within what is left of the request's limit.
  // A client without the secret never gets its body read. None: a time limit passed.
  static Awaitable<std::optional<std::variant<Request, Response>>>
  readScreened(std::shared_ptr<State> self, std::shared_ptr<SocketConnection> connection,
               std::shared_ptr<Traffic> traffic) {
    const SteadyTime started = self->options.clock->now();
    HeaderWatcher watcher;
    if (self->options.sharedSecret) {
      watcher = [self, traffic](const std::string &name, const std::string &value) {
        if (name != secretHeaderName()) {
          return;
        }
        if (!self->secretMatches(value)) {
          throw SecretRefused{};
        }
        self->screen(*traffic);
      };
    }
    std::optional<Head> head;
    try {
      auto reading = readHead(*connection, self->options.maxBodyBytes, std::move(watcher));
      head = co_await withTimeout(*self->options.clock, std::move(reading),
                                  self->options.headTimeLimit);
    } catch (const SecretRefused &) {
      log.warning("hook 请求的密钥不对，已拒绝");
      co_return forbidden();
    }
    if (!head) {
      co_return std::nullopt;
    }
    if (auto refused = self->rejection(head->request)) {
      co_return std::move(*refused);
    }
    if (!self->options.vouchesFor || self->options.vouchesFor(head->request)) {
      self->screen(*traffic);
    }
    if (head->request.body.size() >= head->contentLength) {
      co_return std::move(head->request);
    }
    const Duration left = LoopbackSocket::requestTimeLimit - (self->options.clock->now() - started);
    auto body = readBody(*connection, std::move(*head));
    std::optional<Request> request =
        co_await withTimeout(*self->options.clock, std::move(body), left);
    if (!request) {
      co_return std::nullopt;
    }
    co_return std::move(*request);
  }

  static const std::string &secretHeaderName() {
    static const std::string name = text::asciiLowercased(SharedSecret::headerName);
    return name;
  }

  bool secretMatches(const std::string &presented) const {
    return activeSecret && SharedSecret::constantTimeEquals(*activeSecret, presented);
  }

  static Awaitable<void> serve(std::shared_ptr<State> self,
                               std::shared_ptr<SocketConnection> connection,
                               std::shared_ptr<std::shared_ptr<Hold>> holdBox,
                               std::shared_ptr<Traffic> traffic) {
    std::optional<Response> response;
    std::optional<Request> request;
    // A client that sends nothing, or trickles, must not keep its connection for ever.
    try {
      std::optional<std::variant<Request, Response>> read =
          co_await readScreened(self, connection, traffic);
      if (read) {
        if (auto *refused = std::get_if<Response>(&*read)) {
          response = std::move(*refused);
        } else {
          request = std::move(std::get<Request>(*read));
        }
      }
    } catch (const BadRequest &bad) {
      response = self->options.errorResponder(bad.status(), bad.message());
    } catch (const std::exception &) {
      // A socket error: the connection ends without a response, as after the time limit.
    }
    self->doneReading(*traffic);

    if (request) {
      {
        std::optional<Reply> reply;
        try {
          Reply answered = co_await self->handler(std::move(*request));
          reply = std::move(answered);
        } catch (const boost::system::system_error &failure) {
          rethrowIfCancelled(failure); // the server is shutting down
          log.error(LogMessage() << "hook handler failed: " << logPrivate(failure.what()));
        } catch (const std::exception &failure) {
          log.error(LogMessage() << "hook handler failed: " << logPrivate(failure.what()));
        }
        if (reply) {
          if (auto *now = std::get_if<Response>(&*reply)) {
            response = std::move(*now);
          } else {
            auto hold = std::get<std::shared_ptr<Hold>>(*reply);
            if (!hold) {
              response = Response::abandoned();
            } else {
              *holdBox = hold;
              connection->watchForDisconnect(hold);
              Response settled = co_await settle(self->options.clock, hold);
              *holdBox = nullptr;
              response = std::move(settled);
            }
          }
        }
      }
    }

    if (response) {
      co_await connection->sendFinal(encode(*response));
    }
    connection->cancel();
    self->forget(connection, *traffic);
  }

  // The first of the owner's answer, the hold's time-out and the caller going away.
  static Awaitable<Response> settle(std::shared_ptr<Clock> clock, std::shared_ptr<Hold> hold) {
    auto waiting = hold->value();
    std::optional<Response> answered =
        co_await withTimeout(*clock, std::move(waiting), hold->timeout());
    if (answered) {
      co_return std::move(*answered);
    }
    // An answer that raced the time-out still wins: the hold keeps the first delivery.
    hold->timedOut();
    co_return co_await hold->value();
  }

  std::optional<Response> rejection(const Request &request) const {
    if (!options.sharedSecret) {
      return std::nullopt;
    }
    if (auto presented = request.header(SharedSecret::headerName)) {
      if (secretMatches(*presented)) {
        return std::nullopt;
      }
      log.warning("hook 请求的密钥不对，已拒绝");
      return forbidden();
    }
    if (options.sharedSecret->enforcement == SharedSecret::Enforcement::required) {
      return forbidden();
    }
    return std::nullopt;
  }

  void writeSecretFile() {
    auto path = secretFilePath();
    if (!path || !activeSecret) {
      return;
    }
    System::makePrivateDirectory(options.supportDirectory);
    System::writePrivateFile(SharedSecret::fileText(*activeSecret), *path);
  }

  void writePortFile(std::uint16_t boundPort) {
    auto path = portFilePath();
    if (!path) {
      return;
    }
    // A support folder made here is owner-only; an existing one is left as it is.
    if (!std::filesystem::exists(options.supportDirectory)) {
      System::makePrivateDirectory(options.supportDirectory);
    }
    System::writePrivateFile("{\"port\":" + std::to_string(boundPort) + "}", *path);
  }

  // Writes the secret and port files of the running server; the failure when they cannot be.
  std::exception_ptr publishFiles() {
    try {
      writeSecretFile();
      writePortFile(*port);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  void tellFilesProblem(std::optional<std::string> problem) const {
    if (options.onFilesProblem) {
      options.onFilesProblem(std::move(problem));
    }
  }

  // Tries the files again until they are written or this run of the listener ends.
  static Awaitable<void> republishFiles(std::shared_ptr<State> self,
                                        std::shared_ptr<SocketListener> run) {
    while (self->listener == run) {
      co_await self->options.clock->sleepFor(self->options.fileRetryInterval);
      if (self->listener != run) {
        co_return;
      }
      if (!self->publishFiles()) {
        self->filesPublished = true;
        log.info("hook 的密钥和端口文件补写好了");
        self->tellFilesProblem(std::nullopt);
        co_return;
      }
    }
  }

  // Deletes the port and secret files (a deletion needs no room on the disk).
  void removeFiles() const {
    std::error_code ignored;
    if (auto path = portFilePath()) {
      std::filesystem::remove(*path, ignored);
    }
    if (auto path = secretFilePath()) {
      std::filesystem::remove(*path, ignored);
    }
  }

  void retract() {
    removeFiles();
    activeSecret.reset();
  }
};

Server::LocalHookServer(Executor executor, Options options, Handler handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(options), std::move(handler))) {
}

Server::~LocalHookServer() {
  if (state_->listener) {
    stop();
  }
}

std::uint16_t Server::start() {
  State &state = *state_;
  if (state.serving.isClosed()) {
    throw std::logic_error("the hook server was shut down");
  }
  if (state.listener) {
    throw Failure(Failure::Kind::alreadyRunning);
  }
  state.activeSecret.reset();
  if (state.options.sharedSecret) {
    state.activeSecret = SharedSecret::makeSecret();
  }
  std::weak_ptr<State> weak = state_;
  auto onAccept = [weak](tcp::socket socket, std::string peer) {
    if (auto live = weak.lock()) {
      live->accept(std::move(socket), peer);
    } else {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  };
  std::shared_ptr<SocketListener> listener;
  try {
    listener = SocketListener::make(state.executor, state.options.requestedPort.value_or(0),
                                    listenBacklog, std::move(onAccept), state.options.clock);
  } catch (const System::Failure &failure) {
    throw Failure(Failure::Kind::listenerFailed, failure.what());
  }
  if (listener->port() == 0) {
    listener->cancel();
    throw Failure(Failure::Kind::noPortAssigned);
  }
  state.liveClosed = false;
  listener->start();
  state.listener = listener;
  state.port = listener->port();
  if (auto failure = state.publishFiles()) {
    // The callers cannot find the server until the files are there: written again until they
    // are (a full disk that gets room again).
    log.error(LogMessage() << "写 hook 密钥或端口文件失败，稍后重试："
                           << logPrivate(describeForLog(failure)));
    // Files an earlier run left would send callers, with their requests, to a port this server
    // does not hold.
    state.removeFiles();
    state.filesPublished = false;
    state.serving.spawn(state.executor, State::republishFiles(state_, listener),
                        "hookserver files");
    state.tellFilesProblem(describeForUser(failure));
  } else {
    state.filesPublished = true;
  }
  return *state.port;
}

void Server::stop() {
  State &state = *state_;
  if (state.listener) {
    state.listener->cancel();
    state.listener.reset();
  }
  state.port.reset();
  state.filesPublished = false;
  state.liveClosed = true;
  auto connections = std::exchange(state.live, {});
  state.unscreened.clear();
  state.statistics.openConnections = 0;
  for (auto &[key, connection] : connections) {
    connection->cancel();
  }
  state.retract();
}

Awaitable<void> Server::shutdown() {
  auto state = state_;
  stop();
  co_await state->serving.shutdown();
}

std::optional<std::uint16_t> Server::port() const { return state_->port; }

Server::Statistics Server::statistics() const { return state_->statistics; }

std::optional<std::string> Server::activeSecret() const { return state_->activeSecret; }

bool Server::filesPublished() const { return state_->filesPublished; }

std::optional<std::filesystem::path> Server::portFilePath() const { return state_->portFilePath(); }

std::optional<std::filesystem::path> Server::secretFilePath() const {
  return state_->secretFilePath();
}

} // namespace kestro
