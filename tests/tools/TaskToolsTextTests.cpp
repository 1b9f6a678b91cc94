// The task tools' pure parts: the environment, path rules, reply texts, artifact texts and the
// argument parser, each as a table of cases.

#include <gtest/gtest.h>

#include "tools/ArtifactText.hpp"
#include "tools/CLIParser.hpp"
#include "tools/ToolsClient.hpp"

namespace kestro::tools {
namespace {

using ArtifactText::Language;

TEST(ToolsEnvironmentLoad, TrimsValidatesAndNamesWhatIsMissing) {
  // Each row fills either loaded or failure. When loaded is empty the loop dereferences failure,
  // so a row with neither would be invalid.
  struct Case {
    EnvironmentMap environment;
    std::optional<ToolsEnvironment> loaded;
    std::optional<ToolsError::Kind> failure;
  };
  const std::vector<Case> cases = {
      {{{"KESTRO_TOOLS_URL", " http://127.0.0.1:4000\n"}, {"KESTRO_TASK_TOKEN", "\ttok "}},
       ToolsEnvironment{"http://127.0.0.1:4000", "tok", std::nullopt},
       std::nullopt},
      {{{"KESTRO_TOOLS_URL", "HTTPS://host"}, {"KESTRO_TASK_TOKEN", "t"}, {"KESTRO_CLI", " /k "}},
       ToolsEnvironment{"HTTPS://host", "t", "/k"},
       std::nullopt},
      {{{"KESTRO_TOOLS_URL", "http://h"}, {"KESTRO_TASK_TOKEN", "t"}, {"KESTRO_CLI", "  "}},
       ToolsEnvironment{"http://h", "t", std::nullopt},
       std::nullopt},
      {{{"KESTRO_TOOLS_URL", "ftp://h"}, {"KESTRO_TASK_TOKEN", "t"}},
       std::nullopt,
       ToolsError::Kind::invalidToolsURL},
      {{{"KESTRO_TOOLS_URL", "http://"}, {"KESTRO_TASK_TOKEN", "t"}},
       std::nullopt,
       ToolsError::Kind::invalidToolsURL},
      {{{"KESTRO_TOOLS_URL", "not a url"}, {"KESTRO_TASK_TOKEN", "t"}},
       std::nullopt,
       ToolsError::Kind::invalidToolsURL},
      {{{"KESTRO_TOOLS_URL", "http://h"}, {"KESTRO_TASK_TOKEN", "   "}},
       std::nullopt,
       ToolsError::Kind::missingEnvironment},
      {{{"KESTRO_TASK_TOKEN", "t"}}, std::nullopt, ToolsError::Kind::missingEnvironment},
      // Both are looked up before the URL is checked.
      {{{"KESTRO_TOOLS_URL", "ftp://h"}}, std::nullopt, ToolsError::Kind::missingEnvironment},
      // Names are exact.
      {{{"kestro_tools_url", "http://h"}, {"KESTRO_TASK_TOKEN", "t"}},
       std::nullopt,
       ToolsError::Kind::missingEnvironment},
  };
  for (const auto &c : cases) {
    // Labels a failure with the value of the row's first entry, so every row needs at least one
    // variable.
    SCOPED_TRACE(c.environment.begin()->second);
    if (c.loaded) {
      EXPECT_EQ(ToolsEnvironment::load(c.environment), *c.loaded);
      continue;
    }
    try {
      ToolsEnvironment::load(c.environment);
      // Reached only if load returns. ADD_FAILURE records the failure without throwing, so the
      // catch below does not see it.
      ADD_FAILURE() << "loaded";
    } catch (const ToolsError &failure) {
      EXPECT_EQ(failure.kind(), *c.failure);
      // Every environment failure is exit 2, the same code as a usage error.
      EXPECT_EQ(failure.exitCode(), 2);
    }
  }
  try {
    ToolsEnvironment::load({{"KESTRO_TOOLS_URL", " ftp://h "}, {"KESTRO_TASK_TOKEN", "t"}});
  } catch (const ToolsError &failure) {
    EXPECT_EQ(failure.message(), "KESTRO_TOOLS_URL 不是有效的 http 地址：ftp://h");
  }
}

// Trouble reaching or understanding the daemon is exit 1, in contrast to the 2 of environment
// errors. The detail passed in appears inside the message unchanged.
TEST(ToolsErrorTexts, MessagesAndExitCodes) {
  EXPECT_EQ(ToolsError::missingEnvironment().message(),
            "kestro 只能在 Kestro 从手机下发的任务里使用（缺少 KESTRO_TOOLS_URL / "
            "KESTRO_TASK_TOKEN）");
  EXPECT_EQ(ToolsError::timedOut().message(), "等待 Kestro 响应超时（120 秒）。");
  EXPECT_EQ(ToolsError::timedOut().exitCode(), 1);
  EXPECT_EQ(ToolsError::unreachable("refused").message(),
            "连不上 Kestro（refused）。Kestro 可能已退出或重启过；重启后这个任务里的 kestro "
            "不再可用。");
  EXPECT_EQ(ToolsError::invalidResponse("x").message(), "Kestro 返回了无法识别的响应：x");
  EXPECT_EQ(ToolsError::server(401, "no").exitCode(), 1);
}

TEST(ToolsClientRequest, JoinsTheBaseWithOneSlashAndCarriesTheToken) {
  // None, one or three slashes at the end of the base must all give the same URL.
  for (const std::string base :
       {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9///"}) {
    // The request is only built and never sent, so no HTTP transport is supplied. The space inside
    // the token shows that it reaches the header unaltered.
    ToolsClient client({base, "tok en", std::nullopt}, nullptr);
    ShareFileRequest body{"/a/b", std::nullopt};
    const HTTPRequest request = client.request(ToolsAPIPath::shareFile, body.toJSON());
    EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/share/file");
    EXPECT_EQ(request.method, "POST");
    // A title that was not given is left out of the body, not sent as null.
    EXPECT_EQ(request.body, R"({"path":"/a/b"})");
    EXPECT_EQ(request.timeout, std::chrono::seconds(120));
    // The headers are a list of pairs. This looks for an exact name and value, so their order and
    // any further headers do not matter.
    const auto has = [&](const std::string &name, const std::string &value) {
      return std::find(request.headers.begin(), request.headers.end(),
                       std::make_pair(name, value)) != request.headers.end();
    };
    EXPECT_TRUE(has("Authorization", "Bearer tok en"));
    EXPECT_TRUE(has("Content-Type", "application/json"));
  }
}

TEST(ToolsClientReplies, ErrorTextsAndExcerpts) {
  // An error text in the JSON body replaces the generic status line and is trimmed.
  EXPECT_EQ(ToolsClient::errorMessage(401, R"({"error":"  无效  "})"), "无效");
  // The body is 6 + 994 = 1000 bytes long, so the message keeps the first 300 and ends in an
  // ellipsis.
  const std::string html = "<html>" + std::string(994, 'x');
  EXPECT_EQ(ToolsClient::errorMessage(500, html),
            "Kestro 返回 HTTP 500：" + html.substr(0, 300) + "…");
  // Without a body there is nothing to quote, so the colon goes too.
  EXPECT_EQ(ToolsClient::errorMessage(503, ""), "Kestro 返回 HTTP 503");
  // A blank error text counts as none, and the message falls back to the status and the raw body.
  EXPECT_EQ(ToolsClient::errorMessage(502, R"({"error":" "})"),
            "Kestro 返回 HTTP 502：" + std::string(R"({"error":" "})"));
  // A character cut at byte 300 becomes the replacement character.
  const std::string cut = std::string(299, 'a') + "中";
  // The text is 299 + 3 = 302 bytes, so the cut keeps one byte of the three-byte character. That
  // stray byte becomes U+FFFD, written here as its UTF-8 bytes, which keeps the result valid
  // UTF-8.
  EXPECT_EQ(ToolsClient::snippet(cut), std::string(299, 'a') + "\xEF\xBF\xBD…");
  // Text within the limit is trimmed and gets no ellipsis.
  EXPECT_EQ(ToolsClient::snippet("  short \n"), "short");
}

TEST(LocalContextPaths, LinuxRules) {
  // The fields are the current directory, the home directory and PATH; these path rules need only
  // the first two.
  const LocalContext local{"/work/app", "/home/u", std::nullopt};
  // Resolution works on the text alone, so none of these paths has to exist. Steps above the root
  // stay there: "../../../.." climbs four levels from a directory two deep and gives "/". Only a
  // bare "~" or "~/" means the home directory, so "~user/file" is an ordinary relative name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shot.png", "/work/app/shot.png"},
      {"../lib", "/work/lib"},
      {"./a/./b/", "/work/app/a/b"},
      {"/tmp/../../etc", "/etc"},
      {"/", "/"},
      {"~", "/home/u"},
      {"~/x/../y", "/home/u/y"},
      {"~user/file", "/work/app/~user/file"},
      {"a//b", "/work/app/a/b"},
      {"../../../..", "/"},
  };
  for (const auto &[given, expected] : cases) {
    EXPECT_EQ(local.absolutePath(given), expected) << given;
  }
}

TEST(LocalContextPaths, WindowsRulesAsPureText) {
  // The Windows rules have their own function, so they can be checked on any platform.
  const LocalContext local{"C:\\work\\app", "C:\\Users\\me", std::nullopt};
  // Slashes become backslashes and the drive letter is capitalized, as in
  // "c:/Users/Public/../Default/". A network root needs both a server and a share, so "\\server"
  // alone is treated as relative. So are "\rooted" and "D:relative", which are simply appended to
  // the current directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..\\lib", "C:\\work\\lib"},
      {"c:/Users/Public/../Default/", "C:\\Users\\Default"},
      {"C:\\..\\tmp", "C:\\tmp"},
      {"C:\\", "C:\\"},
      {"~", "C:\\Users\\me"},
      {"~/notes.txt", "C:\\Users\\me\\notes.txt"},
      {"//server/share/docs/../file.txt", "\\\\server\\share\\file.txt"},
      {"\\\\server", "C:\\work\\app\\server"},
      {"\\rooted", "C:\\work\\app\\rooted"},
      {"D:relative", "C:\\work\\app\\D:relative"},
  };
  for (const auto &[given, expected] : cases) {
    EXPECT_EQ(local.absoluteWindowsPath(given), expected) << given;
  }
  // The number is how many characters of the input the root takes up: "//srv/sh" is 8 and "d:" is
  // 2. The text is the root in its normal form, with backslashes and a capital drive letter.
  EXPECT_EQ(LocalContext::windowsRoot("//srv/sh/x"), (LocalContext::WindowsRoot{"\\\\srv\\sh", 8}));
  EXPECT_EQ(LocalContext::windowsRoot("d:/x"), (LocalContext::WindowsRoot{"D:", 2}));
  // A drive letter with no separator after it is not a root.
  EXPECT_FALSE(LocalContext::windowsRoot("C:"));
  // normalize gives this text back unchanged, with the inner ".." unresolved.
  EXPECT_EQ(LocalContext::normalize("relative\\..\\x"), "relative\\..\\x");
}

TEST(SharePreviewResolution, CwdAndPathTravelOnlyWithACommand) {
  // The two contexts differ only in PATH, which shows where the env object in the request comes
  // from.
  const LocalContext withPath{"/w", "/h", "/usr/bin"};
  const LocalContext withoutPath{"/w", "/h", std::nullopt};
  // The arguments are port, directory, command, cwd, title and context. Without a command the cwd
  // "web" is dropped, and PATH is not sent either. The JSON is compared as text, so the expected
  // keys must stand in alphabetical order.
  auto request = SharePreviewRequest::resolved(3000, std::nullopt, std::nullopt, "web",
                                               std::nullopt, withPath);
  EXPECT_EQ(ProtocolJSON::encode(request.toJSON()), R"({"port":3000})");
  // A command without a cwd runs in the current directory, so "/w" is filled in and PATH travels
  // with it.
  request =
      SharePreviewRequest::resolved(3000, std::nullopt, "npm run dev", std::nullopt, "T", withPath);
  EXPECT_EQ(
      ProtocolJSON::encode(request.toJSON()),
      R"({"command":"npm run dev","cwd":"/w","env":{"PATH":"/usr/bin"},"port":3000,"title":"T"})");
  // "../web" is resolved against "/w" to "/web". With no PATH in the context the env key is left
  // out.
  request =
      SharePreviewRequest::resolved(3000, std::nullopt, "x", "../web", std::nullopt, withoutPath);
  EXPECT_EQ(ProtocolJSON::encode(request.toJSON()), R"({"command":"x","cwd":"/web","port":3000})");
  // A directory preview expands "~" from the context's home and needs no port.
  request = SharePreviewRequest::resolved(std::nullopt, "~/site", std::nullopt, std::nullopt,
                                          std::nullopt, withPath);
  EXPECT_EQ(ProtocolJSON::encode(request.toJSON()), R"({"directory":"/h/site"})");
}

TEST(ArtifactTexts, SizesDurationsAndExpiry) {
  // One decimal at most, and none when it would be zero: 1536 / 1024 gives 1.5, 10188 / 1024 =
  // 9.949 gives 9.9, and 10240 gives 10. Below 1024 the count stays in bytes, negative numbers
  // included, with the English singular only for 1. GB is the largest unit, so 2048 of them are
  // not turned into a bigger one.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> sizes = {
      {0, "0 字节", "0 bytes"},
      {1, "1 字节", "1 byte"},
      {1023, "1023 字节", "1023 bytes"},
      {-5, "-5 字节", "-5 bytes"},
      {1024, "1 KB", "1 KB"},
      {1536, "1.5 KB", "1.5 KB"},
      {10240, "10 KB", "10 KB"},
      {10188, "9.9 KB", "9.9 KB"},
      {5242880, "5 MB", "5 MB"},
      {1073741824LL * 2048, "2048 GB", "2048 GB"},
  };
  for (const auto &[bytes, chinese, english] : sizes) {
    EXPECT_EQ(ArtifactText::sizeText(bytes, Language::chinese), chinese) << bytes;
    EXPECT_EQ(ArtifactText::sizeText(bytes, Language::english), english) << bytes;
  }
  // Seconds are rounded before they are split: 59.5 becomes 60 and shows as 1:00, while 3599.4
  // becomes 3599 and shows as 59:59. Hours appear from 3600 on, so 3725 is 1 hour, 2 minutes and 5
  // seconds. Negative values show as 0:00.
  const std::vector<std::pair<double, std::string>> durations = {
      {0, "0:00"},       {59.5, "1:00"},    {65, "1:05"}, {3599.4, "59:59"},
      {3600, "1:00:00"}, {3725, "1:02:05"}, {-3, "0:00"}};
  for (const auto &[seconds, text] : durations) {
    EXPECT_EQ(ArtifactText::durationText(seconds), text) << seconds;
  }
  // A fixed time, so the remaining spans below do not depend on when the test runs.
  const WallTime now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  // Builds a timestamp the given number of seconds from now; the cast drops any fraction of a
  // second.
  const auto at = [&](double seconds) {
    return ProtocolJSON::timestamp(now + std::chrono::seconds(static_cast<long>(seconds)));
  };
  struct Expiry {
    double seconds;
    std::string chinese;
    std::string english;
  };
  // Zero seconds left is already expired, and anything above that shows at least 1 minute. The
  // value is rounded before the unit is chosen: 47.4 hours stay 47 hours, while 47.6 round to 48
  // and become 2 days. 150 seconds are 2.5 minutes and show as 3.
  const std::vector<Expiry> expiries = {
      {0, "已过期", "expired"},
      {-60, "已过期", "expired"},
      {20, "1 分钟后过期", "expires in 1 minute"},
      {150, "3 分钟后过期", "expires in 3 minutes"},
      {5400, "2 小时后过期", "expires in 2 hours"},
      {3600, "1 小时后过期", "expires in 1 hour"},
      {47.4 * 3600, "47 小时后过期", "expires in 47 hours"},
      {47.6 * 3600, "2 天后过期", "expires in 2 days"},
  };
  for (const auto &e : expiries) {
    EXPECT_EQ(ArtifactText::expiryText(at(e.seconds), now, Language::chinese), e.chinese);
    EXPECT_EQ(ArtifactText::expiryText(at(e.seconds), now, Language::english), e.english);
  }
  // A timestamp that cannot be read gives no text, so callers can leave the expiry out.
  EXPECT_FALSE(ArtifactText::expiryText("tomorrow", now, Language::chinese));
  // Times further apart than the clock's nanoseconds reach, as a relay may send them.
  EXPECT_EQ(ArtifactText::expiryText("1700-01-01T00:00:00Z", now, Language::english), "expired");
  // The two dates are 362 years apart, more than the roughly 292 years a signed 64-bit count of
  // nanoseconds can hold. The expected number is therefore worked out in whole days, which do not
  // overflow.
  const WallTime early = std::chrono::sys_days{std::chrono::year{1900} / 1 / 1};
  const auto days = (std::chrono::sys_days{std::chrono::year{2262} / 1 / 1} -
                     std::chrono::sys_days{std::chrono::year{1900} / 1 / 1})
                        .count();
  EXPECT_EQ(ArtifactText::expiryText("2262-01-01T00:00:00Z", early, Language::chinese),
            std::to_string(days) + " 天后过期");
}

