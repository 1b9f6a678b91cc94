// The upload and download roads of shared files and phone images against kestro-relay-sim, with
// kestro-phone-sim playing the phone.

#include <gtest/gtest.h>

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/artifacts/AttachmentInbox.hpp"
#include "agent_core/artifacts/FileFetchService.hpp"
#include "agent_core/artifacts/MediaFixtures.hpp"
#include "agent_core/artifacts/MessageAttachmentUploader.hpp"
#include "agent_core/relay/RelaySimTesting.hpp"
#include "common/PhoneState.hpp"
#include "connector_kit/files/WorktreeResolver.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"

namespace kestro::testing {
namespace {

// Joins a computer and a phone through one relay process. The computer's services run in this
// process on `context`, and the phone is a separate program that finds its pairing in the state
// saved under `phone`. Tests steer the fixture through `paired`, `nextId` and answers forced on
// the relay.
class RelayRoad : public ::testing::Test {
protected:
  RelayRoad() {
    computer = pairedComputer(context, api, pairKey);
    sim::PhoneState state;
    state.relayURL = relay.url();
    state.pairId = computer.phone.pairId;
    state.clientToken = computer.phone.clientToken;
    // The same key went into pairedComputer above; the phone needs it to open what the computer
    // uploads.
    state.pairKey = pairKey;
    state.agentIds = {computer.credentials.agentId};
    state.save(phone.path());

    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity(computer.credentials.agentId, "Desk", "1.0");
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, Clock::system());
    configuration.clock = Clock::system();
    store = TaskStore::make(context.get_executor(), configuration);
    auto paired = this->paired;
    auto credentials = computer.credentials;
    // The flag is shared and read at each call, so a test can unpair the host midway by setting
    // *paired to false, without rebuilding the services that hold this provider.
    provider = [paired, credentials]() -> Awaitable<std::optional<RelayCredentials>> {
      if (!*paired) {
        co_return std::nullopt;
      }
      co_return credentials;
    };
    uploader = ArtifactUpload::relayUploader(provider, [](const std::string &url) {
      return RelayAPI(url, std::make_shared<BeastHTTPClient>(Clock::system()));
    });
    // Reads nextId when an id is asked for, so a test sets it before each share and knows the
    // artifact's path in advance.
    service = ArtifactService::make(store, uploader, Clock::system(), [this] { return nextId; });
  }
  // Shutdown is a coroutine and needs `context` to run it. The destructor body comes before any
  // member is destroyed, so both the store and the context still exist here.
  ~RelayRoad() override { awaitHere(context, store->shutdown()); }

  // The refusal of sharing the file, or its artifact id.
  std::string share(const std::filesystem::path &file) {
    auto error = awaitHere(
        context, failureOf(service->shareFile("task", file.string(), std::string("Shot"))));
    if (!error) {
      return "shared";
    }
    // A service refusal becomes its status and text, such as "502 ..."; an error of any other type
    // becomes "other", so it cannot pass for an expected refusal.
    auto refused = errorAs<ArtifactServiceError>(error);
    return refused ? std::to_string(refused->status()) + " " + refused->message() : "other";
  }

  // The phone attachments' inbox in `dir`, downloading through the relay.
  std::shared_ptr<AttachmentInbox>
  inboxOver(std::shared_ptr<MessageAttachmentUploader> attachments) const {
    auto api = [](const std::string &url) {
      return RelayAPI(url, std::make_shared<BeastHTTPClient>(Clock::system()));
    };
    return AttachmentInbox::make(dir / "attachments",
                                 AttachmentInbox::relayDownloader(provider, api),
                                 std::move(attachments), Clock::system());
  }

