// The Claude transcript reader: which lines give entries and how, the page cut, where the file is
// looked for, the refusals that keep a phone's id inside the projects folder, and the checked
// removal of a transcript.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeTranscriptFixtures.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "util/Text.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using Reader = ClaudeMessageReader;
using Role = Message::Role;
using testing::line;

// Each test calls the reader's static functions directly, or runs its coroutine against a
// temporary projects folder. For single transcript lines the path is JSON object, text,
// lineEntries and then a Shown list that EXPECT_EQ can compare. From PagesTheNewestEntries on, a
// Projects fixture puts real files on disk, and the same session id serves as both the file name
// and the part of the task id after "claude:". Failures are compared by their exact message, so a
// changed message breaks these tests even when the refusal itself still works.
constexpr const char *sessionId = "0b6f4a7e-9d51-4c8e-8f4a-2a1b3c4d5e6f";

Json textBlock(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }
Json toolUse(std::string_view name, Json input) {
  return Json{{"type", "tool_use"}, {"name", name}, {"input", std::move(input)}};
}

// Holds only the four fields that the line tests compare. Images and path candidates are left out,
// so tests about those read the TranscriptEntry itself.
struct Shown {
  std::string id;
  Role role;
  std::string text;
  std::string createdAt;
  bool operator==(const Shown &) const = default;
};

std::vector<Shown> shown(const std::vector<TranscriptEntry> &entries) {
  std::vector<Shown> result;
  for (const auto &entry : entries) {
    result.push_back(
        {entry.message.id, entry.message.role, entry.message.text, entry.message.createdAt});
  }
  return result;
}

// The ordinal matters only for a line without a uuid, where it becomes part of the entry id: 4
// gives "line-4".
std::vector<Shown> entriesOf(const Json &object, std::size_t ordinal = 0) {
  return shown(Reader::lineEntries(testing::text(object), ordinal, false));
}

// An error of another type gives a fixed text that matches no expected message, so the comparison
// fails readably instead of an empty result being dereferenced.
std::string failureText(const std::exception_ptr &error) {
  auto connector = testing::errorAs<ConnectorError>(error);
  return connector ? connector->message() : "(no connector error)";
}

