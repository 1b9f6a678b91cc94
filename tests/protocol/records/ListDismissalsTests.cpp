#include <gtest/gtest.h>

#include "protocol/records/ListDismissals.hpp"
#include "protocol/records/RecordFixtures.hpp"

namespace kestro {
namespace {

using Activity = ListDismissals::Activity;

constexpr std::uint64_t offsetBasis = 14695981039346656037ULL;

TaskRecord task(std::string id, std::string path, std::string startedAt, std::string updatedAt,
                std::optional<std::string> lastMessage = std::nullopt,
                std::optional<bool> outsideProject = std::nullopt) {
  auto t = fixtures::minimalTask();
  t.id = std::move(id);
  t.agentId = "A";
  t.projectPath = std::move(path);
  t.startedAt = std::move(startedAt);
  t.updatedAt = std::move(updatedAt);
  t.lastMessage = std::move(lastMessage);
  t.outsideProject = outsideProject;
  return t;
}

const std::string t1 = "2024-05-01T10:00:00Z";
const std::string t2 = "2024-05-01T11:00:00Z";
const std::string t3 = "2024-05-01T12:00:00Z";

TEST(ListDismissals, MessageHashIsFnv1a64) {
  EXPECT_EQ(Activity::messageHash(""), offsetBasis);
  EXPECT_EQ(Activity::messageHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Activity::messageHash("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(Activity::of(task("x", "/p", t1, t1)).message, offsetBasis);
  EXPECT_EQ(Activity::of(task("x", "/p", t1, t1, "")).message, offsetBasis);
}

TEST(ListDismissals, ATaskIsNewerByTimeFirstThenByMessage) {
  const Activity fingerprint{t2, Activity::messageHash("old")};
  const struct {
    std::string updatedAt;
    std::optional<std::string> message;
    bool newer;
  } cases[] = {
      {t3, "old", true},  // later, same message
      {t1, "new", false}, // earlier, other message
      {t2, "old", false}, {t2, "new", true}, {t2, std::nullopt, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fingerprint.isNewer(task("x", "/p", t1, c.updatedAt, c.message)), c.newer)
        << c.updatedAt << " " << c.message.value_or("<none>");
  }
}

TEST(ListDismissals, DismissingKeepsOneSessionPerTaskAtTheEnd) {
  ListDismissals dismissals;
  dismissals.dismiss(task("x", "/p", t1, t1, "one"));
  dismissals.dismiss(task("y", "/p", t1, t1));
  dismissals.dismiss(task("x", "/p", t1, t2, "two"));
  ASSERT_EQ(dismissals.sessions().size(), 2u);
  EXPECT_EQ(dismissals.sessions()[0].taskId, "y");
  EXPECT_EQ(dismissals.sessions()[1].activity, (Activity{t2, Activity::messageHash("two")}));
  // A session hides its task even outside a project.
  EXPECT_TRUE(dismissals.hides(task("y", "/elsewhere", t1, t3, std::nullopt, true)));
}

TEST(ListDismissals, DismissedProjectsRecordTheirTasksAndCutoff) {
  ListDismissals dismissals;
  dismissals.dismissProject("A", "/empty", {}, t2);
  const std::vector<TaskRecord> tasks = {task("a", "/p", t1, t3), task("b", "/p", t1, t1),
                                         task("home", "/p", t1, t3, std::nullopt, true),
                                         task("other", "/q", t1, t3)};
  dismissals.dismissProject("A", "/p", tasks, t2);
  dismissals.dismissProject("A", "/old", {task("c", "/old", t1, t1)}, t2);
  ASSERT_EQ(dismissals.projects().size(), 3u);
  EXPECT_TRUE(dismissals.projects()[0].activities.empty());
  EXPECT_EQ(dismissals.projects()[0].cutoff, t2);
  EXPECT_EQ(dismissals.projects()[1].cutoff, t3);
  EXPECT_EQ(dismissals.projects()[1].activities.size(), 2u); // not the outside task
  EXPECT_EQ(dismissals.projects()[2].cutoff, t2);

  EXPECT_TRUE(dismissals.hides(task("a", "/p", t1, t3)));
  EXPECT_TRUE(dismissals.hides(task("new", "/p", t1, t1))); // outsideProject absent: inside
  EXPECT_FALSE(dismissals.hides(task("home", "/p", t1, t3, std::nullopt, true)));
  EXPECT_FALSE(dismissals.hides(task("other", "/q", t1, t3)));
  EXPECT_TRUE(dismissals.hidesProject("A", "/empty"));
  EXPECT_FALSE(dismissals.hidesProject("B", "/p"));

  // Dismissing again replaces the entry and moves it to the end.
  dismissals.dismissProject("A", "/empty", {}, t3);
  EXPECT_EQ(dismissals.projects().size(), 3u);
  EXPECT_EQ(dismissals.projects().back().cutoff, t3);
}

TEST(ListDismissals, ReconcileBringsBackItemsThatMovedOn) {
  ListDismissals base;
  base.dismiss(task("s", "/s", t1, t1, "m"));
  base.dismissProject("A", "/p", {task("a", "/p", t1, t2, "m")}, t2);
  const auto unchanged = task("a", "/p", t1, t2, "m");

  const struct {
    const char *name;
    std::vector<TaskRecord> tasks;
    bool changed;
    std::size_t sessions;
    std::size_t projects;
  } cases[] = {
      {"no tasks", {}, false, 1, 1},
      {"nothing moved", {task("s", "/s", t1, t1, "m"), unchanged}, false, 1, 1},
      {"session task has a new message", {task("s", "/s", t1, t1, "n")}, true, 0, 1},
      {"session task of another agent",
       {[] {
         auto t = task("s", "/s", t1, t3);
         t.agentId = "B";
         return t;
       }()},
       false,
       1,
       1},
      {"recorded task updated", {task("a", "/p", t1, t3, "m")}, true, 1, 0},
      {"new task started before the cutoff", {task("b", "/p", t1, t3)}, false, 1, 1},
      {"new task started at the cutoff", {task("b", "/p", t2, t2)}, true, 1, 0},
      {"outside task cannot bring it back",
       {task("b", "/p", t3, t3, std::nullopt, true)},
       false,
       1,
       1},
      {"recorded task moved outside", {task("a", "/p", t1, t3, "x", true)}, false, 1, 1},
  };
  for (const auto &c : cases) {
    auto dismissals = base;
    EXPECT_EQ(dismissals.reconcile(c.tasks), c.changed) << c.name;
    EXPECT_EQ(dismissals.sessions().size(), c.sessions) << c.name;
    EXPECT_EQ(dismissals.projects().size(), c.projects) << c.name;
    if (!c.changed) {
      EXPECT_EQ(dismissals, base) << c.name;
    }
  }
}

TEST(ListDismissals, TasksWhoseIdsJoinToTheSameTextStayApart) {
  using namespace std::string_literals;
  auto dismissed = task("y\0z"s, "/p", t1, t1);
  dismissed.agentId = "x";
  auto other = task("z", "/p", t1, t3, "new");
  other.agentId = "x\0y"s;
  ListDismissals dismissals;
  dismissals.dismiss(dismissed);
  EXPECT_FALSE(dismissals.reconcile({other}));
  EXPECT_TRUE(dismissals.hides(dismissed));
}

TEST(ListDismissals, IncludeReplacesAndRestoreRemovesOnlyEqualEntries) {
  ListDismissals own;
  own.dismiss(task("x", "/p", t1, t1, "one"));
  own.dismiss(task("y", "/p", t1, t1));
  own.dismissProject("A", "/p", {}, t1);

  ListDismissals other;
  other.dismiss(task("x", "/p", t1, t2, "two"));
  other.dismissProject("A", "/p", {}, t2);
  auto merged = own;
  merged.include(other);
  ASSERT_EQ(merged.sessions().size(), 2u);
  EXPECT_EQ(merged.sessions()[0].taskId, "y");
  EXPECT_EQ(merged.sessions()[1], other.sessions()[0]);
  ASSERT_EQ(merged.projects().size(), 1u);
  EXPECT_EQ(merged.projects()[0].cutoff, t2);

  // Same task, other fingerprint: nothing to restore.
  auto restored = own;
  restored.restore(other);
  EXPECT_EQ(restored, own);
  merged.restore(other);
  EXPECT_EQ(merged.sessions().size(), 1u);
  EXPECT_TRUE(merged.projects().empty());
}

TEST(ListDismissals, TextsCompareByCanonicalEquivalence) {
  ListDismissals dismissals;
  auto composed = task("caf\u00e9", "/caf\u00e9", t1, t1);
  auto decomposed = task("cafe\u0301", "/cafe\u0301", t1, t1);
  dismissals.dismiss(composed);
  EXPECT_TRUE(dismissals.hides(decomposed));
  dismissals.dismiss(decomposed);
  EXPECT_EQ(dismissals.sessions().size(), 1u);
  dismissals.dismissProject("A", "/caf\u00e9", {}, t1);
  EXPECT_TRUE(dismissals.hidesProject("A", "/cafe\u0301"));
  // Different ill-formed bytes stay different.
  dismissals.dismiss(task("bad\xff", "/x", t1, t1));
  EXPECT_FALSE(dismissals.hides(task("bad\xfe", "/y", t1, t1)));
}

TEST(ListDismissals, JSONFormKeepsAllBits) {
  ListDismissals dismissals;
  dismissals.dismiss(task("x", "/p", t1, t1, "hello"));
  dismissals.dismissProject("A", "/p", {task("z", "/p", t1, t1), task("a", "/p", t1, t1)}, t2);
  auto json = toJSONValue(dismissals);
  json["sessions"][0]["activity"]["message"] = UINT64_MAX;
  const auto text = ProtocolJSON::encode(json);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find(R"("activities":{"a":)"), std::string::npos); // sorted keys
  auto read = ProtocolJSON::decode<ListDismissals>(text);
  EXPECT_EQ(read.sessions()[0].activity.message, UINT64_MAX);
  EXPECT_EQ(ProtocolJSON::encode(read), text);

  EXPECT_EQ(fixtures::decodeError<ListDismissals>(Json{{"sessions", Json::array()}}).kind(),
            DecodingError::Kind::keyNotFound);
  auto empty = ProtocolJSON::decode<ListDismissals>(R"({"sessions":[],"projects":[]})");
  EXPECT_EQ(empty, ListDismissals());
  EXPECT_FALSE(empty.hides(task("x", "/p", t1, t1)));
  json["sessions"][0]["activity"]["message"] = -1;
  EXPECT_EQ(codingPathText(fixtures::decodeError<ListDismissals>(json).codingPath()),
            "sessions[0].activity.message");
}

} // namespace
} // namespace kestro
