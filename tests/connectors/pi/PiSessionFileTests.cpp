/*
 * Parses Pi session text built in memory and checks what comes out: the header, the branch of
 * entries that is shown, the summary, timestamps and single messages. The helpers set message
 * lines below one fixed header and hand the joined bytes to the parser, so a test states only the
 * lines that matter to it. Tests of the branch and the summary work on that parsed file, while
 * those of timestamps and messages feed one JSON value straight to its reader. Only the reading of
 * a header alone goes through the disk, in a temporary folder.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/pi/PiSessionFile.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "support/TempDir.hpp"

namespace kestro::pi {
namespace {

// The id and folder here are the ones that the header and summary tests expect back. The
// milliseconds are there to be dropped, since times are compared as whole seconds.
const std::string header =
    R"({"type":"session","version":3,"id":"s1","timestamp":"2026-12-17T01:49:08.571Z","cwd":"/home/me/proj"})";

// Builds one message line. `content` and `extra` are raw JSON put in unescaped, so a text brings
// its own quotes and `extra` starts with a comma; it lands inside the inner message object, as
// `,"stopReason":"stop"` does. Without a parent the key is left out rather than written as null.
std::string message(const std::string &id, const std::optional<std::string> &parent,
                    const std::string &role, const std::string &content,
                    const std::string &extra = "") {
  std::string line = R"({"type":"message","id":")" + id + "\"";
  if (parent) {
    line += R"(,"parentId":")" + *parent + "\"";
  }
  return line + R"(,"message":{"role":")" + role + R"(","content":)" + content + extra + "}}";
}

PiSessionFile parsed(const std::vector<std::string> &lines) {
  std::string bytes = header + "\n";
  for (const auto &line : lines) {
    bytes += line + "\n";
  }
  auto file = PiSessionFile::parse(bytes);
  // An ASSERT would need a function returning void. On a failed parse the test is marked as failed
  // and goes on with an empty file, so no caller reads an empty optional.
  EXPECT_TRUE(file);
  return file.value_or(PiSessionFile{});
}

std::vector<std::string> branchIDs(const PiSessionFile &file) {
  std::vector<std::string> ids;
  for (const auto &entry : file.branch()) {
    // An entry without an id still takes its place in the list, as a dash, so the cases without
    // ids can check the count.
    ids.push_back(entry.id.value_or("-"));
  }
  return ids;
}

std::optional<std::string> timeText(const std::string &json) {
  auto value = ProtocolJSON::parse(json);
  // The reader takes a pointer, so the parsed value is kept in a local that outlives the call.
  auto date = PiTimestamp::date(&value);
  return date ? std::optional(ProtocolJSON::timestamp(*date)) : std::nullopt;
}

TEST(PiSessionFile, ReadsTheHeaderOrRejectsTheFile) {
  // Around the one good message stand a CRLF line end, a blank line, text that is not JSON and
  // JSON that is not an object. None of them may fail the file or count as an entry.
  auto file = PiSessionFile::parse(header + "\r\n\n" + "not json\n[1]\n" +
                                   message("a", std::nullopt, "user", R"("hi")"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->header.id, "s1");
  EXPECT_EQ(file->header.cwd, "/home/me/proj");
  EXPECT_EQ(ProtocolJSON::timestamp(*file->header.timestamp), "2026-12-17T01:49:08Z");
  ASSERT_EQ(file->entries.size(), 1u); // bad lines skipped

  // A valid header follows each bad first line, which shows that the parser does not search
  // further down for one. The bad lines have an empty folder, an empty id, another type and an id
  // that is a number.
  for (const std::string bad :
       {R"({"type":"session","id":"s1","cwd":""})", R"({"type":"session","id":"","cwd":"/p"})",
        R"({"type":"message","id":"s1","cwd":"/p"})", R"({"type":"session","id":5,"cwd":"/p"})"}) {
    EXPECT_FALSE(PiSessionFile::parse(bad + "\n" + header)) << bad;
  }
  EXPECT_FALSE(PiSessionFile::parse("\n\n"));

  kestro::testing::TempDir folder;
  // Only the first line counts here: broken JSON after it does no harm, and a file that ends
  // without a newline still gives its header.
  EXPECT_EQ(PiSessionFile::readHeader(folder.write("a.jsonl", header + "\n{broken")), file->header);
  EXPECT_EQ(PiSessionFile::readHeader(folder.write("b.jsonl", header)), file->header);
  // A first line that goes on past the limit is cut there and does not parse.
  std::string huge = header;
  // The padding goes in before the closing brace, so the line would be valid JSON if it were read
  // whole. Only the cut can make it fail.
  huge.insert(huge.size() - 1, R"(,"pad":")" + std::string(70000, 'x') + "\"");
  EXPECT_FALSE(PiSessionFile::readHeader(folder.write("c.jsonl", huge + "\n")));
  EXPECT_FALSE(PiSessionFile::readHeader(folder / "missing.jsonl"));
}

TEST(PiSessionFile, ShowsTheBranchEndingAtTheLastEntryWithAnId) {
  // Two branches from a: the shown one ends at c.
  EXPECT_EQ(
      branchIDs(parsed(
          {message("a", std::nullopt, "user", R"("q")"), message("b", "a", "assistant", R"("one")"),
           message("c", "a", "assistant", R"("two")"), R"({"type":"custom","data":1})"})),
      (std::vector<std::string>{"a", "c"}));
  // A parent that is the entry itself, or a loop, ends the walk.
  EXPECT_EQ(branchIDs(parsed({message("a", "a", "user", R"("q")")})),
            (std::vector<std::string>{"a"}));
  // The walk starts at b, goes to its parent a and stops there, as a points back to b, which was
  // already visited. The result runs from the oldest entry to the newest, hence a before b.
  EXPECT_EQ(
      branchIDs(parsed({message("a", "b", "user", R"("q")"), message("b", "a", "user", R"("r")")})),
      (std::vector<std::string>{"a", "b"}));
  // A later entry with the same id wins; an unknown parent ends the walk.
  EXPECT_EQ(branchIDs(parsed({message("a", std::nullopt, "user", R"("old")"),
                              message("a", "gone", "user", R"("new")"),
                              message("b", "a", "assistant", R"("x")")})),
            (std::vector<std::string>{"a", "b"}));
  // The entry with the unknown parent is itself kept and becomes the front of the branch.
  EXPECT_EQ(
      parsed({message("a", "gone", "user", R"("new")"), message("b", "a", "assistant", R"("x")")})
          .branch()
          .front()
          .message()
          ->text,
      "new");
  // Without any id, every entry in file order.
  EXPECT_EQ(branchIDs(parsed({R"({"type":"message","message":{"role":"user","content":"a"}})",
                              R"({"type":"other"})"})),
            (std::vector<std::string>{"-", "-"}));
  EXPECT_TRUE(parsed({}).branch().empty());
}

TEST(PiSessionFile, SummarisesTitleTailAndTimes) {
  using Tail = PiSessionSummary::Tail;
  // The last message that counts decides the tail. A tool call, a tool result, a user prompt or a
  // missing stop reason leaves the turn open, while a bash execution is skipped and the answer
  // before it decides.
  const struct {
    const char *name;
    std::vector<std::string> lines;
    Tail tail;
  } tails[] = {
      {"only a header", {}, Tail::empty},
      {"stop",
       {message("a", {}, "assistant", R"("x")", R"(,"stopReason":"stop")")},
       Tail::completed},
      {"length",
       {message("a", {}, "assistant", R"("x")", R"(,"stopReason":"length")")},
       Tail::completed},
      {"error", {message("a", {}, "assistant", R"("")", R"(,"stopReason":"error")")}, Tail::failed},
      {"aborted",
       {message("a", {}, "assistant", R"("x")", R"(,"stopReason":"aborted")")},
       Tail::aborted},
      {"tool use",
       {message("a", {}, "assistant", R"("x")", R"(,"stopReason":"toolUse")")},
       Tail::open},
      {"no reason", {message("a", {}, "assistant", R"("x")")}, Tail::open},
      {"tool result",
       {message("a", {}, "assistant", R"("x")", R"(,"stopReason":"stop")"),
        message("b", "a", "toolResult", R"("out")")},
       Tail::open},
      {"bash passed over",
       {message("a", {}, "assistant", R"("x")", R"(,"stopReason":"stop")"),
        message("b", "a", "bashExecution", R"("")", R"(,"command":"ls")")},
       Tail::completed},
      {"user last", {message("a", {}, "user", R"("q")")}, Tail::open},
  };
  for (const auto &scenario : tails) {
    EXPECT_EQ(parsed(scenario.lines).summary().tail, scenario.tail) << scenario.name;
  }

  // A named session keeps the last non-blank name found anywhere, even off the branch.
  auto named = parsed({R"({"type":"session_info","id":"i","name":"  My\n  work "})",
                       message("a", std::nullopt, "user", R"("first question")"),
                       R"({"type":"session_info","name":"   "})",
                       message("b", "a", "assistant", R"("  the answer  ")"),
                       message("c", "b", "assistant", R"("   ")")});
  // The shown branch is a, b, c, so the name comes from an entry outside it, and the later blank
  // name does not replace it. Runs of white space shrink to one space. The blank answer in c is
  // passed over for the trimmed text of b.
  auto summary = named.summary();
  EXPECT_EQ(summary.title, "My work");
  EXPECT_EQ(summary.lastAssistantText, "the answer");
  EXPECT_EQ(summary.sessionId, "s1");
  EXPECT_EQ(summary.cwd, "/home/me/proj");

  auto untitled = parsed({message("a", std::nullopt, "user", R"("  ")"),
                          message("b", "a", "user", "\"" + std::string(90, 'q') + "\\nnext\"")});
  // The blank first prompt gives no title, so the second does. Its 90 letters and the line after
  // them are cut to 80 characters.
  EXPECT_EQ(untitled.summary().title, std::string(80, 'q'));
  EXPECT_EQ(parsed({}).summary().title, std::nullopt);

  // Times: the header's start; the last entry's time, or its message's.
  auto timed = PiSessionFile::parse(
      R"({"type":"session","id":"s","cwd":"/p"})"
      "\n"
      R"({"type":"x","timestamp":"2026-01-01T00:00:05Z"})"
      "\n"
      R"({"type":"message","id":"a","message":{"role":"user","content":"q","timestamp":1767225610000}})"
      "\n"
      R"({"type":"y"})"
      "\n");
  // This header has no time, so the start falls to the first entry that has one, at second 5. The
  // last entry has none either, so the message before it gives the last activity: 1767225610000
  // milliseconds is second 10 of the same minute.
  ASSERT_TRUE(timed);
  EXPECT_EQ(ProtocolJSON::timestamp(*timed->summary().startedAt), "2026-01-01T00:00:05Z");
  EXPECT_EQ(ProtocolJSON::timestamp(*timed->summary().lastActivity), "2026-01-01T00:00:10Z");
}

// A number is taken as seconds or as milliseconds by its size: 1781660948 and 1781660948571 give
// the same second. Zero and negative numbers are no date. Signed 64-bit nanoseconds end shortly
// after 9223372036 seconds, so 9223372035 still fits, and 10000000000 fails in either unit.
TEST(PiSessionFile, ReadsTimestampsInTextSecondsAndMilliseconds) {
  const struct {
    const char *json;
    std::optional<std::string> expected;
  } cases[] = {
      {R"("2026-12-17T01:49:08.571Z")", "2026-12-17T01:49:08Z"},
      {R"("2026-12-17T01:49:08Z")", "2026-12-17T01:49:08Z"},
      {"1781660948", "2026-06-17T01:49:08Z"},
      {"1781660948571", "2026-06-17T01:49:08Z"},
      {"1781660948.5", "2026-06-17T01:49:08Z"},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      // Past the year 2262 the wall clock's nanoseconds overflow.
      {"10000000000", std::nullopt},
      {"10000000000000", std::nullopt},
      {"9223372035", "2262-04-11T23:47:15Z"},
      {"true", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto &scenario : cases) {
    EXPECT_EQ(timeText(scenario.json), scenario.expected) << scenario.json;
  }
  EXPECT_EQ(PiTimestamp::date(nullptr), std::nullopt);
}

TEST(PiSessionFile, ReadsMessagesWithToolCallsAndImages) {
  auto user = PiMessage::fromObject(ProtocolJSON::parse(
      R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image","data":"aGk=","mimeType":"image/png"},{"type":"text","text":"here"},{"type":"toolCall","name":"x"}]})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->role, PiMessage::Role::user);
  // Text blocks are joined by a newline across the image between them. A tool call in a user
  // message is ignored, just as an image in an assistant message is further down.
  EXPECT_EQ(user->text, "look\nhere");
  EXPECT_EQ(user->imageBlocks, (std::vector<PiMessage::ImageBlock>{{"aGk=", "image/png"}}));
  EXPECT_TRUE(user->toolCalls.empty());

  auto assistant = PiMessage::fromObject(ProtocolJSON::parse(
      R"({"role":"assistant","stopReason":"toolUse","content":[
           {"type":"toolCall","name":"bash","arguments":"{\"command\":\"ls  -la\\n  src\"}"},
           {"type":"toolCall","name":"read","arguments":{"path":"a b.txt","query":"q"}},
           {"type":"toolCall","name":"grep","arguments":{"command":"","pattern":"TODO"}},
           {"type":"toolCall","name":"think","arguments":"not json"},
           {"type":"toolCall","name":"","arguments":{}},
           {"type":"image","data":"aGk=","mimeType":"image/png"}]})"));
  ASSERT_TRUE(assistant);
  // Arguments may be an object or a string holding JSON. A command follows a colon with its white
  // space collapsed, and a path or pattern follows a space. The path wins over the query, an empty
  // command gives way to the pattern, arguments that do not parse leave the bare name, and a call
  // without a name is dropped.
  EXPECT_EQ(assistant->toolCalls,
            (std::vector<std::string>{"bash: ls -la src", "read a b.txt", "grep TODO", "think"}));
  EXPECT_TRUE(assistant->imageBlocks.empty());
  EXPECT_EQ(assistant->stopReason, "toolUse");

  auto bash = PiMessage::fromObject(
      ProtocolJSON::parse(R"({"role":"bashExecution","command":"make","content":5})"));
  EXPECT_EQ(bash->role, PiMessage::Role::bashExecution);
  EXPECT_EQ(bash->command, "make");
  // Content of the wrong type reads as empty text and does not reject the message.
  EXPECT_EQ(bash->text, "");
  EXPECT_EQ(PiMessage::fromObject(ProtocolJSON::parse(R"({"role":"custom"})"))->role,
            PiMessage::Role::other);
  // An unknown role is still a message, but a missing role makes it none.
  EXPECT_FALSE(PiMessage::fromObject(ProtocolJSON::parse(R"({"content":"x"})")));
}

} // namespace
} // namespace kestro::pi
