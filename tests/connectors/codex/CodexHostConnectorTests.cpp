// The Codex family's maker of the host's Codex observer.

#include "connectors/codex/CodexHostConnector.hpp"

#include "connector_kit/store/TaskStoreFixture.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro::testing {
namespace {

// Adds nothing of its own; the context, store and clock come from the base fixture.
class CodexHostObserverTest : public TaskStoreTest {};

// Neither folder is created here, so each poll reports a missing database, and the path in that
// text shows which folder the poll used.
TEST_F(CodexHostObserverTest, EachPollReadsTheCodexHomeTheHostNamesThen) {
  open();
  TempDir dir{"kestro-codex-observer"};
  auto codexHome = std::make_shared<CodexHomeBox>(dir / "first");
  std::vector<CodexObserverStatus> reported;
  CodexObserverSettings settings;
  settings.executor = context.get_executor();
  settings.store = store;
  settings.clock = clock;
  settings.codexHome = codexHome;
  settings.interval = []() -> Awaitable<Duration> { co_return std::chrono::seconds(2); };
  // Captures reported by reference, which holds because reported is declared before the observer
  // and so outlives it.
  settings.status = [&reported](const CodexObserverStatus &status) { reported.push_back(status); };
  auto observer = makeCodexHostObserver(settings);
  runMain(context, observer->pollOnce());
  // The observer shares this box through the pointer in its settings, so the change reaches it
  // without building a new one.
  codexHome->set(dir / "second");
  runMain(context, observer->pollOnce());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].text, "未找到 Codex 数据库：" + (dir / "first").string());
  EXPECT_EQ(reported[1].text, "未找到 Codex 数据库：" + (dir / "second").string());
  EXPECT_EQ(reported[1].pendingCount, 0);
}

} // namespace
} // namespace kestro::testing
