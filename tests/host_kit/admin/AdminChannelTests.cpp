// The admin socket end to end: a real server and client on a socket file, stand-in daemons
// that answer with scripted bytes, and peers of another user (through setpriv, as root).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "connector_kit/net/UnixSocketServer.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "host_kit/admin/AdminClient.hpp"
#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/paths/HostPaths.hpp"
#include "platform/SystemSupport.hpp"
#include "support/FullQueueListener.hpp"
#include "support/LoopThread.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// Takes the path from HostPaths with the data directory pointed at the temporary one, so the tests
// use the layout of the real daemon without touching the user's own socket.
fs::path socketIn(const testing::TempDir &dir) {
  return HostPaths({{"XDG_DATA_HOME", dir.path().string()}}, dir.path(), "0").adminSocketPath();
}

// A daemon stand-in: an admin server whose handler runs on a loop thread of its own, answers
// through `respond` and records every request it was given.
class StandInDaemon {
public:
  using Respond = std::function<Awaitable<AdminResponse>(AdminRequest)>;

  // Only constructs the server; a test sets `respond` first and then calls start(). The handler
  // captures `this`, so the object has to stay where it was made.
  explicit StandInDaemon(fs::path socketPath,
                         AdminServer::Options options = {.clock = Clock::system()})
      : path(socketPath) {
    server = std::make_unique<AdminServer>(
        std::move(socketPath), handlers.executor(),
        [this](AdminRequest request) -> Awaitable<AdminResponse> {
          {
            // The lock ends before the co_await below. Held across it, a handler that is suspended
            // would block requests() on the test's thread for as long as it waits.
            std::lock_guard lock(mutex);
            received.push_back(request);
          }
          // `respond` is looked up for each request, which is why a test can replace it after the
          // construction.
          AdminResponse response = co_await respond(request);
          co_return response;
        },
        std::move(options));
  }
  // The server goes first, so that no new request is handed to the loop; only then is the loop
  // finished. Left to the member order, `received` and `mutex` would be destroyed while the server
  // could still call the handler.
  ~StandInDaemon() {
    server.reset();
    handlers.finish();
  }

  std::vector<AdminRequest> requests() {
    // Returns a copy made under the lock, since the handler may be adding a request on its own
    // thread.
    std::lock_guard lock(mutex);
    return received;
  }

  fs::path path;
  testing::LoopThread handlers;
  Respond respond = [](AdminRequest) -> Awaitable<AdminResponse> {
    co_return AdminResponse::success();
  };
  std::unique_ptr<AdminServer> server;
  std::mutex mutex;
  std::vector<AdminRequest> received;
};

// For requests that must fail: returns the client's failure for the caller to compare. An answer
// marks the test failed and yields a placeholder; an exception of another type passes through.
AdminClientFailure clientFailure(const AdminRequest &request, const fs::path &path) {
  try {
    AdminClient::sendBlocking(request, {path}, std::chrono::seconds(20), Clock::system());
  } catch (const AdminClientFailure &failure) {
    return failure;
  }
  ADD_FAILURE() << "the request was answered";
  return AdminClientFailure::io("");
}

