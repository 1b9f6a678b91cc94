/*
 * Checks the registry that keeps connector kinds, their on/off switches, model lists, ACP agents
 * and probe results. Most cases build a ConnectorRegistry from descriptors with a fixed probe
 * answer, change it through a setter and read the effect back through the query methods. The
 * setters return whether anything changed, so repeated and refused calls are expected to give
 * false. The last three cases swap in a probe that counts its calls and either blocks on a promise
 * or throws, which fixes the order in which threads meet in the registry.
 */
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "connector_kit/common/ConnectorRegistry.hpp"
#include "support/LoopThread.hpp"

namespace kestro {
namespace {

// Note that `reports` and `defaultEnabled` stand in the opposite order in ConnectorDescriptor.
// Both are bool, so a mix-up would compile. The probe answer is captured by value and stays the
// same on each refresh.
ConnectorDescriptor descriptor(ConnectorKind kind, std::string name, ConnectorProbe probe,
                               bool reports = false, bool defaultEnabled = true) {
  return ConnectorDescriptor{kind, std::move(name), defaultEnabled, reports,
                             [probe] { return probe; }};
}

// Whether a thread of this process sleeps (in the kernel: here, on the registry's signal).
bool asleep(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which is in parentheses and may itself hold spaces
  // or a ')'. Hence the search from the end: in "12 (a b) S 1" the last ')' is at 7 and the state
  // at 9.
  const auto close = stat.rfind(')');
  // A thread that has ended has no stat file, so the text is empty, rfind gives npos and the
  // answer is false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

const ConnectorProbe installed{true, ConnectorInfo::Status::ok, std::nullopt, true};
const ConnectorProbe missing{false, ConnectorInfo::Status::error, "not installed", false};

TEST(ConnectorRegistry, FirstDescriptorOfAKindWinsAndAcpIsAlwaysOn) {
  // The second Codex entry is off by default, so if its flags replaced or joined the first one's,
  // isEnabled(codex) below would fail. The saved switch for dsh has no descriptor and must not
  // bring that kind into being.
  ConnectorRegistry registry(
      {descriptor(ConnectorKind::codex, "Codex", installed),
       descriptor(ConnectorKind::codex, "Second", missing, true, false),
       descriptor(ConnectorKind::openclaw, "OpenClaw", installed, false, false)},
      {{ConnectorKind::dsh, true}, {ConnectorKind::openclaw, true}}, {});
  EXPECT_EQ(registry.kinds(), (std::vector{ConnectorKind::codex, ConnectorKind::openclaw}));
  EXPECT_TRUE(registry.isEnabled(ConnectorKind::codex));
  EXPECT_TRUE(registry.isEnabled(ConnectorKind::openclaw)) << "the saved switch wins";
  EXPECT_FALSE(registry.isEnabled(ConnectorKind::dsh));
  EXPECT_TRUE(registry.isEnabled(ConnectorKind::acp));
  EXPECT_EQ(registry.enabledKinds(), (std::set{ConnectorKind::codex, ConnectorKind::openclaw}));
  // All three calls change nothing: dsh is not registered, acp cannot be switched off as a kind,
  // and codex is already on.
  EXPECT_FALSE(registry.setEnabled(false, ConnectorKind::dsh));
  EXPECT_FALSE(registry.setEnabled(false, ConnectorKind::acp));
  EXPECT_FALSE(registry.setEnabled(true, ConnectorKind::codex));
  EXPECT_TRUE(registry.setEnabled(false, ConnectorKind::codex));
  // 16 places less the two registered kinds; the dropped duplicate takes no place.
  EXPECT_EQ(registry.acpCapacity(), 14u);
  auto list = registry.connectors({});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].displayName, "Codex");
}

TEST(ConnectorRegistry, AcpAgentsSortByNameAsPeopleReadItAndFillTheCapacity) {
  // The saved switch for "gone" belongs to an agent that is never discovered here. It must survive
  // in the overrides without making the agent enabled.
  ConnectorRegistry registry(ConnectorDescriptor::placeholders(), {}, {{"gone", false}});
  EXPECT_FALSE(registry.isAvailable(ConnectorKind::acp));
  std::vector<ConnectorRegistry::AcpEntry> entries;
  // Added in descending order, so that the result cannot be right by accident. Sorted, the three
  // agents named "agent 1" in either case take places 0 to 2, Agent 2 is at 3 and Agent 8 at 9.
  // Agents 9 to 12 fall off the end. Plain text order would have put Agent 10 before Agent 2.
  for (int n = 12; n >= 1; --n) {
    entries.push_back({"a" + std::to_string(n), "Agent " + std::to_string(n)});
  }
  entries.push_back({"b", "agent 1"});
  entries.push_back({"a0", "agent 1"});
  EXPECT_TRUE(registry.setAcpEntries(entries));
  EXPECT_FALSE(registry.setAcpEntries(entries)) << "unchanged";
  auto ids = registry.acpIds();
  ASSERT_EQ(ids.size(), 10u) << "16 less the six built-in kinds";
  EXPECT_EQ(ids[3], "a2");
  EXPECT_EQ(ids[9], "a8");
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::acp));

  EXPECT_FALSE(registry.setAcpEnabled(false, "gone")) << "not discovered";
  EXPECT_FALSE(registry.isAcpEnabled("gone"));
  EXPECT_TRUE(registry.setAcpEnabled(false, "a2"));
  EXPECT_FALSE(registry.isAcpEnabled("a2"));
  EXPECT_EQ(registry.acpEnabledOverrides(),
            (std::map<std::string, bool>{{"a2", false}, {"gone", false}}));
  EXPECT_EQ(registry.acpDisplayName("a2"), "Agent 2");

  EXPECT_TRUE(registry.setAcpEntries({}));
  EXPECT_FALSE(registry.isAvailable(ConnectorKind::acp));
}

