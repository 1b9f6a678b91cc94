// The daemon's tools server over a real loopback socket: a real task-context registry, task
// store and artifact service (its relay upload played by the test), and a preview service that
// records what it is asked. Time is virtual: the token wait and the 150 s hold run on the
// test's clock, while the HTTP client waits on the real one.

#include <gtest/gtest.h>

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/tool_api/LocalToolAPI.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakePreviewSharing.hpp"

namespace kestro::testing {
namespace {

using nlohmann::json;

// Status 0 marks a request that never got a reply, as no HTTP response carries it.
struct Reply {
  int status = 0;
  json body;
};

std::shared_ptr<FakePreviewSharing> sharingPreviews() {
  auto previews = std::make_shared<FakePreviewSharing>();
  FakePreviewSharing::Sharing sharing;
  sharing.urlBase = "https://relay.example/p/";
  previews->sharing = sharing;
  return previews;
}

// The server, the store and the test's HTTP requests share one loop that moves while runUntil
// drives it, so a test decides when work proceeds and when time passes.
class ToolsAPIServer : public ::testing::Test {
protected:
  ToolsAPIServer() {
    TaskStore::Configuration configuration;
    configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
    configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, loop.clock);
    configuration.clock = loop.clock;
    store = TaskStore::make(loop.context.get_executor(), configuration);
    registry = TaskContextRegistry::create(loop.clock);
    auto clock = loop.clock;
    RelayUploader uploader = [this, clock](std::string id, Bytes data,
                                           std::string) -> Awaitable<ArtifactUploadResponse> {
      // With no delay the sleep is skipped altogether, so an ordinary upload adds no sleeper to
      // the clock and leaves the sleeper counts in the timing tests predictable.
      if (uploadDelay.count() > 0) {
        co_await clock->sleepFor(uploadDelay);
      }
      // Recorded after the delay, so the list holds uploads that finished, in the order they did.
      uploaded.push_back(id);
      co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(data.size()),
                                       "2030-01-01T00:00:00Z"};
    };
    // Copied into the generator below, which then counts on its own: artifact ids start at "a-1"
    // again for each test.
    int next = 0;
    // A clock of their own that stays at its start: every artifact is stamped with that moment.
    artifacts = ArtifactService::make(store, uploader, std::make_shared<VirtualClock>(),
                                      [next]() mutable { return "a-" + std::to_string(++next); });

    api.registry = registry;
    api.store = store;
    api.artifacts = artifacts;
    // The flags are read when the callback runs, so a test can switch previews or pairing off
    // halfway through without building another server.
    api.previews = [this]() -> std::shared_ptr<PreviewSharing> {
      return previewsOn ? previews : nullptr;
    };
    api.isPaired = [this] { return paired; };
    api.previewShared = [this](PreviewShareEvent event) { shares.push_back(event); };
    // This folder stands for "~" in paths, and its "site" subfolder gives the directory previews
    // something real to share.
    api.home = (dir / "home").string();
    std::filesystem::create_directories(dir / "home" / "site");
    // Built after the fields and callbacks above are set, so the server starts with all of them in
    // place.
    server = api.makeServer(loop.context.get_executor(), loop.clock);
    port = server->start();
    // Issued already bound to a task, so requests with this token do not go through the wait for a
    // binding.
    token = registry->issue("codex:task-1");
  }

  // The server goes down before the store its requests use. Both shutdowns are coroutines, so the
  // loop has to be driven until each has finished.
  ~ToolsAPIServer() override {
    auto done = loop.start(server->shutdown());
    loop.runUntil([&] { return done->has_value(); });
    auto stored = loop.start(store->shutdown());
    loop.runUntil([&] { return stored->has_value(); });
  }

