#include <gtest/gtest.h>

#include "TerminalFixture.hpp"
#include "agent_core/workspace/terminals/TerminalReplayBuffer.hpp"
#include "agent_core/workspace/terminals/TerminalSession.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::FakePseudoTerminal;
using testing::RecordingListener;

// ---- replay buffer ------------------------------------------------------------------------

TEST(TerminalReplayBufferTest, SnapshotStartsAtACleanPoint) {
  struct Case {
    const char *name;
    std::size_t capacity;
    std::string history;
    std::string replay;
  };
  const std::string window(TerminalReplayBuffer::scanWindow, 'x');
  const std::vector<Case> cases{
      {"fits and never trimmed: whole", 10, "ab\ncd\x1b[0m", "ab\ncd\x1b[0m"},
      {"over capacity, untrimmed: cut after the line feed", 10, "0123456789a\nbcd", "bcd"},
      {"line feed wins over an earlier escape", 10, "xxxxx\x1bz\nyyyyy", "yyyyy"},
      {"escape kept when no line feed", 10, "xxxxxxxx\x1b[1mab", "\x1b[1mab"},
      {"continuation bytes skipped", 4,
       "xxxxx\x80\x81"
       "A!",
       "A!"},
      {"at most three continuation bytes skipped", 4, "xxxx\x80\x81\x82\x83", "\x83"},
      {"only continuation bytes: empty", 2, "xxx\x80\x81", ""},
      {"leading line feed dropped", 4, "xxxxx\nabc", "abc"},
      {"a lone line feed: empty", 1, "xx\n", ""},
      {"line feed beyond the scan window is not a start", window.size() + 2, "zz" + window + "\nq",
       window + "\nq"},
  };
  for (const auto &c : cases) {
    TerminalReplayBuffer buffer(c.capacity);
    buffer.append(c.history);
    EXPECT_EQ(buffer.snapshot(), c.replay) << c.name;
  }
}

TEST(TerminalReplayBufferTest, TrimsOnlyPastTwiceTheCapacityAndStaysBounded) {
  TerminalReplayBuffer buffer(10);
  buffer.append(std::string(19, 'a'));
  buffer.append("b");
  EXPECT_EQ(buffer.storedBytes(), 20u); // exactly twice: kept
  EXPECT_FALSE(buffer.trimmed());
  buffer.append("\n");
  EXPECT_TRUE(buffer.trimmed());
  EXPECT_EQ(buffer.storedBytes(), 10u);
  EXPECT_EQ(buffer.snapshot(), ""); // the last 10 bytes end with the line feed

  TerminalReplayBuffer big(1000);
  for (int i = 0; i < 500; ++i) {
    big.append(std::string(37 + i % 300, 'y'));
    ASSERT_LE(big.storedBytes(), 2000u);
    ASSERT_LE(big.snapshot().size(), 1000u);
  }
}

// ---- session --------------------------------------------------------------------------------

class TerminalSessionTest : public ::testing::Test {
protected:
  TerminalSessionTest() {
    TerminalSessionInfo info;
    info.id = "session";
    info.cols = 80;
    info.rows = 24;
    session = TerminalSession::make(info, pty, 1000, 20ms, clock, context.get_executor());
    session->start([this] { ++exitHooks; });
    runReady(context);
  }
  ~TerminalSessionTest() override {
    session.reset();
    pty->endOutput();
    pty->exit(0);
    runReady(context);
    clock->cancelSleepers();
    runReady(context);
  }

  std::shared_ptr<RecordingListener> listen(const std::string &id) {
    auto listener = std::make_shared<RecordingListener>(id);
    EXPECT_TRUE(session->attach(listener));
    return listener;
  }

  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<FakePseudoTerminal> pty = std::make_shared<FakePseudoTerminal>();
  std::shared_ptr<TerminalSession> session;
  int exitHooks = 0;
};

