/*
 * Checks how files, pictures and links become artifacts of a task, and which text and status a
 * failed share ends with. A recorder stands in for the relay: it keeps what it is sent, or throws
 * a preset exception. Some tests call static helpers directly; the fixture puts a real task store,
 * a fixed wall time and counted ids around the service. A share runs to its end on the fixture's
 * context before the test looks at the store and the recorded calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/artifacts/MediaFixtures.hpp"
#include "connector_kit/files/WorktreeResolver.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

using testing::TempDir;

// An uploader that records what it is given, or throws what the test sets.
struct RecordingUploader {
  struct Call {
    std::string id;
    Bytes data;
    std::string contentType;
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<std::exception_ptr> failure = std::make_shared<std::exception_ptr>();

  RelayUploader uploader() const {
    // Copies of the shared pointers are captured instead of `this`, so a failure set after the
    // uploader was handed out still takes effect on its next call.
    auto calls = this->calls;
    auto failure = this->failure;
    return [calls, failure](std::string id, Bytes data,
                            std::string contentType) -> Awaitable<ArtifactUploadResponse> {
      if (*failure) {
        std::rethrow_exception(*failure);
      }
      // Read before `data` is moved into the record.
      const auto size = static_cast<std::int64_t>(data.size());
      calls->push_back({id, std::move(data), contentType});
      co_return ArtifactUploadResponse{id, size, "2030-01-01T00:00:00Z"};
    };
  }
};

// Sends one byte through an uploader that throws `thrown`. `status` is written only when the
// result is an ArtifactServiceError; otherwise the returned text matches no expected message and
// the comparison fails.
std::string sendFailure(std::exception_ptr thrown, int *status) {
  RecordingUploader relay;
  *relay.failure = thrown;
  auto error = testing::runCoroutine([&] {
    return testing::failureOf(ArtifactUpload::send(relay.uploader(), "id", Bytes{1}, "x/y"));
  });
  auto refusal = testing::errorAs<ArtifactServiceError>(error);
  if (!refusal) {
    return "not an ArtifactServiceError";
  }
  *status = refusal->status();
  return refusal->message();
}

TEST(ArtifactUpload, SendWritesEveryFailureAsARefusal) {
  struct Case {
    std::exception_ptr thrown;
    std::string message;
    int status;
  };
  // Relay failures end as 502 whatever status the relay gave. A 413 keeps the relay's own text if
  // it has one, while a 500 drops "boom" and shows the number. An ArtifactServiceError passes
  // through with its text and status, as 418 and 503 show; a plain exception has its message
  // appended.
  const Case cases[] = {
      {std::make_exception_ptr(RelayAPIError(413, "")), "文件超过 Relay 的 10 MiB 上限", 502},
      {std::make_exception_ptr(RelayAPIError(413, "too big here")), "too big here", 502},
      {std::make_exception_ptr(RelayAPIError(500, "boom")), "上传到 Relay 失败（HTTP 500）", 502},
      {std::make_exception_ptr(RelayAPIError(0, "no key")), "上传到 Relay 失败（HTTP 0）", 502},
      {std::make_exception_ptr(RelayAPIError(403, "")),
       "Relay 拒绝了本机的凭据：配对可能已被撤销，请在电脑上重新配对", 502},
      {std::make_exception_ptr(RelayAPIError(409, "")), "产物 id 冲突，请重试一次", 502},
      {std::make_exception_ptr(RelayAPIError(429, "")),
       "上传太频繁（Relay 限速每小时 120 次），请稍后再试", 502},
      {std::make_exception_ptr(ProtocolIncompatibility::relayOutdated()),
       "Relay 版本太旧，低于这版 Kestro 的要求，请先升级 Relay", 502},
      {std::make_exception_ptr(ArtifactServiceError("kept", 418)), "kept", 418},
      {std::make_exception_ptr(ArtifactServiceError::notPaired()),
       std::string(ArtifactServiceError::notPairedText), 503},
      {std::make_exception_ptr(std::runtime_error("socket closed")),
       "上传到 Relay 失败：socket closed", 502},
  };
  for (const auto &c : cases) {
    int status = 0;
    EXPECT_EQ(sendFailure(c.thrown, &status), c.message);
    EXPECT_EQ(status, c.status) << c.message;
  }
}

TEST(ArtifactUpload, AnUnpairedUploaderContactsNobody) {
  bool asked = false;
  CredentialsProvider none = []() -> Awaitable<std::optional<RelayCredentials>> {
    co_return std::nullopt;
  };
  // Missing credentials end the upload before this factory is asked for a client, so `asked` stays
  // false.
  auto uploader = ArtifactUpload::relayUploader(none, [&](const std::string &url) {
    asked = true;
    return RelayAPI(url, nullptr);
  });
  auto error = testing::runCoroutine(
      [&] { return testing::failureOf(ArtifactUpload::send(uploader, "id", Bytes{1}, "x/y")); });
  EXPECT_EQ(testing::errorAs<ArtifactServiceError>(error), ArtifactServiceError::notPaired());
  EXPECT_FALSE(asked);
}

TEST(ArtifactServiceText, TitlesKeepTheFilesExtension) {
  const std::string eightyFive(85, 'q');
  struct Case {
    std::optional<std::string> title;
    std::string path;
    std::string expected;
  };
  // The file's extension is added unless the title already ends in an equivalent one: "photo.JPEG"
  // stands for a .jpg, but "Notes.txt" on a .md file becomes "Notes.txt.md". A blank or missing
  // title falls back to the file name. The 85 letters are cut to 76, so that with ".pdf" the title
  // has 80 characters.
  const Case cases[] = {
      {"Q3", "/d/report.pdf", "Q3.pdf"},
      {"photo.JPEG", "/d/photo.jpg", "photo.JPEG"},
      {"  ", "/d/report.pdf", "report.pdf"},
      {std::nullopt, "/d/report.pdf", "report.pdf"},
      {eightyFive, "/d/report.pdf", std::string(76, 'q') + ".pdf"},
      {"Backup", "/d/archive.tar-gz", "Backup"},
      {"Notes.txt", "/d/notes.md", "Notes.txt.md"},
      {"Readme", "/d/README", "Readme"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ArtifactService::fileTitle(c.title, c.path), c.expected) << c.path;
  }
  for (std::string_view host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "[::1]", "::1",
                                "0.0.0.0", "app.localhost"}) {
    EXPECT_TRUE(ArtifactService::isLoopbackHost(host)) << host;
  }
  // A leading "localhost" label does not make a host local, nor does a private network address or
  // an IPv6 address next to ::1.
  for (std::string_view host : {"example.com", "localhost.example.com", "10.0.0.1", "[::2]"}) {
    EXPECT_FALSE(ArtifactService::isLoopbackHost(host)) << host;
  }
}

class ArtifactServiceTest : public ::testing::Test {
protected:
  ArtifactServiceTest() {
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, Clock::system());
    configuration.clock = Clock::system();
    store = TaskStore::make(context.get_executor(), configuration);
    // Copied into the mutable lambda below, which counts on its own from "id-1".
    int next = 0;
    auto clock = std::make_shared<VirtualClock>();
    // This second count is 2027-01-15T08:00:00Z, the creation time expected of shared artifacts
    // below.
    clock->setWallNow(WallTime(std::chrono::seconds(1'800'000'000)));
    service = ArtifactService::make(store, relay.uploader(), clock,
                                    [next]() mutable { return "id-" + std::to_string(++next); });
  }
  // Runs while the context still exists, since members are destroyed after this body.
  ~ArtifactServiceTest() override { runMain(context, store->shutdown()); }

  // The refusal of a share, or "ok".
  template <typename F> std::string refusal(F share) {
    auto error = runMain(context, testing::failureOf(share()));
    if (!error) {
      return "ok";
    }
    auto refused = testing::errorAs<ArtifactServiceError>(error);
    return refused ? refused->message() : "other error";
  }
  std::string file(const std::string &path, std::optional<std::string> title = {}) {
    return refusal([&] { return service->shareFile("task", path, title); });
  }
  std::string link(const std::string &url) {
    return refusal([&] { return service->shareLink("task", url, std::nullopt); });
  }

  // Declared ahead of the store, which is built on its executor, so that it is destroyed after it.
  boost::asio::io_context context;
  TempDir dir;
  RecordingUploader relay;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<ArtifactService> service;
};

TEST_F(ArtifactServiceTest, SharesFilesWithinTheLimitFromOneDescriptor) {
  // Exactly the limit passes and one byte more is refused.
  const auto exact = dir.write("exact.bin", std::string(ArtifactService::maxFileBytes, 'a'));
  const auto over = dir.write("over.bin", std::string(ArtifactService::maxFileBytes + 1, 'a'));
  const auto picture = dir.write("shot.PNG", testing::png(10, 10));
  EXPECT_EQ(file("  " + exact.string() + "\n"), "ok");
  EXPECT_EQ(file(over.string()),
            "文件太大（10.0 MB），单个产物最多 10 MiB。可以先压缩或截取一部分");
  EXPECT_EQ(file(picture.string(), "Screen"), "ok");
  auto artifacts = store->artifacts("task");
  ASSERT_EQ(artifacts.size(), 2u);
  // The later share comes first in the store's list, whereas the relay's calls keep the order of
  // sending: the picture is artifact 0 but call 1.
  EXPECT_EQ(artifacts[0].kind, ArtifactKind::image);
  EXPECT_EQ(artifacts[0].title, "Screen");
  EXPECT_EQ(artifacts[0].createdAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(artifacts[1].kind, ArtifactKind::file);
  EXPECT_EQ(artifacts[1].size, static_cast<std::int64_t>(ArtifactService::maxFileBytes));
  EXPECT_EQ(relay.calls->at(1).contentType, "image/png");

  EXPECT_EQ(file(""), "缺少 path");
  EXPECT_EQ(file("notes.txt"), "path 必须是绝对路径：notes.txt");
  // A drive letter without a slash behind it does not make a path absolute.
  EXPECT_EQ(file("C:notes.txt"), "path 必须是绝对路径：C:notes.txt");
  EXPECT_EQ(file((dir / "missing.txt").string()), "文件不存在：" + (dir / "missing.txt").string());
  // The "sub/.." part is folded away before the path is shown.
  EXPECT_EQ(file((dir / "sub/../missing.txt").string()),
            "文件不存在：" + (dir / "missing.txt").string());
  EXPECT_EQ(file(dir.path().string()),
            dir.path().string() + " 是目录。要把静态网页给手机看，请用 share_preview 的 directory");
  // A FIFO is refused at once instead of hanging the read.
  const auto fifo = dir / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(file(fifo.string()), "读不了文件 " + fifo.string() + "：不是普通文件");
  // The two accepted files are the only uploads; no refusal reached the relay.
  EXPECT_EQ(relay.calls->size(), 2u);
}

TEST_F(ArtifactServiceTest, AVideoIsCheckedOnItsContentAndSentUnchanged) {
  const auto clip = dir.write("clip.mp4", testing::mp4(64));
  const auto fake = dir.write("fake.mp4", "this is a text file with an mp4 name");
  EXPECT_EQ(file(clip.string()), "ok");
  EXPECT_EQ(file(fake.string()), "读不出这个视频：fake.mp4");
  ASSERT_EQ(relay.calls->size(), 1u);
  EXPECT_EQ(relay.calls->at(0).contentType, "video/mp4");
  // The fixture was made 64 bytes long, so nothing was added or cut on the way.
  EXPECT_EQ(relay.calls->at(0).data.size(), 64u);
  EXPECT_EQ(store->artifacts("task").at(0).kind, ArtifactKind::video);
}

TEST_F(ArtifactServiceTest, AnUnpairedHostReportsLocalProblemsFirst) {
  *relay.failure = std::make_exception_ptr(ArtifactServiceError::notPaired());
  const auto notes = dir.write("notes.txt", "hello");
  // The path is checked before the upload is tried, so the missing file hides the pairing failure
  // that the readable file then meets.
  EXPECT_EQ(file((dir / "gone.txt").string()), "文件不存在：" + (dir / "gone.txt").string());
  EXPECT_EQ(file(notes.string()), std::string(ArtifactServiceError::notPairedText));
  // A link needs no upload and so no pairing. It is the one artifact stored, as the refused file
  // leaves none.
  EXPECT_EQ(link("https://example.com/a"), "ok");
  EXPECT_EQ(store->artifacts("task").size(), 1u);
}

TEST_F(ArtifactServiceTest, LinksMustBeWebLinksToOtherComputers) {
  EXPECT_EQ(link("HTTPS://Example.com/page"), "ok");
  // Without a title, the link minus its scheme is used, letter case kept.
  EXPECT_EQ(store->artifacts("task").at(0).title, "Example.com/page");
  EXPECT_EQ(link("https://example.com/" + std::string(2048 - 20, 'a')), "ok");
  EXPECT_EQ(link("https://example.com/" + std::string(2049 - 20, 'a')),
            "链接太长（超过 2048 字符）");
  EXPECT_EQ(link("   "), "缺少 url");
  EXPECT_EQ(link("ftp://example.com/x"), "只能分享 http 或 https 链接：ftp://example.com/x");
  EXPECT_EQ(link("mailto:someone@example.com"),
            "只能分享 http 或 https 链接：mailto:someone@example.com");
  EXPECT_EQ(
      link("http://[::1]:3000/"),
      "[::1] 是这台电脑自己的地址，手机打不开。本机网页请用 share_preview（port 或 directory）");
  EXPECT_EQ(link("http://web.localhost/"),
            "web.localhost 是这台电脑自己的地址，手机打不开。本机网页请用 share_preview（port 或 "
            "directory）");
  // Accepted links go into the store alone, without a call to the relay.
  EXPECT_TRUE(relay.calls->empty());
}

TEST_F(ArtifactServiceTest, ImageBytesAreSharedAsPNG) {
  EXPECT_EQ(refusal([&] { return service->shareImageData("task", Bytes{}, "x"); }), "图片是空的");
  // The content type comes from the call, not from the two bytes given; the blank title falls back
  // to a default.
  EXPECT_EQ(refusal([&] { return service->shareImageData("task", Bytes{1, 2}, " "); }), "ok");
  EXPECT_EQ(store->artifacts("task").at(0).title, "截图");
  EXPECT_EQ(relay.calls->at(0).contentType, "image/png");
}

} // namespace
} // namespace kestro
