/*
 * Sends fetch-messages and fetch-file commands to a running dispatcher and checks two outcomes:
 * the command result, and the transcript pages that arrive separately as events. The reader fakes
 * supply entries and record the limit they were asked for, while the resolver and file fakes stand
 * behind attachments and uploads. Settings in configuration have to be changed before open(), or
 * handed to a dispatcher the test builds itself. Reading pages uses them up, so the place of a
 * pages() call decides which events the next check can see.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using Role = Message::Role;

class MessageFetch : public DispatcherTest {
protected:
  // The transcript pages published since the last call.
  std::vector<TaskMessages> pages() {
    std::vector<TaskMessages> out;
    for (const auto &event : delivered(Event::Kind::taskMessages)) {
      out.push_back(*event.taskMessages);
    }
    return out;
  }

  static std::vector<std::string> ids(const TaskMessages &page) {
    std::vector<std::string> out;
    for (const auto &message : page.messages) {
      out.push_back(message.id);
    }
    return out;
  }

  // A file in the project folder, by its path relative to it.
  std::string projectFile(const std::string &relative, const std::string &content = "png") {
    const fs::path path = fs::path(repo()) / relative;
    // An output stream does not create folders, and a failed write would go unnoticed here, so the
    // parent has to exist first.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }

  // Adds the image to the entry's own list, not to message.attachments; turning one into the other
  // is left to the resolver.
  TranscriptEntry withImage(TranscriptEntry entry) {
    entry.images.push_back(ImageSource::file("/pictures/a.png"));
    return entry;
  }
};

TEST_F(MessageFetch, PagesAreCutTo40EntriesAndGoOutAsEvents) {
  open();
  subscribe();
  addTask("codex:t1");
  codexReader->entries_ = {FakeMessageReader::entry("m1", Role::user, "hi")};
  codexReader->hasMore = true;
  // The limit has an upper bound and no lower one: no limit and 100 both reach the reader as 40,
  // while 10, 0 and -5 arrive unchanged.
  const std::pair<std::optional<std::int64_t>, int> cases[] = {
      {std::nullopt, 40}, {100, 40}, {10, 10}, {0, 0}, {-5, -5}};
  int n = 0;
  for (const auto &[asked, passed] : cases) {
    const CommandResult result =
        send(fetchMessagesCommand("m" + std::to_string(n++), "codex:t1", asked));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.taskId, "codex:t1");
    EXPECT_EQ(codexReader->requests.back().second, passed);
  }
  auto sent = pages();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].taskId, "codex:t1");
  EXPECT_EQ(sent[0].agentId, "") << "the phone knows which computer it asked";
  EXPECT_TRUE(sent[0].hasMore);
  EXPECT_EQ(sent[0].fetchedAt, "2024-05-01T09:30:00Z");
  EXPECT_EQ(ids(sent[0]), std::vector<std::string>{"m1"});
}

TEST_F(MessageFetch, ReadersAreChosenByTaskIdAndTheirConnectorsSwitch) {
  registry->setEnabled(false, ConnectorKind::claude);
  open();
  // Three different stages refuse: "foo" names no source before a colon, "hermes" is a known
  // source without a reader, and "claude" has a reader whose connector was switched off above.
  const std::pair<std::string, std::string> cases[] = {
      {"foo", "无法识别的任务 id：foo"},
      {"hermes:t1", "本机读不了 hermes 的对话记录"},
      {"claude:t1", "claude 连接器已停用"},
  };
  int n = 0;
  for (const auto &[taskId, error] : cases) {
    const CommandResult result = send(fetchMessagesCommand("m" + std::to_string(n++), taskId));
    EXPECT_EQ(result.error, error);
    EXPECT_EQ(result.taskId, taskId);
  }
  EXPECT_TRUE(claudeReader->requests.empty());
  // An exception from the reader becomes the error text of the result. The test adds no task, so a
  // transcript can be read without the store knowing the task.
  codexReader->failure =
      std::make_exception_ptr(ConnectorError("读不了会话记录", false, std::nullopt));
  EXPECT_EQ(send(fetchMessagesCommand("m9", "codex:t1")).error, "读不了会话记录");
}

TEST_F(MessageFetch, MessagesKeepWhatThePhoneCanShowAndAgentsOfferTheirFiles) {
  open();
  subscribe();
  addTask("codex:t1");
  const std::string chart = projectFile("out/chart.png");
  // This file exists as well, so a missing file cannot be the reason why the tool message offers
  // nothing.
  projectFile("out/tool.png");
  files->fetched[chart] = "file-earlier";
  // Neither a1 nor a3 has visible text, but a3 has an image and stays while a1 is dropped. That
  // leaves u1, t1, a2 and a3 at indexes 0 to 3, which the checks below use.
  codexReader->entries_ = {
      FakeMessageReader::entry("u1", Role::user, "draw it"),
      FakeMessageReader::entry("t1", Role::tool, "wrote out/tool.png", {"out/tool.png"}),
      FakeMessageReader::entry("a1", Role::agent, "  \n "),
      FakeMessageReader::entry("a2", Role::agent, "see out/chart.png", {"out/chart.png"}),
      withImage(FakeMessageReader::entry("a3", Role::agent, "")),
  };
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1")).ok);
  auto sent = pages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ids(sent[0]), (std::vector<std::string>{"u1", "t1", "a2", "a3"}));
  EXPECT_EQ(sent[0].messages[1].files, std::nullopt) << "only agent messages offer files";
  ASSERT_TRUE(sent[0].messages[2].files);
  const auto &ref = sent[0].messages[2].files->front();
  EXPECT_EQ(ref.path, chart);
  EXPECT_EQ(ref.artifactId, "file-earlier");
  ASSERT_TRUE(sent[0].messages[3].attachments);
  EXPECT_EQ(sent[0].messages[3].attachments->front().artifactId, "img-a3-0");
  EXPECT_EQ(resolver->agentIds, std::vector<std::string>{thisAgent});
  EXPECT_EQ(resolver->drains, 0) << "nothing was pending";
}

TEST_F(MessageFetch, AResolverThatAnswersTooFewMessagesLeavesTheRestAsTheReaderGaveThem) {
  open();
  subscribe();
  addTask("codex:t1");
  // With three messages and an answer short by two, one comes back resolved. The page still has to
  // hold all three in order, with a2 and a3 taken from the reader's list.
  resolver->shortBy = 2;
  codexReader->entries_ = {withImage(FakeMessageReader::entry("a1", Role::agent, "one")),
                           FakeMessageReader::entry("a2", Role::agent, "two"),
                           FakeMessageReader::entry("a3", Role::agent, "three")};
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1")).ok);
  auto sent = pages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ids(sent[0]), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_TRUE(sent[0].messages[0].attachments);
}

TEST_F(MessageFetch, APageWithUploadsUnderWayIsSentAgainOnceTheyFinish) {
  open();
  subscribe();
  addTask("codex:t1");
  resolver->uploading = true;
  codexReader->entries_ = {withImage(FakeMessageReader::entry("a1", Role::agent, " "))};
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1", 5)).ok);
  // Takes the first page out before the gate opens, so the next call to pages() can return nothing
  // but the refresh.
  auto first = pages();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ids(first[0]), std::vector<std::string>{"a1"}) << "kept while its image uploads";

  resolver->drainGate->open();
  runReady(context);
  auto second = pages();
  ASSERT_EQ(second.size(), 1u) << "one refresh, though the image still counts as pending";
  // The refresh reads the transcript again with the limit of the original command, 5, and not with
  // the default of 40.
  EXPECT_EQ(codexReader->requests.back(), (std::pair<std::string, int>{"codex:t1", 5}));
  EXPECT_EQ(resolver->drains, 1);
}

TEST_F(MessageFetch, NoRefreshAfterTheConnectorWasSwitchedOff) {
  open();
  subscribe();
  addTask("codex:t1");
  resolver->uploading = true;
  codexReader->entries_ = {withImage(FakeMessageReader::entry("a1", Role::agent, "look"))};
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1")).ok);
  EXPECT_EQ(pages().size(), 1u);

  // The refresh is still waiting at the gate when the connector goes off, so the switch has to be
  // checked again after the uploads finish. Stderr is captured before the gate opens because the
  // log line is written during runReady.
  registry->setEnabled(false, ConnectorKind::codex);
  ::testing::internal::CaptureStderr();
  resolver->drainGate->open();
  runReady(context);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pages().empty());
  EXPECT_NE(log.find("[io.kestro.agent:dispatcher] INFO: codex 已停用，不补发 codex:t1 的对话"),
            std::string::npos)
      << log;
}

TEST_F(MessageFetch, WithoutAResolverMessagesKeepTheirOwnAttachmentsAndNeverRefresh) {
  configuration.attachments = nullptr;
  open();
  subscribe();
  addTask("codex:t1");
  auto entry = withImage(FakeMessageReader::entry("a1", Role::agent, ""));
  entry.message.attachments = std::vector<MessageAttachment>{{"own", "image/png", 3}};
  // Both messages have empty text. a1 stays because it brings a finished attachment; a2 has just
  // an image source, which nothing here can turn into an attachment, so it is dropped.
  codexReader->entries_ = {entry, withImage(FakeMessageReader::entry("a2", Role::agent, ""))};
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1")).ok);
  auto sent = pages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ids(sent[0]), std::vector<std::string>{"a1"});
  runReady(context);
  EXPECT_TRUE(pages().empty());
}

TEST_F(MessageFetch, AFileTheAgentMentionedIsUploadedFromTheCheckedPath) {
  open();
  subscribe();
  addTask("codex:t1");
  const std::string chart = projectFile("out/chart.png", "chart bytes");
  const std::string secret = (dir / "secret.png").string();
  std::ofstream(secret) << "secret";
  // The link lies inside the project and its target outside, so a check of the path's text alone
  // would accept it.
  fs::create_symlink(secret, fs::path(repo()) / "out" / "link.png");
  std::vector<TranscriptEntry> entries;
  // The list grows to 52 entries: u0 to u49, then a1 and u-last. A page of 40 holds u12 to u49
  // followed by those two, which puts a1 at index 38.
  for (int n = 0; n < 50; ++n) {
    entries.push_back(FakeMessageReader::entry("u" + std::to_string(n), Role::user, "more"));
  }
  entries.push_back(FakeMessageReader::entry(
      "a1", Role::agent, "see out/chart.png and out/link.png", {"out/chart.png", "out/link.png"}));
  entries.push_back(
      FakeMessageReader::entry("u-last", Role::user, "fetch out/chart.png", {"out/chart.png"}));
  codexReader->entries_ = entries;
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1", 10)).ok);
  // Discards the page of this fetch, so that the check after the refusals sees just what they
  // published.
  pages();

  struct Case {
    std::string messageId;
    std::string path;
    std::string error;
  };
  // One answer covers four reasons: a user message named the file, the message id does not exist,
  // the link leads out of the project, and the secret path was never mentioned.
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
  const auto &agent = sent[0].messages[38];
  ASSERT_EQ(agent.id, "a1");
  ASSERT_TRUE(agent.files);
  EXPECT_EQ(agent.files->front().artifactId, "file-1");
}

TEST_F(MessageFetch, FilesOfAWorktreeTaskAreCheckedAgainstTheWorktree) {
  open();
  const fs::path tree = fs::path(repo()) / ".claude" / "worktrees" / "t1";
  // Both folders get a shot.png with different content, so the uploaded bytes tell which folder
  // the relative path was resolved against.
  fs::create_directories(tree);
  std::ofstream(tree / "shot.png") << "from the worktree";
  projectFile("shot.png", "from the project");
  addTask("claude:t1", TaskStatus::idle, tree.string());
  ASSERT_EQ(store->task("claude:t1")->worktreePath, tree.string());
  claudeReader->entries_ = {
      FakeMessageReader::entry("a1", Role::agent, "see shot.png", {"shot.png"})};

  // Refused although the file exists and the worktree itself lies inside the project.
  EXPECT_EQ(send(fetchFileCommand("f1", "claude:t1", "a1", repo() + "/shot.png")).error,
            "这个文件不在对话里");
  ASSERT_TRUE(send(fetchFileCommand("f2", "claude:t1", "a1", (tree / "shot.png").string())).ok);
  EXPECT_EQ(files->uploads.back().content, "from the worktree");
}

TEST_F(MessageFetch, FileFetchesNeedTheServiceAndAKnownTask) {
  open();
  EXPECT_EQ(send(fetchFileCommand("f1", "codex:none", "a1", "/x.png")).error,
            "本机没有这个任务：codex:none");
  // The dispatcher opened above was made with the file service; a second one is built from the
  // changed configuration. codex:t1 was never added, yet the answer names the missing service, so
  // that check comes before the task lookup.
  configuration.files = nullptr;
  auto withoutFiles = CommandDispatcher::make(context.get_executor(), configuration);
  const CommandResult refused =
      runMain(context, withoutFiles->handle(fetchFileCommand("f2", "codex:t1", "a1", "/x.png")));
  EXPECT_EQ(refused.error, "本机无法取回文件");
  // This dispatcher is local to the test, so the test shuts it down before it goes out of scope.
  runMain(context, withoutFiles->shutdown());
}

TEST_F(MessageFetch, ImagesNeedAConnectorThatTakesThemAndAnInbox) {
  configuration.inbox = nullptr;
  open();
  addTask("codex:t1");
  addTask("hermes:t1");
  // A list that is present but empty counts as no images, so this follow-up passes without an
  // inbox.
  Command::FollowUp none{"hermes:t1", "hi", std::vector<MessageAttachment>{}};
  EXPECT_TRUE(send(Command::makeFollowUp(none, "2024-05-01T09:29:00Z", "f1", thisAgent)).ok);
  Command::FollowUp image{"codex:t1", "hi",
                          std::vector<MessageAttachment>{{"img", "image/png", 3}}};
  const CommandResult refused =
      send(Command::makeFollowUp(image, "2024-05-01T09:29:00Z", "f2", thisAgent));
  EXPECT_EQ(refused.error, "本机无法接收图片");
  EXPECT_EQ(refused.taskId, "codex:t1");
}

} // namespace
} // namespace kestro::testing