TEST(ArtifactTexts, DetailsAndSummaries) {
  const WallTime now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  // The details are the kind, the size and the expiry, in that order. Chinese uses full-width
  // brackets and leaves the title bare; English puts it in quotes. The title itself is not
  // translated.
  Artifact image;
  image.kind = ArtifactKind::image;
  image.title = "截图";
  image.size = 1536;
  image.expiresAt = ProtocolJSON::timestamp(now + std::chrono::hours(2));
  EXPECT_EQ(ArtifactText::summary(image, now, Language::chinese),
            "截图（图片，1.5 KB，2 小时后过期）");
  EXPECT_EQ(ArtifactText::summary(image, now, Language::english),
            "\"截图\" (image, 1.5 KB, expires in 2 hours)");

  // With no size or expiry set those parts are skipped, leaving the kind and the duration, 65
  // seconds as 1:05.
  Artifact video;
  video.kind = ArtifactKind::video;
  video.title = "v";
  video.duration = 65;
  EXPECT_EQ(ArtifactText::details(video, now, Language::english),
            (std::vector<std::string>{"video", "1:05"}));

  // Without a port the preview is described as a static directory; once a port is set, the local
  // address takes that place.
  Artifact preview;
  preview.kind = ArtifactKind::preview;
  preview.title = "site";
  EXPECT_EQ(ArtifactText::summary(preview, now, Language::chinese), "site（静态目录）");
  preview.port = 5173;
  EXPECT_EQ(ArtifactText::summary(preview, now, Language::english), "\"site\" (localhost:5173)");

  // A link shows only its host, so the path and query are dropped. Text that does not parse as a
  // URL is shown whole.
  Artifact link;
  link.kind = ArtifactKind::link;
  link.title = "docs";
  link.url = "https://example.com/a?b";
  EXPECT_EQ(ArtifactText::details(link, now, Language::chinese),
            (std::vector<std::string>{"example.com"}));
  link.url = "not a url";
  EXPECT_EQ(ArtifactText::details(link, now, Language::chinese),
            (std::vector<std::string>{"not a url"}));
  // With no URL and an unreadable expiry there are no details left, so the brackets disappear and
  // only the title remains.
  link.url.reset();
  link.expiresAt = "garbage";
  EXPECT_EQ(ArtifactText::summary(link, now, Language::chinese), "docs");
  EXPECT_EQ(ArtifactText::summary(link, now, Language::english), "\"docs\"");
}