TEST_F(TerminalSessionTest, OutputIsCoalescedAndFlushedAtOnceFrom64KiB) {
  auto first = listen("a");
  auto second = listen("b");
  pty->emit("he");
  runReady(context);
  clock->advance(10ms);
  pty->emit("llo");
  runReady(context);
  clock->advance(9ms);
  EXPECT_TRUE(first->events.empty());
  clock->advance(1ms);
  EXPECT_EQ(first->outputSizes(), std::vector<std::size_t>{5});
  EXPECT_EQ(second->output(), "hello");

  pty->emit(std::string(40'000, 'x'));
  pty->emit(std::string(40'000, 'y'));
  runReady(context); // no time passes
  const std::vector<std::size_t> expected{5, 65'536, 14'464};
  EXPECT_EQ(first->outputSizes(), expected);
  EXPECT_EQ(second->outputSizes(), expected);
  EXPECT_EQ(first->output().substr(5), std::string(40'000, 'x') + std::string(40'000, 'y'));
}

TEST_F(TerminalSessionTest, ANewcomerGetsPendingOutputOnlyInItsReplay) {
  auto first = listen("a");
  pty->emit("pending");
  runReady(context);
  auto late = std::make_shared<RecordingListener>("late");
  auto attached = session->attach(late);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->replay, "pending");
  EXPECT_FALSE(attached->exited);
  EXPECT_EQ(first->output(), "pending");
  clock->advance(1s);
  EXPECT_TRUE(late->events.empty());
}

TEST_F(TerminalSessionTest, AFifthListenerIsRefusedAndAKnownOneReplaced) {
  for (const char *id : {"a", "b", "c", "d"}) {
    listen(id);
  }
  EXPECT_FALSE(session->attach(std::make_shared<RecordingListener>("e")));
  auto again = std::make_shared<RecordingListener>("b");
  EXPECT_TRUE(session->attach(again));
  EXPECT_EQ(session->listenerCount(), 4u);
  pty->emit("x");
  runReady(context);
  clock->advance(20ms);
  EXPECT_EQ(again->output(), "x");
}

TEST_F(TerminalSessionTest, IdleUntilVerifiedAndAgainWhenTheLastVerifiedLeaves) {
  clock->advance(100s);
  EXPECT_TRUE(session->isIdle(100s, clock->now()));
  EXPECT_FALSE(session->isIdle(101s, clock->now()));
  listen("a");
  listen("b");
  EXPECT_TRUE(session->isIdle(100s, clock->now())); // attaching alone proves nothing
  session->markActive("a");
  EXPECT_FALSE(session->isIdle(0s, clock->now()));
  clock->advance(50s);
  session->detach("b"); // unverified: changes nothing
  EXPECT_FALSE(session->isIdle(0s, clock->now()));
  session->detach("a");
  clock->advance(30s);
  EXPECT_TRUE(session->isIdle(30s, clock->now()));
  EXPECT_FALSE(session->isIdle(31s, clock->now()));
}

TEST_F(TerminalSessionTest, ExitGoesOutAfterTheLastOutputAndLaterListenersGetTheCode) {
  auto listener = listen("a");
  pty->emit("bye\n");
  pty->endOutput();
  pty->exit(3);
  runReady(context);
  ASSERT_EQ(listener->events.size(), 2u);
  EXPECT_EQ(listener->events[0], TerminalEvent::output("bye\n"));
  EXPECT_EQ(listener->events[1], TerminalEvent::exit(3));
  EXPECT_EQ(exitHooks, 1);
  EXPECT_FALSE(session->isLive());
  EXPECT_EQ(session->info().exited, TerminalSessionInfo::Exit{3});
  EXPECT_EQ(pty->terminateCalls, 1);

  EXPECT_TRUE(session->write("ignored"));
  session->resize(10, 10);
  EXPECT_TRUE(pty->input.empty());
  EXPECT_TRUE(pty->sizes.empty());

  auto late = session->attach(std::make_shared<RecordingListener>("late"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->replay, "bye\n");
  EXPECT_EQ(late->exited, 3);
}

TEST_F(TerminalSessionTest, ExitIsPublishedAfterASecondWhenTheOutputDoesNotEnd) {
  auto listener = listen("a");
  pty->exit(1);
  runReady(context);
  clock->advance(950ms);
  EXPECT_TRUE(listener->events.empty());
  EXPECT_EQ(exitHooks, 0);
  clock->advance(50ms);
  ASSERT_EQ(listener->events.size(), 1u);
  EXPECT_EQ(listener->events[0], TerminalEvent::exit(1));
  EXPECT_EQ(exitHooks, 1);
}

TEST_F(TerminalSessionTest, InputResizeAndEnd) {
  auto listener = listen("a");
  EXPECT_TRUE(session->write("ls\n"));
  pty->acceptInput = false;
  EXPECT_FALSE(session->write("more"));
  session->resize(100, 30);
  EXPECT_EQ(pty->input, std::vector<std::string>{"ls\n"});
  EXPECT_EQ((std::pair<std::uint16_t, std::uint16_t>(100, 30)), pty->sizes.back());
  EXPECT_EQ(session->info().cols, 100);

  pty->emit("tail");
  runReady(context);
  session->end();
  EXPECT_EQ(listener->output(), "tail"); // flushed before the end
  EXPECT_EQ(listener->endedCalls, 1);
  EXPECT_EQ(session->listenerCount(), 0u);
  EXPECT_EQ(pty->terminateCalls, 1);
  bool terminated = false;
  auto waiting = session;
  spawnDetached(context.get_executor(), [waiting, &terminated]() -> Awaitable<void> {
    co_await waiting->waitUntilTerminated();
    terminated = true;
  });
  runReady(context);
  EXPECT_TRUE(terminated);
}

} // namespace
} // namespace kestro
