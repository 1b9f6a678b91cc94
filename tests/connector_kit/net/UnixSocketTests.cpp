// Unix-domain socket server and connections on real socket files, with peers of this user and,
// when the tests run as root, of the unprivileged user "nobody".

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

#include "connector_kit/net/UnixSocketConnection.hpp"
#include "connector_kit/net/UnixSocketServer.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "support/LoopThread.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// What one side of a connection received, and whether it saw the end.
struct Received {
  std::mutex mutex;
  std::string bytes;
  int closes = 0;

  std::string text() {
    std::lock_guard lock(mutex);
    return bytes;
  }
  int closeCount() {
    std::lock_guard lock(mutex);
    return closes;
  }
  void attach(const std::shared_ptr<UnixSocketConnection> &connection) {
    connection->start(
        [this](std::string_view data) {
          std::lock_guard lock(mutex);
          bytes.append(data);
        },
        [this] {
          std::lock_guard lock(mutex);
          ++closes;
        });
  }
};

// A server on its own loop thread that keeps every admitted connection and records what it
// receives on it.
class Harness {
public:
  explicit Harness(fs::path socketPath) : path(std::move(socketPath)) {
    server = loop.run([&] {
      return std::make_unique<UnixSocketServer>(
          loop.executor(), path,
          [this](std::shared_ptr<UnixSocketConnection> connection) {
            std::lock_guard lock(mutex);
            auto &record = *received.emplace_back(std::make_unique<Received>());
            connections.push_back(connection);
            if (onConnection) {
              onConnection(connection, record);
            } else {
              record.attach(connection);
            }
          },
          Clock::system());
    });
  }
  ~Harness() {
    loop.run([&] {
      server.reset();
      return 0;
    });
    // No callback may run once the records below are gone.
    loop.finish();
  }

  void start() {
    loop.run([&] {
      server->start();
      return 0;
    });
  }
  void stop() {
    loop.run([&] {
      server->stop();
      return 0;
    });
  }
  std::size_t admitted() {
    std::lock_guard lock(mutex);
    return connections.size();
  }
  Received &serverSide(std::size_t index) {
    std::lock_guard lock(mutex);
    return *received.at(index);
  }
  std::shared_ptr<UnixSocketConnection> connect() {
    return UnixSocketConnection::connect(loop.executor(), path);
  }

  fs::path path;
  testing::LoopThread loop;
  std::unique_ptr<UnixSocketServer> server;
  std::function<void(std::shared_ptr<UnixSocketConnection>, Received &)> onConnection;
  std::mutex mutex;
  std::vector<std::shared_ptr<UnixSocketConnection>> connections;
  std::vector<std::unique_ptr<Received>> received;
};

template <typename F> int errorCodeOf(F action) {
  try {
    action();
  } catch (const UnixSocketError &failure) {
    return failure.code();
  }
  return 0;
}

