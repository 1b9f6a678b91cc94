// The background loops of an object belong to it: once the object has ended the way its users
// end it, none of them is left waiting on the context.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/workspace/terminals/TerminalSession.hpp"
#include "async/OneShot.hpp"
#include "support/VirtualClock.hpp"
#include "support/fakes/FakePreviewFrameSink.hpp"
#include "support/fakes/FakePseudoTerminal.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Frame = PreviewTunnelFrame;

struct Rig {
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
};

std::shared_ptr<TerminalSession> runningSession(Rig &rig,
                                                std::shared_ptr<testing::FakePseudoTerminal> pty) {
  TerminalSessionInfo info;
  info.id = "session";
  info.cols = 80;
  info.rows = 24;
  auto session = TerminalSession::make(info, std::move(pty), 1000, 20ms, rig.clock,
                                       rig.context.get_executor());
  session->start([] {});
  return session;
}

// Starts an owner whose loops would wait for ever; returns how its user ends it.
struct OwnerCase {
  const char *name;
  std::function<std::function<void()>(Rig &)> start;
};

TEST(OwnedLoops, EndWithTheirOwner) {
  const std::vector<OwnerCase> cases{
      {"a terminal session dropped while its shell runs and prints",
       [](Rig &rig) -> std::function<void()> {
         auto pty = std::make_shared<testing::FakePseudoTerminal>();
         auto session = runningSession(rig, pty);
         pty->emit("hello");
         runReady(rig.context);
         return [session]() mutable { session.reset(); };
       }},
      {"a terminal session dropped after its shell exited but not its output",
       [](Rig &rig) -> std::function<void()> {
         auto pty = std::make_shared<testing::FakePseudoTerminal>();
         auto session = runningSession(rig, pty);
         pty->exit(0);
         runReady(rig.context);
         return [session]() mutable { session.reset(); };
       }},
      {"a preview forwarder shut down while a refusal waits on the sink",
       [](Rig &rig) -> std::function<void()> {
         // A sink that never finishes a send.
         auto sink = std::make_shared<testing::FakePreviewFrameSink>();
         sink->holdAll = true;
         LocalHTTPForwarder::Settings settings;
         settings.clock = rig.clock;
         auto forwarder =
             LocalHTTPForwarder::create(rig.context.get_executor(), 1, sink, std::move(settings));
         // Requests whose bodies have not come yet fill every place; one more is refused apart.
         for (std::int64_t id = 1; id <= std::int64_t(LocalHTTPForwarder::maxWaitingRequests) + 1;
              ++id) {
           runMain(rig.context, forwarder->receive(Frame::request(id, "POST", "/", {})));
         }
         runReady(rig.context);
         EXPECT_EQ(sink->frames.size(), 1u);
         return [&rig, forwarder] { runMain(rig.context, forwarder->shutdown()); };
       }},
  };
  for (const auto &c : cases) {
    Rig rig;
    auto end = c.start(rig);
    runReady(rig.context);
    ASSERT_FALSE(rig.context.stopped()) << c.name << ": its loops should still wait";
    end();
    runReady(rig.context);
    EXPECT_TRUE(rig.context.stopped()) << c.name;
  }
}

} // namespace
} // namespace kestro