  // Starts a request; the reply lands in the returned slot.
  std::shared_ptr<std::optional<Reply>> send(std::string path, std::string body,
                                             std::optional<std::string> authorization,
                                             std::string method = "POST") {
    // Shared between the caller and the detached coroutine, so the slot stays valid whichever of
    // them finishes last.
    auto slot = std::make_shared<std::optional<Reply>>();
    HTTPRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    // No value leaves the header out, while an empty string sends an empty header; the order test
    // covers both.
    if (authorization) {
      request.headers.emplace_back("Authorization", *authorization);
    }
    request.body = std::move(body);
    spawnDetached(loop.context.get_executor(),
                  [slot, request = std::move(request)]() -> Awaitable<void> {
                    // On the system clock the client neither times out when a test jumps 150
                    // seconds ahead nor counts among the virtual clock's sleepers.
                    BeastHTTPClient session(Clock::system());
                    HTTPResponse response = co_await session.send(request);
                    // Parsing without exceptions turns a body that is not JSON into a discarded
                    // value, so the reply still lands in its slot and the comparison fails there.
                    json parsed = json::parse(response.body, nullptr, false);
                    *slot = Reply{response.status, parsed};
                  });
    return slot;
  }

  // Sends and drives the loop until the reply is in. Leaving out the authorization means the
  // fixture's token, so a request with no header at all has to go through send().
  Reply post(const std::string &path, const std::string &body,
             std::optional<std::string> authorization = std::nullopt) {
    auto slot = send(path, body, authorization ? authorization : "Bearer " + token);
    EXPECT_TRUE(loop.runUntil([&] { return slot->has_value(); }));
    // If no reply came, the empty Reply lets the caller's own comparison fail instead of reading
    // an empty slot.
    return slot->value_or(Reply{});
  }

  // Comparing the whole body means a refusal must carry the error text and no other field.
  static Reply refused(int status, const std::string &text) {
    return Reply{status, json{{"error", text}}};
  }

  // Puts the record straight into the store, with no upload and no token, so a test can also plant
  // artifacts in another task.
  Artifact addFileArtifact(const std::string &taskId, const std::string &id) {
    Artifact artifact;
    artifact.id = id;
    artifact.kind = ArtifactKind::file;
    artifact.title = id;
    artifact.createdAt = "2024-05-01T09:30:00Z";
    store->addArtifact(taskId, artifact, std::nullopt);
    return artifact;
  }

  // Keeps the store's order, in which the newest artifact comes first.
  std::vector<std::string> storedIds(const std::string &taskId) {
    std::vector<std::string> ids;
    for (const auto &artifact : store->artifacts(taskId)) {
      ids.push_back(artifact.id);
    }
    return ids;
  }

  TempDir dir{"kestro-tool-server"};
  VirtualTimeLoop loop;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> registry;
  std::shared_ptr<ArtifactService> artifacts;
  // Shares previews as artifacts "p-1", "p-2", …; records origins and stops.
  std::shared_ptr<FakePreviewSharing> previews = sharingPreviews();
  bool previewsOn = true;
  bool paired = true;
  // Virtual time: a test that sets it must advance the clock before the upload can finish.
  Duration uploadDelay{};
  std::vector<std::string> uploaded;
  std::vector<PreviewShareEvent> shares;
  LocalToolAPI api;
  std::shared_ptr<LocalHookServer> server;
  std::uint16_t port = 0;
  std::string token;
};

// Compares status and body together, so one EXPECT_EQ checks a whole reply; PrintTo makes a
// mismatch show both.
bool operator==(const Reply &a, const Reply &b) { return a.status == b.status && a.body == b.body; }
void PrintTo(const Reply &reply, std::ostream *out) { *out << reply.status << " " << reply.body; }