TEST(ConnectorRegistry, SnapshotListCutsTextsAndClampsCounts) {
  ConnectorRegistry registry(
      {descriptor(ConnectorKind::codex, std::string(41, 'c'),
                  {true, ConnectorInfo::Status::degraded, std::string(201, 'e'), false}),
       descriptor(ConnectorKind::claude, "Claude Code", missing, true),
       descriptor(ConnectorKind::hermes, "Hermes", missing, false)},
      {}, {});
  // Both kinds get the same models, so the difference in the list below comes from the probe
  // alone: Codex shows them, Claude Code, not installed, does not.
  registry.setModels(std::vector<ModelOption>{{"m1", "M1"}}, ConnectorKind::codex);
  registry.setModels(std::vector<ModelOption>{{"m1", "M1"}}, ConnectorKind::claude);
  registry.setAcpEntries({{"x", "X", false, false}});
  // The negative count for Codex must come out as 0, while the count for the ACP agent is found by
  // its id and passes unchanged.
  auto list =
      registry.connectors({{ConnectorRef(ConnectorKind::codex), -3}, {ConnectorRef::acp("x"), 2}});
  // Claude Code is missing too but stays listed, because its descriptor sets `reports`; Hermes
  // does not set it.
  ASSERT_EQ(list.size(), 3u) << "an unlisted missing kind is left out";
  EXPECT_EQ(list[0].displayName, std::string(40, 'c'));
  EXPECT_EQ(list[0].lastError, std::string(200, 'e'));
  EXPECT_EQ(list[0].taskCount, 0);
  EXPECT_EQ(list[0].canStartTask, false);
  EXPECT_EQ(list[0].canAutoApprove, true);
  EXPECT_EQ(list[0].canDeleteTasks, true);
  EXPECT_TRUE(list[0].models);
  EXPECT_FALSE(list[1].available);
  EXPECT_EQ(list[1].models, std::nullopt) << "nothing offered while not installed";
  EXPECT_EQ(list[1].canAutoApprove, std::nullopt);
  EXPECT_EQ(list[2].connectorId, "x");
  EXPECT_FALSE(list[2].enabled);
  EXPECT_EQ(list[2].taskCount, 2);
  EXPECT_EQ(list[2].canStartTask, false);
}