TEST(UnixSocket, LinesGoBothWaysAndQueuedWritesArriveBeforeTheEnd) {
  testing::TempDir dir("kestro-unix");
  Harness harness(dir / "run" / "acp.sock");
  harness.start();
  EXPECT_EQ(fs::status(dir / "run").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(harness.path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The socket listened under a private name before it appeared; that name is gone.
  std::vector<fs::path> entries;
  for (const auto &entry : fs::directory_iterator(dir / "run")) {
    entries.push_back(entry.path().filename());
  }
  EXPECT_EQ(entries, std::vector<fs::path>{"acp.sock"});

  auto client = harness.connect();
  Received atClient;
  atClient.attach(client);
  EXPECT_EQ(client->id().size(), 36u);
  client->write("one");
  client->write("two");
  client->write(std::string(100000, 'x'));
  client->closeAfterPendingWrites();

  ASSERT_TRUE(testing::eventually([&] { return harness.admitted() == 1; }));
  Received &atServer = harness.serverSide(0);
  ASSERT_TRUE(testing::eventually([&] { return atServer.closeCount() == 1; }));
  EXPECT_EQ(atServer.text(), "one\ntwo\n" + std::string(100000, 'x') + "\n");
  EXPECT_EQ(atClient.closeCount(), 1);
  EXPECT_TRUE(client->isClosed());
}

TEST(UnixSocket, PathsUpToTheSocketLimitBindAndLongerOnesFailClearly) {
  testing::TempDir dir("kestro-unix");
  const fs::path folder = dir / "run";
  const std::size_t room = 107 - folder.native().size() - 1;
  const fs::path longest = folder / std::string(room, 'a');
  ASSERT_EQ(longest.native().size(), 107u);
  {
    Harness harness(longest);
    harness.start();
    EXPECT_TRUE(fs::exists(fs::symlink_status(longest)));
    EXPECT_NO_THROW(harness.connect()->close());
  }
  {
    // A folder so long that no private name fits beside a one-letter socket: bound in place.
    const fs::path deep = dir / std::string(107 - dir.path().native().size() - 3, 'd');
    Harness harness(deep / "s");
    ASSERT_EQ(harness.path.native().size(), 107u);
    harness.start();
    EXPECT_NO_THROW(harness.connect()->close());
  }
  const fs::path tooLong = folder / std::string(room + 1, 'a');
  Harness harness(tooLong);
  try {
    harness.start();
    ADD_FAILURE() << "a 108-byte path was bound";
  } catch (const UnixSocketError &failure) {
    EXPECT_EQ(failure.code(), ENAMETOOLONG);
    EXPECT_NE(std::string(failure.what()).find("108 bytes"), std::string::npos) << failure.what();
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(tooLong)));
  EXPECT_EQ(errorCodeOf([&] { harness.connect(); }), ENAMETOOLONG);
  EXPECT_EQ(errorCodeOf([&] { UnixSocketConnection::connect(harness.loop.executor(), ""); }),
            ENAMETOOLONG);
  EXPECT_EQ(errorCodeOf([&] {
              UnixSocketConnection::connect(harness.loop.executor(), dir / "nobody-home.sock");
            }),
            ENOENT);
}

TEST(UnixSocket, ReplacesAStaleSocketButNeverALiveOneOrAnythingElse) {
  testing::TempDir dir("kestro-unix");
  const fs::path path = dir / "run" / "acp.sock";
  fs::create_directories(path.parent_path());
  {
    // A socket file whose server is gone.
    asio::io_context io;
    asio::local::stream_protocol::acceptor crashed(io);
    crashed.open();
    crashed.bind(path.native());
  }
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(path)));

  Harness live(path);
  live.start();
  live.connect()->write("first");
  ASSERT_TRUE(testing::eventually([&] { return live.admitted() == 1; }));

  Harness intruder(path);
  try {
    intruder.start();
    ADD_FAILURE() << "a second server took a live socket";
  } catch (const UnixSocketError &failure) {
    EXPECT_EQ(failure.call(), "bind");
    EXPECT_EQ(failure.code(), EADDRINUSE);
  }
  EXPECT_FALSE(intruder.server->isRunning());
  // The intruder's probe was the second connection; the live server goes on serving.
  live.connect()->write("second");
  ASSERT_TRUE(testing::eventually([&] { return live.admitted() == 3; }));
  EXPECT_TRUE(testing::eventually([&] { return live.serverSide(2).text() == "second\n"; }));

  // Start and stop repeat harmlessly; stop removes the file, and the server starts again.
  live.start();
  live.stop();
  live.stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  live.start();
  live.connect()->write("third");
  EXPECT_TRUE(testing::eventually([&] { return live.admitted() == 4; }));
}

