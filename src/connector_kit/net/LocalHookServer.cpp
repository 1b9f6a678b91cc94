#include "connector_kit/net/LocalHookServer.hpp"

#include <charconv>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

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

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// A decimal integer: an optional sign and at least one digit, nothing else; absent when it is
// malformed, negative or too large.
std::optional<std::uint64_t> contentLength(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  if (negative && value != 0) {
    return std::nullopt;
  }
  return value;
}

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
    : Error("bad request (" + std::to_string(status) + ")", message), status_(status),
      message_(std::move(message)) {}

// ---- Reading, encoding, addresses -----------------------------------------------------------

Awaitable<Server::Request> Server::readRequest(HookTransport &transport, std::size_t maxBodyBytes) {
  std::string buffer;
  bool ended = false;
  std::size_t separator;
  while ((separator = buffer.find(headSeparator)) == std::string::npos) {
    // Only tested while no blank line has been found: a head that arrives whole in one chunk
    // is parsed whatever its length.
    if (buffer.size() > headLimit) {
      throw BadRequest(431, "请求头过长");
    }
    if (ended) {
      throw BadRequest(400, "请求头不完整");
    }
    std::optional<ReceivedChunk> chunk = co_await transport.receiveChunk();
    if (!chunk) {
      throw BadRequest(400, "请求头不完整");
    }
    buffer += chunk->data;
    ended = chunk->isComplete;
  }

  const std::string head = text::repairedUTF8(std::string_view(buffer).substr(0, separator));
  const std::vector<std::string_view> lines = split(head, "\r\n");
  const std::vector<std::string_view> parts = split(lines.front(), " ");
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/") || parts[0].empty() || parts[1].empty()) {
    throw BadRequest(400, "请求行无法解析");
  }
  Request request;
  request.method = text::asciiUppercased(parts[0]);
  request.target = std::string(parts[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      continue;
    }
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) {
      throw BadRequest(400, "请求头无法解析");
    }
    std::string name = text::asciiLowercased(text::trimmed(lines[i].substr(0, colon)));
    if (name.empty()) {
      throw BadRequest(400, "请求头无法解析");
    }
    request.headers[std::move(name)] = text::trimmed(lines[i].substr(colon + 1));
  }
  if (request.method != "POST") {
    throw BadRequest(405, "只支持 POST");
  }
  auto lengthHeader = request.headers.find("content-length");
  std::optional<std::uint64_t> length;
  if (lengthHeader != request.headers.end()) {
    length = contentLength(lengthHeader->second);
  }
  if (!length) {
    throw BadRequest(400, "缺少或非法的 Content-Length");
  }
  if (*length > maxBodyBytes) {
    throw BadRequest(413, "请求体过大");
  }

  std::string body = buffer.substr(separator + headSeparator.size());
  buffer.clear();
  while (body.size() < *length) {
    if (ended) {
      throw BadRequest(400, "请求体不完整");
    }
    std::optional<ReceivedChunk> chunk = co_await transport.receiveChunk();
    if (!chunk) {
      throw BadRequest(400, "请求体不完整");
    }
    body += chunk->data;
    ended = chunk->isComplete;
  }
  body.resize(static_cast<std::size_t>(*length));
  request.body = std::move(body);
  request.path = request.target.substr(0, request.target.find('?'));
  co_return request;
}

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
    if (!this->options.clock) {
      this->options.clock = Clock::system();
    }
  }

  Executor executor;
  Options options;
  Handler handler;
  std::optional<std::string> activeSecret;
  std::shared_ptr<SocketListener> listener;
  std::optional<std::uint16_t> port;
  // The open connections; closed while stopping, so that late accepts are refused.
  std::map<const SocketConnection *, std::shared_ptr<SocketConnection>> live;
  bool liveClosed = false;
  // One coroutine per connection, until it has answered or the server shuts down.
  TaskScope serving;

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
    if (!isLoopbackAddress(peer)) {
      log.warning(LogMessage() << "拒绝非回环来源：" << logPublic(peer));
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    // The hold of the request being served, abandoned when the connection is cancelled.
    auto holdBox = std::make_shared<std::shared_ptr<Hold>>();
    auto onCancel = [holdBox] {
      if (auto hold = std::exchange(*holdBox, nullptr)) {
        hold->abandon();
      }
    };
    auto connection =
        std::make_shared<SocketConnection>(std::move(socket), std::move(onCancel), options.clock);
    if (liveClosed) {
      connection->cancel();
      return;
    }
    live.emplace(connection.get(), connection);
    serving.spawn(executor, serve(shared_from_this(), connection, holdBox), "hookserver serve");
  }

  static Awaitable<void> serve(std::shared_ptr<State> self,
                               std::shared_ptr<SocketConnection> connection,
                               std::shared_ptr<std::shared_ptr<Hold>> holdBox) {
    std::optional<Response> response;
    std::optional<Request> request;
    // Anyone on this computer can connect, and the secret is only checked once the request is
    // in: a client that sends nothing, or trickles, must not keep its connection for ever.
    try {
      auto reading = readRequest(*connection, self->options.maxBodyBytes);
      std::optional<Request> read =
          co_await withTimeout(*self->options.clock, std::move(reading),
                               secondsDuration(LoopbackSocket::requestTimeLimitSeconds));
      request = std::move(read);
    } catch (const BadRequest &bad) {
      response = self->options.errorResponder(bad.status(), bad.message());
    } catch (const std::exception &) {
      // A socket error: the connection ends without a response, as after the time limit.
    }

    if (request) {
      if (auto refused = self->rejection(*request)) {
        response = std::move(refused);
      } else {
        std::optional<Reply> reply;
        try {
          Reply answered = co_await self->handler(std::move(*request));
          reply = std::move(answered);
        } catch (const boost::system::system_error &failure) {
          if (failure.code() == asio::error::operation_aborted) {
            throw; // the server is shutting down
          }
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
    self->live.erase(connection.get());
  }

  // The first of the owner's answer, the hold's time-out and the caller going away.
  static Awaitable<Response> settle(std::shared_ptr<Clock> clock, std::shared_ptr<Hold> hold) {
    auto waiting = hold->value();
    std::optional<Response> answered =
        co_await withTimeout(*clock, std::move(waiting), secondsDuration(hold->timeout()));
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
      if (activeSecret && SharedSecret::constantTimeEquals(*activeSecret, *presented)) {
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
    try {
      System::makePrivateDirectory(options.supportDirectory);
      System::writePrivateFile(SharedSecret::fileText(*activeSecret), *path);
    } catch (const std::exception &failure) {
      log.error(LogMessage() << "写 hook 密钥文件失败：" << logPrivate(failure.what()));
    }
  }

  void writePortFile(std::uint16_t boundPort) {
    auto path = portFilePath();
    if (!path) {
      return;
    }
    try {
      // A support folder made here is owner-only; an existing one is left as it is.
      if (!std::filesystem::exists(options.supportDirectory)) {
        System::makePrivateDirectory(options.supportDirectory);
      }
      System::writePrivateFile("{\"port\":" + std::to_string(boundPort) + "}", *path);
    } catch (const std::exception &failure) {
      log.error(LogMessage() << "写端口文件失败：" << logPrivate(failure.what()));
    }
  }

  void retract() {
    std::error_code ignored;
    if (auto path = portFilePath()) {
      std::filesystem::remove(*path, ignored);
    }
    activeSecret.reset();
    if (auto path = secretFilePath()) {
      std::filesystem::remove(*path, ignored);
    }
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
  state.writeSecretFile();
  state.writePortFile(*state.port);
  return *state.port;
}

void Server::stop() {
  State &state = *state_;
  if (state.listener) {
    state.listener->cancel();
    state.listener.reset();
  }
  state.port.reset();
  state.liveClosed = true;
  auto connections = std::exchange(state.live, {});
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

std::optional<std::string> Server::activeSecret() const { return state_->activeSecret; }

std::optional<std::filesystem::path> Server::portFilePath() const { return state_->portFilePath(); }

std::optional<std::filesystem::path> Server::secretFilePath() const {
  return state_->secretFilePath();
}

} // namespace kestro
