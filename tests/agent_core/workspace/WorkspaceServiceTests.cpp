#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/workspace/WorkspaceService.hpp"
#include "agent_core/workspace/WorkspaceTunnelHandler.hpp"
#include "support/TestGate.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakePreviewFrameSink.hpp"
#include "support/fakes/FakePreviewSharing.hpp"
#include "support/fakes/FakeTerminalSessionManaging.hpp"
#include "support/fakes/FakeWorkspaceUploading.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// Previews that share: each share is a new live preview "pv-<n>" expiring an hour after the
// clock's now.
std::shared_ptr<testing::FakePreviewSharing> sharingPreviews(std::shared_ptr<Clock> clock) {
  auto previews = std::make_shared<testing::FakePreviewSharing>();
  testing::FakePreviewSharing::Sharing sharing;
  sharing.idPrefix = "pv-";
  sharing.untitled = "";
  sharing.createdAt = std::nullopt;
  sharing.clock = std::move(clock);
  previews->sharing = sharing;
  return previews;
}

struct ServiceRig {
  testing::VirtualTimeLoop loop;
  std::shared_ptr<testing::FakePreviewSharing> previews = sharingPreviews(loop.clock);
  std::shared_ptr<testing::FakeTerminalSessionManaging> terminals =
      std::make_shared<testing::FakeTerminalSessionManaging>();
  std::shared_ptr<testing::FakeWorkspaceUploading> uploads =
      std::make_shared<testing::FakeWorkspaceUploading>();
  std::shared_ptr<WorkspaceService> service;

  explicit ServiceRig(bool screen = false) {
    WorkspaceSettings settings;
    settings.previews = previews;
    settings.screen = screen;
    settings.home = "/home/me/";
    settings.clock = loop.clock;
    WorkspaceService::Roles roles;
    roles.terminals = terminals;
    roles.uploads = uploads;
    service = WorkspaceService::fromSettings(loop.context.get_executor(), std::move(settings),
                                             std::move(roles));
  }
  void pair() { service->updateSealing("agent-1", PairKey::random()); }

  Artifact start(const std::string &taskId) {
    auto out = std::make_shared<std::optional<Artifact>>();
    auto service = this->service;
    auto task = [service, taskId, out]() -> Awaitable<void> {
      std::optional<std::string> title{"电脑屏幕"};
      *out = co_await service->start(taskId, title);
    };
    auto done = loop.start(task());
    EXPECT_TRUE(loop.runUntil([&] { return done->has_value(); }));
    if (**done) {
      std::rethrow_exception(**done);
    }
    return **out;
  }
  void run(Awaitable<void> task) {
    auto done = loop.start(std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return done->has_value(); }));
    EXPECT_EQ(**done, nullptr);
  }
};

TEST(WorkspaceService, StartNeedsAPairKeyAndLeavesTheLockFree) {
  ServiceRig rig;
  try {
    rig.start("t1");
    ADD_FAILURE() << "started without a pair key";
  } catch (const WorkspaceService::Failure &failure) {
    EXPECT_EQ(failure.userMessage(), "远程操作需要端到端加密的配对，请在电脑上重新配对手机");
  }
  EXPECT_EQ(rig.previews->shares, 0);
  rig.pair();
  const auto artifact = rig.start("t1");
  EXPECT_EQ(artifact.remoteControl, true);
  ASSERT_EQ(rig.previews->live.size(), 1u);
  EXPECT_TRUE(HostWorkspace::isWorkspacePreview(rig.previews->live[0].origin));
}

TEST(WorkspaceService, ALivePreviewIsHandedOutAgainWhileItHasMoreThanTenMinutesLeft) {
  ServiceRig rig;
  rig.pair();
  const auto first = rig.start("t1");
  rig.loop.clock->advance(49min);
  EXPECT_EQ(rig.start("t1"), first) << "11 minutes left";
  EXPECT_EQ(rig.previews->shares, 1);
  EXPECT_EQ(rig.start("t2").id, "pv-2") << "another task gets its own";
  rig.loop.clock->advance(1min);
  EXPECT_EQ(rig.start("t1").id, "pv-3") << "10 minutes left is not enough";

  // The dispatcher's session shares for no task and reuses only such a preview.
  auto session = std::make_shared<std::optional<Artifact>>();
  auto control = rig.service->remoteControl();
  auto startSession = [control, session]() -> Awaitable<void> {
    *session = co_await control->startSession();
  };
  rig.run(startSession());
  EXPECT_EQ((*session)->id, "pv-4");
  EXPECT_EQ(rig.previews->live.back().taskId, "");
}

