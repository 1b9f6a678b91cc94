// The MCP server's envelopes as lines in and lines out, and the tool catalogue's argument rules,
// over a tools service that records what reaches it.

#include <gtest/gtest.h>

#include "support/AsyncExpect.hpp"
#include "support/TestGate.hpp"
#include "support/VirtualClock.hpp"
#include "tools/MCPServer.hpp"

namespace kestro::tools {
namespace {

using kestro::testing::runCoroutine;

// Records every request; answers with a fixed artifact, or throws what it is given.
class RecordingService : public ToolsService {
public:
  // Holds one entry per call in arrival order, each an object with a single key naming the
  // operation, such as {"preview":{"port":5173}}. Every method records before it can throw or
  // wait, so a failing or held call is counted too.
  std::vector<Json> requests;
  // Once set, it makes all five methods throw a copy of this error after recording. It stays set
  // until a test replaces it.
  std::optional<ToolsError> failure;
  // Only `listShares` returns this. The other methods build their artifact in `answer`.
  std::vector<Artifact> listed;
  // When set, `shareLink` waits here first.
  std::shared_ptr<kestro::testing::TestGate> linkGate;

  Awaitable<Artifact> shareFile(ShareFileRequest request) override {
    requests.push_back({{"file", request.toJSON()}});
    co_return answer(ArtifactKind::file);
  }
  Awaitable<Artifact> shareLink(ShareLinkRequest request) override {
    requests.push_back({{"link", request.toJSON()}});
    // The gate is null unless a test sets it, so link calls normally answer at once. The request
    // is a by-value parameter and lives in the coroutine frame, which keeps it valid across the
    // wait.
    if (linkGate) {
      co_await linkGate->wait();
    }
    co_return answer(ArtifactKind::link);
  }
  Awaitable<Artifact> sharePreview(SharePreviewRequest request) override {
    requests.push_back({{"preview", request.toJSON()}});
    co_return answer(ArtifactKind::preview);
  }
  Awaitable<void> stopShare(StopShareRequest request) override {
    requests.push_back({{"stop", request.toJSON()}});
    // Called only so that `failure` can throw here. Stopping a share has no result, so the
    // artifact is dropped.
    answer(ArtifactKind::file);
    co_return;
  }
  Awaitable<std::vector<Artifact>> listShares() override {
    requests.push_back({{"list", Json::object()}});
    // As in `stopShare`, only the possible throw matters. Without this call a test that sets
    // `failure` would still get the contents of `listed`.
    answer(ArtifactKind::file);
    co_return listed;
  }

private:
  // Only the kind varies; the other values are constants that the expected texts rely on. A
  // preview is described as "T" (localhost:5173) with id art-1, and a link as "T" (example.com),
  // which is the host of the url even though a port is set as well.
  Artifact answer(ArtifactKind kind) {
    if (failure) {
      throw *failure;
    }
    Artifact artifact;
    artifact.id = "art-1";
    artifact.kind = kind;
    artifact.title = "T";
    artifact.url = "https://example.com/x";
    artifact.port = 5173;
    return artifact;
  }
};

// Each call to `answer` builds a new server, while `service` and `logged` belong to the fixture.
// Counts and log lines therefore add up over a whole test, but no server state passes from one
// line to the next.
class MCPServerLines : public ::testing::Test {
protected:
  // Passing false leaves `settings.service` unset, which is how a test gets a server that can list
  // its tools but cannot run them.
  std::shared_ptr<MCPServer> make(bool withService = true) {
    MCPServer::Settings settings;
    settings.version = "1.0.5";
    if (withService) {
      settings.service = service;
    }
    // These three values come back in the expected requests: relative paths resolve against /w, a
    // leading ~ becomes /h, and /usr/bin is the PATH sent along with a preview command.
    settings.local = LocalContext{"/w", "/h", "/usr/bin"};
    settings.cliPath = "/opt/kestro";
    settings.clock = VirtualClock::at(WallTime{});
    // The callback captures the fixture by pointer, so a server made here must not log after the
    // fixture is gone.
    settings.log = [this](const std::string &line) { logged.push_back(line); };
    return MCPServer::make(std::move(settings));
  }