TEST(AdminChannel, ARequestTravelsToTheHandlerAndItsReplyComesBack) {
  testing::TempDir dir("kestro-admin");
  StandInDaemon daemon(socketIn(dir));
  daemon.respond = [](AdminRequest request) -> Awaitable<AdminResponse> {
    if (request.as<AdminRequest::Phones>()) {
      AdminResponse response = AdminResponse::success();
      // The name holds Chinese characters and a slash, so it also shows that the JSON encoding
      // brings them back unchanged.
      response.phones = std::vector<PhoneInfo>{{"p1", "手机/1", "2024-05-01T09:30:00Z", {}, 0}};
      co_return response;
    }
    if (request.as<AdminRequest::Unpair>()) {
      // The error carries an English description and a text for the user; the reply is expected to
      // hold the second.
      throw Error("unpair failed", "这台电脑还没有配对");
    }
    co_return AdminResponse::success();
  };
  daemon.server->start();
  EXPECT_TRUE(daemon.server->isRunning());
  // The directory must be 0700 and the socket 0600. The mask with perms::all leaves out the set-id
  // and sticky bits, and symlink_status looks at the entry itself without following a link.
  EXPECT_EQ(fs::status(daemon.path.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(daemon.path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  AdminResponse phones = AdminClient::sendBlocking(AdminRequest::Phones{}, {daemon.path},
                                                   std::chrono::seconds(20), Clock::system());
  ASSERT_TRUE(phones.phones);
  EXPECT_EQ(phones.phones->front().name, "手机/1");

  // A handler that throws is answered with its user text.
  AdminResponse refused = AdminClient::sendBlocking(AdminRequest::Unpair{}, {daemon.path},
                                                    std::chrono::seconds(20), Clock::system());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "这台电脑还没有配对");

  // Candidates without a daemon are passed over.
  AdminResponse viaCandidates = AdminClient::sendBlocking(
      AdminRequest::SetConnector{"acp:x", true}, {dir / "none.sock", daemon.path},
      std::chrono::seconds(20), Clock::system());
  EXPECT_TRUE(viaCandidates.ok);

  std::vector<AdminRequest> expected = {AdminRequest::Phones{}, AdminRequest::Unpair{},
                                        AdminRequest::SetConnector{"acp:x", true}};
  // One entry for each call and in their order, so passing over the missing candidate did not send
  // the request twice.
  EXPECT_EQ(daemon.requests(), expected);
}

TEST(AdminChannel, WithoutADaemonTheClientSaysSo) {
  testing::TempDir dir("kestro-admin");
  const fs::path path = socketIn(dir);
  EXPECT_EQ(clientFailure(AdminRequest::Status{}, path), AdminClientFailure::daemonNotRunning());
  EXPECT_EQ(AdminClientFailure::daemonNotRunning().userMessage(),
            "kestro 后台没有在运行（先运行 kestro up）");

  // A socket file left by a daemon that went away refuses the connection.
  fs::create_directories(path.parent_path());
  {
    asio::io_context io;
    // Bound but never listening, then closed at the end of the block. Closing does not remove the
    // file, so a connect finds a socket that refuses it, unlike the missing file tested above;
    // both must give the same failure.
    local::acceptor crashed(io);
    crashed.open();
    crashed.bind(path.native());
  }
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(path)));
  EXPECT_EQ(clientFailure(AdminRequest::Status{}, path), AdminClientFailure::daemonNotRunning());

  try {
    // With no candidates there is nothing to connect to, and the client must report that as a
    // missing daemon rather than return a reply.
    AdminClient::sendBlocking(AdminRequest::Status{}, {}, std::chrono::seconds(5), Clock::system());
    ADD_FAILURE() << "no socket, yet answered";
  } catch (const AdminClientFailure &failure) {
    EXPECT_EQ(failure.kind(), AdminClientFailure::Kind::daemonNotRunning);
  }
}

TEST(AdminChannel, ASecondServerOnTheSamePathDoesNotStartAndStopEndsTheFirst) {
  testing::TempDir dir("kestro-admin");
  StandInDaemon first(socketIn(dir));
  first.respond = [&first](AdminRequest request) -> Awaitable<AdminResponse> {
    // As the daemon does for `shutdown`: stop accepting, and still answer this request.
    if (request.as<AdminRequest::Shutdown>()) {
      // Stops the server from inside its own handler, while this request is still open; the `ok`
      // checked further down shows that the reply gets out all the same.
      first.server->stop();
    }
    co_return AdminResponse::success();
  };
  first.server->start();
  StandInDaemon second(first.path);
  try {
    second.server->start();
    ADD_FAILURE() << "a second server took the admin socket";
  } catch (const UnixSocketError &failure) {
    // The path belongs to a server that is alive, so the second one must fail and leave the file
    // alone; the shutdown request below still reaches the first one through it.
    EXPECT_EQ(failure.code(), EADDRINUSE);
  }
  EXPECT_FALSE(second.server->isRunning());

  EXPECT_TRUE(AdminClient::sendBlocking(AdminRequest::Shutdown{}, {first.path},
                                        std::chrono::seconds(20), Clock::system())
                  .ok);
  EXPECT_FALSE(first.server->isRunning());
  // symlink_status asks about the directory entry itself, so this shows that stop() removed the
  // socket file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(first.path)));
  EXPECT_EQ(clientFailure(AdminRequest::Status{}, first.path),
            AdminClientFailure::daemonNotRunning());
  // Stopping twice changes nothing, and start() after a stop returns without an exception and
  // without serving.
  first.server->stop();
  first.server->start(); // a stopped server stays stopped
  EXPECT_FALSE(first.server->isRunning());
}

