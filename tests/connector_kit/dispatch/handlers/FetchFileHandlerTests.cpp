// fetchFile: a file an agent mentioned, checked against the task's folder and uploaded.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/handlers/TranscriptFixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using Role = Message::Role;

// Fetches files by message id and path, and checks that an upload happens only when an agent's
// message mentions that file and it really lies in the task's folder. The handler reads the
// transcript again for each request, and after an upload it publishes a page in which the message
// carries the new artifact id. Refusals upload and publish nothing.
class FetchFileHandler : public TranscriptTest {};

TEST_F(FetchFileHandler, AFileTheAgentMentionedIsUploadedFromTheCheckedPath) {
  open();
  subscribe();
  addTask("codex:t1");
  const std::string chart = projectFile("out/chart.png", "chart bytes");
  const std::string secret = (dir / "secret.png").string();
  std::ofstream(secret) << "secret";
  // The link sits inside the project and the agent mentions it, but its target is outside. It is
  // there to show that the resolved path decides.
  fs::create_symlink(secret, fs::path(repo()) / "out" / "link.png");
  std::vector<TranscriptEntry> entries;
  // These 50 entries push the transcript past one page: with the two added below it has 52, more
  // than the 40 that are read.
  for (int n = 0; n < 50; ++n) {
    entries.push_back(FakeMessageReader::entry("u" + std::to_string(n), Role::user, "more"));
  }
  entries.push_back(FakeMessageReader::entry(
      "a1", Role::agent, "see out/chart.png and out/link.png", {"out/chart.png", "out/link.png"}));
  entries.push_back(
      FakeMessageReader::entry("u-last", Role::user, "fetch out/chart.png", {"out/chart.png"}));
  codexReader->entries_ = entries;
  // A request for 10 entries comes first, so that the later check for 40 proves the file fetch
  // ignores the phone's last limit. The page it produces is then thrown away.
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1", 10)).ok);
  pages();

  struct Case {
    std::string messageId;
    std::string path;
    std::string error;
  };
  // In order: a mention by the user instead of the agent, an unknown message, a link that leads
  // out of the project, and an outside file nobody mentioned. They share one text, so the answer
  // does not tell which check failed.
  const Case refusals[] = {
      {"u-last", chart, "这个文件不在对话里"},
      {"missing", chart, "这个文件不在对话里"},
      {"a1", (fs::path(repo()) / "out" / "link.png").string(), "这个文件不在对话里"},
      {"a1", secret, "这个文件不在对话里"},
  };
  int n = 0;
  for (const auto &entry : refusals) {
    const CommandResult result =
        send(fetchFileCommand("r" + std::to_string(n++), "codex:t1", entry.messageId, entry.path));
    EXPECT_EQ(result.error, entry.error) << entry.messageId << " " << entry.path;
    EXPECT_EQ(result.taskId, "codex:t1");
  }
  EXPECT_TRUE(files->uploads.empty());
  EXPECT_TRUE(pages().empty());

  const CommandResult fetched = send(fetchFileCommand("f1", "codex:t1", "a1", chart));
  ASSERT_TRUE(fetched.ok) << fetched.error.value_or("");
  EXPECT_EQ(fetched.taskId, "codex:t1");
  EXPECT_EQ(fetched.artifactId, std::nullopt) << "the id reaches the phone in the page";
  ASSERT_EQ(files->uploads.size(), 1u);
  EXPECT_EQ(files->uploads[0].path, chart);
  EXPECT_EQ(files->uploads[0].content, "chart bytes");
  EXPECT_EQ(codexReader->requests.back().second, 40);

  auto sent = pages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].messages.size(), 40u) << "the fixed page, whatever the phone asked before";
  // The page holds entries 12 to 51 of the 52. The agent's message is entry 50, which puts it at
  // 50 - 12 = 38.
  const auto &agent = sent[0].messages[38];
  ASSERT_EQ(agent.id, "a1");
  ASSERT_TRUE(agent.files);
  EXPECT_EQ(agent.files->front().artifactId, "file-1");
}

TEST_F(FetchFileHandler, FilesOfAWorktreeTaskAreCheckedAgainstTheWorktree) {
  open();
  // The task is added with only this folder, and the store works out from it that it is a
  // worktree. Both folders get a shot.png with different content, so the uploaded bytes tell which
  // one was used.
  const fs::path tree = fs::path(repo()) / ".claude" / "worktrees" / "t1";
  fs::create_directories(tree);
  std::ofstream(tree / "shot.png") << "from the worktree";
  projectFile("shot.png", "from the project");
  addTask("claude:t1", TaskStatus::idle, tree.string());
  ASSERT_EQ(store->task("claude:t1")->worktreePath, tree.string());
  claudeReader->entries_ = {
      FakeMessageReader::entry("a1", Role::agent, "see shot.png", {"shot.png"})};

  // The message says just "shot.png", which is resolved against the worktree. The project's file
  // of the same name therefore does not count as mentioned.
  EXPECT_EQ(send(fetchFileCommand("f1", "claude:t1", "a1", repo() + "/shot.png")).error,
            "这个文件不在对话里");
  ASSERT_TRUE(send(fetchFileCommand("f2", "claude:t1", "a1", (tree / "shot.png").string())).ok);
  EXPECT_EQ(files->uploads.back().content, "from the worktree");
}

TEST_F(FetchFileHandler, FileFetchesNeedTheServiceAndAKnownTask) {
  open();
  EXPECT_EQ(send(fetchFileCommand("f1", "codex:none", "a1", "/x.png")).error,
            "本机没有这个任务：codex:none");
  configuration.files = nullptr;
  auto withoutFiles = CommandDispatcher::make(context.get_executor(), configuration);
  // codex:t1 was never added as a task, yet the answer is about the missing service, so that check
  // comes before the task lookup.
  const CommandResult refused =
      runMain(context, withoutFiles->handle(fetchFileCommand("f2", "codex:t1", "a1", "/x.png")));
  EXPECT_EQ(refused.error, "本机无法取回文件");
  runMain(context, withoutFiles->shutdown());
}

} // namespace
} // namespace kestro::testing