TEST(ClaudeMessageReader, MakesEntriesOfConversationLinesOnly) {
  const std::string epoch = "1970-01-01T00:00:00Z";
  // One line with three blocks gives three entries. The text keeps the line's uuid, and the tool
  // calls at positions 1 and 2 of the array add "#1" and "#2", which keeps the ids distinct.
  Json reply = line(
      "assistant",
      Json::array({textBlock("Running the tests."), toolUse("Bash", {{"command", "make\n  test"}}),
                   toolUse("Edit", {{"file_path", "/home/me/app/src/main.cpp"}})}),
      "u-2");
  // The fraction of a second is dropped: 06:13:58.120Z is expected back as 06:13:58Z.
  reply["timestamp"] = "2026-12-17T06:13:58.120Z";
  // Apart from the flag this is an ordinary assistant line, so the flag alone must be what hides
  // it.
  Json sidechain = line("assistant", "from a sub-agent", "u-3");
  sidechain["isSidechain"] = true;
  Json untimed = line("user", "no time", "u-4");
  // A time that can't be parsed must not cost the entry; it falls back to the epoch, as a missing
  // time does.
  untimed["timestamp"] = "yesterday";

  EXPECT_EQ(
      entriesOf(reply),
      (std::vector<Shown>{{"u-2", Role::agent, "Running the tests.", "2026-12-17T06:13:58Z"},
                          {"u-2#1", Role::tool, "$ make test", "2026-12-17T06:13:58Z"},
                          {"u-2#2", Role::tool, "调用 Edit：main.cpp", "2026-12-17T06:13:58Z"}}));
  // A line without "type" is still taken, with its role read from the top-level "role".
  EXPECT_EQ(entriesOf(Json{{"role", "assistant"}, {"content", "hi"}, {"uuid", "u-5"}}),
            (std::vector<Shown>{{"u-5", Role::agent, "hi", epoch}}));
  EXPECT_EQ(entriesOf(line("user", "hello"), 4),
            (std::vector<Shown>{{"line-4", Role::user, "hello", epoch}}));
  EXPECT_EQ(entriesOf(untimed), (std::vector<Shown>{{"u-4", Role::user, "no time", epoch}}));

  // Rows are told apart by name in a failure. The last one is a JSON string, so it covers a value
  // that parses but is not an object.
  const std::vector<std::pair<const char *, Json>> nothing{
      {"summary", Json{{"type", "summary"}, {"summary", "A title"}}},
      {"system", Json{{"type", "system"}, {"content", "Stop hooks ran"}}},
      {"tool results only",
       line("user", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t1"}}}))},
      {"sub-agent", sidechain},
      {"interruption", line("user", "[Request interrupted by user]")},
      {"only injected blocks", line("user", "<system-reminder>be brief</system-reminder>")},
      {"not json", "just text"},
  };
  for (const auto &[name, object] : nothing) {
    EXPECT_TRUE(entriesOf(object).empty()) << name;
  }
  // The closing brace is missing, as in a line that is only half written. It must give no entries
  // and must not throw.
  EXPECT_TRUE(Reader::lineEntries("{\"type\":\"user\"", 0, false).empty());
}

TEST(ClaudeMessageReader, RemovesInjectedTagBlocks) {
  // A block without its closing tag swallows everything to the end of the text, which leaves
  // "Hello " with its space. Tag names match by letter case, and a block nested in another goes
  // away with the outer one, leaving just "ok".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"<system-reminder>be brief</system-reminder>Hello", "Hello"},
      {"Hello <task-notification>done\nmore", "Hello "},
      {"a<system-reminder>x</system-reminder>b<system-reminder>y</system-reminder>c", "abc"},
      {"<System-Reminder>kept</System-Reminder>", "<System-Reminder>kept</System-Reminder>"},
      {"<task-notification><system-reminder>x</system-reminder></task-notification>ok", "ok"},
      {"plain", "plain"},
  };
  for (const auto &[input, output] : cases) {
    EXPECT_EQ(Reader::removingInjectedTags(input), output) << input;
  }
}

TEST(ClaudeMessageReader, SummarisesToolCalls) {
  // The rows fix which input field wins. A command beats a file path, but a blank command or a url
  // that is not a string is passed over for the next usable field. Runs of white space become one
  // space, and paths are cut to their last component at either kind of slash. "src/" therefore
  // leaves nothing after the colon, yet still wins over the pattern.
  const std::vector<std::pair<Json, std::string>> cases{
      {Json{{"command", "ls\n  -la"}, {"file_path", "/a/b.txt"}}, "$ ls -la"},
      {Json{{"file_path", "/home/me/app/main.cpp"}}, "调用 Tool：main.cpp"},
      {Json{{"notebook_path", "C:\\work\\nb.ipynb"}}, "调用 Tool：nb.ipynb"},
      {Json{{"path", "src/"}, {"pattern", "x"}}, "调用 Tool："},
      {Json{{"pattern", "  TODO\t(fix) "}}, "调用 Tool：TODO (fix)"},
      {Json{{"command", "   "}, {"query", "weather"}}, "调用 Tool：weather"},
      {Json{{"url", 3}, {"description", "Find it"}, {"prompt", "p"}}, "调用 Tool：Find it"},
      {Json::object(), "调用 Tool"},
  };
  for (const auto &[input, summary] : cases) {
    EXPECT_EQ(Reader::toolSummary("Tool", &input), summary) << input.dump();
  }
  // A null input gives the same text as an empty object: the tool name alone.
  EXPECT_EQ(Reader::toolSummary("Tool", nullptr), "调用 Tool");
}

TEST(ClaudeMessageReader, ShowsNarrationAndUserImagesOnly) {
  const std::string png = "iVBORw0KGgo=";
  Json image{{"type", "image"},
             {"source", {{"type", "base64"}, {"data", png}, {"media_type", "image/png"}}}};
  // The next two blocks each change one field of the valid image, so a count of one shows that
  // both the source type and the media type are checked.
  Json url = image;
  url["source"]["type"] = "url";
  Json notImage = image;
  notImage["source"]["media_type"] = "text/plain";
  // The kind of a thinking block is read from its signature. Without one, even a block made as
  // narration stays hidden.
  Json unsigned_ = testing::thinkingBlock("plan", "narration");
  unsigned_.erase("signature");

  auto user = Reader::lineEntries(
      testing::text(line("user", Json::array({textBlock("Look"), image, url, notImage}), "u1")), 0,
      false);
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].images.size(), 1u);

  // An image is the only content here, so the line must give no entry at all rather than one with
  // empty text.
  auto agent =
      Reader::lineEntries(testing::text(line("assistant", Json::array({image}), "a1")), 0, false);
  EXPECT_TRUE(agent.empty()) << "an assistant line shows no images";

  // Of the three blocks only the signed narration survives, and its outer spaces are trimmed. The
  // summary and the unsigned block leave no trace in the text.
  auto thinking = Reader::lineEntries(
      testing::text(line("assistant",
                         Json::array({testing::thinkingBlock(" I will check. ", "narration"),
                                      testing::thinkingBlock("private", "summary"), unsigned_}),
                         "a2")),
      0, false);
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_EQ(thinking[0].message.text, "I will check.");
}