// Writes raw bytes to the socket and reads until the server closes.
// Sends the bytes and reads until the server closes; with `endSide` the client then ends its
// sending side, as a script's `nc -N` does.
std::string exchangeRaw(const fs::path &path, const std::string &bytes, bool endSide = false) {
  asio::io_context io;
  local::socket socket(io);
  socket.connect(path.native());
  boost::system::error_code ec;
  // The server may close while a long request is still being written.
  asio::write(socket, asio::buffer(bytes), ec);
  if (endSide) {
    // Shuts down only the sending direction: the server sees the end of the input, and its reply
    // can still be read.
    socket.shutdown(local::socket::shutdown_send, ec);
  }
  std::string reply;
  // Runs until the server closes; the end of the stream arrives as an error in `ec`, which is
  // ignored, and `reply` holds what came before it.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

TEST(AdminChannel, ALineThatIsNoRequestGetsAnUnknownRequestReply) {
  testing::TempDir dir("kestro-admin");
  StandInDaemon daemon(socketIn(dir));
  daemon.server->start();
  // The keys appear in alphabetical order, so the error text stands between this prefix and the
  // closing "ok":false.
  const std::string prefix = R"({"code":"unknownRequest","error":"看不懂的请求：)";

  // The middle of the text is the JSON parser's own message, so only the two ends are checked.
  std::string notJSON = exchangeRaw(daemon.path, "hello\n");
  EXPECT_TRUE(notJSON.starts_with(prefix)) << notJSON;
  EXPECT_TRUE(notJSON.ends_with("\"ok\":false}\n")) << notJSON;

  // A request is an object with exactly one key that names it; two known names together are as
  // wrong as an unknown one.
  EXPECT_EQ(exchangeRaw(daemon.path, R"({"status":{},"pair":{}})"
                                     "\n"),
            prefix + R"(Invalid number of keys found, expected one.","ok":false})"
                     "\n");
  // Names are matched with their case: "Status" is not "status".
  EXPECT_EQ(AdminResponse::decodeLine(exchangeRaw(daemon.path, R"({"Status":{}})"
                                                               "\n"))
                .isUnknownRequest(),
            true);

  // There is no line feed and the client keeps its side open, so the server has to give up on the
  // length alone; waiting for the end of the line would leave both sides waiting.
  std::string tooLong = exchangeRaw(daemon.path, std::string(300000, 'x'));
  EXPECT_EQ(tooLong, prefix + R"(应答太长","ok":false})"
                              "\n");

  // Only the first line counts.
  EXPECT_EQ(exchangeRaw(daemon.path, "{\"status\":{}}\n{\"shutdown\":{}}\n"), "{\"ok\":true}\n");
  // The status request is the only one recorded: the bad lines before it and the shutdown on the
  // second line did not reach the handler.
  std::vector<AdminRequest> expected = {AdminRequest::Status{}};
  EXPECT_EQ(daemon.requests(), expected);
}

// A client that ends its side once its request is written is still answered, also when the
// request lacks its line feed; one that ends it before sending anything gets no reply and calls
// no handler.
TEST(AdminChannel, AClientThatEndsItsSideAfterTheRequestIsStillAnswered) {
  testing::TempDir dir("kestro-admin");
  StandInDaemon daemon(socketIn(dir));
  daemon.server->start();
  EXPECT_EQ(exchangeRaw(daemon.path, "{\"status\":{}}\n", true), "{\"ok\":true}\n");
  EXPECT_EQ(exchangeRaw(daemon.path, "{\"status\":{}}", true), "{\"ok\":true}\n");
  EXPECT_EQ(exchangeRaw(daemon.path, "", true), "");
  // Two entries for three connections: the one that sent no bytes left no trace.
  std::vector<AdminRequest> expected = {AdminRequest::Status{}, AdminRequest::Status{}};
  EXPECT_EQ(daemon.requests(), expected);
}

