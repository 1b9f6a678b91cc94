/*
 * Checks three services that move files between this computer and the relay: one uploads the
 * pictures of transcript messages, one downloads the pictures sent with a command, and one uploads
 * a file when it is asked for. Lambdas in place of the relay count or record transfers, which
 * tells a cached answer from a new one. Indexes and keys are real files in a temporary folder, so
 * a second service built on the same index shows what a restart keeps. Where expiry matters the
 * wall time is virtual and moves when the test advances it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>

#include "agent_core/artifacts/AttachmentInbox.hpp"
#include "agent_core/artifacts/FileFetchService.hpp"
#include "agent_core/artifacts/MediaFixtures.hpp"
#include "agent_core/artifacts/MessageAttachmentUploader.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

using testing::TempDir;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---- message attachment uploader ---------------------------------------------------------

TEST(MessageAttachmentUploader, IdsDependOnTheComputerAndTheBytes) {
  const Bytes key(32, 7);
  // The id depends on the agent id, the bytes and the key and on nothing else: the same three give
  // the same id again, and changing any one of them gives another.
  const std::string a = MessageAttachmentUploader::artifactId("agent-a", "picture", key);
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(a, MessageAttachmentUploader::artifactId("agent-a", "picture", key));
  EXPECT_NE(a, MessageAttachmentUploader::artifactId("agent-b", "picture", key));
  EXPECT_NE(a, MessageAttachmentUploader::artifactId("agent-a", "picturf", key));
  EXPECT_NE(a, MessageAttachmentUploader::artifactId("agent-a", "picture", Bytes(32, 8)));
  // The zero byte keeps agent id and bytes apart.
  EXPECT_NE(MessageAttachmentUploader::artifactId("ab", "c", key),
            MessageAttachmentUploader::artifactId("a", "bc", key));

  TempDir dir;
  const auto keyFile = dir / "attachment-id-key";
  // A key file one byte short of 32 is not used: a new key takes its place, and the second load
  // reads that same key back.
  dir.write("attachment-id-key", std::string(31, 'k'));
  const Bytes made = MessageAttachmentUploader::loadOrCreateIdKey(keyFile);
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(MessageAttachmentUploader::loadOrCreateIdKey(keyFile), made);
  // The comparison is exact, so any permission for the group or for others fails it.
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(MessageAttachmentUploader, FiveQueuedUploadsRunTwoAtATime) {
  TempDir dir;
  boost::asio::io_context context;
  auto running = std::make_shared<int>(0);
  auto most = std::make_shared<int>(0);
  auto done = std::make_shared<int>(0);
  // A coroutine reads its lambda's captures through the lambda object, not from its own frame, so
  // the uploader has to live until the last upload has ended. Here drainPending is run to its end
  // before anything goes out of scope.
  RelayUploader uploader = [running, most, done,
                            &context](std::string id, Bytes data,
                                      std::string type) -> Awaitable<ArtifactUploadResponse> {
    *most = std::max(*most, ++*running);
    // Let the other uploads run up to their own slots before this one ends.
    boost::asio::steady_timer timer(context, std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    --*running;
    ++*done;
    // An expiry this far ahead keeps the uploads fresh under the system clock, so the second
    // resolve can use them.
    co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(data.size()),
                                     "2099-01-01T00:00:00Z"};
  };
  auto service = MessageAttachmentUploader::make(
      context.get_executor(), dir / "attachment-index.json", uploader, Clock::system());
  std::vector<TranscriptEntry> entries;
  // Widths 10 to 14 give five different pictures, so no message can borrow the upload of another.
  for (int i = 0; i < 5; ++i) {
    TranscriptEntry entry;
    entry.message.id = "m" + std::to_string(i);
    entry.images.push_back(
        ImageSource{ImageSource::Data{bytes(testing::png(10 + i, 10)), "image/png"}});
    entries.push_back(entry);
  }
  // Six images of one message: at most four, duplicates counted once.
  TranscriptEntry crowded;
  // The widths run 100, 101, 102, 103, 104 and 100 again: five different pictures, one more than a
  // message may carry.
  for (int i = 0; i < 6; ++i) {
    crowded.images.push_back(
        ImageSource{ImageSource::Data{bytes(testing::png(100 + i % 5, 10)), "image/png"}});
  }
  entries.push_back(crowded);
  ResolvedAttachments first = runMain(context, service->resolve(entries, "agent-1"));
  // Resolving does not wait for uploads: it queues them and marks each of the six messages as
  // pending.
  EXPECT_EQ(first.pending, (std::vector<bool>{true, true, true, true, true, true}));
  runMain(context, service->drainPending());
  // Five single pictures and four from the crowded message make nine uploads.
  EXPECT_EQ(*done, 9);
  EXPECT_EQ(*most, 2);
  ResolvedAttachments second = runMain(context, service->resolve(entries, "agent-1"));
  // With the uploads done, the same messages are answered from the index.
  EXPECT_EQ(second.pending, (std::vector<bool>(6, false)));
  ASSERT_TRUE(second.messages[0].attachments);
  // The first message holds the picture made 10 wide, so the results keep the order of the
  // entries.
  EXPECT_EQ(second.messages[0].attachments->at(0).width, 10);
  EXPECT_EQ(second.messages[0].attachments->at(0).contentType, "image/png");
  ASSERT_TRUE(second.messages[5].attachments);
  EXPECT_EQ(second.messages[5].attachments->size(), 4u);
  // The index survives a restart, 0600 and version 2.
  auto again = MessageAttachmentUploader::make(
      context.get_executor(), dir / "attachment-index.json", uploader, Clock::system());
  // One index entry for each of the nine uploads, read from the file by a service that has
  // uploaded nothing itself.
  EXPECT_EQ(again->index().size(), 9u);
  EXPECT_EQ(std::filesystem::status(dir / "attachment-index.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(MessageAttachmentUploader, StaleEntriesOldIndexesAndChangedFilesAreUploadedAfresh) {
  TempDir dir;
  boost::asio::io_context context;
  auto uploads = std::make_shared<std::vector<std::string>>();
  RelayUploader uploader = [uploads](std::string id, Bytes data,
                                     std::string) -> Awaitable<ArtifactUploadResponse> {
    // The ids are kept in order, so the test can compare the first upload with the repeated one.
    // The expiry returned below is deliberately not a date.
    uploads->push_back(id);
    co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(data.size()), "not a date"};
  };
  auto clock = std::make_shared<VirtualClock>();
  clock->setWallNow(WallTime(std::chrono::seconds(1'800'000'000)));
  // An index of version 1 lies there before the service starts; the first finished upload writes
  // the file as version 2.
  dir.write("attachment-index.json", R"({"version":1,"entries":{}})");
  auto service = MessageAttachmentUploader::make(context.get_executor(),
                                                 dir / "attachment-index.json", uploader, clock);
  const auto picture = dir.write("shot.png", testing::png(40, 30));
  TranscriptEntry entry;
  // A file source names a path instead of holding bytes, so the picture can change between the
  // resolve that queues it and the upload that reads it.
  entry.images.push_back(ImageSource::file(picture.string()));

  runMain(context, service->resolve({entry}, "agent-1"));
  // Edited while queued: the upload gives up, and the next resolve queues the new bytes.
  const auto written = std::filesystem::last_write_time(picture);
  dir.write("shot.png", testing::png(41, 30));
  // The time is moved on by hand, because two writes in quick succession could carry the same one
  // and the edit would not show in it.
  std::filesystem::last_write_time(picture, written + std::chrono::seconds(1));
  runMain(context, service->drainPending());
  EXPECT_TRUE(uploads->empty());
  runMain(context, service->resolve({entry}, "agent-1"));
  runMain(context, service->drainPending());
  ASSERT_EQ(uploads->size(), 1u);
  auto stored = nlohmann::json::parse(testing::readFile(dir / "attachment-index.json"));
  EXPECT_EQ(stored["version"], 2);
  // An unreadable expiry lasts seven days; nine minutes before it the image goes up again.
  auto resolved = runMain(context, service->resolve({entry}, "agent-1"));
  // The virtual clock has not moved since the upload, so it still counts as fresh.
  EXPECT_EQ(resolved.pending, std::vector<bool>{false});
  // Of the 10,080 minutes in seven days 10,071 have now passed: the upload has not expired yet but
  // is already too close to it to be used.
  clock->advance(std::chrono::hours(7 * 24) - std::chrono::minutes(9));
  resolved = runMain(context, service->resolve({entry}, "agent-1"));
  EXPECT_EQ(resolved.pending, std::vector<bool>{true});
  runMain(context, service->drainPending());
  // The picture, the agent and the key are unchanged, so the second upload goes out under the same
  // id as the first.
  EXPECT_EQ(*uploads, (std::vector<std::string>{uploads->front(), uploads->front()}));
}

// ---- attachment inbox ------------------------------------------------------------------------

TEST(AttachmentInbox, ChecksCommandIdsAndNamesExtensions) {
  // The longest id allowed has 128 characters. The id becomes the name of a folder, so path
  // separators, a leading dot, blanks, letters outside ASCII and the empty text are refused.
  EXPECT_TRUE(AttachmentInbox::isValidCommandId(std::string(128, 'a')));
  EXPECT_TRUE(AttachmentInbox::isValidCommandId("cmd-1_a.b"));
  for (const std::string &id :
       {std::string(129, 'a'), std::string(".hidden"), std::string("a/b"), std::string("a\\b"),
        std::string("a b"), std::string("caf\xC3\xA9"), std::string()}) {
    EXPECT_FALSE(AttachmentInbox::isValidCommandId(id)) << id;
  }
  // Blanks, letter case and parameters after the semicolon do not count, and both spellings of the
  // JPEG type give "jpg".
  EXPECT_EQ(AttachmentInbox::fileExtension(" IMAGE/JPEG; q=1"), "jpg");
  EXPECT_EQ(AttachmentInbox::fileExtension("image/jpg"), "jpg");
  EXPECT_EQ(AttachmentInbox::fileExtension("image/png"), "png");
  EXPECT_EQ(AttachmentInbox::fileExtension("image/heic"), "heic");
  EXPECT_EQ(AttachmentInbox::fileExtension("image/webp"), "webp");
  EXPECT_EQ(AttachmentInbox::fileExtension("image/gif"), "gif");
  // A type outside the known pictures gives no extension, which leaves the choice to the caller.
  EXPECT_EQ(AttachmentInbox::fileExtension("application/octet-stream"), std::nullopt);
}

TEST(AttachmentInbox, WritesPrivateFilesPerCommandAndRefusesBadInputFirst) {
  TempDir dir;
  auto downloads = std::make_shared<int>(0);
  AttachmentInbox::Download download =
      [downloads](std::string id) -> Awaitable<RelayAPI::Download> {
    ++*downloads;
    if (id == "gone") {
      throw RelayAPIError(404, std::string(RelayAPIError::uploadGone), true);
    }
    // The id's own letters serve as the content, so a written file shows which download filled it.
    co_return RelayAPI::Download{Bytes(id.begin(), id.end()), "image/png"};
  };
  auto inbox = std::make_shared<AttachmentInbox>(dir / "attachments", download, Clock::system());
  auto attachment = [](std::string id, std::string type) {
    return MessageAttachment{std::move(id), std::move(type), 1, std::nullopt, std::nullopt};
  };
  auto failure = [&](std::string command, std::vector<MessageAttachment> list) {
    // An error of another type would also read as "ok" here, so the checks on the files below
    // matter as much as the text.
    auto error = testing::runCoroutine(
        [&] { return testing::failureOf(inbox->receive(command, list, "agent-1")); });
    auto refused = testing::errorAs<AttachmentInboxError>(error);
    return refused ? refused->userMessage() : std::string("ok");
  };
  std::vector<MessageAttachment> five(5, attachment("a", "image/png"));
  // Both the id and the count are wrong here, and the id is reported: it is checked first. The
  // next call has a good id and one picture too many.
  EXPECT_EQ(failure("../x", five), "命令 id 不合法，无法接收图片");
  EXPECT_EQ(failure("cmd", five), "一次最多发 4 张图");
  EXPECT_EQ(*downloads, 0);
  EXPECT_EQ(failure("empty", {}), "ok");
  // An empty list succeeds without leaving a folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "attachments" / "empty"));

  EXPECT_EQ(failure("cmd", {attachment("one", "IMAGE/JPEG; x=1"), attachment("two", "other/x")}),
            "ok");
  // Files are numbered from 1 in the order of the list. The declared type picks the extension,
  // here "jpg", although the download calls itself image/png.
  EXPECT_EQ(testing::readFile(dir / "attachments/cmd/1.jpg"), "one");
  EXPECT_EQ(testing::readFile(dir / "attachments/cmd/2.png"), "two");
  EXPECT_EQ(std::filesystem::status(dir / "attachments/cmd").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(failure("cmd", {attachment("a", "image/png"), attachment("gone", "image/png"),
                            attachment("c", "image/png")}),
            "图片下载失败：图片已过期或不存在");
  // A failure in the middle leaves no partial set. The whole folder goes, including the two files
  // that the earlier call wrote under the same id.
  EXPECT_FALSE(std::filesystem::exists(dir / "attachments" / "cmd"));
}

// ---- file fetch service ------------------------------------------------------------------------

TEST(FileFetchService, KeysByPathSizeAndRoundedMilliseconds) {
  // The time is given in nanoseconds: the last part, 123,600,000, is 123.6 milliseconds and rounds
  // up to 124, where cutting it off would give 123.
  EXPECT_EQ(FileFetchService::cacheKey("/a/b.png", 12, 1'700'000'000'123'600'000),
            "/a/b.png|12|1700000000124");
  EXPECT_EQ(FileFetchService::cacheKey("/a/b.png", 0, 0), "/a/b.png|0|0");
}

class FileFetchTest : public ::testing::Test {
protected:
  FileFetchTest() {
    RelayUploader uploader = [this](std::string id, Bytes data,
                                    std::string type) -> Awaitable<ArtifactUploadResponse> {
      // One entry for each upload, so the length of `sent` tells whether a fetch was answered from
      // the cache.
      sent.push_back(type);
      co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(data.size()),
                                       "2099-01-01T00:00:00Z"};
    };
    clock->setWallNow(WallTime(std::chrono::seconds(1'800'000'000)));
    service =
        FileFetchService::make(context.get_executor(), dir / "fetch-index.json", uploader, clock,
                               {}, [this] { return "fetched-" + std::to_string(++ids); });
  }
  // Fetches the path and turns the outcome into text: "ok", the refusal's message, or "other" for
  // an error of another type.
  std::string fetch(const std::filesystem::path &path) {
    auto error = runMain(context, testing::failureOf(service->fetchPath(path.string())));
    if (!error) {
      return "ok";
    }
    auto refused = testing::errorAs<ArtifactServiceError>(error);
    return refused ? refused->message() : "other";
  }

  boost::asio::io_context context;
  TempDir dir;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  int ids = 0;
  std::vector<std::string> sent;
  // Declared last and so destroyed first: its uploader and id maker reach `sent` and `ids` through
  // the fixture.
  std::shared_ptr<FileFetchService> service;
};

TEST_F(FileFetchTest, ServesImagesByTheirHeaderAndOnlyOnce) {
  // JPEG bytes under a .png name: the type sent follows the header. A side of 2048 is just within
  // the limit, and 900 KiB is below 1 MiB.
  const auto picture = dir.write("shot.png", testing::jpeg(2048, 1536, 0, 900 * 1024));
  EXPECT_EQ(fetch(picture), "ok");
  EXPECT_EQ(fetch(picture), "ok");
  EXPECT_EQ(sent, std::vector<std::string>{"image/jpeg"});
  // Looks up the id of the finished upload without starting another.
  EXPECT_EQ(runMain(context, service->artifactId(picture.string())), "fetched-1");
  // The 500 KiB would pass, but the long side of 3000 is over 2048, and one limit exceeded is
  // enough.
  const auto wide = dir.write("wide.png", testing::png(3000, 2000, 500 * 1024));
  EXPECT_EQ(fetch(wide), "这台电脑没法缩小图片，只能原样传长边不超过 2048、不超过 1 MiB 的图（这张 "
                         "3000×2000、500.0 KB）：wide.png");
  EXPECT_EQ(fetch(dir.write("logo.svg", "<svg/>")), "不支持取回这种文件：logo.svg");
  EXPECT_EQ(fetch(dir.write("fake.pdf", "hello")), "这不是有效的 PDF：fake.pdf");
  // "%PDF-" takes five bytes, so this file has exactly 10 MiB and passes; the next has one byte
  // more and is refused.
  EXPECT_EQ(fetch(dir.write("ok.pdf", "%PDF-" + std::string(10 * 1024 * 1024 - 5, ' '))), "ok");
  EXPECT_EQ(fetch(dir.write("big.pdf", "%PDF-" + std::string(10 * 1024 * 1024 - 4, ' '))),
            "文件太大（10.0 MB），单个文件最多 10 MiB");
  EXPECT_EQ(fetch(dir / "missing.png"), "文件已经不在了：missing.png");
  // A folder gets the same text as a missing file.
  EXPECT_EQ(fetch(dir.path()), "文件已经不在了：" + dir.path().filename().string());
}

TEST_F(FileFetchTest, AnUploadMadeForAnotherPairingIsNotServedAgain) {
  // After a new pairing the relay holds nothing of the old computer: its uploads are stale.
  std::optional<std::string> agent = "agent-old";
  // `agent` is captured by reference, so assigning it below changes the pairing that the service
  // sees.
  auto credentials = [&agent]() -> Awaitable<std::optional<RelayCredentials>> {
    if (!agent) {
      co_return std::nullopt;
    }
    RelayCredentials current;
    current.agentId = *agent;
    co_return current;
  };
  // Set before the first fetch, so that the upload is recorded as made for "agent-old".
  service->uploadsFor(credentials);
  const auto picture = dir.write("shot.png", testing::png(10, 10));
  EXPECT_EQ(fetch(picture), "ok");
  EXPECT_EQ(fetch(picture), "ok");
  EXPECT_EQ(runMain(context, service->artifactId(picture.string())), "fetched-1");

  agent = "agent-new";
  // The file has not changed; the different agent alone makes the earlier upload unusable.
  EXPECT_EQ(runMain(context, service->artifactId(picture.string())), std::nullopt);
  EXPECT_EQ(fetch(picture), "ok");
  EXPECT_EQ(runMain(context, service->artifactId(picture.string())), "fetched-2");
  EXPECT_EQ(sent.size(), 2u);

  // The index read again remembers for whom each upload was made.
  auto reread = FileFetchService::make(context.get_executor(), dir / "fetch-index.json",
                                       RelayUploader{}, clock);
  // The source of credentials is not part of the index and has to be set on the new service too.
  // Its empty uploader is not needed, as the test only looks ids up.
  reread->uploadsFor(credentials);
  EXPECT_EQ(runMain(context, reread->artifactId(picture.string())), "fetched-2");
  agent = "agent-old";
  // The newer upload has replaced the older one in the index, so returning to the first agent does
  // not bring "fetched-1" back.
  EXPECT_EQ(runMain(context, reread->artifactId(picture.string())), std::nullopt);
}

TEST_F(FileFetchTest, ASwappedFileGivesTheChangedTextAndNeverHangs) {
  const auto real = dir.write("real.png", testing::png(10, 10));
  const auto swapped = dir / "swapped.png";
  // The target is a valid picture, so the refusal comes from the link and not from the content.
  std::filesystem::create_symlink(real, swapped);
  EXPECT_EQ(fetch(swapped), "文件在校验之后变了：swapped.png");
  const auto fifo = dir / "fifo.png";
  // Opening a FIFO for reading normally waits for a writer, and this one has none; the fetch has
  // to refuse it without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(fetch(fifo), "文件在校验之后变了：fifo.png");
  // A path through a linked folder opens, but its descriptor lies elsewhere.
  std::filesystem::create_directory_symlink(dir.path(), dir / "via");
  EXPECT_EQ(fetch(dir / "via" / "real.png"), "文件在校验之后变了：real.png");
  // A descriptor the dispatcher opened, swapped for a link before the fetch read it.
  auto opened = System::openRegularFile(real.string());
  ASSERT_TRUE(opened);
  // The descriptor belongs to real.png while the path says other.png, so the two disagree.
  // Ownership of the descriptor moves into the checked file and from there into the fetch.
  CheckedFile checked{(dir / "other.png").string(), std::move(*opened)};
  auto error = runMain(context, testing::failureOf(service->fetch(std::move(checked))));
  EXPECT_EQ(testing::errorAs<ArtifactServiceError>(error)->message(),
            "文件在校验之后变了：other.png");
  // Nothing was sent, although three of the four attempts led to the valid picture.
  EXPECT_TRUE(sent.empty());
}

TEST_F(FileFetchTest, ARefusedVideoIsRefusedAgainFor600Seconds) {
  const auto fake = dir.write("fake.mp4", "a text file with a video name");
  EXPECT_EQ(fetch(fake), "读不出这个视频：fake.mp4");
  // Made a real video in place (same size and time): still refused without being read.
  std::string video = testing::mp4(std::filesystem::file_size(fake));
  // Path, size and time make up the cache key. With size and time kept equal, the new content has
  // the key of the refused file.
  const auto time = std::filesystem::last_write_time(fake);
  dir.write("fake.mp4", video);
  // Put back after the write, which sets a new time and would so give the file a new key.
  std::filesystem::last_write_time(fake, time);
  clock->advance(std::chrono::seconds(599));
  EXPECT_EQ(fetch(fake), "读不出这个视频：fake.mp4");
  // 601 seconds have now passed, just over the 600, so the file is read again and found to be a
  // video.
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(fetch(fake), "ok");
  // The two refusals sent nothing; the last fetch made the single upload.
  EXPECT_EQ(sent, std::vector<std::string>{"video/mp4"});
}

} // namespace
} // namespace kestro