TEST(ClaudeMessageReader, NarrationNeedsTheSignatureField) {
  using testing::protobufField;
  // This is the innermost field alone. The row "field 8 one level too high" wraps it in field 2
  // only, so the right bytes at the wrong depth must not count.
  const auto narration = protobufField(8, "narration");
  struct Case {
    const char *name;
    std::string signature;
    bool shown;
  };
  // Padding is optional, but the alphabet is not: "-" and "_" belong to URL-safe base64, while the
  // standard one uses "+" and "/".
  const std::vector<Case> cases{
      {"nested fields", testing::thinkingSignature("narration"), true},
      {"padded", testing::thinkingSignature("narration") + "=", true},
      {"another kind", testing::thinkingSignature("summary"), false},
      {"field 8 one level too high", testing::unpaddedStandardBase64(protobufField(2, narration)),
       false},
      {"not base64", "@@@@", false},
      {"url alphabet", "-_-_", false},
  };
  for (const auto &c : cases) {
    Json block{{"type", "thinking"}, {"thinking", "plan"}, {"signature", c.signature}};
    EXPECT_EQ(Reader::narrationText(block).has_value(), c.shown) << c.name;
  }
  // The signature is good here, so the empty result comes from the text, which is nothing but
  // white space.
  Json blank{{"type", "thinking"},
             {"thinking", " \n"},
             {"signature", testing::thinkingSignature("narration")}};
  EXPECT_EQ(Reader::narrationText(blank), std::nullopt);
}