  // Runs one input line through `handle` to completion. An empty optional means the server has
  // nothing to write back, as with a notification; it is not an error.
  std::optional<std::string> answer(const std::string &line, bool withService = true) {
    auto server = make(withService);
    return runCoroutine([server, line] { return server->handle(line); });
  }

  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
  std::vector<std::string> logged;
};

TEST_F(MCPServerLines, EnvelopesTable) {
  // The shared tail of every expected error line. Keys are written in alphabetical order, so an
  // error envelope runs error, id, jsonrpc and always ends this way. In a success, result comes
  // after jsonrpc, so those lines are spelled out whole.
  const std::string invalid = R"(,"jsonrpc":"2.0"})";
  // The rows fix the order of the checks as well as their texts. {"id":7} reports the missing
  // method under id 7, while an id of true or an object is reported under null. A line without a
  // method that carries result or error is a response and gets no answer, and neither does a line
  // with a method but no id. A numeric jsonrpc of 2.0 is refused, method names are case-sensitive,
  // and an id of 2.0 comes back as 2 while 1.5 is kept.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" \t\r", std::nullopt},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"Invalid Request: batches are not supported"},"id":null)" +
           invalid},
      {R"("hello")",
       R"({"error":{"code":-32600,"message":"Invalid Request: expected a JSON object"},"id":null)" +
           invalid},
      {R"({"jsonrpc":)",
       R"({"error":{"code":-32700,"message":"Parse error: not valid JSON"},"id":null)" + invalid},
      {"{}", R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null)" +
                 invalid},
      {R"({"id":7})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":7)" + invalid},
      {R"({"id":true})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null)" +
           invalid},
      {R"({"id":{"a":1},"params":[]})",
       R"({"error":{"code":-32600,"message":"Invalid Request: missing method"},"id":null)" +
           invalid},
      {R"({"id":7,"result":{}})", std::nullopt},
      {R"({"id":7,"error":{"code":1}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"share_file"}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null)" +
           invalid},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: id must be a string or number"},"id":null)" +
           invalid},
      {R"({"id":"a","method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":"a")" +
           invalid},
      {R"({"jsonrpc":2.0,"id":"a","method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":"a")" +
           invalid},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping","params":{"_meta":{}}})",
       R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2.0,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":3)" + invalid},
      {R"({"jsonrpc":"2.0","id":"server-discover-probe-1","method":"server/discover"})",
       R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":"server-discover-probe-1")" +
           invalid},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs a tool name"},"id":4)" +
           invalid},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":3}})",
       R"({"error":{"code":-32602,"message":"Invalid params: tools/call needs a tool name"},"id":4)" +
           invalid},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"share"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: share"},"id":4)" + invalid},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_shares","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"Invalid params: arguments must be an object"},"id":4)" +
           invalid},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_shares","arguments":null}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"Nothing has been shared from this task yet.","type":"text"}]}})"},
  };
  // Answers are compared as whole strings, so a change in key order or spacing fails here too. The
  // service is shared by all rows, which lets the count below show that the share_file call
  // without an id was not carried out.
  for (const auto &[line, expected] : cases) {
    EXPECT_EQ(answer(line), expected) << line;
  }
  // Only the list call above reached the service.
  EXPECT_EQ(service->requests.size(), 1u);
}