TEST(ToolsAPIBearer, ReadsTheTokenOfABearerHeader) {
  // The scheme matches in any letter case but must be followed by a space, so a tab there gives no
  // token. Outer blanks are trimmed and inner ones stay: "Bearer a b" gives "a b".
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},         {"BEARER abc", "abc"},
      {"  Bearer  abc \t", "abc"}, {"Bearer a b", "a b"},         {std::nullopt, std::nullopt},
      {"Basic abc", std::nullopt}, {"Bearer", std::nullopt},      {"Bearer ", std::nullopt},
      {"   ", std::nullopt},       {"Bearer\tabc", std::nullopt}, {"Bearer \t", std::nullopt},
      {"Bearerabc", std::nullopt},
  };
  for (const auto &[header, token] : cases) {
    EXPECT_EQ(LocalToolAPI::bearerToken(header), token) << header.value_or("(none)");
  }
}

TEST_F(ToolsAPIServer, ChecksComeInTheirOrder) {
  // The texts are compared word for word because callers see them: a header without a usable token
  // and a token nobody knows get different messages.
  const std::string missing =
      "缺少任务 token：只能在 Kestro 从手机下发的任务里使用（需要 KESTRO_TASK_TOKEN）";
  const std::string invalid = "任务 token 无效或已过期：只能在 Kestro 从手机下发的任务里使用";
  const std::string good = "Bearer " + token;
  struct Case {
    std::string path;
    std::optional<std::string> authorization;
    Reply expected;
  };
  // The query is dropped and the rest of the path must match exactly. The trailing slash gets 404
  // even without a header, so the path is checked before the token. "BEARER <token> x" reads as
  // one token with a space in it, hence invalid rather than missing.
  const std::vector<Case> cases = {
      {"/v1/share/list?x=1", good, Reply{200, json{{"artifacts", json::array()}}}},
      {"/v1/share/list/", std::nullopt, refused(404, "没有这个接口：/v1/share/list/")},
      {"/V1/share/list", good, refused(404, "没有这个接口：/V1/share/list")},
      {"/v1/share/list", "", refused(401, missing)},
      {"/v1/share/list", "Basic " + token, refused(401, missing)},
      {"/v1/share/list", "Bearer\t" + token, refused(401, missing)},
      {"/v1/share/list", "bearer  " + token, Reply{200, json{{"artifacts", json::array()}}}},
      {"/v1/share/list", "BEARER " + token + " x", refused(401, invalid)},
      {"/v1/share/list", "Bearer nobody-issued-this", refused(401, invalid)},
  };
  for (const auto &c : cases) {
    // Uses send() because post() would replace the missing header with the fixture's good token.
    const auto reply = send(c.path, "{}", c.authorization);
    ASSERT_TRUE(loop.runUntil([&] { return reply->has_value(); })) << c.path;
    EXPECT_EQ(**reply, c.expected) << c.path << " " << c.authorization.value_or("(none)");
  }
  // The path and the token are good here, so the method alone causes the refusal.
  const auto get = send("/v1/share/list", "", good, "GET");
  ASSERT_TRUE(loop.runUntil([&] { return get->has_value(); }));
  EXPECT_EQ(**get, refused(405, "只支持 POST"));

  // Unpaired: an unknown token is still refused as such, a known one even for the list.
  paired = false;
  const std::string unpaired = "尚未配对手机：Kestro 还没有和手机配对，无法把产物发到手机上";
  EXPECT_EQ(post("/v1/share/list", "{}", "Bearer unknown"), refused(401, invalid));
  EXPECT_EQ(post("/v1/share/list", "{}"), refused(503, unpaired));
  // The body is not JSON, yet the answer is 503: pairing is checked before the body is parsed.
  EXPECT_EQ(post("/v1/share/stop", "garbage"), refused(503, unpaired));
}