  // Must stay ahead of `api`: members are initialised in declaration order, and `api` takes its
  // URL from the running relay.
  RelaySimProcess relay;
  boost::asio::io_context context;
  RelayAPI api{relay.url(), std::make_shared<BeastHTTPClient>(Clock::system())};
  PairKey pairKey = PairKey::random();
  PairedComputer computer;
  TempDir phone{"kestro-phone"};
  TempDir dir;
  std::shared_ptr<bool> paired = std::make_shared<bool>(true);
  CredentialsProvider provider;
  RelayUploader uploader;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<ArtifactService> service;
  std::string nextId = "shot-1";
};

TEST_F(RelayRoad, ASharedFileReachesThePhoneByteForByteAndRefusalsKeepTheirTexts) {
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal. The
  // 4003 bytes thus contain values that a text conversion on the way would damage.
  const std::string picture = png(64, 48, 4000) + std::string("\x00\xFF\x10", 3);
  const auto file = dir.write("shot.png", picture);
  EXPECT_EQ(share(file), "shared");
  auto fetched = runPhone({"fetch", "shot-1", "--state", phone.path().string()});
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_EQ(fetched.out, picture);

  // A fresh id for each attempt gives it its own path on the relay, so a forced answer hits just
  // the share it is meant for.
  nextId = "shot-2";
  simControl(
      context, relay.url(),
      {{"respond", {{"method", "PUT"}, {"path", "/agent/artifacts/shot-2"}, {"status", 413}}}});
  EXPECT_EQ(share(file), "502 文件超过 Relay 的 10 MiB 上限");
  nextId = "shot-3";
  simControl(context, relay.url(),
             {{"respond",
               {{"method", "PUT"},
                {"path", "/agent/artifacts/shot-3"},
                {"status", 500},
                {"body", "internal"}}}});
  // The relay's body "internal" does not appear: the user's text gives the status alone.
  EXPECT_EQ(share(file), "502 上传到 Relay 失败（HTTP 500）");
  *paired = false;
  nextId = "shot-4";
  EXPECT_EQ(share(file), "503 " + std::string(ArtifactServiceError::notPairedText));
  // Of the four shares only shot-1 succeeded; a refused one must leave no artifact on the task.
  EXPECT_EQ(store->artifacts("task").size(), 1u);
}

TEST_F(RelayRoad, APhoneImageLandsInTheInboxAndIsNeverUploadedAgain) {
  const std::string picture = png(30, 20, 600);
  const auto source = dir.write("from-phone.png", picture);
  auto uploaded = runPhone(
      {"upload", source.string(), "--state", phone.path().string(), "--id", "phone-image-1"});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;

  auto attachments = MessageAttachmentUploader::make(
      context.get_executor(), dir / "attachment-index.json", uploader, Clock::system());
  auto inbox = inboxOver(attachments);
  MessageAttachment sent{"phone-image-1", "image/png", static_cast<std::int64_t>(picture.size()),
                         30, 20};
  auto files = awaitHere(context, inbox->receive("cmd-1", {sent}, computer.credentials.agentId));
  ASSERT_EQ(files.size(), 1u);
  // The file is named by its place in the command, counted from 1, with the extension of its type,
  // and not by the phone's attachment id.
  EXPECT_EQ(files[0], dir / "attachments" / "cmd-1" / "1.png");
  EXPECT_EQ(readFile(files[0]), picture);

  // The agent's transcript quoting the saved file resolves to the phone's own upload at once.
  TranscriptEntry entry;
  // The inbox was built over this same `attachments` object, which is how the uploader already
  // knows the saved image. No drainPending is needed before the answer is final.
  entry.images.push_back(ImageSource::file(files[0].string()));
  auto resolved = awaitHere(context, attachments->resolve({entry}, computer.credentials.agentId));
  EXPECT_EQ(resolved.pending, std::vector<bool>{false});
  ASSERT_TRUE(resolved.messages[0].attachments);
  EXPECT_EQ(resolved.messages[0].attachments->at(0), sent);

  // A missing upload and an unpaired host give the inbox's texts.
  auto gone = awaitHere(
      context, failureOf(inbox->receive("cmd-2", {MessageAttachment{"nope", "image/png", 1}},
                                        computer.credentials.agentId)));
  EXPECT_EQ(errorAs<AttachmentInboxError>(gone)->userMessage(), "图片下载失败：图片已过期或不存在");
  *paired = false;
  // This image was already received for cmd-1, yet a new command still needs credentials, so the
  // unpaired host is refused.
  auto unpaired = awaitHere(context, failureOf(inbox->receive("cmd-3", {sent}, "a")));
  EXPECT_EQ(errorAs<AttachmentInboxError>(unpaired)->userMessage(), "图片下载失败：尚未配对手机");
}

TEST_F(RelayRoad, ATransferCutOffByTheRelayIsReportedAndTheNextTryGetsThrough) {
  // A phone image whose download is cut: the receipt fails and leaves nothing; the next works.
  const std::string picture = png(24, 16, 300);
  auto uploaded = runPhone({"upload", dir.write("phone.png", picture).string(), "--state",
                            phone.path().string(), "--id", "phone-image-2"});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;
  auto attachments = MessageAttachmentUploader::make(
      context.get_executor(), dir / "attachment-index.json", uploader, Clock::system());
  auto inbox = inboxOver(attachments);
  const MessageAttachment sent{"phone-image-2", "image/png",
                               static_cast<std::int64_t>(picture.size())};
  const std::string agentId = computer.credentials.agentId;
  // With a count of 1 the forced drop is used up by the first download, which lets the second
  // receive reach the stored upload.
  simControl(context, relay.url(),
             {{"respond",
               {{"method", "GET"},
                {"path", "/agent/uploads/phone-image-2"},
                {"drop", true},
                {"count", 1}}}});
  auto cut = awaitHere(context, failureOf(inbox->receive("cmd-cut", {sent}, agentId)));
  ASSERT_TRUE(errorAs<AttachmentInboxError>(cut)) << describe(cut);
  EXPECT_EQ(errorAs<AttachmentInboxError>(cut)->kind(), AttachmentInboxError::Kind::downloadFailed);
  EXPECT_FALSE(std::filesystem::exists(dir / "attachments" / "cmd-cut"));
  EXPECT_TRUE(attachments->index().empty());
  // Reuses the command id of the failed receipt, so anything left behind by it would show up here.
  auto files = awaitHere(context, inbox->receive("cmd-cut", {sent}, agentId));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(files[0]), picture);