TEST(UnixSocket, APathThatHasAppearedAlwaysTakesConnections) {
  testing::TempDir dir("kestro-unix");
  Harness harness(dir / "run" / "admin.sock");
  // A client that connects as soon as the path exists, while the server starts and stops over
  // and over: a socket file that appeared before the server listened refuses it. Refusals of
  // a stop under way (the path found just before the server went) are not the fault counted.
  std::atomic<bool> done{false};
  std::atomic<int> stops{0}; // odd while a stop runs
  std::atomic<int> refused{0};
  std::atomic<int> connected{0};
  std::thread client([&] {
    while (!done) {
      const int before = stops;
      std::error_code ec;
      if (before % 2 != 0 || !fs::exists(fs::symlink_status(harness.path, ec))) {
        continue;
      }
      asio::io_context io;
      asio::local::stream_protocol::socket socket(io);
      boost::system::error_code error;
      socket.connect(harness.path.native(), error);
      if (error == asio::error::connection_refused && stops == before) {
        ++refused;
      } else if (!error) {
        ++connected;
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    harness.start();
    ++stops;
    harness.stop();
    ++stops;
  }
  done = true;
  client.join();
  EXPECT_EQ(refused, 0) << connected << " connected";
}

TEST(UnixSocket, RefusesWhatIsNotAStaleSocketOfThisUser) {
  testing::TempDir dir("kestro-unix");
  const fs::path file = dir.write("run/acp.sock", "keep me");
  EXPECT_EQ(errorCodeOf([&] { Harness(file).start(); }), EEXIST);
  EXPECT_EQ(testing::readFile(file), "keep me");

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_EQ(errorCodeOf([&] { Harness(dir / "linked" / "acp.sock").start(); }), EACCES);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  dir.write("plain", "not a folder");
  EXPECT_EQ(errorCodeOf([&] { Harness(dir / "plain" / "acp.sock").start(); }), ENOTDIR);
}

TEST(UnixSocket, ClosingIsOnceAndFinal) {
  testing::TempDir dir("kestro-unix");
  Harness harness(dir / "run" / "acp.sock");
  harness.start();

  // Closed before it was started: onClose runs at once and nothing is read.
  auto early = harness.connect();
  early->close();
  early->close();
  Received notStarted;
  notStarted.attach(early);
  EXPECT_EQ(notStarted.closeCount(), 1);
  early->write("dropped");

  // Closed while reading, from both ends at once.
  auto client = harness.connect();
  Received atClient;
  atClient.attach(client);
  ASSERT_TRUE(testing::eventually([&] { return harness.admitted() == 2; }));
  harness.loop.run([&] {
    harness.connections[1]->close();
    return 0;
  });
  client->close();
  client->close();
  client->write("after close");
  ASSERT_TRUE(testing::eventually([&] { return atClient.closeCount() == 1; }));
  Received &atServer = harness.serverSide(1);
  EXPECT_TRUE(testing::eventually([&] { return atServer.closeCount() == 1; }));
  EXPECT_EQ(atServer.text(), "");
  EXPECT_EQ(harness.serverSide(0).text(), "");
}

bool canChangeUser() { return testing::runningAsRoot(); }

TEST(UnixSocket, AdmitsOnlyPeersOfThisUser) {
  if (!canChangeUser()) {
    GTEST_SKIP() << "running a client as another user needs root (setpriv)";
  }
  testing::TempDir dir("kestro-unix");
  Harness harness(dir / "run" / "acp.sock");
  harness.onConnection = [](std::shared_ptr<UnixSocketConnection> connection, Received &record) {
    std::weak_ptr<UnixSocketConnection> weak = connection;
    connection->start(
        [&record, weak](std::string_view data) {
          std::lock_guard lock(record.mutex);
          record.bytes.append(data);
          if (auto live = weak.lock(); live && record.bytes.find('\n') != std::string::npos) {
            live->write("welcome");
            live->closeAfterPendingWrites();
          }
        },
        [] {});
  };
  harness.start();
  // Let the other user reach the socket, so that only the peer check stands in the way.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(dir / "run", fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(harness.path, fs::perms::all);

  const std::string fixture = testing::builtProgram("unix_socket_fixture").string();
  auto stranger = testing::runUnprivileged({fixture, "connect", harness.path.string()});
  EXPECT_EQ(stranger.output, "received:\n");
  EXPECT_EQ(harness.admitted(), 0u);

  auto same = testing::runProgram({fixture, "connect", harness.path.string()});
  EXPECT_EQ(same.output, "received:welcome\n\n");
  EXPECT_EQ(harness.admitted(), 1u);
}

TEST(UnixSocket, TheClientRefusesAServerOfAnotherUser) {
  if (!canChangeUser()) {
    GTEST_SKIP() << "running a server as another user needs root (setpriv)";
  }
  testing::TempDir dir("kestro-unix");
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path path = dir / "run" / "acp.sock";
  testing::LoopThread loop;
  ChildProcess::Options options;
  options.clock = Clock::system();
  options.arguments = {"setpriv",
                       "--reuid=nobody",
                       "--regid=nogroup",
                       "--clear-groups",
                       testing::builtProgram("unix_socket_fixture").string(),
                       "serve",
                       path.string()};
  auto server = loop.run([&] { return ChildProcess::start(loop.executor(), options); });
  auto firstLine = [&]() -> Awaitable<std::string> {
    std::string line;
    char c;
    for (;;) {
      auto count = co_await server->readSome(std::span<char>(&c, 1));
      if (count != 1 || c == '\n') {
        break;
      }
      line += c;
    }
    co_return line;
  };
  ASSERT_EQ(asio::co_spawn(loop.context(), firstLine, asio::use_future).get(), "ready");

  EXPECT_EQ(errorCodeOf([&] { UnixSocketConnection::connect(loop.executor(), path); }), EACCES);

  loop.run([&] {
    server->closeStandardInput();
    return 0;
  });
  auto status = asio::co_spawn(loop.context(), server->wait(), asio::use_future).get();
  EXPECT_TRUE(status.success()) << status.description();
  loop.run([&] {
    server.reset();
    return 0;
  });
}

} // namespace
} // namespace kestro
