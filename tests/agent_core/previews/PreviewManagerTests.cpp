/*
 * Drives a PreviewManager against a scripted relay and a fake tunnel transport, all on a virtual
 * clock, and checks what sharing, re-sharing, expiring and stopping leave behind. The fixture
 * starts each share as a detached coroutine and then runs the loop until a condition holds, so a
 * test can stop at a chosen point, such as a creation held at the gate. Results are read from the
 * share's outcome, the titles and deletions the relay recorded, and the (task, preview) pairs
 * collected from onEnded. What the transport answers has to be queued before a share starts; with
 * nothing queued the tunnel stays connecting.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/previews/PreviewManager.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "platform/PlatformTexts.hpp"
#include "support/TempDir.hpp"
#include "support/TestGate.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakePreviewTunnelTransport.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::FakePreviewTunnelTransport;
using testing::FakeWebSocketConnection;

// The relay's preview calls as the test scripts them: ids "pv1", "pv2", …, an expiry an hour
// after the virtual clock's start, creations that can be held or refused.
class FakeRelayPreviews : public PreviewRelayAPI {
public:
  Awaitable<PreviewCreateResponse> createPreview(std::optional<std::string> title,
                                                 RelayCredentials) override {
    // Recorded before the gate and the failures, so held and refused requests count here too. The
    // size of titles is therefore the number of calls that reached the relay.
    titles.push_back(title.value_or(""));
    if (gate) {
      // The copy keeps the gate alive while this coroutine is suspended on it, even if a test
      // replaces the member meanwhile.
      auto held = gate;
      co_await held->wait();
    }
    // Each queued failure is used up by one call; once the queue is empty, creations succeed
    // again.
    if (!failures.empty()) {
      auto failure = failures.front();
      failures.pop_front();
      std::rethrow_exception(failure);
    }
    // Counts successes only, so a refused creation leaves no gap in the ids: after "pv1" and one
    // failure the next is "pv2".
    ++created;
    co_return PreviewCreateResponse{sameId.value_or("pv" + std::to_string(created)), expiresAt};
  }
  Awaitable<void> deletePreview(std::string id, RelayCredentials) override {
    deleted.push_back(std::move(id));
    co_return;
  }
  PreviewTunnelEndpoint tunnelEndpoint(const std::string &previewId,
                                       const RelayCredentials &) const override {
    return {"ws://relay.test/agent/previews/" + previewId + "/tunnel", {}};
  }

  std::vector<std::string> titles;
  std::vector<std::string> deleted;
  // Thrown in order, front first.
  std::deque<std::exception_ptr> failures;
  // Null lets creations through at once. When set, each one waits here until the test opens it,
  // and arrivals() tells how many got this far.
  std::shared_ptr<testing::TestGate> gate;
  std::string expiresAt = "2024-05-01T10:30:00Z";
  // Every creation answers with this id.
  std::optional<std::string> sameId;
  int created = 0;
};

// One call of onEnded. The defaulted equality lets tests compare the whole list, which checks
// order and repeats as well as content.
struct Ended {
  std::string taskId;
  std::string previewId;
  bool operator==(const Ended &) const = default;
};

// What a share came to. `done` is set last, so once it is true either the artifact or the error
// has been filled in.
struct ShareOutcome {
  bool done = false;
  std::optional<Artifact> artifact;
  std::string error;
};

// Members are initialised in declaration order, and make() reads loop, relay and transport, so
// these have to stay above manager.
struct PreviewManagerFixture : ::testing::Test {
  testing::VirtualTimeLoop loop;
  std::shared_ptr<FakeRelayPreviews> relay = std::make_shared<FakeRelayPreviews>();
  std::shared_ptr<FakePreviewTunnelTransport> transport =
      std::make_shared<FakePreviewTunnelTransport>(loop.clock);
  // Looked up on each request for credentials, so a test can unpair and pair again while previews
  // are live.
  bool paired = true;
  std::vector<Ended> ended;
  std::shared_ptr<PreviewManager> manager = make();

  std::shared_ptr<PreviewManager> make() {
    PreviewManager::Configuration configuration;
    configuration.api = relay;
    configuration.credentials = [this]() -> Awaitable<std::optional<RelayCredentials>> {
      if (!paired) {
        co_return std::nullopt;
      }
      co_return RelayCredentials{"http://relay.test", "agent", "token", {}, {}, {}};
    };
    configuration.transport = transport;
    configuration.clock = loop.clock;
    configuration.onEnded = [this](std::string taskId, std::string previewId, PreviewOrigin) {
      ended.push_back({std::move(taskId), std::move(previewId)});
    };
    return PreviewManager::create(loop.context.get_executor(), std::move(configuration));
  }
  ~PreviewManagerFixture() override {
    // A creation still held at the gate is released first, so that ending the fixture does not
    // depend on the test having opened it. Some tests have already called stopAll, which is then
    // run again here.
    if (relay->gate) {
      relay->gate->open();
    }
    auto done = loop.start(manager->stopAll());
    loop.runUntil([&] { return done->has_value(); });
  }

  // Starts a share; the outcome fills in when it ends.
  std::shared_ptr<ShareOutcome> start(std::string taskId, PreviewOrigin origin,
                                      std::optional<std::string> title = std::nullopt) {
    auto outcome = std::make_shared<ShareOutcome>();
    // The captures live in the closure, not in the coroutine frame. That is why the closure itself
    // is moved into spawnDetached instead of being called here, where it would be destroyed on
    // return. Capturing by value matters for the same reason: the coroutine outlives this call and
    // its parameters.
    auto run = [manager = manager, outcome, taskId = std::move(taskId), origin = std::move(origin),
                title = std::move(title)]() -> Awaitable<void> {
      try {
        outcome->artifact = co_await manager->share(taskId, origin, title);
      } catch (const PreviewError &error) {
        outcome->error = error.message();
      } catch (const boost::system::system_error &error) {
        // Cancellation becomes a fixed marker, so tests can tell it from a refusal without relying
        // on the system's error text.
        outcome->error =
            error.code() == boost::asio::error::operation_aborted ? "<cancelled>" : error.what();
      }
      outcome->done = true;
    };
    spawnDetached(loop.context.get_executor(), std::move(run));
    return outcome;
  }
  // A share whose tunnel connects at once.
  ShareOutcome share(std::string taskId, PreviewOrigin origin,
                     std::optional<std::string> title = std::nullopt) {
    // Queued before the share starts, so the tunnel finds its answer waiting. Connections are kept
    // in this order: connections[0] belongs to the first share of a test.
    connections.push_back(transport->base.acceptNext());
    auto outcome = start(std::move(taskId), std::move(origin), std::move(title));
    EXPECT_TRUE(loop.runUntil([&] { return outcome->done; }));
    return *outcome;
  }
  // Runs a share that is expected to fail and returns its message. Unlike share() it queues no
  // connection, so the refusal has to come without a tunnel being accepted.
  std::string refusal(std::string taskId, PreviewOrigin origin) {
    auto outcome = start(std::move(taskId), std::move(origin));
    EXPECT_TRUE(loop.runUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->artifact);
    return outcome->error;
  }
  std::vector<ActivePreview> active() {
    std::vector<ActivePreview> listed;
    auto done = loop.start(
        [](std::shared_ptr<PreviewManager> m, std::vector<ActivePreview> *out) -> Awaitable<void> {
          *out = co_await m->active();
        }(manager, &listed));
    EXPECT_TRUE(loop.runUntil([&] { return done->has_value(); }));
    return listed;
  }
  std::vector<std::string> activeIds() {
    std::vector<std::string> ids;
    for (const auto &preview : active()) {
      ids.push_back(preview.previewId);
    }
    return ids;
  }
  void run(Awaitable<void> task) {
    auto done = loop.start(std::move(task));
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  }

  std::vector<std::shared_ptr<FakeWebSocketConnection>> connections;
};

TEST_F(PreviewManagerFixture, SharesAPortAndAFolderAsArtifacts) {
  const ShareOutcome port = share("t1", PreviewOrigin::forPort(3000));
  ASSERT_TRUE(port.artifact) << port.error;
  EXPECT_EQ(port.artifact->id, "pv1");
  EXPECT_EQ(port.artifact->kind, ArtifactKind::preview);
  // With no title given, a port is named after its address. A given title is trimmed, as " Docs "
  // below shows, and the relay receives the same text as the artifact.
  EXPECT_EQ(port.artifact->title, "localhost:3000");
  EXPECT_EQ(port.artifact->port, 3000);
  EXPECT_EQ(port.artifact->createdAt, "2024-05-01T09:30:00Z");
  EXPECT_EQ(port.artifact->expiresAt, "2024-05-01T10:30:00Z");
  EXPECT_FALSE(port.artifact->url);

  testing::TempDir dir;
  const ShareOutcome folder =
      share("t1", PreviewOrigin::forDirectory(dir.path().string()), " Docs ");
  ASSERT_TRUE(folder.artifact) << folder.error;
  EXPECT_EQ(folder.artifact->title, "Docs");
  EXPECT_FALSE(folder.artifact->port);
  EXPECT_EQ(relay->titles, (std::vector<std::string>{"localhost:3000", "Docs"}));

  // Newest first, both connected; the same target from another task is a preview of its own.
  const ShareOutcome other = share("t2", PreviewOrigin::forPort(3000));
  ASSERT_TRUE(other.artifact);
  loop.clock->advance(1s);
  auto listed = active();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].previewId, "pv3");
  EXPECT_EQ(listed[2].previewId, "pv1");
  EXPECT_TRUE(listed[0].connected);
  // The origin holds the resolved path, so the expected value is resolved too; a temporary folder
  // reached through a symbolic link would differ otherwise.
  EXPECT_EQ(listed[1].origin.directory, std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(transport->base.attempts()[0].url, "ws://relay.test/agent/previews/pv1/tunnel");
}

TEST_F(PreviewManagerFixture, RefusalsLeaveNothingBehindAndOnlyAnInvalidOriginKeepsEarlierOnes) {
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3000)).artifact);
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3001)).artifact);
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3002)).artifact);
  // An invalid origin ends no earlier preview and takes no reservation.
  EXPECT_EQ(refusal("t1", PreviewOrigin::forPort(0)), "端口必须在 1–65535 之间");
  EXPECT_EQ(activeIds().size(), 3u);
  EXPECT_TRUE(ended.empty());

  // Any later refusal comes after the re-share ended the earlier preview of its target.
  paired = false;
  EXPECT_EQ(refusal("t1", PreviewOrigin::forPort(3000)), "尚未配对手机，无法分享预览");
  paired = true;
  relay->failures.push_back(std::make_exception_ptr(RelayAPIError(500, "boom")));
  EXPECT_EQ(refusal("t1", PreviewOrigin::forPort(3001)), "Relay 创建预览失败（HTTP 500）");
  relay->failures.push_back(std::make_exception_ptr(RelayAPIError(401, "")));
  EXPECT_EQ(refusal("t1", PreviewOrigin::forPort(3002)),
            "手机配对已失效，请在 Kestro 里重新配对后再分享");
  testing::TempDir dir;
  EXPECT_EQ(refusal("t1", PreviewOrigin::forCommand("npm run dev", dir.path().string(), 3000)),
            std::string(PlatformTexts::devServerRefused));

  EXPECT_TRUE(activeIds().empty());
  EXPECT_EQ(ended, (std::vector<Ended>{{"t1", "pv1"}, {"t1", "pv2"}, {"t1", "pv3"}}));
  // Unpaired, the first one could not be deleted at the relay.
  EXPECT_EQ(relay->deleted, (std::vector<std::string>{"pv2", "pv3"}));
  // Three successful shares and the two relay failures make five. The invalid port, the unpaired
  // share and the command were refused before any request was sent.
  EXPECT_EQ(relay->titles.size(), 5u);
  EXPECT_EQ(manager->reservations(), 0u);
}

TEST_F(PreviewManagerFixture, AReShareEndsTheEarlierPreviewBeforeItAsksTheRelay) {
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3000)).artifact);
  ASSERT_TRUE(share("t2", PreviewOrigin::forPort(3000)).artifact);
  relay->gate = std::make_shared<testing::TestGate>();
  connections.push_back(transport->base.acceptNext());
  auto again = start("t1", PreviewOrigin::forPort(3000));
  // An arrival at the gate means the creation is suspended inside the relay call, so the checks
  // below see the state before the relay has answered.
  ASSERT_TRUE(loop.runUntil([&] { return relay->gate->arrivals() == 1u; }));
  EXPECT_EQ(ended, (std::vector<Ended>{{"t1", "pv1"}}));
  EXPECT_EQ(relay->deleted, std::vector<std::string>{"pv1"});
  EXPECT_EQ(activeIds(), std::vector<std::string>{"pv2"}) << "another task's preview stays";
  relay->gate->open();
  ASSERT_TRUE(loop.runUntil([&] { return again->done; }));
  ASSERT_TRUE(again->artifact) << again->error;
  EXPECT_EQ(again->artifact->id, "pv3");
}

TEST_F(PreviewManagerFixture, TheLimitCountsReservationsButNotWhatAReShareReplaces) {
  for (int port = 3001; port <= 3004; ++port) {
    ASSERT_TRUE(share("t1", PreviewOrigin::forPort(port)).artifact);
  }
  // Two shares at once with four live: the first holds a reservation, the second is refused.
  relay->gate = std::make_shared<testing::TestGate>();
  connections.push_back(transport->base.acceptNext());
  auto first = start("t1", PreviewOrigin::forPort(4000));
  ASSERT_TRUE(loop.runUntil([&] { return relay->gate->arrivals() == 1u; }));
  EXPECT_EQ(manager->reservations(), 1u);
  // Four live and one reserved make five. The gate is still closed, so this refusal has to come
  // before the relay is asked; otherwise the share would hang there.
  EXPECT_EQ(refusal("t2", PreviewOrigin::forPort(4001)),
            "同时分享的预览已达上限（5 个），请先停止一个");
  relay->gate->open();
  ASSERT_TRUE(loop.runUntil([&] { return first->done; }));
  ASSERT_TRUE(first->artifact) << first->error;
  EXPECT_EQ(manager->reservations(), 0u);

  // Five live: a new target is refused, a re-share of one of them passes and replaces it.
  EXPECT_EQ(refusal("t1", PreviewOrigin::forPort(4002)),
            "同时分享的预览已达上限（5 个），请先停止一个");
  // Port 3002 was the second share, so this replaces "pv2" and the count stays at five. The new id
  // is "pv6" because the refused shares never used one up.
  const ShareOutcome again = share("t1", PreviewOrigin::forPort(3002));
  ASSERT_TRUE(again.artifact) << again.error;
  EXPECT_EQ(again.artifact->id, "pv6");
  EXPECT_EQ(manager->entryCount(), 5u);
  EXPECT_EQ(relay->deleted, std::vector<std::string>{"pv2"});
  EXPECT_EQ(ended, (std::vector<Ended>{{"t1", "pv2"}}));
}

TEST_F(PreviewManagerFixture, ConcurrentReSharesOfOneTargetLeaveOnePreview) {
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3000)).artifact);
  relay->gate = std::make_shared<testing::TestGate>();
  // Two connections, since both shares get as far as a tunnel: the first as "pv2", which the
  // second then ends before it becomes "pv3".
  connections.push_back(transport->base.acceptNext());
  connections.push_back(transport->base.acceptNext());
  auto first = start("t1", PreviewOrigin::forPort(3000), "one");
  auto second = start("t1", PreviewOrigin::forPort(3000), "two");
  ASSERT_TRUE(loop.runUntil([&] { return relay->gate->arrivals() == 1u; }));
  // Runs whatever is ready, so that a second request racing the first would have arrived before
  // the next check.
  runReady(loop.context);
  // The second waits for the first instead of racing it to the relay.
  EXPECT_EQ(relay->gate->arrivals(), 1u);
  relay->gate->open();
  ASSERT_TRUE(loop.runUntil([&] { return first->done && second->done; }));
  ASSERT_TRUE(first->artifact) << first->error;
  ASSERT_TRUE(second->artifact) << second->error;
  EXPECT_EQ(activeIds(), std::vector<std::string>{"pv3"});
  EXPECT_EQ(relay->deleted, (std::vector<std::string>{"pv1", "pv2"}));
  EXPECT_EQ(ended, (std::vector<Ended>{{"t1", "pv1"}, {"t1", "pv2"}}));
}

TEST_F(PreviewManagerFixture, AnUnreadableExpiryIsDeletedAtTheRelay) {
  relay->expiresAt = "soon";
  EXPECT_EQ(refusal("t1", PreviewOrigin::forPort(3000)), "Relay 返回的过期时间无法解析：soon");
  // The relay had already created the preview when its answer proved unusable, so it has to be
  // deleted there. It never went live, hence no onEnded.
  EXPECT_EQ(relay->deleted, std::vector<std::string>{"pv1"});
  EXPECT_EQ(manager->entryCount(), 0u);
  EXPECT_EQ(manager->reservations(), 0u);
  EXPECT_TRUE(ended.empty());
}

TEST_F(PreviewManagerFixture, AnIdTheRelayGivesTwiceCannotTakeOverALivePreview) {
  relay->sameId = "pv1";
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3000)).artifact);
  const std::size_t attempts = transport->base.attempts().size();
  EXPECT_EQ(refusal("t2", PreviewOrigin::forPort(3001)), "Relay 返回了已在分享的预览 id：pv1");
  // The live preview keeps its tunnel, its target and its expiry; nothing was deleted for it.
  EXPECT_EQ(transport->base.attempts().size(), attempts);
  auto listed = active();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].taskId, "t1");
  EXPECT_EQ(listed[0].origin.port, 3000);
  EXPECT_TRUE(listed[0].connected);
  // Unlike an unreadable expiry, this failure must not delete what the relay just returned: the id
  // is the live preview's, and deleting it would end the share of "t1".
  EXPECT_TRUE(relay->deleted.empty());
  EXPECT_EQ(manager->reservations(), 0u);

  // Stopping it ends the one tunnel there is.
  run(manager->stopAll());
  EXPECT_TRUE(connections[0]->isClosed());
  EXPECT_EQ(ended, (std::vector<Ended>{{"t1", "pv1"}}));
}

TEST_F(PreviewManagerFixture, TunnelsEndingWhileTheShareWaits) {
  struct Case {
    int status;
    std::string message;
    bool deleted;
  };
  int round = 0;
  for (const Case &c : {Case{401, "手机配对已失效，请在 Kestro 里重新配对后再分享", false},
                        Case{404, "Relay 上找不到这个预览（可能已过期或被删除）", false}}) {
    ++round;
    transport->base.refuse(c.status);
    // A new port each round, 3001 and then 3002, so that no round counts as a re-share.
    auto outcome = start("t1", PreviewOrigin::forPort(3000 + round));
    ASSERT_TRUE(loop.runUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->error, c.message);
    EXPECT_EQ(manager->entryCount(), 0u);
    EXPECT_EQ(relay->deleted.empty(), !c.deleted) << c.status;
    // The preview is already registered while its share waits for the tunnel, so its end is
    // reported through onEnded even though the share itself fails.
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(round));
  }

  // Still connecting when the wait is over: shared, listed as not connected.
  auto slow = start("t1", PreviewOrigin::forPort(3100));
  ASSERT_TRUE(loop.runUntil([&] { return transport->base.isConnecting(); }));
  // Time moves only once the tunnel is connecting; earlier, the five seconds could pass before the
  // share began to wait.
  loop.clock->advance(5s);
  ASSERT_TRUE(loop.runUntil([&] { return slow->done; }));
  ASSERT_TRUE(slow->artifact) << slow->error;
  auto listed = active();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].connected);
}

TEST_F(PreviewManagerFixture, ExpiryStopAndOnEndedOnce) {
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3000)).artifact);
  ASSERT_TRUE(share("t2", PreviewOrigin::forPort(3001)).artifact);

  run(manager->stop("pv2"));
  // Stopping a preview twice, or an id that does not exist, changes nothing: one end and one
  // deletion are recorded.
  run(manager->stop("pv2"));
  run(manager->stop("nope"));
  EXPECT_EQ(ended, (std::vector<Ended>{{"t2", "pv2"}}));
  EXPECT_EQ(relay->deleted, std::vector<std::string>{"pv2"});

  // Past its expiry a preview is no longer listed, even before anything fired; then the timer
  // and the tunnel's own expiry finish it once, with a deletion at the relay.
  loop.clock->advance(1h);
  EXPECT_TRUE(active().empty());
  ASSERT_TRUE(loop.runUntil([&] { return manager->entryCount() == 0; }));
  // Gives the slower of the two a chance to run, so a second onEnded or deletion would show up
  // below.
  runReady(loop.context);
  EXPECT_EQ(ended, (std::vector<Ended>{{"t2", "pv2"}, {"t1", "pv1"}}));
  EXPECT_EQ(relay->deleted, (std::vector<std::string>{"pv2", "pv1"}));
}

TEST_F(PreviewManagerFixture, RevokedWhileLiveEndsWithoutDeletion) {
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3000)).artifact);
  connections[0]->closeFromPeer(PreviewTunnel::closeCodeRevoked, "revoked");
  ASSERT_TRUE(loop.runUntil([&] { return manager->entryCount() == 0 && !ended.empty(); }));
  EXPECT_EQ(ended, (std::vector<Ended>{{"t1", "pv1"}}));
  // The peer ended this one with the revoked code, so there is nothing left to delete at the
  // relay.
  EXPECT_TRUE(relay->deleted.empty());
}

TEST_F(PreviewManagerFixture, StopAllEndsEverythingAndRefusesLaterShares) {
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3000)).artifact);
  ASSERT_TRUE(share("t1", PreviewOrigin::forPort(3001)).artifact);
  relay->gate = std::make_shared<testing::TestGate>();
  auto pending = start("t2", PreviewOrigin::forPort(3002));
  ASSERT_TRUE(loop.runUntil([&] { return relay->gate->arrivals() == 1u; }));
  EXPECT_EQ(manager->inFlightCount(), 1u);

  // The gate stays closed, so stopAll has to cancel the held creation instead of waiting for the
  // relay's answer.
  run(manager->stopAll());
  ASSERT_TRUE(loop.runUntil([&] { return pending->done; }));
  EXPECT_EQ(pending->error, "<cancelled>");
  EXPECT_EQ(manager->entryCount(), 0u);
  EXPECT_EQ(manager->inFlightCount(), 0u);
  EXPECT_EQ(manager->reservations(), 0u);
  // Two, not three: the pending share never became a preview, so it ends as a cancelled outcome
  // without onEnded.
  EXPECT_EQ(ended.size(), 2u);
  std::vector<std::string> deleted = relay->deleted;
  // Sorted because the order in which stopAll deletes the previews is not part of what is checked.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"pv1", "pv2"}));
  EXPECT_EQ(refusal("t1", PreviewOrigin::forPort(3000)), "Kestro 正在退出，暂时不能分享预览");
  run(manager->stopAll());
}

} // namespace
} // namespace kestro
