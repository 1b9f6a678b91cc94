#include <gtest/gtest.h>

#include "TerminalFixture.hpp"
#include "agent_core/remote_control/RemoteControlSealing.hpp"
#include "agent_core/remote_control/WorkspaceArm.hpp"
#include "agent_core/workspace/terminals/TerminalAttachment.hpp"
#include "agent_core/workspace/terminals/WorkspaceSocket.hpp"
#include "protocol/sealing/PairKey.hpp"
#include "support/fakes/FakePreviewFrameSink.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::FakePseudoTerminal;

const Bytes pairKey(32, 7);
constexpr const char *agentId = "agent-1";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A WebSocket that records what the attachment sends and how it closed. With `stalled` its
// sends wait at `gate`, as towards a relay that stopped reading.
struct RecordingSocket {
  std::vector<Bytes> frames;
  std::optional<std::pair<std::uint16_t, std::string>> closedWith;
  bool closed = false;
  bool stalled = false;
  testing::TestGate gate;

  TerminalAttachment::Socket socket() {
    TerminalAttachment::Socket socket;
    socket.send = [this](Bytes frame) -> Awaitable<bool> {
      if (stalled) {
        co_await gate.wait();
      }
      if (closed) {
        co_return false;
      }
      frames.push_back(std::move(frame));
      co_return true;
    };
    socket.close = [this](std::uint16_t code, std::string reason) -> Awaitable<void> {
      if (!closed) {
        closed = true;
        closedWith.emplace(code, std::move(reason));
      }
      co_return;
    };
    socket.markClosed = [this] { closed = true; };
    return socket;
  }
};

// One phone: its socket, its end of the cipher and the attachment serving it.
struct Phone {
  Phone(const std::string &sessionId)
      : nonce(TerminalCipher::newToken()),
        cipher(pairKey, agentId, sessionId, nonce, TerminalCipher::Role::phone) {}

  // Opens the frames not opened yet (the first one as the hello) and returns every message.
  const std::vector<TerminalMessage> &messages() {
    for (; opened < socket.frames.size(); ++opened) {
      if (opened == 0) {
        cipher.openHello(socket.frames[0]);
        received.push_back(TerminalMessage::hello({}));
      } else {
        received.push_back(cipher.open(socket.frames[opened]));
      }
    }
    return received;
  }
  std::vector<std::size_t> outputSizes() {
    std::vector<std::size_t> sizes;
    for (const auto &message : messages()) {
      if (const auto *output = std::get_if<TerminalMessage::Output>(&message.value())) {
        sizes.push_back(output->data.size());
      }
    }
    return sizes;
  }
  // Seals as the phone does, once it has opened the hello.
  Bytes seal(const TerminalMessage &message) {
    messages();
    return cipher.seal(message);
  }
  void send(const TerminalMessage &message) { attachment->receive(seal(message), false); }

  std::string nonce;
  TerminalCipher cipher;
  RecordingSocket socket;
  std::shared_ptr<TerminalAttachment> attachment;
  std::size_t opened = 0;
  std::vector<TerminalMessage> received;
};

class TerminalAttachmentTest : public testing::TerminalFixture {
protected:
  ~TerminalAttachmentTest() override {
    for (auto &phone : phones) {
      phone->attachment->closed();
    }
    runReady(context);
  }

  Phone &attach(const std::string &sessionId, std::size_t maxQueuedBytes = 1'048'576,
                std::size_t maxQueuedIncomingBytes = 1'048'576) {
    phones.push_back(std::make_unique<Phone>(sessionId));
    Phone &phone = *phones.back();
    TerminalAttachment::Control control;
    control.generation = [this] { return generation; };
    control.isArmed = [this] { return armed; };
    control.touch = [this] {
      touches += armed ? 1 : 0;
      return armed;
    };
    TerminalAttachment::Settings settings;
    settings.maxQueuedBytes = maxQueuedBytes;
    settings.maxQueuedIncomingBytes = maxQueuedIncomingBytes;
    settings.clock = clock;
    settings.executor = context.get_executor();
    TerminalCipher computer(pairKey, agentId, sessionId, phone.nonce,
                            TerminalCipher::Role::computer);
    phone.attachment =
        TerminalAttachment::open(phone.socket.socket(), sessionId, table, std::move(computer),
                                 generation, std::move(control), std::move(settings));
    phone.attachment->start();
    runReady(context);
    return phone;
  }

  // Emits output and lets the coalescing interval pass.
  void output(FakePseudoTerminal &pty, std::string bytes) {
    pty.emit(std::move(bytes));
    runReady(context);
    clock->advance(20ms);
  }

  std::uint64_t generation = 1;
  bool armed = true;
  int touches = 0;
  std::vector<std::unique_ptr<Phone>> phones;
};