TEST(AdminChannel, ASlowHandlerIsAnsweredWithTheTimeOutTextAfterNinetySeconds) {
  testing::TempDir dir("kestro-admin");
  // Time on this clock moves only when the test advances it, so the ninety seconds pass at once
  // and the limit can be checked to the second.
  auto clock = std::make_shared<VirtualClock>();
  AdminServer::Options options;
  options.clock = clock;
  StandInDaemon daemon(socketIn(dir), options);
  OneShot<AdminResponse> never;
  std::atomic<bool> called = false;
  daemon.respond = [&](AdminRequest request) -> Awaitable<AdminResponse> {
    if (!request.as<AdminRequest::RedetectAgents>()) {
      co_return AdminResponse::success();
    }
    // Set before the wait, so the test can tell that the request has reached the handler and is
    // now held there.
    called = true;
    AdminResponse late = co_await never.value();
    co_return late;
  };
  daemon.server->start();

  // sendBlocking holds its thread until the reply comes, so it runs on another one while this one
  // moves the clock. Its own limit is 300 seconds of real time, which leaves the server's limit to
  // end the request.
  auto reply = std::async(std::launch::async, [&] {
    return AdminClient::sendBlocking(AdminRequest::RedetectAgents{}, {daemon.path},
                                     std::chrono::seconds(300), Clock::system());
  });
  // Both conditions are needed: the handler has been called, and the one sleeper is then the limit
  // on it. Advancing before the server sleeps would not count towards that limit.
  ASSERT_TRUE(testing::eventually([&] { return called && clock->sleeperCount() == 1; }));
  clock->advance(89s);
  // At 89 seconds the limit is still pending; the next second makes it 90 and the reply goes out.
  EXPECT_EQ(clock->sleeperCount(), 1u);
  clock->advance(1s);
  AdminResponse response = reply.get();
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.error, "后台处理超时（90 秒），稍后再试；一直这样就看看 kestro logs");

  // The handler's late answer goes nowhere, and the server goes on serving.
  never.resume(AdminResponse::success());
  EXPECT_TRUE(AdminClient::sendBlocking(AdminRequest::Status{}, {daemon.path},
                                        std::chrono::seconds(20), Clock::system())
                  .ok);
}

TEST(AdminChannel, AnIdleClientIsDroppedAfterTheRequestTimeOut) {
  testing::TempDir dir("kestro-admin");
  auto clock = std::make_shared<VirtualClock>();
  AdminServer::Options options;
  options.clock = clock;
  StandInDaemon daemon(socketIn(dir), options);
  daemon.server->start();

  asio::io_context io;
  local::socket idle(io);
  idle.connect(daemon.path.native());
  // The connection has sent nothing, so the one sleeper is the server's limit on receiving a
  // request.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeperCount() == 1; }));
  clock->advance(AdminServer::defaultRequestTimeout);
  std::string received;
  boost::system::error_code ec;
  asio::read(idle, asio::dynamic_buffer(received), ec);
  // A plain end of the stream with no bytes before it: an idle client is closed without an error
  // reply.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(received, "");
  EXPECT_TRUE(daemon.requests().empty());
}

// A daemon stand-in that answers its first connection with fixed bytes, or holds it open
// without an answer until released.
class ScriptedDaemon {
public:
  // The acceptor listens before the thread starts, so a client may connect as soon as the
  // constructor returns. A test must connect once: the thread waits in accept() until then,
  // release() does not wake it, and the destructor joins it.
  ScriptedDaemon(const fs::path &path, std::optional<std::string> reply)
      : acceptor_(io_, local::endpoint(path.native())) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      local::socket socket(io_);
      acceptor_.accept(socket);
      std::string request;
      boost::system::error_code ec;
      // Takes the request before answering, since closing a Unix socket with unread data can reach
      // the client as a reset instead of the reply.
      asio::read_until(socket, asio::dynamic_buffer(request), '\n', ec);
      if (reply) {
        asio::write(socket, asio::buffer(*reply), ec);
      } else {
        // The socket is a local of this thread, so waiting here is what keeps the connection open.
        released_.get_future().wait();
      }
    });
  }
  ~ScriptedDaemon() {
    // Must come before the join, or a daemon holding its connection would never end.
    release();
    thread_.join();
  }
  void release() {
    // A promise can be set only once and a second set_value would throw, so a test may call
    // release() itself and the destructor may call it again.
    if (!isReleased_) {
      isReleased_ = true;
      released_.set_value();
    }
  }

private:
  asio::io_context io_;
  local::acceptor acceptor_;
  std::promise<void> released_;
  bool isReleased_ = false;
  std::thread thread_;
};

