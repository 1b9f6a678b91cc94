// fetchMessages: transcript pages read, completed into phone messages and published, with one
// refresh when image uploads were still under way.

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

// Requests transcript pages from fake readers and checks both the command's result and the page
// published as an event. A reader supplies entries, a resolver turns their images into
// attachments, and files mentioned by agents are offered with any artifact id already known. If
// images were still uploading, a background wait sends the page once more after they finish.
// pages() takes the events gathered so far, so each call shows only what came since the last.
class FetchMessagesHandler : public TranscriptTest {};

TEST_F(FetchMessagesHandler, PagesAreCutTo40EntriesAndGoOutAsEvents) {
  open();
  subscribe();
  addTask("codex:t1");
  codexReader->entries_ = {FakeMessageReader::entry("m1", Role::user, "hi")};
  codexReader->hasMore = true;
  // Only the upper end is limited: no number and 100 both become 40, while 10, 0 and -5 reach the
  // reader as they are.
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
  // Each of the five requests published its own page, those for 0 and -5 included.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].taskId, "codex:t1");
  EXPECT_EQ(sent[0].agentId, "") << "the phone knows which computer it asked";
  EXPECT_TRUE(sent[0].hasMore);
  EXPECT_EQ(sent[0].fetchedAt, "2024-05-01T09:30:00Z");
  EXPECT_EQ(ids(sent[0]), std::vector<std::string>{"m1"});
}

TEST_F(FetchMessagesHandler, ReadersAreChosenByTaskIdAndTheirConnectorsSwitch) {
  registry->setEnabled(false, ConnectorKind::claude);
  open();
  // No task is added in this test, so these answers come from the id and the connector alone.
  // Claude does have a reader, but its switch is checked first and the reader is never asked.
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
  // codex:t1 is not in the store either, and still its reader is called: reading messages does not
  // need a known task. The reader's own error text is passed on.
  codexReader->failure =
      std::make_exception_ptr(ConnectorError("读不了会话记录", false, std::nullopt));
  EXPECT_EQ(send(fetchMessagesCommand("m9", "codex:t1")).error, "读不了会话记录");
}

TEST_F(FetchMessagesHandler, MessagesKeepWhatThePhoneCanShowAndAgentsOfferTheirFiles) {
  open();
  subscribe();
  addTask("codex:t1");
  const std::string chart = projectFile("out/chart.png");
  projectFile("out/tool.png");
  // Stands for a file fetched before. Its id must appear in the message's file reference again.
  files->fetched[chart] = "file-earlier";
  // A message stays if it has text or an attachment. a1 is only whitespace and is dropped, while
  // a3 has no text but keeps its place through its image. t1 names an existing file, but as a tool
  // message it offers none.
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
  // One entry in the list means the resolver was asked once for the whole page, not once per
  // message.
  EXPECT_EQ(resolver->agentIds, std::vector<std::string>{thisAgent});
  EXPECT_EQ(resolver->drains, 0) << "nothing was pending";
}

TEST_F(FetchMessagesHandler, AResolverThatAnswersTooFewMessagesLeavesTheRestAsTheReaderGaveThem) {
  open();
  subscribe();
  addTask("codex:t1");
  // With three messages and two answers missing, the resolver covers only the first. The other two
  // must come through unchanged instead of being lost or read past the end of the answer.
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

TEST_F(FetchMessagesHandler, APageWithUploadsUnderWayIsSentAgainOnceTheyFinish) {
  open();
  subscribe();
  addTask("codex:t1");
  // The image has no artifact yet and the text is blank, so the message would be dropped as empty
  // if pending uploads did not count.
  resolver->uploading = true;
  codexReader->entries_ = {withImage(FakeMessageReader::entry("a1", Role::agent, " "))};
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1", 5)).ok);
  auto first = pages();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ids(first[0]), std::vector<std::string>{"a1"}) << "kept while its image uploads";

  // Opening the gate ends the wait for the uploads, and runReady() then lets the waiting refresh
  // run on the context.
  resolver->drainGate->open();
  runReady(context);
  auto second = pages();
  // The resolver still reports uploads under way, so a refresh that started another refresh would
  // show up here as a second drain.
  ASSERT_EQ(second.size(), 1u) << "one refresh, though the image still counts as pending";
  // The refresh reads the transcript again with the limit of the first request, 5, not with the
  // default of 40.
  EXPECT_EQ(codexReader->requests.back(), (std::pair<std::string, int>{"codex:t1", 5}));
  EXPECT_EQ(resolver->drains, 1);
}

TEST_F(FetchMessagesHandler, NoRefreshAfterTheConnectorWasSwitchedOff) {
  open();
  subscribe();
  addTask("codex:t1");
  resolver->uploading = true;
  codexReader->entries_ = {withImage(FakeMessageReader::entry("a1", Role::agent, "look"))};
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1")).ok);
  EXPECT_EQ(pages().size(), 1u);

  // The switch goes off between the first page and the end of the uploads, so the refresh has to
  // check it again when it wakes.
  registry->setEnabled(false, ConnectorKind::codex);
  ::testing::internal::CaptureStderr();
  resolver->drainGate->open();
  runReady(context);
  // Ends the capture before the checks below, so their own failure messages reach the real stderr.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pages().empty());
  EXPECT_NE(log.find("[io.kestro.agent:dispatcher] INFO: codex 已停用，不补发 codex:t1 的对话"),
            std::string::npos)
      << log;
}

TEST_F(FetchMessagesHandler, WithoutAResolverMessagesKeepTheirOwnAttachmentsAndNeverRefresh) {
  configuration.attachments = nullptr;
  open();
  subscribe();
  addTask("codex:t1");
  auto entry = withImage(FakeMessageReader::entry("a1", Role::agent, ""));
  entry.message.attachments = std::vector<MessageAttachment>{{"own", "image/png", 3}};
  // a1 brings an attachment of its own and stays. a2 has only an image, which nobody can turn into
  // an attachment without a resolver, so it is left empty and dropped.
  codexReader->entries_ = {entry, withImage(FakeMessageReader::entry("a2", Role::agent, ""))};
  ASSERT_TRUE(send(fetchMessagesCommand("m1", "codex:t1")).ok);
  auto sent = pages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ids(sent[0]), std::vector<std::string>{"a1"});
  runReady(context);
  EXPECT_TRUE(pages().empty());
}

} // namespace
} // namespace kestro::testing