using Closed = std::optional<std::pair<std::uint16_t, std::string>>;
Closed closed(std::uint16_t code, std::string reason) { return std::pair(code, std::move(reason)); }

TEST_F(TerminalAttachmentTest, HelloReplayInPiecesReplayEndLockThenLiveOutput) {
  const std::string id = create();
  auto &pty = *ptys.started[0];
  output(pty, std::string(100'000, 'r'));
  armed = false;
  Phone &phone = attach(id);
  output(pty, "live");
  const auto &messages = phone.messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0].kind(), TerminalMessage::hello({}).kind());
  EXPECT_EQ(messages[1], TerminalMessage::output(Bytes(65'536, 'r')));
  EXPECT_EQ(messages[2], TerminalMessage::output(Bytes(34'464, 'r')));
  EXPECT_EQ(messages[3], TerminalMessage::replayEnd());
  EXPECT_EQ(messages[4], TerminalMessage::lock(false));
  EXPECT_EQ(messages[5], TerminalMessage::output(bytesOf("live")));
  EXPECT_EQ(touches, 0); // the lock state only reads the arm

  // An empty replay: the marker follows the hello.
  const std::string fresh = create();
  armed = true;
  Phone &second = attach(fresh);
  ASSERT_EQ(second.messages().size(), 3u);
  EXPECT_EQ(second.messages()[1], TerminalMessage::replayEnd());
  EXPECT_EQ(second.messages()[2], TerminalMessage::lock(true));
  EXPECT_FALSE(phone.socket.closedWith);
}

TEST_F(TerminalAttachmentTest, AnExitEndsEveryPhoneWithExitedAndLateOnesGetItAfterTheReplay) {
  const std::string id = create();
  auto &pty = *ptys.started[0];
  Phone &live = attach(id);
  output(pty, "last words\n");
  pty.endOutput();
  pty.exit(3);
  runReady(context);
  EXPECT_EQ(live.messages().back(), TerminalMessage::exit(3));
  EXPECT_EQ(live.socket.closedWith, closed(1000, "exited"));
  EXPECT_EQ(table->session(id)->listenerCount(), 0u);

  Phone &late = attach(id);
  const auto &messages = late.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], TerminalMessage::output(bytesOf("last words\n")));
  EXPECT_EQ(messages[2], TerminalMessage::replayEnd());
  EXPECT_EQ(messages[3], TerminalMessage::lock(true));
  EXPECT_EQ(messages[4], TerminalMessage::exit(3));
  EXPECT_EQ(late.socket.closedWith, closed(1000, "exited"));
}

TEST_F(TerminalAttachmentTest, ClosesWithTheCodeOfEachWayOut) {
  const std::string id = create();
  auto &pty = *ptys.started[0];

  Phone &text = attach(id);
  text.attachment->receive(bytesOf("hello"), true);
  runReady(context);
  EXPECT_EQ(text.socket.closedWith, closed(1003, "binary only"));

  Phone &forged = attach(id);
  Bytes frame = forged.seal(TerminalMessage::input(bytesOf("ls\n")));
  frame[frame.size() / 2] ^= 0x01;
  forged.attachment->receive(frame, false);
  runReady(context);
  EXPECT_EQ(forged.socket.closedWith, closed(1008, "rejected"));

  Phone &replayed = attach(id);
  const Bytes input = replayed.seal(TerminalMessage::input(bytesOf("a")));
  replayed.attachment->receive(input, false);
  replayed.attachment->receive(input, false);
  runReady(context);
  EXPECT_EQ(replayed.socket.closedWith, closed(1008, "rejected"));
  EXPECT_EQ(pty.input, std::vector<std::string>{"a"});

  Phone &rekeyed = attach(id);
  generation = 2;
  output(pty, "after the new key");
  EXPECT_EQ(rekeyed.socket.closedWith, closed(1008, "rekeyed"));
  EXPECT_EQ(rekeyed.outputSizes(), std::vector<std::size_t>{});
  generation = 1;

  Phone &backlog = attach(id);
  pty.acceptInput = false;
  backlog.send(TerminalMessage::input(bytesOf("typed")));
  runReady(context);
  EXPECT_EQ(backlog.socket.closedWith, closed(4008, "input backlog"));
  pty.acceptInput = true;

  Phone &unknown = attach(TerminalCipher::newToken());
  EXPECT_EQ(unknown.messages().size(), 1u); // the hello
  EXPECT_EQ(unknown.socket.closedWith, closed(4404, "no such session"));

  // The phone side closing: no close frame, and the session forgets the phone.
  Phone &gone = attach(id);
  EXPECT_EQ(table->session(id)->listenerCount(), 1u);
  gone.attachment->closed();
  runReady(context);
  EXPECT_FALSE(gone.socket.closedWith);
  EXPECT_EQ(table->session(id)->listenerCount(), 0u);

  Phone &ended = attach(id);
  table->closeSession(id);
  runReady(context);
  EXPECT_EQ(ended.socket.closedWith, closed(4404, "closed"));
}

TEST_F(TerminalAttachmentTest, AFifthPhoneIsRefusedAndTheOthersStay) {
  const std::string id = create();
  for (int i = 0; i < 4; ++i) {
    attach(id);
  }
  Phone &fifth = attach(id);
  EXPECT_EQ(fifth.messages().size(), 1u);
  EXPECT_EQ(fifth.socket.closedWith, closed(4429, "too many connections"));
  output(*ptys.started[0], "still here");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(phones[i]->messages().back(), TerminalMessage::output(bytesOf("still here")));
    EXPECT_FALSE(phones[i]->socket.closedWith);
  }
}

TEST_F(TerminalAttachmentTest, QueuedOutputIsCappedAndTheSlowPhoneDropped) {
  const std::string id = create();
  auto &pty = *ptys.started[0];
  Phone &slow = attach(id);
  // Seventeen full slices reach the attachment before its loop runs again: past 1 MiB.
  for (int i = 0; i < 17; ++i) {
    pty.emit(std::string(65'536, 'o'));
  }
  runReady(context);
  EXPECT_EQ(slow.socket.closedWith, closed(4008, "slow consumer"));
  EXPECT_EQ(slow.outputSizes(), std::vector<std::size_t>{}); // nothing still queued went out
  EXPECT_EQ(table->session(id)->listenerCount(), 0u);

  // Exactly at the limit is still fine; one byte more is not.
  Phone &edge = attach(create(), 10);
  edge.attachment->deliver(TerminalEvent::output("0123456789"));
  runReady(context);
  EXPECT_FALSE(edge.socket.closedWith);
  edge.attachment->deliver(TerminalEvent::output("0123456789"));
  edge.attachment->deliver(TerminalEvent::output("0123456789"));
  edge.attachment->deliver(TerminalEvent::output("0"));
  runReady(context);
  EXPECT_EQ(edge.socket.closedWith, closed(4008, "slow consumer"));
  EXPECT_EQ(edge.outputSizes(), std::vector<std::size_t>{10});
}

// While a send waits on a relay that stopped reading, the phone side (or the relay itself) may go
// on writing: what waits for the loop is held to a bound, past which the phone is dropped.
TEST_F(TerminalAttachmentTest, MessagesPilingUpBehindAStalledSendAreCappedAndThePhoneDropped) {
  const std::string id = create();
  auto &pty = *ptys.started[0];
  Phone &typist = attach(id);
  typist.socket.stalled = true;
  output(pty, "the send that never ends");
  // 2 MiB of good input in 16 KiB frames while the loop waits on that send.
  for (int i = 0; i < 128; ++i) {
    typist.send(TerminalMessage::input(Bytes(16'384, 'i')));
  }
  runReady(context);
  EXPECT_FALSE(typist.socket.closedWith);
  typist.socket.gate.open();
  runReady(context);
  EXPECT_EQ(typist.socket.closedWith, closed(4008, "input backlog"));
  EXPECT_EQ(pty.input.size(), 0u); // nothing that waited went to the shell
  EXPECT_EQ(table->session(id)->listenerCount(), 0u);

  // A relay's junk counts the same, before anything tries to open it. A bound of 10: two frames
  // of 5 bytes still wait (and are refused as junk), a third byte more is past it.
  struct Case {
    std::size_t frames;
    Closed expected;
  };
  for (const Case &c :
       {Case{2, closed(1008, "rejected")}, Case{3, closed(4008, "input backlog")}}) {
    Phone &relay = attach(id, 1'048'576, 10);
    relay.socket.stalled = true;
    output(pty, "stall");
    for (std::size_t i = 0; i < c.frames; ++i) {
      relay.attachment->receive(bytesOf(i == 2 ? "x" : "junk!"), false);
    }
    relay.socket.gate.open();
    runReady(context);
    EXPECT_EQ(relay.socket.closedWith, c.expected) << c.frames << " frames";
  }

  // One message larger than the bound, alone in the inbox, is still taken and written whole.
  Phone &paster = attach(id, 1'048'576, 10);
  paster.socket.stalled = true;
  output(pty, "stall");
  const std::string pasted(100'000, 'p');
  paster.send(TerminalMessage::input(bytesOf(pasted)));
  paster.socket.gate.open();
  runReady(context);
  ASSERT_EQ(pty.input.size(), 1u);
  EXPECT_EQ(pty.input[0].size(), pasted.size());
  EXPECT_FALSE(paster.socket.closedWith);
}

TEST_F(TerminalAttachmentTest, TypingWhileDisarmedSendsALockNoticeAtMostOnceASecond) {
  const std::string id = create();
  auto &pty = *ptys.started[0];
  armed = false;
  Phone &phone = attach(id);
  const auto locks = [&phone] {
    int count = 0;
    for (std::size_t i = 3; i < phone.messages().size(); ++i) {
      count += phone.messages()[i] == TerminalMessage::lock(false) ? 1 : 0;
    }
    return count;
  };
  for (int i = 0; i < 5; ++i) {
    phone.send(TerminalMessage::input(bytesOf("x")));
  }
  runReady(context);
  EXPECT_EQ(locks(), 1);
  clock->advance(999ms);
  phone.send(TerminalMessage::input(bytesOf("x")));
  runReady(context);
  EXPECT_EQ(locks(), 1);
  clock->advance(1ms);
  phone.send(TerminalMessage::input(bytesOf("x")));
  runReady(context);
  EXPECT_EQ(locks(), 2);
  EXPECT_TRUE(pty.input.empty());

  armed = true;
  const std::string large(300'000, 'k'); // any size that opens is written whole
  phone.send(TerminalMessage::input(bytesOf(large)));
  runReady(context);
  EXPECT_EQ(pty.input, std::vector<std::string>{large});
  EXPECT_EQ(touches, 1);
  EXPECT_FALSE(phone.socket.closedWith);
}

TEST_F(TerminalAttachmentTest, ResizesAreClampedAndTheFirstGoodFrameVerifiesThePhone) {
  const std::string id = create();
  auto &pty = *ptys.started[0];
  Phone &phone = attach(id);
  auto session = table->session(id);
  EXPECT_TRUE(session->isIdle(0s, clock->now()));
  phone.send(TerminalMessage::resize(0, 0));
  phone.send(TerminalMessage::resize(5000, 2000));
  phone.send(TerminalMessage::resize(120, 40));
  runReady(context);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected{
      {1, 1}, {1000, 1000}, {120, 40}};
  EXPECT_EQ(pty.sizes, expected);
  EXPECT_EQ(session->info().cols, 120);
  EXPECT_FALSE(session->isIdle(0s, clock->now()));
  phone.attachment->closed();
  runReady(context);
  EXPECT_TRUE(session->isIdle(0s, clock->now()));
}

// The role's attach over the tunnel's own socket, sealing and arm: the phone's cipher comes from
// the pair key, typing extends the arming, and a new pair key ends the stream.
TEST_F(TerminalAttachmentTest, TheRoleJoinsATunnelSocketUnderTheSealingAndTheArm) {
  const std::string id = create();
  auto &pty = *ptys.started[0];
  auto sealing = std::make_shared<RemoteControlSealing>(clock);
  const PairKey key = PairKey::random();
  sealing->update("agent-7", key);
  auto arm = std::make_shared<WorkspaceArm>(clock);
  arm->set(true);
  auto sink = std::make_shared<testing::FakePreviewFrameSink>();
  auto socket = std::make_shared<WorkspaceSocket>(9, sink, [] {});
  const std::string nonce = TerminalCipher::newToken();
  auto grant = sealing->terminalCipher(id, nonce);
  ASSERT_TRUE(grant);
  std::shared_ptr<TerminalSessionManaging> role = table;
  auto handler = role->attach(socket, id, std::move(grant->cipher), grant->generation, sealing, arm,
                              1'048'576);
  handler->start();
  runReady(context);

  TerminalCipher phone(key.derived(PairKey::Purpose::remoteControl), "agent-7", id, nonce,
                       TerminalCipher::Role::phone);
  std::vector<TerminalMessage> received;
  std::optional<std::pair<int, std::string>> closedWith;
  std::size_t seen = 0;
  const auto read = [&] {
    const auto frames = sink->of(9);
    for (; seen < frames.size(); ++seen) {
      const auto &frame = frames[seen];
      if (frame.kind == PreviewTunnelFrame::Kind::webSocketClose) {
        closedWith.emplace(frame.code.value_or(0), frame.reason.value_or(""));
      } else if (received.empty()) {
        phone.openHello(frame.payload);
        received.push_back(TerminalMessage::hello({}));
      } else {
        received.push_back(phone.open(frame.payload));
      }
    }
  };
  read();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2], TerminalMessage::lock(true));

  clock->advance(300s);
  handler->receive(phone.seal(TerminalMessage::input(bytesOf("pwd\n"))), false);
  runReady(context);
  EXPECT_EQ(pty.input, std::vector<std::string>{"pwd\n"});
  EXPECT_EQ(arm->armedUntil(), clock->wallNow() + WorkspaceArm::timeout);

  sealing->update("agent-7", PairKey::random());
  output(pty, "sealed for the old key");
  read();
  EXPECT_EQ(received.size(), 3u);
  EXPECT_EQ(closedWith, (std::pair<int, std::string>(1008, "rekeyed")));
  EXPECT_TRUE(socket->isClosed());
}

} // namespace
} // namespace kestro
