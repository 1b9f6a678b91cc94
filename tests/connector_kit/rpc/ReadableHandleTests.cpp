/*
 * Drives ReadableHandle over pipes, a pseudo-terminal and a regular file, stepping an io_context
 * by hand to control when reads happen. The handler receives chunks of bytes, and an empty chunk
 * marks the end of the stream. Reaching that end leaves the handle open until finishReading is
 * called, and clearing the handler stops the reading without closing anything.
 */
#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <pty.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "async/Async.hpp"
#include "connector_kit/rpc/ReadableHandle.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

// Tests move the read end into a handle and keep the write end, so they decide when data arrives
// and when the stream ends.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe(ends) != 0) {
      throw std::runtime_error("pipe");
    }
    read = FileDescriptor(ends[0]);
    write = FileDescriptor(ends[1]);
  }
  void send(const std::string &bytes) {
    ASSERT_EQ(::write(write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  FileDescriptor read;
  FileDescriptor write;
};

// True when writing into the pipe fails because its read end is closed.
bool readEndClosed(Pipe &pipe) {
  // Without this, writing to a pipe with no reader would kill the process with SIGPIPE instead of
  // returning EPIPE. The setting is process-wide and stays on afterwards.
  std::signal(SIGPIPE, SIG_IGN);
  return ::write(pipe.write.get(), "x", 1) == -1 && errno == EPIPE;
}

TEST(ReadableHandleTest, DeliversChunksThenTheEndOfTheStreamOnce) {
  boost::asio::io_context context;
  Pipe pipe;
  ReadableHandle handle(context.get_executor(), std::move(pipe.read));
  std::string received;
  int ends = 0;
  handle.setReadabilityHandler([&](std::string_view bytes) {
    if (bytes.empty()) {
      ++ends;
    }
    received += bytes;
  });
  runReady(context);
  pipe.send("hello ");
  context.run_one();
  pipe.send("world");
  pipe.write.reset();
  // How the bytes split into chunks is left open, so the loop waits for the empty chunk and the
  // text is compared as a whole.
  while (ends == 0) {
    context.run_one();
  }
  // Gives a second end-of-stream call the chance to show up before the count is checked.
  runReady(context);
  EXPECT_EQ(received, "hello world");
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(handle.isClosed());
  handle.finishReading();
  EXPECT_TRUE(handle.isClosed());
}

TEST(ReadableHandleTest, AReadFailureEndsTheStreamLikeEndOfFile) {
  // A terminal whose other side has closed fails reads with EIO instead of reporting its end.
  int controller = -1, terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  ::close(terminal);
  boost::asio::io_context context;
  ReadableHandle handle(context.get_executor(), FileDescriptor(controller));
  int ends = 0;
  handle.setReadabilityHandler([&](std::string_view bytes) { ends += bytes.empty() ? 1 : 0; });
  runReady(context);
  EXPECT_EQ(ends, 1);
}

TEST(ReadableHandleTest, ReplacingTheHandlerKeepsOneReaderAndClearingItStopsReading) {
  boost::asio::io_context context;
  Pipe pipe;
  ReadableHandle handle(context.get_executor(), std::move(pipe.read));
  std::string first;
  std::string second;
  handle.setReadabilityHandler([&](std::string_view bytes) { first += bytes; });
  // Replaced before the context has run, so the first handler gets no bytes.
  handle.setReadabilityHandler([&](std::string_view bytes) { second += bytes; });
  runReady(context);
  pipe.send("a");
  context.run_one();
  runReady(context);
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "a");

  // Cleared and set again before the reader notices: the same reader carries on.
  handle.setReadabilityHandler(nullptr);
  handle.setReadabilityHandler([&](std::string_view bytes) { first += bytes; });
  pipe.send("b");
  context.run_one();
  runReady(context);
  EXPECT_EQ(first, "b");

  handle.setReadabilityHandler(nullptr);
  runReady(context);
  EXPECT_FALSE(handle.readabilityHandler());
  pipe.send("c");
  runReady(context);
  // "b" went to first and "a" to second, while "c" was left unread.
  EXPECT_EQ(first + second, "ba") << "nothing is read without a handler";
  EXPECT_FALSE(handle.isClosed());
}

TEST(ReadableHandleTest, FinishClosesAtOnceWhenIdleAndAfterTheRunningCallbackOtherwise) {
  boost::asio::io_context context;
  {
    Pipe pipe;
    ReadableHandle idle(context.get_executor(), std::move(pipe.read));
    idle.setReadabilityHandler(nullptr);
    EXPECT_FALSE(idle.isClosed());
    idle.finishReading();
    EXPECT_TRUE(idle.isClosed());
    EXPECT_TRUE(readEndClosed(pipe));
  }
  Pipe pipe;
  ReadableHandle handle(context.get_executor(), std::move(pipe.read));
  // Starts true so that the later check for false also proves the callback ran.
  bool closedInsideCallback = true;
  int calls = 0;
  handle.setReadabilityHandler([&](std::string_view) {
    ++calls;
    // The handle still counts as open here, because the callback is running; it closes once the
    // callback has returned.
    handle.finishReading();
    closedInsideCallback = handle.isClosed();
  });
  runReady(context);
  pipe.send("data");
  while (calls == 0) {
    context.run_one();
  }
  runReady(context);
  EXPECT_FALSE(closedInsideCallback);
  EXPECT_TRUE(handle.isClosed());
  EXPECT_TRUE(readEndClosed(pipe));
  // No empty chunk follows a finish made inside the callback, so the count stays at one.
  EXPECT_EQ(calls, 1);
}

TEST(ReadableHandleTest, RegularFileCountsAsReadable) {
  boost::asio::io_context context;
  testing::TempDir dir;
  auto path = dir.write("data.txt", "from a file");
  // Linux epoll refuses regular files, so the reader cannot depend on it to announce this data.
  FileDescriptor file(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(file.valid());
  ReadableHandle handle(context.get_executor(), std::move(file));
  std::string received;
  bool ended = false;
  handle.setReadabilityHandler([&](std::string_view bytes) {
    ended = ended || bytes.empty();
    received += bytes;
  });
  runReady(context);
  EXPECT_TRUE(ended);
  EXPECT_EQ(received, "from a file");
}

} // namespace
} // namespace kestro
