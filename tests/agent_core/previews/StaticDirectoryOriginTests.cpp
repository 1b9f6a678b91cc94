/*
 * Sends request frames to an origin that serves a temporary folder and checks the frames it writes
 * to a fake sink. The fixture holds the shared folder and a second one outside it, whose files
 * must stay out of reach. One helper runs a request to its end and folds its frames into a single
 * answer; tests that need a transfer to stand still hold the sink and deliver frames themselves.
 * The sink outlives a replaced origin, so request ids keep counting up: a reused id would mix old
 * frames with new ones.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_core/previews/StaticDirectoryOrigin.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakePreviewFrameSink.hpp"

namespace kestro {
namespace {

using Frame = PreviewTunnelFrame;
using Kind = PreviewTunnelFrame::Kind;
using Origin = StaticDirectoryOrigin;
namespace fs = std::filesystem;

// Compares names exactly and returns the first match, so the checks below also require header
// names in lower case.
std::optional<std::string> header(const std::vector<PreviewHeader> &headers,
                                  const std::string &name) {
  for (const auto &h : headers) {
    if (h.name == name) {
      return h.value;
    }
  }
  return std::nullopt;
}

// The frames of one request put together. A status of 0 means that no response frame came, and the
// chunk sizes show how the body was split, which the joined body hides.
struct Answer {
  int status = 0;
  std::vector<PreviewHeader> headers;
  std::string body;
  std::vector<std::size_t> chunks;
  bool ended = false;
  std::optional<std::string> error;
};

struct StaticOriginFixture : ::testing::Test {
  testing::TempDir outside{"kestro-outside"};
  testing::TempDir dir{"kestro-site"};
  testing::VirtualTimeLoop loop;
  std::shared_ptr<testing::FakePreviewFrameSink> sink =
      std::make_shared<testing::FakePreviewFrameSink>();
  std::shared_ptr<Origin> origin;
  std::int64_t nextId = 0;

  // Several entries exist for one edge case: "a b.txt" needs an encoded space, "Page.HTML" has its
  // extension in capitals, "empty" and "a" are folders without an index page, and ".env" is a
  // hidden file that must be refused.
  StaticOriginFixture() {
    dir.write("index.html", "<h1>home</h1>");
    dir.write("a.txt", "A");
    dir.write("a b.txt", "blank");
    dir.write("Page.HTML", "<p>page</p>");
    dir.write("photo.png", "png");
    dir.write("docs/index.html", "<h1>docs</h1>");
    dir.write("a/b.txt", "B");
    dir.write("empty/keep.txt", "k");
    dir.write(".env", "SECRET=1");
    outside.write("secret.txt", "secret");
  }
  // Runs before the members are destroyed, so the loop, the sink and both folders are still there
  // while the origin shuts down.
  ~StaticOriginFixture() override { shutdown(); }

  void make(const fs::path &folder) {
    shutdown();
    origin = Origin::create(loop.context.get_executor(), folder.string(), sink);
  }
  void shutdown() {
    // Does nothing without an origin, which lets both the destructor and the first make call it.
    if (origin) {
      auto done = loop.start(origin->shutdown());
      loop.runUntil([&] { return done->has_value(); });
      origin = nullptr;
    }
  }
  // Waits until the origin has taken the frame, not until it has answered. Tests with a held sink
  // depend on this to deliver more frames while earlier answers are stuck.
  void deliver(Frame frame) {
    auto done = loop.start(origin->receive(std::move(frame)));
    ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  }
  Answer ask(const std::string &target, const std::string &method = "GET") {
    // The origin is made on the first request, so a test can prepare links or choose another
    // folder beforehand.
    if (!origin) {
      make(dir.path());
    }
    const std::int64_t id = ++nextId;
    deliver(Frame::request(id, method, target, {}));
    // A fatal assertion needs a function that returns void, so a request that never ends is
    // reported here and whatever has arrived is still returned.
    EXPECT_TRUE(loop.runUntil([&] { return sink->ended(id); })) << target;
    Answer answer;
    for (const auto &frame : sink->of(id)) {
      switch (frame.kind) {
      case Kind::response:
        answer.status = frame.status;
        answer.headers = frame.headers;
        break;
      case Kind::data:
        answer.body += std::string(frame.payload.begin(), frame.payload.end());
        answer.chunks.push_back(frame.payload.size());
        break;
      case Kind::end:
        answer.ended = true;
        break;
      case Kind::error:
        answer.error = frame.message;
        break;
      default:
        break;
      }
    }
    return answer;
  }
};

TEST_F(StaticOriginFixture, ServesFilesAndFolderPages) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Empty and "." segments drop out, a slash after a file name is tolerated, and the query and
  // fragment are cut off before the file is looked up.
  const Case cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/docs/", 200, "<h1>docs</h1>"},
      {"/docs/index.html/", 200, "<h1>docs</h1>"},
      {"/./a.txt", 200, "A"},
      {"/a//b.txt", 200, "B"},
      {"/a%20b.txt", 200, "blank"},
      {"/a.txt?download=1#top", 200, "A"},
      // A folder asked with a slash and no index.html: no listing.
      {"/empty/", 404, ""},
  };
  for (const auto &c : cases) {
    Answer answer = ask(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    // A 404 is a complete answer too: it finishes with an end frame like a served file.
    EXPECT_TRUE(answer.ended) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body) << c.target;
      EXPECT_EQ(header(answer.headers, "cache-control"), "no-cache");
      EXPECT_EQ(header(answer.headers, "x-content-type-options"), "nosniff");
    }
  }
  // The extension is matched regardless of case, and one without a listed type, such as png here,
  // falls back to plain bytes.
  EXPECT_EQ(header(ask("/Page.HTML").headers, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(ask("/photo.png").headers, "content-type"), "application/octet-stream");
  EXPECT_EQ(Origin::contentType("/x/app.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Origin::contentType("/x/README"), "application/octet-stream");
}

TEST_F(StaticOriginFixture, FoldersWithoutSlashRedirect) {
  struct Case {
    std::string target;
    std::string location;
  };
  // The slash goes in front of the query and the fragment is dropped, so "/docs?x=1#top" gives
  // "/docs/?x=1". A doubled leading slash must collapse, because a browser would read a location
  // starting with "//" as another host. "/a" redirects although it has no index page.
  for (const Case &c : {Case{"/docs", "/docs/"}, Case{"/docs?x=1#top", "/docs/?x=1"},
                        Case{"//docs", "/docs/"}, Case{"/a", "/a/"}}) {
    Answer answer = ask(c.target);
    EXPECT_EQ(answer.status, 301) << c.target;
    EXPECT_EQ(header(answer.headers, "location"), c.location) << c.target;
    EXPECT_NE(answer.body.find("已移动到 " + c.location), std::string::npos) << answer.body;
  }
}

TEST_F(StaticOriginFixture, EverythingOutsideHiddenOrOddIs404) {
  fs::create_symlink(outside / "secret.txt", dir / "out.txt");
  fs::create_symlink(outside.path(), dir / "outdir");
  // Links that stay inside are refused too, and one leading to a hidden entry above all.
  fs::create_symlink(dir / "a.txt", dir / "alias.txt");
  fs::create_symlink(dir / ".env", dir / "env.txt");
  fs::create_symlink(dir / "docs", dir / "docs-link");
  // Opening a pipe for reading normally blocks until a writer appears, so the origin has to turn
  // it down without getting stuck.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);

  // Among these are encoded dots, an encoded backslash, an escape that is not hexadecimal, an
  // encoded zero byte, which would cut a C path short at "/a", and a target without its leading
  // slash.
  const std::string targets[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/a/..%5Cb",
      "/.env",
      "/%zz",
      "/missing.txt",
      "/a%00.txt",
      "a.txt",
      "/out.txt",
      "/outdir/secret.txt",
      "/alias.txt",
      "/env.txt",
      "/docs-link/",
      "/docs-link/index.html",
      "/pipe.txt",
      // Bytes outside visible ASCII would reach the location of a redirect.
      "/docs?\r\nSet-Cookie:%20a=b",
      "/docs\r\nX: y",
      "/a b.txt",
      "/caf\xc3\xa9",
  };
  for (const auto &target : targets) {
    Answer answer = ask(target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_TRUE(answer.ended) << target;
    EXPECT_FALSE(header(answer.headers, "location")) << target;
    // The same sentence for every target means that the page does not reveal whether a hidden or
    // outside file exists.
    EXPECT_NE(answer.body.find("找不到这个文件。"), std::string::npos) << target;
  }
}

TEST_F(StaticOriginFixture, MethodsHeadAndAMissingFolder) {
  // The method is matched regardless of case.
  Answer lower = ask("/a.txt", "get");
  EXPECT_EQ(lower.status, 200);
  EXPECT_EQ(lower.body, "A");

  Answer post = ask("/a.txt", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post.headers, "allow"), "GET, HEAD");
  EXPECT_NE(post.body.find("静态目录只支持 GET 和 HEAD。"), std::string::npos);
  // The 405 page has its body even for HEAD-like methods other than HEAD itself.
  EXPECT_EQ(ask("/a.txt", "DELETE").status, 405);

  Answer headMissing = ask("/missing", "HEAD");
  EXPECT_EQ(headMissing.status, 404);
  // Looks at the chunks and not the body, because an empty data frame would leave the body empty
  // as well.
  EXPECT_TRUE(headMissing.chunks.empty());
  EXPECT_TRUE(headMissing.ended);

  Answer head = ask("/a.txt", "HEAD");
  EXPECT_EQ(head.status, 200);
  // Compares the whole list, so the order of the headers is fixed and an extra one would fail the
  // test.
  EXPECT_EQ(head.headers, (std::vector<PreviewHeader>{{"content-type", "text/plain; charset=utf-8"},
                                                      {"cache-control", "no-cache"},
                                                      {"x-content-type-options", "nosniff"}}));
  EXPECT_TRUE(head.chunks.empty());
  EXPECT_TRUE(head.ended);

  // A folder gone before the origin was made.
  make(dir / "gone");
  Answer gone = ask("/");
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("分享的目录已经不存在了。"), std::string::npos);
}

TEST_F(StaticOriginFixture, BigFilesStreamInPieces) {
  std::string big(600 * 1024, 'x');
  // Distinct first and last bytes make swapped pieces or a lost tail visible in the comparison.
  big[0] = 'a';
  big.back() = 'z';
  dir.write("big.bin", big);
  Answer answer = ask("/big.bin");
  EXPECT_EQ(answer.status, 200);
  // 600 KiB are 614,400 bytes: two pieces of 262,144 and a rest of 90,112.
  EXPECT_EQ(answer.chunks, (std::vector<std::size_t>{262'144, 262'144, 90'112}));
  EXPECT_EQ(answer.body, big);
  EXPECT_TRUE(answer.ended);
}

TEST_F(StaticOriginFixture, TheFolderIsTheOneAtItsPathWhenAsked) {
  // The origin is made before the folder is replaced, so one that held on to the folder it first
  // saw would miss the rebuilt file.
  make(dir.path());
  // Rebuilt: removed and made anew, as a build that empties its output does.
  fs::remove_all(dir.path());
  dir.write("a.txt", "rebuilt");
  Answer rebuilt = ask("/a.txt");
  EXPECT_EQ(rebuilt.status, 200);
  EXPECT_EQ(rebuilt.body, "rebuilt");

  // Moved away: not followed, whether nothing or a link to elsewhere takes its place.
  fs::rename(dir.path(), outside / "moved");
  EXPECT_EQ(ask("/a.txt").status, 404);
  // The shared path is now itself a link. Both requested files exist behind it, one of them in the
  // very folder served before, and must still not be served.
  fs::create_directory_symlink(outside.path(), dir.path());
  EXPECT_EQ(ask("/secret.txt").status, 404);
  EXPECT_EQ(ask("/moved/a.txt").status, 404);
  // Removes only the link, not the folder it points to; the folder could not be renamed onto its
  // old path while the link stood there.
  fs::remove(dir.path());
  fs::rename(outside / "moved", dir.path());
  EXPECT_EQ(ask("/a.txt").body, "rebuilt");
}

TEST_F(StaticOriginFixture, ATunnelThatStopsReadingCannotPileUpOpenFiles) {
  const auto openDescriptors = [] {
    std::size_t count = 0;
    // Listing the directory opens a descriptor of its own, but it is counted in both measurements
    // and so cancels out.
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  };
  dir.write("page.bin", std::string(4096, 'x'));
  make(dir.path());
  // Measured after the origin is made, so descriptors it holds while idle belong to the baseline.
  const std::size_t before = openDescriptors();
  // The connection takes nothing more: every answer stands at its first piece, its file open.
  // Past the running ones, requests wait their turn, and past the waiting ones they are refused.
  sink->holdData = true;
  const auto running = static_cast<std::int64_t>(Origin::maxOpenRequests);
  // One more than the running and waiting places together, so exactly the last id has to be
  // refused.
  const std::int64_t asked = running + static_cast<std::int64_t>(Origin::maxWaitingRequests) + 1;
  for (std::int64_t id = 1; id <= asked; ++id) {
    deliver(Frame::request(id, "GET", "/page.bin", {}));
  }
  ASSERT_TRUE(loop.runUntil([&] {
    for (std::int64_t id = 1; id <= running; ++id) {
      // Two frames, the response and the first piece, show that this request has opened its file
      // and is now stuck sending.
      if (sink->of(id).size() < 2) {
        return false;
      }
    }
    return sink->ended(asked);
  }));
  EXPECT_EQ(origin->runningCount(), Origin::maxOpenRequests);
  EXPECT_EQ(origin->waitingCount(), Origin::maxWaitingRequests);
  // At most one descriptor per running request; the waiting ones must not have opened their files
  // yet.
  EXPECT_LE(openDescriptors(), before + Origin::maxOpenRequests);
  EXPECT_TRUE(sink->of(running + 1).empty());
  // The refusal is a lone error frame without a response, and it gets through while the data of
  // other requests is held.
  EXPECT_EQ(sink->of(asked),
            (std::vector<Frame>{Frame::error(asked, std::string(Origin::tooManyRequests))}));

  // An aborted waiting request is never answered; the rest are, as places come free.
  deliver(Frame::abort(running + 2));
  sink->release();
  ASSERT_TRUE(loop.runUntil([&] { return sink->ended(asked - 1); }));
  // The last waiting request may finish before others do, so its end alone does not show that all
  // places are free.
  ASSERT_TRUE(loop.runUntil([&] { return origin->runningCount() == 0; }));
  EXPECT_EQ(origin->waitingCount(), 0u);
  EXPECT_TRUE(sink->of(running + 2).empty());
  for (std::int64_t id = 1; id < asked; ++id) {
    if (id != running + 2) {
      EXPECT_EQ(sink->of(id).back(), Frame::end(id)) << id;
    }
  }
  // The ids up to this one were used by hand. Without the jump, the next request would reuse id 1
  // and find its old end frame already in the sink.
  nextId = asked;
  Answer answer = ask("/a.txt");
  EXPECT_EQ(answer.body, "A");
  EXPECT_TRUE(answer.ended);
}

TEST_F(StaticOriginFixture, AbortReplacementAndWebSockets) {
  // 2 MiB make eight pieces, so a transfer that ignored the abort would have plenty left to send
  // after the release.
  dir.write("big.bin", std::string(2 * 1024 * 1024, 'x'));
  make(dir.path());
  // The first piece is held, so the transfer stands still while it is aborted.
  sink->holdData = true;
  deliver(Frame::request(7, "GET", "/big.bin", {}));
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(7).size() == 2; }));
  deliver(Frame::abort(7));
  ASSERT_TRUE(loop.runUntil([&] { return origin->runningCount() == 0; }));
  sink->release();
  // Gives a wrongly surviving transfer the chance to write more, so the unchanged frame count
  // means something.
  runReady(loop.context);
  EXPECT_EQ(sink->of(7).size(), 2u);
  EXPECT_FALSE(sink->ended(7));

  // A request reusing a running id replaces it; the second is answered in full.
  sink->holdData = true;
  deliver(Frame::request(8, "GET", "/big.bin", {}));
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(8).size() == 2; }));
  // Data flows again for the second request, and release is not called: the replaced transfer has
  // to come to an end without it.
  sink->holdData = false;
  deliver(Frame::request(8, "GET", "/a.txt", {}));
  ASSERT_TRUE(loop.runUntil([&] { return origin->runningCount() == 0 && sink->ended(8); }));
  // Both requests wrote under id 8, so frames of the replaced one come first and only the last two
  // are compared.
  const auto frames = sink->of(8);
  EXPECT_EQ(frames.back(), Frame::end(8));
  EXPECT_EQ(frames[frames.size() - 2], Frame::data(8, {'A'}));

  deliver(Frame::webSocketOpen(9, "/ws", {}, {"chat"}));
  ASSERT_TRUE(loop.runUntil([&] { return sink->ended(9); }));
  EXPECT_EQ(sink->of(9),
            (std::vector<Frame>{Frame::webSocketClose(9, 1011, "静态目录不支持 WebSocket")}));
}

// Refusals wait on a relay that takes no frames: ten thousand refused WebSockets cost a bounded
// number of sends under way, and once they leave, refusals go out again.
TEST_F(StaticOriginFixture, RefusalsUnderWayAreBounded) {
  make(dir.path());
  sink->holdAll = true;
  // Every delivery returns although no refusal can leave, so taking a frame must not wait for its
  // refusal to be sent.
  for (std::int64_t id = 1; id <= 10000; ++id) {
    deliver(Frame::webSocketOpen(id, "/ws", {}, {}));
  }
  loop.pumpUntil([&] { return sink->held.size() >= Origin::maxRefusalsSending; });
  // The wait above accepts the limit or more; this equality makes sure that the limit was not
  // exceeded.
  EXPECT_EQ(sink->held.size(), Origin::maxRefusalsSending);
  sink->holdAll = false;
  sink->release();
  ASSERT_TRUE(loop.runUntil([&] { return sink->held.empty(); }));
  // The id is new, so the end seen for it can only come from this refusal. It gets through only if
  // finished sends gave their places back.
  deliver(Frame::webSocketOpen(20000, "/ws", {}, {}));
  EXPECT_TRUE(loop.runUntil([&] { return sink->ended(20000); }));
}

} // namespace
} // namespace kestro