  // A transcript image whose upload is refused or cut: logged with the reason, kept out of the
  // index, queued again by the next look and then uploaded.
  const std::string shown = png(36, 20, 500);
  // The id follows from the agent, the image bytes and the key kept for this index. Computing it
  // here with the same key gives the upload's path before the upload happens, which the forced
  // answers below need.
  const std::string id = MessageAttachmentUploader::artifactId(
      agentId, shown,
      MessageAttachmentUploader::loadOrCreateIdKey(
          MessageAttachmentUploader::idKeyURL(dir / "attachment-index.json")));
  TranscriptEntry entry;
  entry.images.push_back(
      ImageSource{ImageSource::Data{Bytes(shown.begin(), shown.end()), "image/png"}});
  // The first text ends in a newline, so the log line must stop right after the agent's own
  // wording, with nothing of the relay's body added.
  const std::pair<nlohmann::json, std::string> refusals[] = {
      {{{"status", 429}, {"body", "slow down\n[io.kestro.agent:relay] ERROR: forged"}},
       "图片上传失败 " + id + "：上传太频繁（Relay 限速每小时 120 次），请稍后再试\n"},
      {{{"status", 401}}, "图片上传失败 " + id + "：Relay 拒绝了本机的凭据"},
      {{{"drop", true}}, "图片上传失败 " + id + "：上传到 Relay 失败："},
  };
  for (const auto &[answer, logged] : refusals) {
    SCOPED_TRACE(answer.dump());
    nlohmann::json forced = answer;
    forced["method"] = "PUT";
    forced["path"] = "/agent/artifacts/" + id;
    forced["count"] = 1;
    simControl(context, relay.url(), {{"respond", forced}});
    // resolve only queues the upload and reports it as pending; drainPending then carries it out.
    // The order matters: without a resolve first there would be nothing for the forced answer to
    // meet.
    EXPECT_EQ(awaitHere(context, attachments->resolve({entry}, agentId)).pending,
              std::vector<bool>{true});
    ::testing::internal::CaptureStderr();
    awaitHere(context, attachments->drainPending());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(logged), std::string::npos) << log;
    // The forged second line in the 429 body must not reach the log, where it would look like a
    // genuine entry.
    EXPECT_EQ(log.find("forged"), std::string::npos) << log;
    // Staying out of the index is what makes the next resolve report the image as pending and
    // queue it again.
    EXPECT_FALSE(attachments->index().count(id));
  }
  // Each forced answer was good for one request and has been spent, so this fourth round uploads
  // for real and the resolve after it has nothing pending.
  EXPECT_EQ(awaitHere(context, attachments->resolve({entry}, agentId)).pending,
            std::vector<bool>{true});
  awaitHere(context, attachments->drainPending());
  auto resolved = awaitHere(context, attachments->resolve({entry}, agentId));
  EXPECT_EQ(resolved.pending, std::vector<bool>{false});
  auto fetched = runPhone({"fetch", id, "--state", phone.path().string()});
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_EQ(fetched.out, shown);
}

TEST_F(RelayRoad, AFetchedPDFIsUploadedOnceForThePhone) {
  const std::string document = "%PDF-1.7\n" + std::string(3000, 'd');
  const auto file = dir.write("report.pdf", document);
  // Counts how often the service asks for an id. The generator holds it by reference, so it is
  // declared before the service and outlives it.
  int ids = 0;
  auto fetches = FileFetchService::make(context.get_executor(), dir / "fetch-index.json", uploader,
                                        Clock::system(), {},
                                        [&ids] { return "fetch-" + std::to_string(++ids); });
  EXPECT_EQ(awaitHere(context, fetches->fetchPath(file.string())), "fetch-1");
  // The unchanged file gets its first id back. A second upload would have drawn "fetch-2" and left
  // the counter at 2.
  EXPECT_EQ(awaitHere(context, fetches->fetchPath(file.string())), "fetch-1");
  auto fetched = runPhone({"fetch", "fetch-1", "--state", phone.path().string()});
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_EQ(fetched.out, document);
  EXPECT_EQ(ids, 1);
}

} // namespace
} // namespace kestro::testing