TEST_F(MCPServerLines, InitializeEchoesOnlySupportedVersions) {
  // A supported version is echoed. Anything else falls back to 2025-06-18 without an error: an
  // unlisted version such as 2025-11-25, a number in place of a string, or params that are not an
  // object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {R"("x")", "2025-06-18"},
  };
  for (const auto &[params, version] : cases) {
    const auto line =
        answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":)" + params + "}");
    // Stops the test before an empty optional is dereferenced on the next step.
    ASSERT_TRUE(line);
    const Json result = Json::parse(*line)["result"];
    EXPECT_EQ(result["protocolVersion"], version) << params;
  }
  // Leaving params out altogether must give the same fallback version, so a client that sends none
  // still gets a full answer.
  const auto line = answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  const Json result = Json::parse(*line)["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{}})"));
  EXPECT_EQ(result["serverInfo"], Json::parse(R"({"name":"kestro","version":"1.0.5"})"));
  // The closing sentence contains the `cliPath` given in `make`, just as the version in serverInfo
  // comes from `settings.version`.
  const std::string instructions = result["instructions"];
  EXPECT_TRUE(instructions.starts_with("Use these tools to show your work to the user."));
  EXPECT_TRUE(instructions.ends_with(
      " The same tools are available as a command-line program at /opt/kestro (see --help)."));
}

TEST_F(MCPServerLines, ToolsListWorksWithoutAServiceAndCallsSayWhy) {
  const auto listed = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", false);
  const Json tools = Json::parse(*listed)["result"]["tools"];
  // Must stop the test on a mismatch, because the checks below index the list up to 4.
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (const auto &tool : tools) {
    names.push_back(tool["name"]);
    // Counts the keys of each tool entry, so adding a field to the catalogue needs a change here.
    EXPECT_EQ(tool.size(), 4u);
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
  }
  // The order is part of the expectation, and the indexes 0, 1 and 4 below depend on it.
  EXPECT_EQ(names, (std::vector<std::string>{"share_preview", "share_file", "share_link",
                                             "stop_preview", "list_shares"}));
  // share_preview takes either a port or a directory, so its schema marks neither as required. The
  // choice is enforced when the call is made, with the texts in
  // `ArgumentRulesNeverReachTheDaemon`.
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[1]["inputSchema"]["required"], Json::parse(R"(["path"])"));
  // A tool without arguments must still carry an empty object here, not null or a missing key.
  EXPECT_EQ(tools[4]["inputSchema"]["properties"], Json::object());
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["port"]["maximum"], 65535);

  const auto called = answer(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"share_file","arguments":{"path":"a"}}})",
      false);
  // The absent service is reported as a normal result flagged isError, not as a JSON-RPC error, so
  // the reason arrives as tool output. It is not logged either.
  EXPECT_EQ(*called, R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")" +
                         std::string(MCPServer::defaultUnavailableReason) +
                         R"(","type":"text"}],"isError":true}})");
  EXPECT_TRUE(logged.empty());
}

// The text of a tools/call result, and whether it is flagged.
std::pair<std::string, bool> callResult(const std::optional<std::string> &line) {
  // `value()` throws when there was no answer, so a missing line fails the test instead of being
  // read as an empty result.
  const Json result = Json::parse(line.value())["result"];
  // Successful results leave isError out, hence the default of false.
  return {result["content"][0]["text"], result.value("isError", false)};
}