TEST(AdminChannel, TheClientReadsOneReplyLineWithinItsLimits) {
  struct Case {
    std::string name;
    std::string reply;
    std::string failure; // empty: answered with ok
  };
  // The first three replies show that the line feed may be missing and that bytes after it are
  // ignored. 262145 is 256 * 1024 + 1: that many bytes without a line feed are reported as too
  // long, even though they are blanks. "{}" is valid JSON but not a valid reply.
  const std::vector<Case> cases = {
      {"line", "{\"ok\":true}\n", ""},
      {"no line feed at the end", "{\"ok\":true}", ""},
      {"bytes after the line", "{\"ok\":true}\n{\"garbage", ""},
      {"closed at once", "", "后台没有正常应答：连接被对方关掉了"},
      {"too long", std::string(262145, ' '), "后台没有正常应答：应答太长"},
      {"not a reply", "{}\n", "后台没有正常应答："},
  };
  for (const auto &testCase : cases) {
    // A new directory for each case, because the scripted daemon serves one connection and its
    // socket file stays behind.
    testing::TempDir dir("kestro-admin");
    const fs::path path = dir / "admin.sock";
    ScriptedDaemon daemon(path, testCase.reply);
    if (testCase.failure.empty()) {
      EXPECT_TRUE(AdminClient::sendBlocking(AdminRequest::Status{}, {path},
                                            std::chrono::seconds(20), Clock::system())
                      .ok)
          << testCase.name;
      continue;
    }
    AdminClientFailure failure = clientFailure(AdminRequest::Status{}, path);
    EXPECT_EQ(failure.kind(), AdminClientFailure::Kind::io) << testCase.name;
    // Compared as a prefix, since for a reply that cannot be decoded the decoder's own message
    // follows.
    EXPECT_TRUE(failure.userMessage().starts_with(testCase.failure))
        << testCase.name << ": " << failure.userMessage();
  }
}

TEST(AdminChannel, TheClientGivesUpWhenTheReplyIsLate) {
  testing::TempDir dir("kestro-admin");
  const fs::path path = dir / "admin.sock";
  ScriptedDaemon daemon(path, std::nullopt);
  auto clock = std::make_shared<VirtualClock>();
  testing::LoopThread loop;
  auto reply = asio::co_spawn(
      loop.context(),
      AdminClient::send(AdminRequest::Status{}, path, std::chrono::seconds(5), clock),
      asio::use_future);
  // The client must already be sleeping on its limit, because only then does the advance of five
  // seconds reach it.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeperCount() == 1; }));
  clock->advance(5s);
  try {
    reply.get();
    ADD_FAILURE() << "answered without a reply";
  } catch (const AdminClientFailure &failure) {
    EXPECT_EQ(failure.userMessage(), "后台没有正常应答：等后台应答超时");
  }
}

using testing::ListenerWithAFullQueue;

TEST(AdminChannel, ADaemonThatStoppedAcceptingDoesNotHoldTheClientsLoop) {
  testing::TempDir dir("kestro-admin");
  const fs::path path = dir / "admin.sock";
  auto clock = std::make_shared<VirtualClock>();
  testing::LoopThread loop;
  // Closed before the loop is joined: a connect blocked on it gives up then.
  ListenerWithAFullQueue daemon(path);
  // Connections left waiting show that the queue was really filled; without them the next client
  // would simply connect.
  ASSERT_FALSE(daemon.waiting.empty());

  // The client waits on its clock, not in the kernel: the loop stays free meanwhile, and the
  // attempt ends once the time is up.
  auto late = asio::co_spawn(
      loop.context(),
      AdminClient::send(AdminRequest::Status{}, path, std::chrono::seconds(60), clock),
      asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeperCount() == 1; }));
  // Comes back only if the loop's thread is free, which it would not be if the client were blocked
  // inside connect().
  EXPECT_EQ(loop.run([] { return 1; }), 1);
  // Five seconds suffice although the request was given sixty, so connecting has a shorter limit
  // of its own. The failure then names EAGAIN, which Linux returns for a non-blocking connect to a
  // Unix socket whose queue is full.
  clock->advance(5s);
  try {
    late.get();
    ADD_FAILURE() << "connected to a full queue";
  } catch (const AdminClientFailure &failure) {
    EXPECT_EQ(failure.kind(), AdminClientFailure::Kind::io);
    EXPECT_EQ(failure.userMessage(),
              "连不上 " + path.string() + "：" + System::errorMessage(EAGAIN));
  }

  // Once the daemon takes the waiting connections, a client that is still trying gets through.
  auto answered = asio::co_spawn(
      loop.context(),
      AdminClient::send(AdminRequest::Status{}, path, std::chrono::seconds(60), clock),
      asio::use_future);
  // The client has found the queue full and sleeps before its next try. Emptying the queue earlier
  // would let it in at once and leave the retry untested.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeperCount() == 1; }));
  daemon.takeWaiting();
  // Moves the clock just to the moment of the next try, well short of the limit on connecting.
  clock->advanceToNextDeadline();
  // The earlier connections have been taken, so the one accepted here is the client's; the test
  // then plays the daemon and answers by hand.
  local::socket client = daemon.acceptor.accept();
  asio::streambuf request;
  asio::read_until(client, request, '\n');
  asio::write(client, asio::buffer(std::string("{\"ok\":true}\n")));
  EXPECT_TRUE(answered.get().ok);
}

