/*
 * Checks how a transcript is cut to a page and how its entries are built. Role patterns such as
 * "utatu" stand for whole transcripts: entriesOf expands them with positions as ids, and rolesOf
 * turns a result back into a pattern. The window tests rest on one distinction: user and agent
 * entries count towards the limit, tool entries have a cap of their own. The later tests cover
 * task ids, text trimming and path candidates, and a small scripted reader at the end joins these
 * parts.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/agent_tools/MessageReader.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro {
namespace {

using Role = Message::Role;

// Entries from a role pattern: "u" user, "a" agent, "t" tool; ids are the positions.
std::vector<TranscriptEntry> entriesOf(const std::string &roles) {
  std::vector<TranscriptEntry> entries;
  for (char r : roles) {
    Role role = r == 'u' ? Role::user : r == 'a' ? Role::agent : Role::tool;
    // Taken before the push, so the id is the entry's position, which later shows where a window
    // begins.
    std::string id = std::to_string(entries.size());
    entries.push_back({Message{id, role, "text " + id, "2024-05-01T09:30:00Z"}, {}, {}});
  }
  return entries;
}

// The reverse of entriesOf for the roles; ids and texts are not looked at.
std::string rolesOf(const std::vector<TranscriptEntry> &entries) {
  std::string roles;
  for (const auto &entry : entries) {
    roles += entry.message.role == Role::user ? 'u' : entry.message.role == Role::agent ? 'a' : 't';
  }
  return roles;
}

TEST(TranscriptWindowTest, LatestCutsByConversationEntriesAndCapsToolEntries) {
  struct Case {
    std::string roles;
    int limit;
    std::size_t firstKept; // position of the first entry in the window
    std::string window;
    bool hasMore;
  };
  // Ten more than the 160 tool entries a window may hold.
  const std::string tools170(170, 't');
  // In "utatu" with limit 2 the newest two conversation entries are at 2 and 4. The window reaches
  // back to just after the user entry at 0, so it takes in the tool entry at 1 and starts there.
  // More is true only when a conversation entry was left out: 500 tool entries lose 340 and still
  // report false. In the sixth row the ten oldest of 170 go, five on each side of "u", so "u" at
  // position 5 comes first.
  const Case cases[] = {
      {"", 10, 0, "", false},
      {"utatu", 2, 1, "tatu", true},
      {"uauaua", 6, 0, "uauaua", false},
      {"ttua", 2, 0, "ttua", false},
      {std::string(500, 't'), 10, 340, std::string(160, 't'), false},
      // Beyond 160 tool entries the oldest tools go, wherever they stand among the others.
      {"tttttu" + tools170.substr(5) + "a", 3, 5, "u" + tools170.substr(10) + "a", false},
      {"ut" + tools170 + "uta", 3, 0, "u" + std::string(159, 't') + "uta", false},
  };
  for (const Case &c : cases) {
    TranscriptPage page = TranscriptWindow::latest(entriesOf(c.roles), c.limit);
    // Only the start of the pattern is printed, as some rows are hundreds of characters long.
    EXPECT_EQ(rolesOf(page.entries), c.window) << c.roles.substr(0, 20) << " limit " << c.limit;
    EXPECT_EQ(page.hasMore, c.hasMore) << c.roles.substr(0, 20);
    if (!page.entries.empty()) {
      EXPECT_EQ(page.entries.front().message.id, std::to_string(c.firstKept))
          << c.roles.substr(0, 20);
    }
  }
}

TEST(TranscriptWindowTest, LimitIsClampedTo1Through40) {
  auto entries = entriesOf(std::string(50, 'u'));
  // Anything below 1 counts as 1, which leaves the newest of the 50 entries, with id 49.
  for (int limit : {0, -5, 1}) {
    TranscriptPage page = TranscriptWindow::latest(entries, limit);
    ASSERT_EQ(page.entries.size(), 1u) << limit;
    EXPECT_EQ(page.entries.front().message.id, "49");
    EXPECT_TRUE(page.hasMore);
  }
  for (int limit : {40, 41, 1000}) {
    EXPECT_EQ(TranscriptWindow::latest(entries, limit).entries.size(), 40u) << limit;
  }
}

TEST(TranscriptWindowTest, IsEnoughCountsOnlyConversationEntries) {
  auto forty = entriesOf(std::string(40, 'a') + std::string(30, 't'));
  // Enough means more than the limit: with exactly 40 conversation entries a reader can't yet tell
  // whether an older one exists. The 30 tool entries don't help.
  EXPECT_FALSE(TranscriptWindow::isEnough(forty, 40));
  EXPECT_TRUE(TranscriptWindow::isEnough(forty, 39));
  auto fortyOne = entriesOf("u" + std::string(40, 'a'));
  EXPECT_TRUE(TranscriptWindow::isEnough(fortyOne, 40));
  // The limit is clamped here too: 1000 becomes 40, and 41 entries exceed it. Below, 0 becomes 1,
  // which two entries exceed.
  EXPECT_TRUE(TranscriptWindow::isEnough(fortyOne, 1000));
  EXPECT_TRUE(TranscriptWindow::isEnough(entriesOf("uu"), 0));
  EXPECT_FALSE(TranscriptWindow::isEnough(entriesOf(std::string(200, 't')), 1));
  // What isEnough accepts always has more in latest.
  EXPECT_TRUE(TranscriptWindow::latest(fortyOne, 40).hasMore);
}

TEST(MessageReaderTest, NativeTaskIdTakesTheRestAfterTheKindsPrefix) {
  struct Case {
    std::string taskId;
    ConnectorKind kind;
    std::optional<std::string> native;
    std::string error;
  };
  // Only the kind and its colon are cut off, so later colons and slashes stay in the native id.
  // There are two different refusals: "codex:" has the right prefix but nothing after it, while
  // "pi" without a colon counts as belonging to another kind.
  const Case cases[] = {
      {"codex:thread-1", ConnectorKind::codex, "thread-1", ""},
      {"acp:my-agent:s/1:x", ConnectorKind::acp, "my-agent:s/1:x", ""},
      {"codex:", ConnectorKind::codex, std::nullopt, "任务 id 不合法：codex:"},
      {"claude:abc", ConnectorKind::codex, std::nullopt, "任务 id 不属于 codex：claude:abc"},
      {"P:abc", ConnectorKind::pi, std::nullopt, "任务 id 不属于 pi：P:abc"},
      {"pi", ConnectorKind::pi, std::nullopt, "任务 id 不属于 pi：pi"},
  };
  for (const Case &c : cases) {
    if (c.native) {
      EXPECT_EQ(nativeTaskId(c.taskId, c.kind), *c.native);
      continue;
    }
    try {
      nativeTaskId(c.taskId, c.kind);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << c.taskId << " was accepted";
    } catch (const ConnectorError &error) {
      // The user sees the same text as the log, so it must not be marked as holding private
      // detail.
      EXPECT_EQ(error.message(), c.error);
      EXPECT_EQ(error.userMessage(), c.error);
      EXPECT_FALSE(error.containsPrivateDetail());
      EXPECT_EQ(error.failureDiagnosis(), std::nullopt);
    }
  }
}

TEST(MessageReaderTest, TranscriptEntryTrimsCutsToolTextAndFindsPathsInAgentText) {
  // 200 characters but 201 code points and 202 bytes, so a cut that counted either of those would
  // shorten it.
  auto tool200 = std::string(199, 'x') + "e\u0301"; // the last character is two code points
  auto entry = transcriptEntry("1", Role::tool, "  " + tool200 + "\n", {}, "t0", true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->message.text, tool200) << "200 characters stay whole";

  std::string thumbs;
  for (int i = 0; i < 201; ++i) {
    thumbs += "\U0001F44D\U0001F3FD"; // one character of two code points
  }
  entry = transcriptEntry("2", Role::tool, thumbs, {}, "t0", false);
  ASSERT_TRUE(entry);
  // Each character is 8 bytes, so 201 of them make 1608 and the first 200 end at byte 1600. The
  // ellipsis comes on top of the 200.
  EXPECT_EQ(entry->message.text, thumbs.substr(0, thumbs.size() / 201 * 200) + "\u2026");

  entry = transcriptEntry("3", Role::user, thumbs, {}, "t0", true);
  EXPECT_EQ(entry->message.text, thumbs) << "only tool texts are cut";

  // Blank or absent text without images gives no entry at all; an image is enough to keep one,
  // with empty text.
  EXPECT_EQ(transcriptEntry("4", Role::agent, " \n\t", {}, "t0", true), std::nullopt);
  EXPECT_EQ(transcriptEntry("4", Role::agent, std::nullopt, {}, "t0", true), std::nullopt);
  auto image = ImageSource::file("/p/a.png");
  entry = transcriptEntry("5", Role::user, " \n", {image}, "2024-05-01T09:30:00Z", true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->message,
            (Message{"5", Role::user, "", "2024-05-01T09:30:00Z", std::nullopt, std::nullopt}));
  EXPECT_EQ(entry->images, std::vector<ImageSource>{image});

  const std::string text = "Saved out/a.png and `b.pdf`\n";
  // The backticks around b.pdf are not part of the candidate. Candidates need both an agent entry
  // and the last argument set to true, as the three checks below show.
  EXPECT_EQ(transcriptEntry("6", Role::agent, text, {}, "t", true)->pathCandidates,
            (std::vector<std::string>{"out/a.png", "b.pdf"}));
  EXPECT_TRUE(transcriptEntry("7", Role::agent, text, {}, "t", false)->pathCandidates.empty());
  EXPECT_TRUE(transcriptEntry("8", Role::user, text, {}, "t", true)->pathCandidates.empty());
  EXPECT_TRUE(transcriptEntry("9", Role::tool, text, {}, "t", true)->pathCandidates.empty());
}

TEST(MessageReaderTest, AddingPathCandidatesAsksOnlyForAgentEntries) {
  auto entries = entriesOf("uatt");
  entries[1].pathCandidates = {"old.png"};
  std::vector<std::string> asked;
  // The callback's answer has two meanings: a text is searched and its result replaces the old
  // candidates, even when nothing is found, while an empty optional leaves them as they were.
  auto result = addingPathCandidates(entries, [&](const TranscriptEntry &entry) {
    asked.push_back(entry.message.id);
    if (entry.message.id == "1") {
      return std::optional<std::string>("no paths here");
    }
    return std::optional<std::string>();
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"1"}));
  ASSERT_EQ(result.size(), entries.size());
  EXPECT_TRUE(result[1].pathCandidates.empty()) << "an empty result replaces";

  entries = entriesOf("aa");
  entries[1].pathCandidates = {"kept.png"};
  result = addingPathCandidates(entries, [](const TranscriptEntry &entry) {
    return entry.message.id == "0" ? std::optional<std::string>("see x.mov") : std::nullopt;
  });
  EXPECT_EQ(result[0].pathCandidates, std::vector<std::string>{"x.mov"});
  EXPECT_EQ(result[1].pathCandidates, std::vector<std::string>{"kept.png"});
}

TEST(MessageReaderTest, TruncateMessageTrimsThenCutsCharacters) {
  EXPECT_EQ(truncateMessage("  short \n", 10), "short");
  EXPECT_EQ(truncateMessage("exactly10!", 10), "exactly10!");
  // The limit counts characters, not bytes, and leaves out the added ellipsis, so a limit of 4
  // gives five characters.
  EXPECT_EQ(truncateMessage(" 你好世界，再见 ", 4), "你好世界\u2026");
  EXPECT_EQ(truncateMessage("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301\u2026");
}

// Supplies only the kind and the entries; messages comes from the base class and is what the test
// below calls. The session name "broken" selects a failure.
class ScriptedReader final : public MessageReader {
public:
  ConnectorKind kind() const override { return ConnectorKind::pi; }
  Awaitable<TranscriptPage> entries(std::string taskId, int limit) override {
    // Runs inside the coroutine, so a refused id surfaces when the result is awaited, not when
    // entries is called.
    std::string session = nativeTaskId(taskId, kind());
    if (session == "broken") {
      throw std::runtime_error("unreadable session file");
    }
    co_return TranscriptWindow::latest(entriesOf("uatta"), limit);
  }
};

TEST(MessageReaderTest, MessagesAreTheEntriesMessagesAndErrorsPassThrough) {
  ScriptedReader reader;
  // In "uatta" the newest conversation entry is at 4 and the one before it at 1, so limit 1 gives
  // entries 2 to 4, tools included.
  MessagePage page = testing::runCoroutine([&] { return reader.messages("pi:s1", 1); });
  EXPECT_TRUE(page.hasMore);
  ASSERT_EQ(page.messages.size(), 3u);
  EXPECT_EQ(page.messages[0].id, "2");
  EXPECT_EQ(page.messages[0].role, Role::tool);
  EXPECT_EQ(page.messages[2].id, "4");

  auto failure =
      testing::runCoroutine([&] { return testing::failureOf(reader.messages("pi:broken", 5)); });
  EXPECT_EQ(testing::describe(failure), "unreadable session file");
  failure =
      testing::runCoroutine([&] { return testing::failureOf(reader.messages("codex:x", 5)); });
  // The error must keep its type on the way through messages, not just its text.
  auto refusal = testing::errorAs<ConnectorError>(failure);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message(), "任务 id 不属于 pi：codex:x");
}

} // namespace
} // namespace kestro
