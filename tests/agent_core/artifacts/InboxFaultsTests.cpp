// What the attachment inbox does when the relay misbehaves or the disk is full: every failure
// ends the receipt with the reason, leaves no file of the command and announces nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent_core/artifacts/AttachmentInbox.hpp"
#include "agent_core/artifacts/MessageAttachmentUploader.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/ContextRun.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"
#include "support/WebSocketTestServer.hpp"

namespace kestro::testing {
namespace {

MessageAttachment image(std::string id) {
  return MessageAttachment{std::move(id), "image/png", 4, std::nullopt, std::nullopt};
}

std::string httpURL(const WebSocketTestServer &server) {
  std::string url = server.url("/");
  return "http" + url.substr(url.find(':'));
}

class InboxAgainstAHostileRelay : public ::testing::Test {
protected:
  // A relay on loopback that answers every request with `status` and `body` (with the relay's
  // version), or, `silent`, reads it and never answers.
  WebSocketTestServer::Options relayAnswering(int status, std::string body, bool silent = false) {
    WebSocketTestServer::Options options;
    options.decide = [status, body, silent, asked = asked](const WebSocketTestServer::Request &) {
      ++*asked;
      return WebSocketTestServer::Answer{status, {{"X-Protocol-Version", "3.9"}}, body, silent};
    };
    return options;
  }

  // Receives one image for "cmd-1" through a relay answering as `server` does; the inbox's
  // refusal text, or "received".
  std::string receiveThrough(const WebSocketTestServer &server, bool silent) {
    const std::string url = httpURL(server);
    RelayCredentials credentials{url,          "agent-1",       "token-1",
                                 std::nullopt, key.base64url(), std::nullopt};
    CredentialsProvider provider = [credentials]() -> Awaitable<std::optional<RelayCredentials>> {
      co_return credentials;
    };
    auto http = std::make_shared<BeastHTTPClient>(clock);
    auto download = AttachmentInbox::relayDownloader(
        provider, [http](const std::string &base) { return RelayAPI(base, http); });
    auto announced = announcements;
    AttachmentInbox inbox(
        dir / "attachments", download, clock,
        [announced](Bytes, MessageAttachment, std::string, WallTime) -> Awaitable<void> {
          ++*announced;
          co_return;
        });
    std::optional<std::exception_ptr> outcome;
    auto run = [&]() -> Awaitable<void> {
      std::vector<MessageAttachment> attachments{image("up-1")};
      auto receiving = inbox.receive("cmd-1", std::move(attachments), "agent-1");
      outcome = co_await failureOf(std::move(receiving));
    };
    *asked = 0;
    boost::asio::co_spawn(context, run, boost::asio::detached);
    // A relay that has the request and stays silent is given up on after the request's
    // time-out, on the clock.
    if (!runUntil(context, [&] { return outcome || (*asked > 0 && clock->sleeperCount() > 0); })) {
      return "hung";
    }
    if (!outcome && silent) {
      clock->advance(RelayAPI::requestTimeout);
    }
    if (!runUntil(context, [&] { return outcome.has_value(); })) {
      return "hung";
    }
    if (!*outcome) {
      return "received";
    }
    auto refused = errorAs<AttachmentInboxError>(*outcome);
    return refused ? refused->userMessage() : "other: " + describe(*outcome);
  }

  TempDir dir;
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  PairKey key = PairKey::random();
  std::shared_ptr<int> announcements = std::make_shared<int>(0);
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
};

TEST_F(InboxAgainstAHostileRelay, EveryBadAnswerFailsTheReceiptWithOneShortLineAndStoresNothing) {
  // The relay's own text may be anything: many lines, megabytes, forged log lines.
  const std::string forged = "internal\n[io.kestro.agent:dispatcher] ERROR: forged\r\n" +
                             std::string(2 * 1024 * 1024, 'x');
  struct Case {
    const char *name;
    WebSocketTestServer::Options options;
    std::string starts; // the start of the refusal
    bool silent = false;
  };
  const Case cases[] = {
      {"a relay error with a huge many-line text", relayAnswering(500, forged),
       "图片下载失败：relay HTTP 500: internal"},
      {"bytes nobody sealed", relayAnswering(200, std::string(200, 'z')),
       "图片下载失败：" + std::string(RelayAPIError::cannotOpen)},
      {"a body beyond the relay's limit",
       relayAnswering(200, std::string(RelayAPI::maxArtifactBytes + 1, 'z')), "图片下载失败："},
      {"no answer at all", relayAnswering(0, "", true), "图片下载失败：", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketTestServer server(c.options);
    const std::string refusal = receiveThrough(server, c.silent);
    EXPECT_EQ(refusal.rfind(c.starts, 0), 0u) << refusal.substr(0, 300);
    EXPECT_EQ(refusal.find_first_of("\r\n"), std::string::npos) << refusal.substr(0, 300);
    EXPECT_LT(refusal.size(), 1024u);
    EXPECT_FALSE(std::filesystem::exists(dir / "attachments" / "cmd-1"));
    EXPECT_EQ(*announcements, 0);
  }
}

// ---- a full disk ---------------------------------------------------------------------------

TEST(InboxOnAFullDisk, ImagesThatCannotBeWrittenFailTheReceiptNamingTheDiskAndAnnounceNothing) {
  TempDir dir;
  boost::asio::io_context context;
  const std::string picture = "\x89PNG bytes of a phone photo";
  AttachmentInbox::Download download = [picture](std::string) -> Awaitable<RelayAPI::Download> {
    co_return RelayAPI::Download{Bytes(picture.begin(), picture.end()), "image/png"};
  };
  RelayUploader neverCalled = [](std::string, Bytes,
                                 std::string) -> Awaitable<ArtifactUploadResponse> {
    ADD_FAILURE() << "nothing is uploaded";
    co_return ArtifactUploadResponse{};
  };
  auto uploader = MessageAttachmentUploader::make(context.get_executor(),
                                                  dir / "index" / "attachment-index.json",
                                                  neverCalled, Clock::system());
  auto inbox = AttachmentInbox::make(dir / "attachments", download, uploader, Clock::system());
  const MessageAttachment sent = image("phone-1");

  System::simulateWriteFailure(dir / "attachments", ENOSPC);
  auto full =
      awaitHere(context, failureOf(inbox->receive("cmd-1", {sent, image("phone-2")}, "agent-1")));
  System::endSimulatedWriteFailure();
  ASSERT_TRUE(errorAs<AttachmentInboxError>(full)) << describe(full);
  EXPECT_EQ(errorAs<AttachmentInboxError>(full)->kind(), AttachmentInboxError::Kind::saveFailed);
  EXPECT_EQ(errorAs<AttachmentInboxError>(full)->userMessage(), "图片保存失败：磁盘已满，没能写入");
  EXPECT_FALSE(std::filesystem::exists(dir / "attachments" / "cmd-1"));
  EXPECT_TRUE(uploader->index().empty());

  // Only the index cannot be written: the images are received all the same, and the uploader
  // knows them for this run.
  System::simulateWriteFailure(dir / "index", ENOSPC);
  ::testing::internal::CaptureStderr();
  auto files = awaitHere(context, inbox->receive("cmd-2", {sent}, "agent-1"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  System::endSimulatedWriteFailure();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), picture);
  EXPECT_EQ(uploader->index().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "index" / "attachment-index.json"));
  EXPECT_NE(log.find("写 attachment-index.json 失败"), std::string::npos) << log;
}

} // namespace
} // namespace kestro::testing