TEST_F(ToolsAPIServer, BodiesDecodeOrSayWhichFieldIsWrong) {
  const auto file = dir.write("notes.txt", "hello");
  struct Case {
    std::string path;
    std::string body;
    Reply expected;
  };
  // An empty body counts as an empty object, so it fails on the missing field rather than on
  // syntax. list does not look at its body. Valid JSON that is no object is a type error at the
  // root, and nested fields are named by a dotted path such as env.PATH.
  const std::vector<Case> cases = {
      {"/v1/share/file", "", refused(400, "请求缺少字段 path")},
      {"/v1/share/stop", "", refused(400, "请求缺少字段 id")},
      {"/v1/share/preview", "",
       refused(400, "需要 port（正在运行的 dev server 端口）或 directory（静态文件目录）")},
      {"/v1/share/list", "not even json", Reply{200, json{{"artifacts", json::array()}}}},
      {"/v1/share/preview", R"({"port":"3000"})", refused(400, "请求字段 port 的类型不对")},
      {"/v1/share/preview", R"({"port":3000,"command":"x","env":{"PATH":5}})",
       refused(400, "请求字段 env.PATH 的类型不对")},
      {"/v1/share/file", "[]", refused(400, "请求字段 (根) 的类型不对")},
      {"/v1/share/file", "null", refused(400, "请求字段 (根) 的类型不对")},
      {"/v1/share/file", R"({"path":null})", refused(400, "请求字段 path 的类型不对")},
      {"/v1/share/link", R"({"url":"x","title":7})", refused(400, "请求字段 title 的类型不对")},
      {"/v1/share/file", "{\"path\":", refused(400, "请求体不是合法的 JSON 对象")},
      {"/v1/share/file", "nope", refused(400, "请求体不是合法的 JSON 对象")},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(post(c.path, c.body), c.expected) << c.path << " " << c.body;
  }
  // None of the refused bodies got as far as an upload.
  EXPECT_TRUE(uploaded.empty());

  // A null title and an unknown key are fine: the file is shared under its own name.
  const Reply shared = post("/v1/share/file",
                            json{{"path", file.string()}, {"title", nullptr}, {"extra", 1}}.dump());
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body["artifact"]["title"], "notes.txt");
  // The first id of the generator, so the refused requests above used none up.
  EXPECT_EQ(shared.body["artifact"]["id"], "a-1");
  EXPECT_EQ(uploaded, (std::vector<std::string>{"a-1"}));
  EXPECT_EQ(storedIds("codex:task-1"), (std::vector<std::string>{"a-1"}));

  // The artifact service's own refusals keep their status.
  EXPECT_EQ(post("/v1/share/link", R"({"url":"ftp://example.com"})").status, 400);
  const Reply link = post("/v1/share/link", R"({"url":"https://example.com/x","title":"Docs"})");
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(link.body["artifact"]["kind"], "link");
  const Reply listed = post("/v1/share/list", "");
  ASSERT_EQ(listed.body["artifacts"].size(), 2u);
  // The link was added last and is listed first, although both artifacts carry the same time from
  // the clock that stands still.
  EXPECT_EQ(listed.body["artifacts"][0]["title"], "Docs");
}

TEST_F(ToolsAPIServer, PreviewArgumentsAreCheckedBeforeTheServiceIsAsked) {
  const auto file = dir.write("index.html", "<p>");
  const std::string home = api.home;
  struct Case {
    json body;
    Reply expected;
  };
  // 0 and 65536 sit just outside the port range. The directory with "/./" at its end is reported
  // in its cleaned form. A cwd of blanks counts as missing, and is refused here because the task
  // has no worktree yet.
  const std::vector<Case> cases = {
      {{{"port", 0}}, refused(400, "port 必须在 1–65535 之间：0")},
      {{{"port", 65536}}, refused(400, "port 必须在 1–65535 之间：65536")},
      {{{"port", 3000}, {"directory", "/nowhere"}}, refused(400, "port 与 directory 只能给一个")},
      {{{"command", "npm run dev"}, {"directory", "/x"}},
       refused(400, "command 需要配 port，不能和 directory 一起用")},
      {{{"directory", "site"}}, refused(400, "directory 必须是绝对路径：site")},
      {{{"directory", file.string() + "/./"}},
       refused(400, "directory 不存在或不是目录：" + file.string())},
      {{{"port", 3000}, {"command", "npm run dev"}, {"cwd", "  "}},
       refused(400, "command 需要 cwd（在哪个目录里运行）")},
      {{{"port", 3000}, {"command", "npm run dev"}, {"cwd", "rel"}},
       refused(400, "cwd 必须是绝对路径：rel")},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(post("/v1/share/preview", c.body.dump()), c.expected) << c.body;
  }
  // The fake records each origin it is asked to share, so an empty list shows the checks ran
  // before the service was called.
  EXPECT_TRUE(previews->shared.empty());

  // Accepted forms, as origins.
  EXPECT_EQ(post("/v1/share/preview", R"({"port":65535})").status, 200);
  // "~" becomes the home folder, and the dots and the final slash are resolved, so the service
  // receives home + "/site".
  EXPECT_EQ(post("/v1/share/preview", R"({"directory":"~/site/../site/"})").status, 200);
  // A task with a worktree lends it to a command without a cwd.
  TaskRecord task;
  task.id = "codex:task-1";
  // Project and worktree are different folders, so the check on cwd below can tell which of the
  // two was lent.
  task.projectPath = dir.path().string();
  task.worktreePath = home;
  store->upsert(task, false);
  // The blanks around the command and around PATH are trimmed, and the empty cwd is replaced by
  // the task's worktree.
  EXPECT_EQ(post("/v1/share/preview",
                 R"({"port":5173,"command":" npm run dev ","cwd":"","env":{"PATH":" /bin "}})")
                .status,
            200);
  // Three accepted requests, three origins, in the order they were sent; the indexes below depend
  // on that.
  ASSERT_EQ(previews->shared.size(), 3u);
  EXPECT_EQ(previews->shared[0].kind, PreviewOrigin::Kind::port);
  EXPECT_EQ(previews->shared[0].port, 65535);
  EXPECT_EQ(previews->shared[1].kind, PreviewOrigin::Kind::directory);
  EXPECT_EQ(previews->shared[1].directory, home + "/site");
  EXPECT_EQ(previews->shared[2].kind, PreviewOrigin::Kind::command);
  EXPECT_EQ(previews->shared[2].command, "npm run dev");
  EXPECT_EQ(previews->shared[2].cwd, home);
  EXPECT_EQ(previews->shared[2].path, "/bin");

  // The preview service's own refusal is a 500 with its text.
  previews->failure =
      std::make_exception_ptr(PreviewError("这台电脑还不能替 agent 托管 dev server"));
  EXPECT_EQ(post("/v1/share/preview", R"({"port":3000})"),
            refused(500, "这台电脑还不能替 agent 托管 dev server"));
  // Without a preview service the body is not even read.
  previewsOn = false;
  // This body would get a 400 if it were parsed, so the 503 shows that the service is looked for
  // first.
  EXPECT_EQ(post("/v1/share/preview", "nope"), refused(503, "预览功能尚未启用"));
}

TEST_F(ToolsAPIServer, ASecondShareOfAPortReplacesTheFirstPreviewAndReportsEachShareOnce) {
  const std::string longTitle(100, 't');
  const Reply first = post("/v1/share/preview", R"({"port":3000,"title":"  first  "})");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["artifact"]["id"], "p-1");
  EXPECT_EQ(first.body["artifact"]["title"], "first");
  // Same task and same port as before, so this share takes the place of p-1 even though its title
  // differs.
  const Reply second = post("/v1/share/preview", json{{"port", 3000}, {"title", longTitle}}.dump());
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["artifact"]["id"], "p-2");
  // The store's copy, with its title cut to 80 characters.
  EXPECT_EQ(second.body["artifact"]["title"], std::string(80, 't'));
  // The replaced preview is stopped in the service and also leaves the store, so the task lists
  // one preview per port.
  EXPECT_EQ(previews->stopped, (std::vector<std::string>{"p-1"}));
  EXPECT_EQ(storedIds("codex:task-1"), (std::vector<std::string>{"p-2"}));
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[1].taskId, "codex:task-1");
  // The callback gets the stored artifact with the shortened title, not the 100 characters that
  // were sent.
  EXPECT_EQ(shares[1].artifact.title, std::string(80, 't'));
  EXPECT_EQ(shares[1].origin.port, 3000);
  // Another port is another preview.
  EXPECT_EQ(post("/v1/share/preview", R"({"port":3001})").status, 200);
  EXPECT_EQ(storedIds("codex:task-1"), (std::vector<std::string>{"p-3", "p-2"}));
  // Still the one stop from before: sharing port 3001 leaves the preview of port 3000 running.
  EXPECT_EQ(previews->stopped.size(), 1u);
}