TEST(ConnectorRegistry, ModelListsAreCleanedBeforeTheyAreStored) {
  // Expected cleaning: an id with a leading dash is dropped, a blank name falls back to the id,
  // and the later entry with a known id is dropped.
  std::vector<ModelOption> offered{
      {"-bad", "Bad"},
      {"m1", "  ", std::vector<std::string>{"low", "low", "HIGH", "high"}, "HIGH"},
      {"m1", "Duplicate"},
  };
  for (int n = 0; n < 30; ++n) {
    offered.push_back({"extra" + std::to_string(n), "Extra"});
  }
  auto clean = ConnectorRegistry::sanitized(offered);
  ASSERT_TRUE(clean);
  // 33 models are offered; the bad id and the duplicate leave 31, which are cut to 24.
  ASSERT_EQ(clean->size(), 24u);
  EXPECT_EQ((*clean)[0].id, "m1");
  EXPECT_EQ((*clean)[0].displayName, "m1");
  EXPECT_EQ((*clean)[0].efforts, (std::vector<std::string>{"low", "high"}));
  // "HIGH" as the default is not folded to "high" but dropped, although "high" is among the
  // efforts kept.
  EXPECT_EQ((*clean)[0].defaultEffort, std::nullopt);
  EXPECT_EQ(ConnectorRegistry::sanitized(std::vector<ModelOption>{{"-x", "X"}}), std::nullopt);

  ConnectorRegistry registry(ConnectorDescriptor::placeholders(), {}, {});
  EXPECT_FALSE(registry.setModels(std::nullopt, ConnectorKind::codex));
  EXPECT_TRUE(registry.setModels(offered, ConnectorKind::codex));
  EXPECT_FALSE(registry.setModels(offered, ConnectorKind::codex));
  // A list with no usable entry clears the stored models. That counts as a change, unlike the
  // nullopt above, which met an empty store.
  EXPECT_TRUE(registry.setModels(std::vector<ModelOption>{{"-x", "X"}}, ConnectorKind::codex));
  EXPECT_EQ(registry.models(ConnectorKind::codex), std::nullopt);
}

TEST(ConnectorRegistry, HealthReportsCountOnlyForInstalledKindsUntilTheNextRefresh) {
  ConnectorRegistry registry({descriptor(ConnectorKind::codex, "Codex", installed),
                              descriptor(ConnectorKind::claude, "Claude", missing, true)},
                             {}, {});
  EXPECT_FALSE(registry.reportRuntime(ConnectorInfo::Status::error, "x", ConnectorKind::claude));
  EXPECT_TRUE(registry.reportRuntime(ConnectorInfo::Status::error, "down", ConnectorKind::codex));
  EXPECT_FALSE(registry.reportRuntime(ConnectorInfo::Status::error, "down", ConnectorKind::codex));
  EXPECT_EQ(registry.connectors({})[0].lastError, "down");
  // The report is not kept apart from the probe result for good: a new probe that finds Codex well
  // wipes "down".
  registry.refresh();
  EXPECT_EQ(registry.connectors({})[0].lastError, std::nullopt);
}

TEST(ConnectorRegistry, OfTwoOverlappingRefreshesTheOneBegunLaterStands) {
  // The first refresh's probe sees Codex missing and is held until the second, begun after an
  // install, has stored "installed".
  std::atomic<int> calls = 0;
  std::promise<void> firstProbing;
  std::promise<void> releaseFirst;
  std::shared_future<void> released = releaseFirst.get_future().share();
  ConnectorDescriptor codex = descriptor(ConnectorKind::codex, "Codex", installed);
  // The probe is stored in a copyable function, so it takes the shared_future by value and the
  // promise, which cannot be copied, by reference.
  codex.probe = [&calls, &firstProbing, released] {
    const int call = ++calls;
    if (call == 1) { // the first refresh (building the registry probes nothing)
      firstProbing.set_value();
      released.wait();
      return missing;
    }
    return installed;
  };
  ConnectorRegistry registry({codex}, {}, {});
  std::thread first([&] { registry.refresh(); });
  // Without this wait the second refresh could begin before the first, and the test would no
  // longer show which of them is the later one.
  firstProbing.get_future().wait();
  registry.refresh();
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::codex));
  releaseFirst.set_value();
  first.join();
  // The first refresh has now returned with "missing". Its result is older than the stored one and
  // must have been discarded.
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::codex));
  // A refresh begun once both ended stores what it sees.
  registry.refresh();
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::codex));
  EXPECT_EQ(calls, 3);
}