TEST(ClaudeMessageReader, ScansProtobufFieldsStrictly) {
  using testing::protobufField;
  // A key byte is the field number times 8 plus the wire type, so 0x08 is field 1, type 0. The
  // value takes seven bits from each byte, lowest first: 0x16 + 1 * 128 = 150.
  const std::string varint = "\x08\x96\x01";                // field 1, varint 150
  // 0x11 is 2 * 8 + 1, and wire type 1 is always followed by eight bytes.
  const std::string fixed64 = "\x11" + std::string(8, 'a'); // field 2, 8 bytes
  // 0x1d is 3 * 8 + 5, and wire type 5 is always followed by four bytes.
  const std::string fixed32 = "\x1d" + std::string(4, 'b'); // field 3, 4 bytes
  struct Case {
    const char *name;
    std::string message;
    std::optional<std::string> field5;
  };
  // A match counts only if the whole message scans, so a broken tail after field 5 discards the
  // value already found. 0x2a is 5 * 8 + 2, and its length of 5 runs past the three bytes that
  // follow. "abc" stands in a literal of its own because a, b and c are hex digits and would be
  // read into the escape before them. The zero byte is added as a char, since a C string would end
  // there. Ten bytes is the longest varint: nine 0xff and a 0x01 make 64 one bits.
  const std::vector<Case> cases{
      {"empty", "", std::nullopt},
      {"absent", protobufField(4, "x"), std::nullopt},
      {"after other wire types", varint + fixed64 + fixed32 + protobufField(5, "v"), "v"},
      {"the last occurrence", protobufField(5, "one") + protobufField(5, "two"), "two"},
      {"length past the end",
       "\x2a\x05"
       "abc",
       std::nullopt},
      {"truncated fixed64", protobufField(5, "v") + "\x11" + "abc", std::nullopt},
      {"group wire type after a match", protobufField(5, "v") + "\x0b", std::nullopt},
      {"wire type 7", "\x0f", std::nullopt},
      {"truncated varint", protobufField(5, "v") + "\x08\x80", std::nullopt},
      // Field 5, length-delimited, with its key written in ten and in eleven bytes.
      {"ten-byte key", "\xaa" + std::string(8, '\x80') + '\0' + "\x01v", "v"},
      {"eleven-byte key", "\xaa" + std::string(9, '\x80') + '\0' + "\x01v", std::nullopt},
      {"ten-byte varint value", "\x08" + std::string(9, '\xff') + "\x01" + protobufField(5, "v"),
       "v"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ClaudeProtobufFields::bytes(5, c.message), c.field5) << c.name;
  }
}

// A projects folder with one project folder.
struct Projects {
  testing::TempDir root{"claude-reader"};
  // Members are initialised in the order they are declared, so root must stay above projects, and
  // projects above folder.
  fs::path projects = root / "claude" / "projects";
  fs::path folder = projects / "-home-me-app";

  Projects() { fs::create_directories(folder); }

  // Writes one JSON object per line, each ended by a newline. The folder is made relative first,
  // giving claude/projects/-home-me-app/<id>.jsonl under the root.
  fs::path write(const std::string &id, const std::vector<Json> &lines) const {
    std::string text;
    for (const auto &object : lines) {
      text += testing::text(object) + "\n";
    }
    return root.write(folder.lexically_relative(root.path()) / (id + ".jsonl"), text);
  }

  // The lambda holds its own copy of home, because the reader it is given to outlives this
  // function. The empty list keeps the desktop app's session folders out of these tests.
  ClaudeMessageReader reader() const {
    auto home = root / "claude";
    return ClaudeMessageReader([home] { return ClaudePaths(home, std::vector<fs::path>{}); });
  }

  // Gives the error of one read, or an empty pointer when the read succeeds. The reader is a local
  // that must live until the coroutine using it has ended.
  std::exception_ptr failure(const std::string &taskId) const {
    auto reading = reader();
    return testing::runCoroutine([&] { return testing::failureOf(reading.entries(taskId, 40)); });
  }
};