TEST_F(ToolsAPIServer, StopActsOnlyOnTheTokensTask) {
  addFileArtifact("codex:task-1", "abc");
  addFileArtifact("codex:task-2", "theirs");
  ASSERT_EQ(post("/v1/share/preview", R"({"port":3000})").status, 200); // p-1 of task-1
  // These two previews are live in the service but have no artifact in the store, so stop can find
  // their task through the service alone.
  previews->live.push_back(ActivePreview{"p-other", "codex:task-2"});
  previews->live.push_back(ActivePreview{"p-gone", "codex:task-1"});

  EXPECT_EQ(post("/v1/share/stop", R"({"id":"  "})"), refused(400, "缺少 id"));
  // An id that belongs to another task gets the same answer as one that does not exist for this
  // task.
  EXPECT_EQ(post("/v1/share/stop", R"({"id":"theirs"})"),
            refused(404, "这个任务没有 id 为 theirs 的分享"));
  EXPECT_EQ(post("/v1/share/stop", R"({"id":"p-other"})"),
            refused(404, "这个任务没有 id 为 p-other 的分享"));
  // Without a preview service a file can still go, a preview cannot.
  previewsOn = false;
  EXPECT_EQ(post("/v1/share/stop", R"({"id":" abc "})"), (Reply{200, json::object()}));
  // The refusal comes before any change, so p-1 is still stored on the next line and can be
  // stopped once previews are back.
  EXPECT_EQ(post("/v1/share/stop", R"({"id":"p-1"})"), refused(503, "预览功能尚未启用"));
  EXPECT_EQ(storedIds("codex:task-1"), (std::vector<std::string>{"p-1"}));
  previewsOn = true;
  EXPECT_EQ(post("/v1/share/stop", R"({"id":"p-1"})"), (Reply{200, json::object()}));
  // A live preview of the task whose artifact is already gone.
  EXPECT_EQ(post("/v1/share/stop", R"({"id":"p-gone"})"), (Reply{200, json::object()}));
  // The file "abc" is missing here because removing it never involves the preview service.
  EXPECT_EQ(previews->stopped, (std::vector<std::string>{"p-1", "p-gone"}));
  EXPECT_TRUE(storedIds("codex:task-1").empty());
  EXPECT_EQ(storedIds("codex:task-2"), (std::vector<std::string>{"theirs"}));
}