// ---- the argument parser ------------------------------------------------------------------

using Words = std::vector<std::string>;

// Builds the expected command for the tables below; the defaults are what the parser gives when
// the option is absent.
CLICommand share(std::string path, std::optional<std::string> title = {}, bool json = false) {
  return {CLICommand::Share{std::move(path), std::move(title), json}};
}
// Title and JSON output stay at their defaults here, so a row that sets either has to spell the
// command out.
CLICommand portPreview(std::int64_t port, std::optional<std::string> command = {},
                       std::optional<std::string> cwd = {}) {
  return {CLICommand::Preview{PreviewTarget{PreviewTarget::Port{port, command, cwd}}, {}, false}};
}
CLICommand dirPreview(std::string dir) {
  return {CLICommand::Preview{PreviewTarget{PreviewTarget::Directory{std::move(dir)}}, {}, false}};
}

// A help word wins over everything else, including an incomplete preview and an unknown
// subcommand. After "--" it is plain text, so "share -- --help" shares a file called "--help".
TEST(CLIParserParse, Commands) {
  // An option that takes a value takes the next word whatever it looks like, so in "--title --json
  // f" the title is "--json" and JSON output stays off. An empty "--title=" gives no title, while
  // surrounding spaces in a title are kept. Port numbers are trimmed and may have a plus sign. For
  // stop, a word with a dash that is no known option is the id, yet --json is still recognized
  // after it.
  const std::vector<std::pair<Words, CLICommand>> cases = {
      {{"share", "f.png"}, share("f.png")},
      {{"share", "--title", "--json", "f"}, share("f", "--json")},
      {{"share", "-", "--title=", "--json"}, share("-", std::nullopt, true)},
      {{"share", "--json", "--json", "f"}, share("f", std::nullopt, true)},
      {{"share", "--", "--json"}, share("--json")},
      {{"share", "--", "--help"}, share("--help")},
      {{"share", "--title", "  截图 ", "f"}, share("f", "  截图 ")},
      {{"share", "--help"}, {CLICommand::Help{}}},
      {{"preview", "--port", "3000", "-h"}, {CLICommand::Help{}}},
      {{"anything", "--help"}, {CLICommand::Help{}}},
      {{"help"}, {CLICommand::Help{}}},
      {{"-h", "x"}, {CLICommand::Help{}}},
      {{"--version"}, {CLICommand::Version{}}},
      {{"link", "https://x", "--title", "T"}, {CLICommand::Link{"https://x", "T", false}}},
      {{"preview", "--directory", "site"}, dirPreview("site")},
      {{"preview", "--dir=site"}, dirPreview("site")},
      {{"preview", "--port", " 8080 "}, portPreview(8080)},
      {{"preview", "--port", "+80"}, portPreview(80)},
      {{"preview", "--port", "3000", "--command", "npm run dev", "--cwd", "web"},
       portPreview(3000, "npm run dev", "web")},
      {{"preview", "--port", "3000", "--cmd", "-x"}, portPreview(3000, "-x")},
      {{"stop", "--json", "abc"}, {CLICommand::Stop{"abc", true}}},
      // Artifact ids are base64url: one may begin with "-" or "--".
      {{"stop", "-FZH4dB3Z818KOqQ0TQ0qg"}, {CLICommand::Stop{"-FZH4dB3Z818KOqQ0TQ0qg", false}}},
      {{"stop", "--x8", "--json"}, {CLICommand::Stop{"--x8", true}}},
      {{"list"}, {CLICommand::List{false}}},
      {{"list", "--json"}, {CLICommand::List{true}}},
      {{"mcp"}, {CLICommand::MCP{}}},
  };
  for (const auto &[words, expected] : cases) {
    // EXPECT_TRUE reports only that the comparison was false, so the trace prints the words of the
    // failing row.
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_TRUE(CLIParser::parse(words) == expected);
  }
}