TEST(AdminChannel, PeersOfAnotherUserAreRefusedOnBothSides) {
  if (!testing::runningAsRoot()) {
    GTEST_SKIP() << "running a peer as another user needs root (setpriv)";
  }
  const std::string fixture = testing::builtProgram("unix_socket_fixture").string();
  {
    // A client of another user reaches the socket but gets no reply, and the handler never
    // sees its request; the same client of this user gets an answer.
    testing::TempDir dir("kestro-admin");
    StandInDaemon daemon(socketIn(dir));
    daemon.server->start();
    // Opens the way for the other user: each folder from the socket's up to and including the
    // temporary one gets search permission. For /tmp/a/run/x.sock these are /tmp/a/run and /tmp/a,
    // and the loop ends at /tmp. Otherwise the file system would stop the stranger before the
    // server could check who it is.
    for (fs::path folder = daemon.path.parent_path(); folder != dir.path().parent_path();
         folder = folder.parent_path()) {
      fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    }
    // Connecting to a Unix socket needs write permission on its file, which the server had kept
    // for the owner.
    fs::permissions(daemon.path, fs::perms::all);

    auto stranger = testing::runUnprivileged({fixture, "connect", daemon.path.string()});
    EXPECT_EQ(stranger.output, "received:\n");
    // The control run: the same program sends the same bytes as this user and gets an
    // unknownRequest reply, so the silence towards the stranger comes from the user check and not
    // from the bytes.
    auto same = testing::runProgram({fixture, "connect", daemon.path.string()});
    EXPECT_TRUE(same.output.starts_with(R"(received:{"code":"unknownRequest")")) << same.output;
    EXPECT_TRUE(daemon.requests().empty());
  }
  {
    // A socket served by another user's process is never written to.
    testing::TempDir dir("kestro-admin");
    // The fixture runs as nobody and has to create the "run" folder in here itself.
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path path = dir / "run" / "kestro-admin-0.sock";
    testing::LoopThread loop;
    ChildProcess::Options options;
    options.clock = Clock::system();
    options.arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                         fixture,   "serve",          path.string()};
    auto server = loop.run([&] { return ChildProcess::start(loop.executor(), options); });
    auto firstLine = [&]() -> Awaitable<std::string> {
      std::string line;
      char c;
      // Reads byte by byte up to the line feed, so nothing after the first line is consumed; a
      // count other than one means the output has ended.
      for (;;) {
        auto count = co_await server->readSome(std::span<char>(&c, 1));
        if (count != 1 || c == '\n') {
          break;
        }
        line += c;
      }
      co_return line;
    };
    // The fixture prints "ready" when it serves; connecting before that could report a missing
    // daemon instead of a foreign one.
    ASSERT_EQ(asio::co_spawn(loop.context(), firstLine, asio::use_future).get(), "ready");
    fs::permissions(path.parent_path(), fs::perms::others_exec, fs::perm_options::add);

    // A shutdown request is one that must not reach a stranger's process. The client has to check
    // the peer's user after connecting and before writing, and its message says that nothing was
    // sent.
    AdminClientFailure failure = clientFailure(AdminRequest::Shutdown{}, path);
    EXPECT_EQ(failure.kind(), AdminClientFailure::Kind::io);
    EXPECT_EQ(failure.userMessage(), path.string() + " 不是这个用户的 kestro 后台，没有发送请求");

    loop.run([&] {
      // The end of its input tells the fixture to finish, and the successful status below shows
      // that it ended by itself and was not killed.
      server->closeStandardInput();
      return 0;
    });
    auto status = asio::co_spawn(loop.context(), server->wait(), asio::use_future).get();
    EXPECT_TRUE(status.success()) << status.description();
    // The child belongs to the loop it was started on, so its last reference is dropped there,
    // after the wait for its exit is over.
    loop.run([&] {
      server.reset();
      return 0;
    });
  }
}

} // namespace
} // namespace kestro