TEST_F(ToolsAPIServer, AnUnboundTokenIsWaitedForFiveSecondsOfTheClock) {
  // Issued without a task, so requests carrying these tokens have to wait for a bind.
  const std::string early = registry->issue();
  const std::string late = registry->issue();
  auto bound = send("/v1/share/list", "{}", "Bearer " + early);
  auto expired = send("/v1/share/list", "{}", "Bearer " + late);
  // Both wait (with their 150 s holds) on the clock.
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() == 4; }));
  // Time moves once all four sleepers are registered, two for each request. A wait that began
  // after this jump would count its five seconds from a later start.
  loop.clock->advance(std::chrono::seconds(3));
  registry->bind(early, "codex:task-1");
  ASSERT_TRUE(loop.runUntil([&] { return bound->has_value(); }));
  EXPECT_EQ((*bound)->status, 200);
  EXPECT_FALSE(expired->has_value());
  // 3 s and 1.999 s make 4.999 s, one millisecond short of the limit.
  loop.clock->advance(std::chrono::milliseconds(1999));
  // Runs handlers until none is ready, so a reply sent too early would have a chance to show up
  // before the check below.
  loop.runUntil([&] { return loop.context.poll() == 0; });
  EXPECT_FALSE(expired->has_value());
  loop.clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(loop.runUntil([&] { return expired->has_value(); }));
  EXPECT_EQ(**expired,
            refused(401, "任务 token 无效或已过期：只能在 Kestro 从手机下发的任务里使用"));
  // Binding after the wait is too late for that request, not for the next one.
  registry->bind(late, "codex:task-1");
  // The expired wait did not use up the token; once bound, it works for a new request at once.
  EXPECT_EQ(post("/v1/share/list", "{}", "Bearer " + late).status, 200);
}