TEST(CLIParserParse, UsageErrors) {
  // Ends where the rejected value follows. "--port=" has an empty value, so its message is this
  // text alone.
  const std::string portText = "--port 需要 1–65535 之间的端口号，收到：";
  // Names are case-sensitive, and --directory is reported as --dir because both are one option.
  // All surplus words are listed together, as in "b c". When several things are wrong only one is
  // reported: a bad port comes before an empty directory, and a surplus word before the port is
  // used. "stop -a b" complains about b, since -a is taken as the id.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, "缺少子命令"},
      {{"share", "--title", "x"}, "缺少要分享的文件：kestro share <文件>"},
      {{"share", ""}, "缺少要分享的文件：kestro share <文件>"},
      {{"share", "a", "b", "c"}, "多余的参数：b c"},
      {{"share", "--title"}, "--title 后面缺少参数"},
      {{"share", "--port", "1"}, "share 不认识选项 --port"},
      {{"share", "--Title", "1"}, "share 不认识选项 --Title"},
      {{"share", "-t"}, "share 不认识选项 -t"},
      {{"mcp", "--json"}, "mcp 不认识选项 --json"},
      {{"mcp", "x"}, "多余的参数：x"},
      {{"share", "--json=1", "f"}, "--json 不接受参数"},
      {{"preview", "--dir", "a", "--directory", "b"}, "--dir 只能给一次"},
      {{"preview", "--port", "0"}, portText + "0"},
      {{"preview", "--port", "70000"}, portText + "70000"},
      {{"preview", "--port", "abc"}, portText + "abc"},
      {{"preview", "--port="}, portText},
      {{"preview", "--port", "3000", "--dir", "x"}, "--port 和 --dir 只能二选一"},
      {{"preview", "--cmd", "npm run dev"}, "--cmd 需要配合 --port（dev server 监听的端口）"},
      {{"preview", "--dir", "x", "--cwd", "y"}, "--cwd 只能和 --cmd 一起用"},
      {{"preview"}, "需要 --port <端口>（本机正在运行的网页）或 --dir <目录>（静态文件）"},
      {{"preview", "--dir", " "}, "--dir 不能为空"},
      {{"preview", "--port", "x", "--dir", " "}, portText + "x"},
      {{"preview", "extra", "--port", "1"}, "多余的参数：extra"},
      {{"stop"}, "缺少预览 ID：kestro stop <ID>（ID 见 kestro list）"},
      {{"stop", "-a", "b"}, "多余的参数：b"},
      {{"stop", "--json=1", "a"}, "--json 不接受参数"},
      {{"list", "extra"}, "多余的参数：extra"},
      {{"Share", "f"}, "未知子命令：Share"},
      {{"version"}, "未知子命令：version"},
  };
  for (const auto &[words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    try {
      // Must throw. The message is compared bare; the program itself adds the "kestro：" in front
      // and the hint about --help behind when it prints it.
      CLIParser::parse(words);
      ADD_FAILURE() << "parsed";
    } catch (const CLIUsageError &failure) {
      EXPECT_EQ(failure.message(), message);
    }
  }
}

} // namespace
} // namespace kestro::tools
