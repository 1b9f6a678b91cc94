#include "connector_kit/net/UnixSocketServer.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>

#include "async/TaskHandle.hpp"
#include "connector_kit/net/UnixSocketConnection.hpp"
#include "platform/PlatformProcess.hpp"
#include "platform/SocketSupport.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Kind = System::EntryStatus::Kind;

namespace {

const PlatformLogger socketLog = PlatformLogger::agent("acp");

int errnoOf(std::errc code) { return static_cast<int>(code); }

std::string describeError(const std::string &call, int code, const std::string &explanation) {
  std::string text = call + "：" + System::errorMessage(code);
  if (!explanation.empty()) {
    text += " (" + explanation + ")";
  }
  return text;
}

// Whether a server answers on the socket file.
bool answers(const Executor &executor, const std::string &path) {
  stream_protocol::socket probe(executor);
  boost::system::error_code ec;
  probe.connect(stream_protocol::endpoint(path), ec);
  return !ec;
}

// A private name beside `path` for the socket to listen under before it appears at `path`;
// none when it would not fit the socket path limit.
std::optional<std::filesystem::path> stagingPath(const std::filesystem::path &path) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path staging =
      path.parent_path() / ("." + std::to_string(PlatformProcess::currentPID()) + "-" +
                            std::to_string(counter.fetch_add(1)) + ".listening");
  if (staging.native().size() > System::unixSocketPathLimit()) {
    return std::nullopt;
  }
  std::error_code ignored;
  std::filesystem::remove(staging, ignored); // left by a killed run whose pid this one reuses
  return staging;
}

} // namespace

UnixSocketError::UnixSocketError(std::string call, int code, const std::string &explanation,
                                 std::string userText)
    : Error(describeError(call, code, explanation),
            userText.empty() ? userTextForErrorCode(code) : std::move(userText)),
      call_(std::move(call)), code_(code) {}

// One listening run, shared with its accept loop so that a later run never sees its socket.
struct ListeningRun {
  explicit ListeningRun(const Executor &executor) : acceptor(executor) {}
  stream_protocol::acceptor acceptor;
  bool stopped = false;
};

struct UnixSocketServer::State {
  Executor executor;
  std::filesystem::path path;
  ConnectionHandler onConnection;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ListeningRun> run;
  System::EntryStatus boundEntry;
  TaskHandle loop;

  void prepareFolder() const {
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
      throw UnixSocketError("mkdir", errnoOf(std::errc::permission_denied),
                            "the socket path names no folder");
    }
    // Checked and made owner-only through one open folder: nothing swapped in at its name
    // between the steps is used.
    try {
      System::prepareSocketFolder(folder);
    } catch (const System::SocketFolderRefused &refused) {
      const bool notAFolder = refused.problem() == System::SocketFolderProblem::notAFolder;
      throw UnixSocketError(
          "mkdir", errnoOf(notAFolder ? std::errc::not_a_directory : std::errc::permission_denied),
          refused.what(), refused.userMessage());
    }
  }

  // Removes a socket file that a server of this user left behind; anything else stays.
  void clearStaleSocket() const {
    System::EntryStatus status;
    try {
      status = System::entryStatus(path);
    } catch (const std::exception &) {
      throw UnixSocketError("lstat", errnoOf(std::errc::permission_denied));
    }
    if (status.kind == Kind::none) {
      return;
    }
    if (status.kind != Kind::socket) {
      throw UnixSocketError("bind", errnoOf(std::errc::file_exists),
                            "something that is not a socket is at the path");
    }
    if (status.owner != System::currentUserId()) {
      throw UnixSocketError("bind", errnoOf(std::errc::permission_denied),
                            "the socket file belongs to another user");
    }
    if (answers(executor, path.native())) {
      throw UnixSocketError("bind", errnoOf(std::errc::address_in_use),
                            "another server answers on the socket",
                            "已经有另一个程序在用这个套接字：" + path.string());
    }
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec) {
      throw UnixSocketError("unlink", errnoOf(std::errc::permission_denied));
    }
  }

  static Awaitable<void> acceptLoop(std::shared_ptr<ListeningRun> run, Executor executor,
                                    ConnectionHandler onConnection, std::shared_ptr<Clock> clock) {
    bool failing = false;
    while (!run->stopped) {
      boost::system::error_code ec;
      stream_protocol::socket socket(executor);
      co_await run->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (run->stopped) {
        break;
      }
      if (!ec) {
        failing = false;
        auto peer = System::peerUserId(socket.native_handle());
        if (!peer || *peer != System::currentUserId()) {
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
        auto connection = UnixSocketConnection::adopt(executor, FileDescriptor(socket.release()));
        if (onConnection) {
          onConnection(std::move(connection));
        }
        continue;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
        continue;
      }
      if (!failing) {
        socketLog.error(LogMessage()
                        << "acp socket accept failed (errno " << ec.value() << "); pausing");
      }
      failing = true;
      co_await clock->sleepFor(acceptBackoff);
    }
  }
};

