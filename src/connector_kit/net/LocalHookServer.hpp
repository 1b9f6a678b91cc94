#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for programs of the same computer: one POST request per
// connection with a Content-Length body, one response that always ends the connection. The
// route handler answers at once or holds the request (a long poll) until the owner answers, a
// time-out passes or the caller goes away. Optionally each start makes a fresh shared secret,
// publishes it in an owner-only file and refuses requests that do not send it back; the port
// can be published in a port file beside it. Files that cannot be written (a full disk) are
// written again every `fileRetryInterval` until they are, and the owner is told both turns.
//
//   LocalHookServer server(executor, options, [](LocalHookServer::Request request)
//       -> Awaitable<LocalHookServer::Reply> { co_return LocalHookServer::Response::json("{}"); });
//   std::uint16_t port = server.start();
//
// The server lives on `executor` (the main context, one thread): call start, stop, shutdown
// and port there. Holds may be answered from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "connector_kit/net/HookTransport.hpp"
#include "connector_kit/net/SharedSecret.hpp"
#include "util/Error.hpp"

namespace kestro {

class LocalHookServer {
public:
  static constexpr Duration defaultHoldTimeout = HookHold::defaultTimeout;
  static constexpr std::size_t defaultMaxBodyBytes = 1048576;
  // Connections served at once. A connection beyond them takes the place of the oldest one
  // whose caller has not yet shown who it is; when every open connection has, it is closed as
  // soon as it is accepted.
  static constexpr std::size_t defaultMaxConnections = 128;
  // The time a client has for its request head; head and body together have 30 seconds.
  static constexpr Duration defaultHeadTimeLimit = std::chrono::seconds(5);
  // Bytes of request head buffered at most while no blank line has been found.
  static constexpr std::size_t headLimit = 16384;
  static constexpr std::string_view headSeparator = "\r\n\r\n";
  // The port file's name in the support folder.
  static constexpr std::string_view portFileName = "agent.json";
  static constexpr Duration defaultFileRetryInterval = std::chrono::seconds(2);

  struct Request {
    std::string method; // upper case
    std::string target; // as sent
    std::string path;   // the target before its first "?"
    // Lower-case names; values without tabs and spaces at either end; a repeated name keeps its
    // last value.
    std::map<std::string, std::string> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // The body as UTF-8, ill-formed sequences replaced by U+FFFD.
    std::string bodyText() const;
  };

  using Response = HookResponse;
  // For a request without the right shared secret.
  static Response forbidden() { return {403, std::nullopt, {}}; }

  using Hold = HookHold;

  // `Response`: send now; `Hold`: keep the request open until the hold settles.
  using Reply = std::variant<Response, std::shared_ptr<Hold>>;
  using Handler = std::function<Awaitable<Reply>(Request)>;
  // Makes the response sent for a malformed request.
  using ErrorResponder = std::function<Response(int status, const std::string &message)>;

  // Why `start` failed.
  class Failure : public Error {
  public:
    enum class Kind { listenerFailed, alreadyRunning, noPortAssigned };
    Failure(Kind kind, std::string detail = {});
    Kind kind() const { return kind_; }
    // For `listenerFailed`: the description of the socket error.
    const std::string &detail() const { return detail_; }

  private:
    Kind kind_;
    std::string detail_;
  };

  // A request that could not be read; answered through the error responder.
  class BadRequest : public Error {
  public:
    BadRequest(int status, std::string message);
    int status() const { return status_; }
    const std::string &message() const { return ownUserMessage(); }

  private:
    int status_;
  };

