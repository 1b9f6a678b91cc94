/*
 * Carries one admin request to a daemon and brings back its decoded reply, turning connection,
 * channel and decoding errors into failures of a few kinds. The single-socket send connects,
 * writes, reads one line and closes; the list version repeats it until a socket has a daemon
 * behind it. The failure kind steers that search: only `daemonNotRunning` leads on to the next
 * socket. The stricter and the blocking variants are layers over the list version.
 */
#include "host_kit/admin/AdminClient.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "connector_kit/net/UnixSocketConnection.hpp"
#include "connector_kit/net/UnixSocketServer.hpp"
#include "host_kit/admin/AdminChannel.hpp"
#include "platform/SystemSupport.hpp"

namespace kestro {

AdminClientFailure::AdminClientFailure(Kind kind, std::string english, std::string text)
    : Error(std::move(english), std::move(text)), kind_(kind) {}

AdminClientFailure AdminClientFailure::io(std::string text) {
  // `text` is copied into the last argument because the order in which arguments are evaluated is
  // unspecified: a move could empty it before the English message is built.
  return AdminClientFailure(Kind::io, "admin request failed: " + text, text);
}

AdminClientFailure AdminClientFailure::daemonNotRunning() {
  return AdminClientFailure(Kind::daemonNotRunning, "the daemon is not running",
                            "kestro 后台没有在运行（先运行 kestro up）");
}

AdminClientFailure AdminClientFailure::unsupportedRequest() {
  return AdminClientFailure(Kind::unsupportedRequest, "the daemon does not know the request",
                            "后台版本太旧，运行 kestro up 换成新版本后再试");
}

namespace {

// How long connecting may take at most, and how often a socket whose queue is full is tried
// again meanwhile.
constexpr Duration connectLimit = std::chrono::seconds(5);
constexpr Duration connectRetry = std::chrono::milliseconds(100);

// The kind chosen here decides whether a list of sockets is searched further: the first two codes
// let the search go on, every other code ends it.
AdminClientFailure connectFailure(const std::filesystem::path &path, int code) {
  switch (code) {
  case ENOENT:
  case ECONNREFUSED:
    // No socket file, or one that nobody listens on any more (a daemon that crashed).
    return AdminClientFailure::daemonNotRunning();
  case EACCES:
    // A server of another user, or a socket this user may not use: not ours either way.
    return AdminClientFailure::io(path.string() + " 不是这个用户的 kestro 后台，没有发送请求");
  default:
    return AdminClientFailure::io("连不上 " + path.string() + "：" + System::errorMessage(code));
  }
}

// Connects within the smaller of `timeout` and `connectLimit`; the calling loop goes on
// meanwhile (the tray's windows wait on its UI thread).
Awaitable<std::shared_ptr<UnixSocketConnection>> connectTo(const Executor &executor,
                                                           const std::filesystem::path &path,
                                                           Clock &clock, Duration timeout) {
  // A timeout of 2 s gives 2 s to connect, one of 30 s gives 5 s. The wait for the reply starts
  // its own full timeout afterwards, so a send with 30 s can take about 35 s.
  const SteadyTime deadline = clock.now() + std::min(timeout, connectLimit);
  for (;;) {
    int code = 0;
    try {
      if (auto connection = UnixSocketConnection::tryConnect(executor, path)) {
        co_return connection;
      }
    } catch (const UnixSocketError &failure) {
      // Keeps the code for the check below. A null connection without an exception leaves it at 0,
      // which means the socket is to be tried again.
      code = failure.code();
    }
    if (code != 0) {
      throw connectFailure(path, code);
    }
    const SteadyTime now = clock.now();
    // Tested after the attempt, so even a zero timeout tries once. The failure then takes the
    // default branch of `connectFailure` and becomes `io`.
    if (now >= deadline) {
      throw connectFailure(path, EAGAIN);
    }
    // The sleep is cut to the deadline: with 40 ms left it lasts 40 ms, not 100, and one last
    // attempt follows.
    co_await clock.sleepUntil(std::min(deadline, now + connectRetry));
  }
}

} // namespace

Awaitable<AdminResponse> AdminClient::send(AdminRequest request, std::filesystem::path socketPath,
                                           Duration timeout, std::shared_ptr<Clock> clock) {
  clock = Clock::required(std::move(clock), "AdminClient");
  auto executor = co_await boost::asio::this_coro::executor;
  auto connection = co_await connectTo(executor, socketPath, *clock, timeout);
  // Closes the connection however the coroutine ends: with a reply, by an exception or when its
  // frame is destroyed during a wait.
  struct CloseAtEnd {
    std::shared_ptr<UnixSocketConnection> connection;
    ~CloseAtEnd() { connection->close(); }
  } closeAtEnd{connection};
  std::optional<AdminResponse> response;
  std::string failure;
  try {
    connection->write(request.encodeLine());
    std::string line = co_await AdminChannel::readLine(connection, *clock, timeout);
    response = AdminResponse::decodeLine(line);
  } catch (const AdminChannelError &error) {
    failure = error.userMessage();
  } catch (const DecodingError &error) {
    failure = error.what();
  }
  if (!response) {
    // Channel and decoding errors both end here as `io`, with their own text after the prefix.
    // Exceptions of other types pass through unchanged.
    throw AdminClientFailure::io("后台没有正常应答：" + failure);
  }
  co_return std::move(*response);
}

// Both the request and the paths are taken by value, so they live in the coroutine frame and the
// loop's reference to a path stays valid across each wait. An empty list ends in
// `daemonNotRunning`.
Awaitable<AdminResponse> AdminClient::send(AdminRequest request,
                                           std::vector<std::filesystem::path> socketPaths,
                                           Duration timeout, std::shared_ptr<Clock> clock) {
  for (const auto &path : socketPaths) {
    std::optional<AdminResponse> response;
    try {
      // The request is copied, not moved, since the next socket may need it. Each socket gets the
      // full timeout again.
      AdminResponse answered = co_await send(request, path, timeout, clock);
      response = std::move(answered);
    } catch (const AdminClientFailure &failure) {
      // Any other failure may come after the request was written, so stopping here keeps it from
      // being sent to a second daemon.
      if (failure.kind() != AdminClientFailure::Kind::daemonNotRunning) {
        throw;
      }
    }
    if (response) {
      co_return std::move(*response);
    }
  }
  throw AdminClientFailure::daemonNotRunning();
}

Awaitable<AdminResponse>
AdminClient::sendExpectingSuccess(AdminRequest request,
                                  std::vector<std::filesystem::path> socketPaths, Duration timeout,
                                  std::shared_ptr<Clock> clock) {
  AdminResponse response =
      co_await send(std::move(request), std::move(socketPaths), timeout, std::move(clock));
  // Must come before the `ok` test: an unknown request is also a reply that is not ok and would
  // otherwise be reported as plain `io`.
  if (response.isUnknownRequest()) {
    throw AdminClientFailure::unsupportedRequest();
  }
  if (!response.ok) {
    throw AdminClientFailure::io(response.error.value_or("后台报错"));
  }
  co_return response;
}

AdminResponse AdminClient::sendBlocking(const AdminRequest &request,
                                        const std::vector<std::filesystem::path> &socketPaths,
                                        Duration timeout, std::shared_ptr<Clock> clock) {
  boost::asio::io_context context;
  std::optional<AdminResponse> response;
  std::exception_ptr failure;
  try {
    response = runMain(context, send(request, socketPaths, timeout, std::move(clock)));
  } catch (...) {
    // Held back instead of thrown on, so that the second run of the loop below happens after a
    // failure too.
    failure = std::current_exception();
  }
  // Lets the closed connection finish its own work before the loop goes away.
  context.restart();
  // An io_context that has stopped or run out of work returns from `run()` at once unless
  // restarted first. This call returns when no work is left, which can be later than the reply.
  context.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*response);
}

} // namespace kestro
