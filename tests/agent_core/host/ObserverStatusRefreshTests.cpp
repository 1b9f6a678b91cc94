// What a status report of a session observer or of the Codex observer does to the host: one
// refresh of the connector list per report, never more, and none once the host shuts down.

#include "agent_core/host/HostFixture.hpp"
#include "support/fakes/FakeSessionSnapshotSource.hpp"

namespace kestro::testing {
namespace {

class SilentCodexObserver : public HostCodexObserver {
public:
  Awaitable<void> pollOnce() override { co_return; }
  void start() override {}
  void stop() override {}
};

class ObserverStatusRefresh : public HostFixture {
protected:
  void SetUp() override {
    // Pi is installed; nothing else is, so no other connector reports anything.
    auto descriptors = ConnectorDescriptor::placeholders();
    for (auto &descriptor : descriptors) {
      descriptor.probe = [kind = descriptor.kind] {
        return ConnectorProbe{kind == ConnectorKind::pi, ConnectorInfo::Status::ok, std::nullopt,
                              true};
      };
    }
    dependencies.connectorDescriptors = descriptors;
    dependencies.families.sessions.source = [](TaskSource, std::string) {
      auto source = std::make_shared<FakeSessionSnapshotSource>();
      return [source]() -> std::shared_ptr<SessionSnapshotSource> { return source; };
    };
    dependencies.families.codex.observer = [this](CodexObserverSettings settings) {
      observerSettings = settings;
      return std::make_shared<SilentCodexObserver>();
    };
    make([] { return CredentialLoad::unpaired(); });
    startAndSettle();
    // The Pi observer's first read runs on the pool and its report refreshes once; the counts
    // below are the test's own only after that refresh has happened.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host->connectors()->storeReadSequence() < 1 &&
           std::chrono::steady_clock::now() < bound) {
      context.run_one_for(std::chrono::milliseconds(50));
    }
    runReady(context);
  }

  std::optional<CodexObserverSettings> observerSettings;
};

TEST_F(ObserverStatusRefresh, EachReportRefreshesTheConnectorListExactlyOnce) {
  ASSERT_TRUE(observerSettings);
  ASSERT_EQ(host->connectors()->storeReadSequence(), 1)
      << "the Pi observer's first report never came";
  ASSERT_TRUE(host->connectors()->sessions().observers().contains(TaskSource::pi));

  // The Codex observer: its text is taken, then one refresh (which counts the waiting tasks
  // of the store again).
  std::int64_t before = host->connectors()->storeReadSequence();
  observerSettings->status(CodexObserverStatus{"Codex：2 个任务", 1});
  runReady(context);
  EXPECT_EQ(host->connectors()->storeReadSequence(), before + 1);
  EXPECT_EQ(host->connectors()->codex().status().get(), "Codex：2 个任务");
  EXPECT_EQ(host->connectors()->pendingCount().get(), 0)
      << "the store's count follows the report's";
  // The same report again is still a report, and the store's count (its tasks unchanged since
  // the last refresh) again replaces the report's.
  observerSettings->status(CodexObserverStatus{"Codex：2 个任务", 1});
  runReady(context);
  EXPECT_EQ(host->connectors()->storeReadSequence(), before + 2);
  EXPECT_EQ(host->connectors()->pendingCount().get(), 0);

  // The Pi observer reads once and reports once: one refresh.
  before = host->connectors()->storeReadSequence();
  awaitHere(context, host->connectors()->sessions().pollObserver(TaskSource::pi));
  runReady(context);
  EXPECT_EQ(host->connectors()->storeReadSequence(), before + 1);
  before = host->connectors()->storeReadSequence();
  awaitHere(context, host->connectors()->sessions().pollObserver(TaskSource::pi));
  runReady(context);
  EXPECT_EQ(host->connectors()->storeReadSequence(), before + 1);

  // Shutting down, a late report changes the text but refreshes nothing.
  awaitHere(context, host->shutdown());
  runReady(context);
  before = host->connectors()->storeReadSequence();
  observerSettings->status(CodexObserverStatus{"Codex：3 个任务", 0});
  runReady(context);
  EXPECT_EQ(host->connectors()->storeReadSequence(), before);
}

} // namespace
} // namespace kestro::testing