  struct Options {
    // Where the port and secret files live.
    std::filesystem::path supportDirectory = defaultSupportDirectory();
    // When set, the port file written at start and deleted at stop.
    std::optional<std::string> portFileName;
    std::size_t maxBodyBytes = defaultMaxBodyBytes;
    // Absent: a free port chosen by the system.
    std::optional<std::uint16_t> requestedPort;
    std::optional<SharedSecret> sharedSecret;
    // Whether a whole request head shows that its caller is one the server serves (a token it
    // knows, say), so that its connection keeps its place when the connections run out. Absent:
    // a whole head does (with the right secret, where one is asked for). Runs on the executor.
    std::function<bool(const Request &head)> vouchesFor;
    std::size_t maxConnections = defaultMaxConnections;
    Duration headTimeLimit = defaultHeadTimeLimit;
    // Absent: the message as plain text with the given status.
    ErrorResponder errorResponder;
    // Between two tries to write the secret and port files while they cannot be written.
    Duration fileRetryInterval = defaultFileRetryInterval;
    // Called on the server's executor when the files could not be written (with the user text
    // of the failure) and when they are written after all (with none).
    std::function<void(std::optional<std::string> problem)> onFilesProblem;
    // Required: the head and hold time limits and the accept pause run on it.
    std::shared_ptr<Clock> clock;
  };

  LocalHookServer(Executor executor, Options options, Handler handler);
  // Stops a running server.
  ~LocalHookServer();
  LocalHookServer(const LocalHookServer &) = delete;
  LocalHookServer &operator=(const LocalHookServer &) = delete;

  // Listens and publishes the secret and port files; returns the bound port. Throws Failure.
  std::uint16_t start();
  // Stops listening, ends every open connection (pending holds settle as abandoned) and
  // deletes the files. On a stopped server it only repeats the deletions.
  void stop();
  // Stops, then cancels the request handlers still running and waits until every connection's
  // coroutine has ended. The server cannot be started again afterwards.
  Awaitable<void> shutdown();
  std::optional<std::uint16_t> port() const;

  // What the server holds and has read, for watching its use of memory.
  struct Statistics {
    std::size_t openConnections = 0;
    // Connections closed on arrival because `maxConnections` were open and had all shown
    // who they are.
    std::uint64_t refusedConnections = 0;
    // Connections closed unanswered to make room for a newer one.
    std::uint64_t evictedConnections = 0;
    // Bytes of requests being read, held in memory now and at most since construction.
    std::uint64_t bufferedBytes = 0;
    std::uint64_t peakBufferedBytes = 0;
    // Every byte read from clients, including what was read only to be discarded.
    std::uint64_t receivedBytes = 0;
  };
  Statistics statistics() const;

  // The secret of the current run; absent while stopped or without a shared secret.
  std::optional<std::string> activeSecret() const;
  std::optional<std::filesystem::path> portFilePath() const;
  std::optional<std::filesystem::path> secretFilePath() const;
  // Whether the running server's secret and port files are written; false while they wait for
  // a retry, and while stopped.
  bool filesPublished() const;

  // The per-user support folder.
  static std::filesystem::path defaultSupportDirectory();

  // A request whose head has been read and checked; `request.body` holds the body bytes that
  // came with the head, at most `contentLength` of them.
  struct Head {
    Request request;
    std::size_t contentLength = 0;
    bool ended = false; // the transport said nothing follows
  };

  // The building blocks of the server, usable on their own. Every one throws BadRequest for a
  // request it refuses.
  // Parses the bytes before the blank line. Pure.
  static Head parseHead(std::string_view head, std::size_t maxBodyBytes);
  // A whole request from bytes in hand, by the same rules as reading it. Pure.
  static Request parseRequest(std::string_view bytes, std::size_t maxBodyBytes);
  // Learns each header line as soon as it has arrived whole, before the rest of the head: the
  // lower-case name and the trimmed value of every line with a well-formed name. It may throw
  // to stop reading.
  using HeaderWatcher = std::function<void(const std::string &name, const std::string &value)>;
  // Reads until the head is complete; a head over `headLimit` is refused however it arrives.
  static Awaitable<Head> readHead(HookTransport &transport, std::size_t maxBodyBytes,
                                  HeaderWatcher watcher = nullptr);
  static Awaitable<Request> readBody(HookTransport &transport, Head head);
  static Awaitable<Request> readRequest(HookTransport &transport, std::size_t maxBodyBytes);
  static std::string encode(const Response &response);
  static std::string_view reason(int status);
  static bool isLoopbackAddress(std::string_view peer);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kestro