TEST(ClaudeMessageReader, PagesTheNewestEntries) {
  Projects projects;
  // Fifty rounds of prompt, reply and tool call make 150 entries, more than one page can hold.
  std::vector<Json> lines;
  for (int i = 0; i < 50; ++i) {
    lines.push_back(line("user", "prompt " + std::to_string(i), "p" + std::to_string(i)));
    lines.push_back(
        line("assistant",
             Json::array({textBlock("reply " + std::to_string(i) + " in /home/me/app/out" +
                                    std::to_string(i) + ".png"),
                          toolUse("Read", {{"file_path", "/x/y.txt"}})}),
             "r" + std::to_string(i)));
  }
  projects.write(sessionId, lines);

  // The request for 100 is cut to 40 messages, and tool lines don't count towards that. Rounds 30
  // to 49 supply the 40, and the page then reaches back to r29#1, stopping before the reply r29,
  // which would be message 41.
  auto page = Reader::page(projects.projects, sessionId, 100);
  EXPECT_TRUE(page.hasMore);
  // 40 prompts and replies, their 20 tool lines, and the tool line before the first prompt.
  ASSERT_EQ(page.entries.size(), 61u);
  EXPECT_EQ(page.entries[0].message.id, "r29#1");
  EXPECT_EQ(page.entries[1].message.id, "p30");
  EXPECT_EQ(page.entries.back().message.id, "r49#1");
  // Entry 2 is the text of reply 30; the path is picked out of the middle of its sentence.
  EXPECT_EQ(page.entries[2].pathCandidates, std::vector<std::string>{"/home/me/app/out30.png"});

  // A limit of 0 still gives one message: the newest reply, r49, together with its tool line.
  auto one = Reader::page(projects.projects, sessionId, 0);
  ASSERT_EQ(one.entries.size(), 2u);
  EXPECT_EQ(one.entries[0].message.id, "r49");
  EXPECT_EQ(one.entries[1].message.id, "r49#1");
  EXPECT_TRUE(one.hasMore);

  // The coroutine takes the prefixed task id and must give the same page, including hasMore, as
  // the static call with the bare session id.
  auto all = Reader::page(projects.projects, sessionId, 40);
  auto reading = projects.reader();
  auto fetched = testing::runCoroutine(
      [&] { return reading.entries(std::string("claude:") + sessionId, 40); });
  EXPECT_EQ(fetched, all);
}

TEST(ClaudeMessageReader, ReadsTheFileOfTheFirstListedFolder) {
  Projects projects;
  fs::create_directories(projects.projects / "-other");
  projects.write(sessionId, {line("user", "in app")});
  projects.root.write(fs::path("claude/projects/-other") / (std::string(sessionId) + ".jsonl"),
                      testing::text(line("user", "in other")) + "\n");
  // The order of a directory listing is unspecified, so the expected text can't be fixed. The test
  // looks up which of the two folders comes first and expects the reader to use that one.
  std::string first;
  for (const auto &entry : fs::directory_iterator(projects.projects)) {
    first = entry.path().filename() == "-other" ? "in other" : "in app";
    break;
  }
  auto page = Reader::page(projects.projects, sessionId, 10);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].message.text, first);
}

TEST(ClaudeMessageReader, RefusesIdsAndFilesThatAreNotTranscripts) {
  Projects projects;
  const std::string notFound = "没找到这个会话的记录文件";
  const std::string unreadable = "读不到会话记录文件";
  // "../../secret" would name <claude home>/secret.jsonl from any project folder.
  projects.root.write("claude/secret.jsonl", testing::text(line("user", "private")) + "\n");
  // Both ids have the form of a UUID, so they pass the id check and the refusal has to come from
  // the kind of file found under them.
  const std::string linked = "11111111-2222-3333-4444-555555555555";
  const std::string fifo = "66666666-7777-8888-9999-aaaaaaaaaaaa";
  auto target = projects.write(sessionId, {line("user", "hello")});
  // The target is a good transcript in the same folder, so the read can only be refused for being
  // a link.
  fs::create_symlink(target, projects.folder / (linked + ".jsonl"));
  // A plain open of a FIFO for reading blocks until a writer comes, so a reader that did that
  // would hang here instead of reporting a failure.
  ASSERT_EQ(::mkfifo((projects.folder / (fifo + ".jsonl")).c_str(), 0600), 0);

  // The last id has a valid session part but the wrong prefix, and its message repeats the whole
  // task id.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"claude:../../secret", notFound},
      {"claude:not-a-uuid", notFound},
      {"claude:ffffffff-ffff-ffff-ffff-ffffffffffff", notFound},
      {"claude:" + linked, unreadable},
      {"claude:" + fifo, unreadable},
      {std::string("codex:") + sessionId, std::string("任务 id 不属于 claude：codex:") + sessionId},
  };
  for (const auto &[taskId, message] : cases) {
    EXPECT_EQ(failureText(projects.failure(taskId)), message) << taskId;
  }
  // The good transcript still reads, which shows that the refusals above don't come from the
  // fixture itself.
  EXPECT_FALSE(projects.failure(std::string("claude:") + sessionId));

  Projects empty;
  // An existing projects folder with nothing in it and a missing one must give the same message.
  fs::remove(empty.folder);
  EXPECT_EQ(failureText(empty.failure(std::string("claude:") + sessionId)), notFound);
  fs::remove_all(empty.projects);
  EXPECT_EQ(failureText(empty.failure(std::string("claude:") + sessionId)), notFound);
}