TEST_F(ToolsAPIServer, ABodyOverTheLimitIsRefusedBeforeTheTokenIsLookedAt) {
  const std::string prefix = R"({"path":")";
  const std::string suffix = R"("})";
  // Builds valid JSON of exactly the given size: the 9 byte prefix and 2 byte suffix leave 65,525
  // letters for a body of 65,536 bytes.
  const auto body = [&](std::size_t size) {
    return prefix + std::string(size - prefix.size() - suffix.size(), 'a') + suffix;
  };
  // One byte over the limit. The token is unknown as well, so a 413 instead of a 401 shows which
  // check comes first.
  const Reply over = post("/v1/share/file", body(65537), "Bearer unknown");
  EXPECT_EQ(over.status, 413);
  EXPECT_TRUE(over.body.contains("error"));
  // 65,536 bytes are read: the token is looked at and refused.
  EXPECT_EQ(post("/v1/share/file", body(65536), "Bearer unknown").status, 401);
  // With the good token a body of the same size passes the size and token checks and is refused
  // with 400.
  EXPECT_EQ(post("/v1/share/file", body(65536)).status, 400);
}

TEST_F(ToolsAPIServer, ASlowUploadGets504At150SecondsAndStillLands) {
  const auto file = dir.write("shot.bin", "bytes of a screenshot");
  uploadDelay = std::chrono::seconds(200);
  // Uses send() because post() would wait for a reply that cannot come until the test advances the
  // clock.
  auto reply = send("/v1/share/file", json{{"path", file.string()}}.dump(), "Bearer " + token);
  // The hold's 150 s and the upload's 200 s.
  ASSERT_TRUE(loop.runUntil([&] { return loop.clock->sleeperCount() == 2; }));
  // One second before the hold ends; the loop is then drained so that a reply sent too soon would
  // be seen.
  loop.clock->advance(std::chrono::seconds(149));
  loop.runUntil([&] { return loop.context.poll() == 0; });
  EXPECT_FALSE(reply->has_value());
  loop.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(loop.runUntil([&] { return reply->has_value(); }));
  EXPECT_EQ(**reply, refused(504, "Kestro 处理超时，请稍后重试"));
  // The caller already has its 504 while the upload is still sleeping, so nothing has been stored
  // yet.
  EXPECT_TRUE(storedIds("codex:task-1").empty());
  // 150 s and 50 s reach the upload's 200 s. The timeout ended the reply and not the work, so the
  // artifact is still stored, and a caller who checks the list later can find it.
  loop.clock->advance(std::chrono::seconds(50));
  ASSERT_TRUE(loop.runUntil([&] { return !storedIds("codex:task-1").empty(); }));
  // The share ran through once: a single upload under a single id, despite the timeout.
  EXPECT_EQ(uploaded, (std::vector<std::string>{"a-1"}));
}

} // namespace
} // namespace kestro::testing