TEST_F(MCPServerLines, ArgumentRulesNeverReachTheDaemon) {
  const std::string portText = "`port` must be an integer between 1 and 65535.";
  // Null, empty and blank values count as not given: with a port of "" and a directory of 3, the
  // complaint is about the directory's type and not about giving both. Port accepts 1 to 65535, so
  // 0, 65536, -1, 51.5 and true all get the same text. A string ending in a newline is refused,
  // although surrounding spaces are accepted in the next test.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"name":"share_preview","arguments":{"port":5173,"directory":"dist"}})",
       "Give either `port` or `directory`, not both."},
      {R"({"name":"share_preview","arguments":{"command":"npm run dev","cwd":"web"}})",
       "`command` needs `port`: the port the dev server will listen on."},
      {R"({"name":"share_preview","arguments":{"directory":"dist","cwd":"web"}})",
       "`cwd` only applies together with `command`."},
      {R"({"name":"share_preview","arguments":{"title":"x"}})",
       "Give `port` (a web server on this computer, optionally with the `command` that starts "
       "it) or `directory` (a folder of static files)."},
      {R"({"name":"share_preview"})",
       "Give `port` (a web server on this computer, optionally with the `command` that starts "
       "it) or `directory` (a folder of static files)."},
      {R"({"name":"share_preview","arguments":{"port":"5173\n"}})", portText},
      {R"({"name":"share_preview","arguments":{"port":0}})", portText},
      {R"({"name":"share_preview","arguments":{"port":65536}})", portText},
      {R"({"name":"share_preview","arguments":{"port":-1}})", portText},
      {R"({"name":"share_preview","arguments":{"port":51.5}})", portText},
      {R"({"name":"share_preview","arguments":{"port":true}})", portText},
      {R"({"name":"share_preview","arguments":{"port":"","directory":3}})",
       "`directory` must be a string."},
      {R"({"name":"share_file","arguments":{"path":"  "}})",
       "`path` is required: the file to share."},
      {R"({"name":"share_file","arguments":{"path":3}})", "`path` must be a string."},
      {R"({"name":"share_link","arguments":{}})",
       "`url` is required: the public http(s) URL to share."},
      {R"({"name":"stop_preview","arguments":{"id":null}})",
       "`id` is required: the preview id from share_preview or list_shares."},
  };
  for (const auto &[params, text] : refused) {
    const auto line =
        answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
    // A broken argument rule gives a flagged result whose text says what to change, unlike an
    // unknown tool or arguments that are not an object, which give error -32602.
    EXPECT_EQ(callResult(line), std::make_pair(text, true)) << params;
  }
  // Checked once after the loop, so it covers every row: no refused call may be recorded.
  EXPECT_TRUE(service->requests.empty());
}

TEST_F(MCPServerLines, CallsCarryResolvedRequestsAndAnswerInEnglish) {
  // Each row pairs call params with the exact request the service must see. Ports are normalised,
  // so 5173.0 and " +5173 " both become 5173. From /w, "dist" becomes /w/dist and "../shot.png"
  // becomes /shot.png. A command brings the default cwd and PATH with it. The unknown "extra" is
  // dropped, a blank title is left out, but " a " keeps its spaces. The ftp url passes through
  // unchanged, so its scheme is left to the service.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {R"({"name":"share_preview","arguments":{"port":5173}})", R"({"preview":{"port":5173}})"},
      {R"({"name":"share_preview","arguments":{"port":5173.0}})", R"({"preview":{"port":5173}})"},
      {R"({"name":"share_preview","arguments":{"port":" +5173 "}})",
       R"({"preview":{"port":5173}})"},
      {R"({"name":"share_preview","arguments":{"port":3000,"command":"npm run dev","extra":1}})",
       R"({"preview":{"command":"npm run dev","cwd":"/w","env":{"PATH":"/usr/bin"},"port":3000}})"},
      {R"({"name":"share_preview","arguments":{"port":null,"directory":"dist"}})",
       R"({"preview":{"directory":"/w/dist"}})"},
      {R"({"name":"share_file","arguments":{"path":"../shot.png","title":" a "}})",
       R"({"file":{"path":"/shot.png","title":" a "}})"},
      {R"({"name":"share_file","arguments":{"path":"~/x","title":"  "}})",
       R"({"file":{"path":"/h/x"}})"},
      {R"({"name":"share_link","arguments":{"url":"ftp://x"}})", R"({"link":{"url":"ftp://x"}})"},
      {R"({"name":"stop_preview","arguments":{"id":"p1"}})", R"({"stop":{"id":"p1"}})"},
  };
  for (const auto &[params, request] : sent) {
    // Cleared for every row so that the count of one and the index 0 below refer to this row's
    // call.
    service->requests.clear();
    const auto line =
        answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}");
    ASSERT_EQ(service->requests.size(), 1u) << params;
    EXPECT_EQ(ProtocolJSON::encode(service->requests[0]), request);
    EXPECT_FALSE(callResult(line).second);
  }
  auto line = answer(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"share_preview","arguments":{"port":5173}}})");
  EXPECT_EQ(callResult(line).first,
            "Shared with the user's phone: \"T\" (localhost:5173). The user opens it from this "
            "task in the Kestro app. Preview id: art-1 (pass it to stop_preview to stop "
            "sharing).");
  line = answer(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"share_link","arguments":{"url":"https://example.com/x"}}})");
  EXPECT_EQ(callResult(line).first, "Shared with the user's phone: \"T\" (example.com).");
  line = answer(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stop_preview","arguments":{"id":"p1"}}})");
  // The id in this text is p1 from the request, not art-1 from the recorded answer, since
  // `stopShare` returns nothing.
  EXPECT_EQ(callResult(line).first, "Stopped sharing preview p1.");

  // Only the fields that the list text needs are set. The size gives "10 bytes", and the preview
  // has no port, so it is described as a static directory.
  Artifact file;
  file.id = "f1";
  file.kind = ArtifactKind::file;
  file.title = "notes.txt";
  file.size = 10;
  Artifact preview;
  preview.id = "p1";
  preview.kind = ArtifactKind::preview;
  preview.title = "site";
  // The lines must come out in the order of this vector.
  service->listed = {file, preview};
  line =
      answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_shares"}})");
  EXPECT_EQ(callResult(line).first, "Shared from this task, newest first:\n"
                                    "- [file] \"notes.txt\" (file, 10 bytes), id f1\n"
                                    "- [preview] \"site\" (static directory), id p1");
}