TEST(ConnectorRegistry, TheFirstProbeRunsOnceWhenAnAnswerIsNeededAndEveryAskerGetsItsAnswer) {
  // The probe is held until every asker has asked: those that came while it ran wait for it.
  std::atomic<int> calls = 0;
  std::promise<void> probing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ConnectorDescriptor codex = descriptor(ConnectorKind::codex, "Codex", installed);
  codex.probe = [&calls, &probing, released] {
    // A promise can be set once, so only the first call signals; the refresh at the end passes
    // straight through.
    if (++calls == 1) {
      probing.set_value();
      released.wait();
    }
    return installed;
  };
  ConnectorRegistry registry({codex, descriptor(ConnectorKind::claude, "Claude", missing, true)},
                             {}, {});
  // Switches, kinds and models need no probe.
  EXPECT_TRUE(registry.isEnabled(ConnectorKind::codex));
  EXPECT_EQ(registry.kinds().size(), 2u);
  EXPECT_FALSE(registry.hasProbed());
  EXPECT_EQ(calls, 0);

  std::thread first([&] { registry.probeOnce(); });
  probing.get_future().wait();
  std::atomic<int> answered = 0;
  // Four different ways to need a probe result. Each yields true only if it saw the finished
  // probe, so the sum of the answers shows that all were right.
  std::vector<std::function<bool()>> questions = {
      [&] { return registry.isAvailable(ConnectorKind::codex); },
      [&] { return registry.connectors({}).size() == 2; },
      [&] {
        return registry.reportRuntime(ConnectorInfo::Status::degraded, "slow",
                                      ConnectorKind::codex);
      },
      [&] {
        registry.probeOnce();
        return registry.hasProbed();
      }};
  // Zero means that the asker has not started yet. The vector gets its full size here because
  // atomics cannot be moved.
  std::vector<std::atomic<pid_t>> threadIds(questions.size());
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    askers.emplace_back([&, i] {
      // /proc lists threads by kernel id, which std::thread::id does not give.
      threadIds[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      answered += questions[i]();
    });
  }
  // Every asker is asleep in the registry before the probe may end.
  for (auto &id : threadIds) {
    EXPECT_TRUE(testing::eventually([&] { return id != 0 && asleep(id); }));
  }
  EXPECT_EQ(answered, 0);
  // Must come before the joins: the first thread and all askers wait on this probe.
  release.set_value();
  first.join();
  for (auto &asker : askers) {
    asker.join();
  }
  EXPECT_EQ(answered, 4);
  // One probe served the first caller and the four askers; the explicit refresh below does probe
  // again.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(registry.isAvailable(ConnectorKind::claude));
  registry.refresh();
  EXPECT_EQ(calls, 2);
}

TEST(ConnectorRegistry, AProbeThatThrowsLeavesTheFirstProbeToTheNextAsker) {
  std::atomic<int> calls = 0;
  ConnectorDescriptor codex = descriptor(ConnectorKind::codex, "Codex", installed);
  codex.probe = [&calls]() -> ConnectorProbe {
    if (++calls == 1) {
      throw std::runtime_error("probe failed");
    }
    return installed;
  };
  ConnectorRegistry registry({codex}, {}, {});
  // The exception reaches the caller and the registry stays unprobed, so the next question runs
  // the probe itself. That makes two calls in all, and no asker is left waiting on the failed one.
  EXPECT_THROW(registry.probeOnce(), std::runtime_error);
  EXPECT_FALSE(registry.hasProbed());
  EXPECT_TRUE(registry.isAvailable(ConnectorKind::codex));
  EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace kestro