TEST(ClaudeMessageReader, DeletesOnlyATranscriptInsideTheProjectsFolder) {
  const std::string unsafe = "会话记录路径不安全，不能删除";
  // Turns the outcome into text so that success and refusal compare alike. Only ConnectorError is
  // caught; any other exception fails the test.
  auto deleting = [](const std::string &id, const fs::path &projects) -> std::string {
    try {
      Reader::deleteTranscript(id, projects);
      return "ok";
    } catch (const ConnectorError &error) {
      return error.message();
    }
  };

  Projects projects;
  auto transcript = projects.write(sessionId, {line("user", "hello")});
  EXPECT_EQ(deleting("../x", projects.projects), "会话 id 不合法");
  // Deleting what is not there counts as done, whether the file or the whole projects folder is
  // missing.
  EXPECT_EQ(deleting("ffffffff-ffff-ffff-ffff-ffffffffffff", projects.projects), "ok");
  EXPECT_EQ(deleting(sessionId, projects.root / "nowhere"), "ok");
  // The upper-case id is accepted as valid but matches no file name, so the call reports "ok" and
  // the transcript stays.
  auto upper = text::asciiUppercased(sessionId);
  EXPECT_EQ(deleting(upper, projects.projects), "ok");
  EXPECT_TRUE(fs::exists(transcript)) << "names are compared with their letter case";
  EXPECT_EQ(deleting(sessionId, projects.projects), "ok");
  EXPECT_FALSE(fs::exists(transcript));

  // A transcript that is a link, and a project folder that links out of the projects folder.
  testing::TempDir outside("claude-outside");
  auto elsewhere = outside.write(std::string("folder/") + sessionId + ".jsonl", "{}\n");
  // The link takes the place of the transcript deleted just before. The call must refuse it and
  // leave both the link and its target alone.
  fs::create_symlink(elsewhere, transcript);
  EXPECT_EQ(deleting(sessionId, projects.projects), unsafe);
  EXPECT_TRUE(fs::is_symlink(transcript));
  // With the link gone, the linked folder below is the only way left to reach the outside file.
  fs::remove(transcript);
  fs::create_directory_symlink(outside / "folder", projects.projects / "-linked");
  // "ok" here means nothing was found: the linked folder is not searched, so the file behind it
  // survives.
  EXPECT_EQ(deleting(sessionId, projects.projects), "ok");
  EXPECT_TRUE(fs::exists(elsewhere));

  testing::TempDir file("claude-projects-file");
  auto notAFolder = file.write("projects", "");
  // A projects path that is a regular file is an error, unlike a missing one, which counts as
  // nothing to delete.
  EXPECT_EQ(deleting(sessionId, notAFolder), "会话记录目录不可用，不能删除");
}

} // namespace
} // namespace kestro
