/*
 * Writes Pi session files into a temporary folder and checks the transcript pages and errors
 * PiMessageReader makes of them. The content tests call the static page function with a session
 * id, while the refusal test goes through the entries coroutine, which takes a full task id and
 * also checks its prefix. A page shows the branch that ends at the file's last entry, cut to the
 * newest entries when a limit is given.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/pi/PiMessageReader.hpp"
#include "connectors/pi/PiSessionFixture.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::pi {
namespace {

using harness::headerLine;
using harness::messageLine;
using harness::PiFolder;

// Passed along with each file written; no expected time depends on it, since messages are dated
// from the file's contents.
const WallTime now = std::chrono::system_clock::now();

// The message fields compared as a whole. Images and path candidates are left out and checked
// separately.
struct Shown {
  std::string id;
  Message::Role role;
  std::string text;
  std::string createdAt;
  bool operator==(const Shown &) const = default;
};

std::vector<Shown> shown(const TranscriptPage &page) {
  std::vector<Shown> out;
  for (const auto &entry : page.entries) {
    out.push_back(
        {entry.message.id, entry.message.role, entry.message.text, entry.message.createdAt});
  }
  return out;
}

TEST(PiMessageReader, ShowsTheBranchAsUserAgentAndToolEntries) {
  // The branch runs from the last entry back through the parents: f, e, d, c, b, a. "dropped" also
  // hangs from a but is not on that path, so it is not shown. The tool result c and the model
  // change e are on it but yield no entry. The tool calls in b become entries of their own, b#1
  // and b#2, with b's time.
  PiFolder folder;
  folder.write(
      "p", "s",
      {R"({"type":"session","id":"s","cwd":"/p"})",
       messageLine(
           "a", {}, "user",
           R"([{"type":"text","text":"look"},{"type":"image","data":"aGk=","mimeType":"image/png"},{"type":"image","data":"aGk=","mimeType":"text/plain"}])",
           R"(,"timestamp":1767225605000)"),
       messageLine("dropped", "a", "assistant", R"("another branch")"),
       R"({"type":"message","id":"b","parentId":"a","timestamp":"2026-01-01T00:00:07Z","message":{"role":"assistant","content":[{"type":"text","text":"Look at out/chart.png now"},{"type":"toolCall","name":"bash","arguments":{"command":"make  test"}},{"type":"toolCall","name":"read","arguments":{"path":"README.md"}}]}})",
       messageLine("c", "b", "toolResult", R"("output")"),
       messageLine("d", "c", "bashExecution", R"("")", R"(,"command":"git  status\n -s")"),
       R"({"type":"model_change","id":"e","parentId":"d"})",
       R"({"type":"message","parentId":"e","message":{"role":"user","content":"no id"}})",
       R"({"type":"message","id":"f","parentId":"e","message":{"role":"user","content":"last"}})"},
      now);
  auto page = PiMessageReader::page(folder.sessions(), "s", 20);
  EXPECT_FALSE(page.hasMore);
  using Role = Message::Role;
  // The header has no time and neither do d and f, so they fall back to the epoch. Entry a has one
  // in milliseconds: 1767225605000 is 2026-01-01T00:00:05Z.
  const std::string start = "1970-01-01T00:00:00Z";
  EXPECT_EQ(shown(page),
            (std::vector<Shown>{
                {"a", Role::user, "look", "2026-01-01T00:00:05Z"},
                {"b", Role::agent, "Look at out/chart.png now", "2026-01-01T00:00:07Z"},
                {"b#1", Role::tool, "bash: make test", "2026-01-01T00:00:07Z"},
                {"b#2", Role::tool, "read README.md", "2026-01-01T00:00:07Z"},
                {"d", Role::tool, "$ git status -s", start},
                {"f", Role::user, "last", start},
            }));
  ASSERT_EQ(page.entries[0].images.size(), 1u); // the text/plain block is refused
  EXPECT_EQ(page.entries[1].pathCandidates, std::vector<std::string>{"out/chart.png"});

  // Entries without an id are named after their branch position; the header's time dates
  // entries without one of their own.
  folder.write("p", "t",
               {headerLine("t", "/p", "2026-02-02T10:00:00Z"), R"({"type":"x"})", R"({"type":"x"})",
                R"({"type":"x"})",
                R"({"type":"message","message":{"role":"assistant","content":"see a.txt"}})"},
               now);
  // Positions count from 0 after the header: the three entries of type x take 0 to 2, which makes
  // the message entry-3.
  auto positions = PiMessageReader::page(folder.sessions(), "t", 20);
  EXPECT_EQ(shown(positions),
            (std::vector<Shown>{{"entry-3", Role::agent, "see a.txt", "2026-02-02T10:00:00Z"}}));
}

TEST(PiMessageReader, ScansOnlyTheShownAgentEntriesForPaths) {
  PiFolder folder;
  std::vector<std::string> lines{headerLine("s", "/p")};
  std::optional<std::string> parent;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string role = i % 2 == 0 ? "user" : "assistant";
    lines.push_back(messageLine(id, parent, role, "\"see file" + std::to_string(i) + ".png\""));
    // Links each message to the one before, so the branch of the last holds all six. With a limit
    // of 2 the page shows m4 and m5 and reports more; of these only m5 is the agent's.
    parent = id;
  }
  folder.write("p", "s", lines, now);
  auto page = PiMessageReader::page(folder.sessions(), "s", 2);
  EXPECT_TRUE(page.hasMore);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].message.id, "m4");
  EXPECT_EQ(page.entries[1].pathCandidates, std::vector<std::string>{"file5.png"});
}

TEST(PiMessageReader, RefusesWhatItCannotRead) {
  PiFolder folder;
  // The file exists but starts with a message where the session header belongs, so it is refused
  // for its format and not as missing.
  folder.write("p", "bad", {"{\"type\":\"message\"}"}, now);
  // "pi:" has the right prefix with nothing after it, and gets a different message from an id of
  // another family.
  const struct {
    std::string taskId;
    std::string expected;
  } cases[] = {
      {"pi:missing", "没找到这个 Pi 会话的记录文件"},
      {"pi:bad", "Pi 会话记录的格式认不出来"},
      {"hermes:x", "任务 id 不属于 pi：hermes:x"},
      {"pi:", "任务 id 不合法：pi:"},
  };
  // The lambda refers to `folder`, which is declared first and therefore outlives the reader.
  PiMessageReader reader([&folder] { return PiPaths{folder.agentDirectory()}; });
  for (const auto &scenario : cases) {
    // The failure is carried out of the coroutine as an exception pointer, so its type and message
    // can be checked here.
    auto failure = ::kestro::testing::runCoroutine([&]() -> Awaitable<std::exception_ptr> {
      co_return co_await ::kestro::testing::failureOf(reader.entries(scenario.taskId, 10));
    });
    auto error = ::kestro::testing::errorAs<ConnectorError>(failure);
    // Stops the test before `error` is dereferenced if the failure was of another type or there
    // was none.
    ASSERT_TRUE(error) << scenario.taskId;
    EXPECT_EQ(error->message(), scenario.expected);
  }
}

} // namespace
} // namespace kestro::pi