TEST(WorkspaceService, StopEndsEveryPreviewTheRememberedOneIncluded) {
  ServiceRig rig;
  rig.pair();
  rig.start("t1");
  rig.start("t2");
  rig.terminals->sessions = {{"s", false}};
  // The preview service no longer lists the last one shared.
  rig.previews->live.pop_back();
  rig.service->setArmed(true);

  // While a workspace preview is live, stopIfIdle changes nothing.
  rig.run(rig.service->stopIfIdle());
  EXPECT_TRUE(rig.service->arm()->isArmed());
  EXPECT_TRUE(rig.previews->stopped.empty());

  rig.run(rig.service->stop());
  EXPECT_EQ(rig.previews->stopped, (std::vector<std::string>{"pv-1", "pv-2"}));
  EXPECT_FALSE(rig.service->arm()->isArmed());
  EXPECT_EQ(rig.terminals->calls, (std::vector<std::string>{"endAll"}));
  EXPECT_EQ(rig.uploads->callsSoFar(), (std::vector<std::string>{"cancelAll"}));
  EXPECT_EQ(rig.start("t1").id, "pv-3") << "nothing is reused after a stop";
}

TEST(WorkspaceService, StopDisarmsAtOnceAndWaitsItsTurn) {
  ServiceRig rig;
  rig.pair();
  rig.previews->activeGate = std::make_shared<testing::TestGate>();
  rig.service->setArmed(true);
  auto service = rig.service;
  auto starting = [service]() -> Awaitable<void> {
    std::optional<std::string> title;
    co_await service->start("t1", title);
  };
  auto started = rig.loop.start(starting());
  ASSERT_TRUE(rig.loop.runUntil([&] { return rig.previews->activeGate->arrivals() == 1; }));
  auto stopped = rig.loop.start(rig.service->stop());
  rig.loop.context.restart();
  runReady(rig.loop.context);
  EXPECT_FALSE(rig.service->arm()->isArmed());
  EXPECT_FALSE(stopped->has_value());
  rig.previews->activeGate->open();
  ASSERT_TRUE(rig.loop.runUntil([&] { return started->has_value() && stopped->has_value(); }));
  EXPECT_EQ(rig.previews->stopped, (std::vector<std::string>{"pv-1"}));
}

TEST(WorkspaceService, StatusOfThisHost) {
  ServiceRig rig;
  auto status = rig.service->currentStatus();
  EXPECT_EQ(status.features, (std::vector<std::string>{"files", "terminal"}));
  EXPECT_EQ(status.platform, "linux");
  EXPECT_EQ(status.home, "/home/me");
  EXPECT_FALSE(status.armed);
  EXPECT_EQ(status.screenCapture, std::nullopt);
  EXPECT_EQ(status.displays, std::nullopt);
  rig.service->setArmed(true);
  status = rig.service->currentStatus();
  EXPECT_EQ(status.armedUntil, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   (rig.loop.clock->wallNow() + 600s).time_since_epoch())
                                   .count());

  // With a screen flag the screen server exists but never starts; sharing goes on.
  ServiceRig withScreen(true);
  withScreen.pair();
  EXPECT_EQ(withScreen.service->currentStatus().features,
            (std::vector<std::string>{"files", "terminal", "screen", "pointer"}));
  EXPECT_EQ(withScreen.start("t").id, "pv-1");
}

TEST(WorkspaceService, ThePreviewsHandlerServesTheRouteTable) {
  ServiceRig rig;
  rig.pair();
  rig.start("t1");
  auto sink = std::make_shared<testing::FakePreviewFrameSink>();
  auto handler = rig.previews->live.at(0).origin.makeHandler(sink);
  ASSERT_TRUE(handler);
  rig.run(handler->receive(PreviewTunnelFrame::request(1, "GET", "/status", {})));
  ASSERT_TRUE(rig.loop.runUntil([&] { return sink->ended(1); }));
  EXPECT_EQ(sink->of(1).at(0).status, 200);
  rig.run(handler->shutdown());
}

} // namespace
} // namespace kestro