UnixSocketServer::UnixSocketServer(Executor executor, std::filesystem::path path,
                                   ConnectionHandler onConnection, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->path = std::move(path);
  state_->onConnection = std::move(onConnection);
  state_->clock = Clock::required(std::move(clock), "UnixSocketServer");
}

UnixSocketServer::~UnixSocketServer() { stop(); }

bool UnixSocketServer::isRunning() const { return state_->run != nullptr; }

const std::filesystem::path &UnixSocketServer::path() const { return state_->path; }

void UnixSocketServer::start() {
  State &state = *state_;
  if (state.run) {
    return;
  }
  const std::string &text = state.path.native();
  if (text.size() > System::unixSocketPathLimit()) {
    throw UnixSocketError(
        "bind", errnoOf(std::errc::filename_too_long),
        "the socket path is " + std::to_string(text.size()) + " bytes long; at most " +
            std::to_string(System::unixSocketPathLimit()) + " fit",
        "本机通信用的套接字路径太长（" + std::to_string(text.size()) + " 字节，系统最多允许 " +
            std::to_string(System::unixSocketPathLimit()) + " 字节）：" + text);
  }
  state.prepareFolder();
  state.clearStaleSocket();

  auto run = std::make_shared<ListeningRun>(state.executor);
  boost::system::error_code ec;
  if (run->acceptor.open(stream_protocol(), ec)) {
    throw UnixSocketError("socket", ec.value());
  }
  // The socket listens under a private name first and only then appears at its path, so a
  // client that finds the path can always connect: bound at the path itself, it would refuse
  // connections until listen() and a client in that moment would take the server for absent.
  // Without room for a private name within the path limit it is bound at the path directly.
  const std::optional<std::filesystem::path> staging = stagingPath(state.path);
  const std::filesystem::path &boundPath = staging ? *staging : state.path;
  // A failed bind leaves whatever holds the path alone; only a file made here is removed.
  if (run->acceptor.bind(stream_protocol::endpoint(boundPath.native()), ec)) {
    throw UnixSocketError("bind", ec.value());
  }
  System::EntryStatus bound;
  try {
    bound = System::entryStatus(boundPath);
    System::restrictToCurrentUser(boundPath, false);
  } catch (const std::exception &) {
    // The folder is owner-only already.
  }
  const auto abandon = [&](const std::filesystem::path &made) {
    boost::system::error_code ignored;
    run->acceptor.close(ignored);
    std::error_code removeError;
    if (bound.sameEntry(System::entryStatus(made))) {
      std::filesystem::remove(made, removeError);
    }
  };
  if (run->acceptor.listen(backlog, ec)) {
    abandon(boundPath);
    throw UnixSocketError("listen", ec.value());
  }
  if (staging) {
    // A link, not a rename: a server that took the path meanwhile keeps it.
    std::error_code linkError;
    std::filesystem::create_hard_link(*staging, state.path, linkError);
    if (linkError) {
      abandon(*staging);
      if (linkError == std::errc::file_exists) {
        throw UnixSocketError("bind", errnoOf(std::errc::address_in_use),
                              "another server took the path");
      }
      throw UnixSocketError("link", linkError.value());
    }
    std::error_code removeError;
    std::filesystem::remove(*staging, removeError);
  }
  state.boundEntry = bound;
  state.run = run;
  state.loop = spawnTask(state.executor,
                         State::acceptLoop(run, state.executor, state.onConnection, state.clock),
                         "unix socket accept");
}

void UnixSocketServer::stop() {
  State &state = *state_;
  auto run = std::exchange(state.run, nullptr);
  if (!run) {
    return;
  }
  run->stopped = true;
  // The file goes before the socket stops listening, so a client that still finds the path
  // is still taken. Only the socket file this run made: a newer server may have taken the
  // path meanwhile.
  try {
    if (state.boundEntry.sameEntry(System::entryStatus(state.path))) {
      std::error_code removeError;
      std::filesystem::remove(state.path, removeError);
    }
  } catch (const std::exception &) {
  }
  boost::system::error_code ignored;
  run->acceptor.close(ignored);
  state.loop.cancel();
}

} // namespace kestro