TEST_F(MCPServerLines, ServiceFailuresAreFlaggedResultsAndOnlyLocalOnesAreLogged) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_shares"}})";
  // An error status from the service reaches the caller with its message unchanged and leaves the
  // log empty.
  service->failure = ToolsError::server(404, "这个任务没有 id 为 x 的分享");
  EXPECT_EQ(callResult(answer(call)),
            std::make_pair(std::string("这个任务没有 id 为 x 的分享"), true));
  EXPECT_TRUE(logged.empty());
  // Failing to reach the service is also returned as a flagged result, but this one is logged as
  // well.
  service->failure = ToolsError::unreachable("refused");
  EXPECT_EQ(callResult(answer(call)),
            std::make_pair(ToolsError::unreachable("refused").message(), true));
  // Compares the whole log, so exactly one line may exist after both calls. It names the tool and
  // repeats the message the caller got.
  EXPECT_EQ(logged, (std::vector<std::string>{"kestro mcp：list_shares 失败：" +
                                              ToolsError::unreachable("refused").message()}));
}

TEST_F(MCPServerLines, RunAnswersConcurrentlyAndReturnsOnceEveryRequestIsAnswered) {
  // Set before any call runs, so that the share_link request is held inside the service after
  // being recorded.
  service->linkGate = std::make_shared<kestro::testing::TestGate>();
  auto server = make();
  auto lines = AsyncQueue<std::string>::unbounded();
  lines.push(
      R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"share_link","arguments":{"url":"https://x"}}})");
  lines.push(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  lines.push(R"({"jsonrpc":"2.0","id":"fast","method":"ping"})");
  // Ends the input before `run` starts. The server therefore sees the end of its lines while the
  // slow call is still open, and must not return until that call is answered.
  lines.finish();
  std::vector<std::string> written;
  auto gate = service->linkGate;
  // The slow call is held until the first answer is out, so that one can only be the ping's.
  runCoroutine([&]() -> Awaitable<void> {
    // Each answer opens the gate, and the first one releases the slow call. A server that handled
    // lines one at a time would never get to the ping, and the test would hang.
    std::function<void(std::string)> write = [&](std::string line) {
      written.push_back(line);
      gate->open();
    };
    // `lines`, `written` and `write` are locals used by reference, which works because
    // `runCoroutine` does not return before `run` has finished.
    co_await server->run(lines, write);
  });
  // Three lines went in but only two answers come out, because the notification gets none.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], R"({"id":"fast","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(Json::parse(written[1])["id"], "slow");
}

} // namespace
} // namespace kestro::tools
