// Plays one side of a Unix-domain socket, so that tests can run it as another user.
//   connect <path>  connects without checking who serves, sends "hello\n" and prints
//                   "received:<bytes>" once the server ends the connection (or after 20 s),
//                   or "error:<text>" when the connect fails
//   serve <path>    runs a UnixSocketServer that answers each line with "echo:<line>", prints
//                   "ready" (or "error:<text>") and ends when its standard input closes
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "connector_kit/net/UnixSocketConnection.hpp"
#include "connector_kit/net/UnixSocketServer.hpp"

namespace asio = boost::asio;

namespace {

int connectRaw(const std::string &path) {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::local::stream_protocol::endpoint(path), ec);
  if (ec) {
    std::printf("error:%s\n", ec.message().c_str());
    return 1;
  }
  asio::write(socket, asio::buffer(std::string("hello\n")), ec);
  std::string received;
  asio::steady_timer guard(io, std::chrono::seconds(20));
  guard.async_wait([&](boost::system::error_code) { socket.close(); });
  asio::async_read(socket, asio::dynamic_buffer(received),
                   [&](boost::system::error_code, std::size_t) { guard.cancel(); });
  io.run();
  std::printf("received:%s\n", received.c_str());
  return 0;
}

int serve(const std::string &path) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  kestro::UnixSocketServer server(
      io.get_executor(), path,
      [](std::shared_ptr<kestro::UnixSocketConnection> connection) {
        auto buffer = std::make_shared<std::string>();
        std::weak_ptr<kestro::UnixSocketConnection> weak = connection;
        connection->start(
            [buffer, weak](std::string_view bytes) {
              buffer->append(bytes);
              for (auto end = buffer->find('\n'); end != std::string::npos;
                   end = buffer->find('\n')) {
                if (auto live = weak.lock()) {
                  live->write("echo:" + buffer->substr(0, end));
                }
                buffer->erase(0, end + 1);
              }
            },
            [connection] {});
      },
      kestro::Clock::system());
  int status = 0;
  std::promise<std::string> started;
  asio::post(io, [&] {
    try {
      server.start();
      started.set_value("ready");
    } catch (const std::exception &failure) {
      started.set_value(std::string("error:") + failure.what());
    }
  });
  std::string outcome = started.get_future().get();
  std::printf("%s\n", outcome.c_str());
  std::fflush(stdout);
  if (outcome == "ready") {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } else {
    status = 1;
  }
  guard.reset();
  io.stop();
  loop.join();
  return status;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    return 64;
  }
  std::string operation = argv[1];
  if (operation == "connect") {
    return connectRaw(argv[2]);
  }
  if (operation == "serve") {
    return serve(argv[2]);
  }
  return 64;
}
