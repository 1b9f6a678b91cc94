/*
 * Feeds PiJSONStreamReader chunks of line-delimited JSON and checks the session id and the one
 * result it reports; a last test checks the argument list PiConnector builds. Chunks may break
 * anywhere, because consume acts on completed lines and keeps the rest. The result comes from
 * agent_settled or, without it, from finish with the exit code, and the first one stands.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/pi/PiConnector.hpp"
#include "connectors/pi/PiJSONStreamReader.hpp"

namespace kestro::pi {
namespace {

using Result = PiJSONStreamReader::Result;

// A reader that records its callbacks.
struct Recorded {
  // The callbacks hold `this`, so a Recorded must stay where it was built: those of a copy would
  // still append to the original's lists.
  Recorded() {
    reader.onSessionId = [this](const std::string &id) { ids.push_back(id); };
    reader.onFinished = [this](const Result &result) { results.push_back(result); };
  }
  PiJSONStreamReader reader;
  std::vector<std::string> ids;
  std::vector<Result> results;
};

// Without a stopReason the key is left out altogether, as for user and tool messages. `extra` goes
// inside the message object and must begin with a comma.
std::string end(const std::string &role, const std::string &text,
                const std::optional<std::string> &stopReason = std::nullopt,
                const std::string &extra = "") {
  std::string message =
      R"({"role":")" + role + R"(","content":[{"type":"text","text":")" + text + "\"}]";
  if (stopReason) {
    message += R"(,"stopReason":")" + *stopReason + "\"";
  }
  return R"({"type":"message_end","message":)" + message + extra + "}}\n";
}

TEST(PiJSONStreamReader, ReportsTheFirstSessionIdWhenItsLineIsComplete) {
  Recorded run;
  run.reader.consume(R"({"type":"session","version":3,"id":"")");
  run.reader.consume("\"}\n{\"type\":\"session\",\"id\":\"ab");
  EXPECT_TRUE(run.ids.empty()); // an empty id is passed over; the next line is not complete
  // Completes the id begun in the previous chunk, "ab" plus "c". The carriage return before the
  // line feed does no harm, and the second session line is ignored because an id has already been
  // reported.
  run.reader.consume("c\"}\r\n{\"type\":\"session\",\"id\":\"other\"}\n");
  EXPECT_EQ(run.ids, std::vector<std::string>{"abc"});
  run.reader.finish(0);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0].sessionId, "abc");
}

TEST(PiJSONStreamReader, TurnsTheRunIntoItsResult) {
  // The last assistant text that is not blank is kept, so "  " leaves "first" in place. The latest
  // stop reason decides: "stop" clears an earlier "error". A non-zero exit fails the run even
  // after "stop". In the expected values the first flag marks a failure, the second an abort.
  const struct {
    const char *name;
    std::vector<std::string> lines;
    std::optional<std::int32_t> exit;
    Result expected;
  } cases[] = {
      {"a completed turn",
       {end("user", "question"), end("assistant", "first", "toolUse"),
        end("assistant", "  ", "stop")},
       0,
       {std::nullopt, "first", false, false, std::nullopt}},
      {"an error answer, exit 0",
       {end("assistant", "", "error", R"(,"errorMessage":"400 bad key")")},
       0,
       {std::nullopt, std::nullopt, true, false, "400 bad key"}},
      {"an earlier error cleared by a later reason",
       {end("assistant", "x", "error"), end("assistant", "y", "stop")},
       0,
       {std::nullopt, "y", false, false, std::nullopt}},
      {"aborted",
       {end("assistant", "partial", "aborted")},
       0,
       {std::nullopt, "partial", false, true, std::nullopt}},
      {"a non-zero exit",
       {end("assistant", "x", "stop")},
       143,
       {std::nullopt, "x", true, false, std::nullopt}},
      {"settled with an error",
       {end("assistant", "x", "error"), "{\"type\":\"agent_settled\"}\n"},
       std::nullopt,
       {std::nullopt, "x", true, false, std::nullopt}},
      {"tool and user messages change nothing",
       {end("assistant", "kept", "stop"), end("toolResult", "out"), end("user", "more")},
       0,
       {std::nullopt, "kept", false, false, std::nullopt}},
      {"noise",
       {"not json\n", "[1]\n", "{\"type\":5}\n", "{\"type\":\"message_end\",\"message\":{}}\n",
        "\n"},
       0,
       {}},
  };
  for (const auto &scenario : cases) {
    Recorded run;
    for (const auto &line : scenario.lines) {
      run.reader.consume(line);
    }
    // A case without an exit code never calls finish, so its result has to come from
    // agent_settled.
    if (scenario.exit) {
      run.reader.finish(*scenario.exit);
    }
    ASSERT_EQ(run.results.size(), 1u) << scenario.name;
    EXPECT_EQ(run.results[0], scenario.expected) << scenario.name;
  }
}

TEST(PiJSONStreamReader, SettlingProducesTheResultOnceBeforeTheExit) {
  Recorded run;
  run.reader.consume(end("assistant", "done", "stop") + "{\"type\":\"agent_settled\"}\n");
  // An unfinished line is not read at settling, only at the exit; the result stays the first.
  run.reader.consume(end("assistant", "late", "error").substr(0, 20));
  // Exit code 1 would fail a run that had not settled; here it must neither change the result nor
  // report a second one.
  run.reader.finish(1);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(run.results[0], (Result{std::nullopt, "done", false, false, std::nullopt}));

  // Without a final line feed the last line is still read at the exit.
  Recorded unterminated;
  std::string line = end("assistant", "tail", "stop");
  // Removes the line feed that `end` appends.
  line.pop_back();
  unterminated.reader.consume(line);
  unterminated.reader.finish(0);
  EXPECT_EQ(unterminated.results.at(0).lastText, "tail");
}

TEST(PiJSONStreamReader, DropsAnOverlongUnfinishedLine) {
  Recorded run;
  // One byte over the limit with no line feed yet, so the pending text is dropped. The "yy" that
  // follows still belongs to that line and yields nothing; after its line feed the session line is
  // read normally.
  run.reader.consume(std::string(PiJSONStreamReader::maxPendingBytes + 1, 'x'));
  run.reader.consume("yy\n{\"type\":\"session\",\"id\":\"s\"}\n");
  EXPECT_EQ(run.ids, std::vector<std::string>{"s"});
}

TEST(PiConnectorArguments, HoldTheSessionAndTheToolsButNeitherThePromptNorTheToken) {
  // Arguments show up in process listings, so the token must stay out of them; the connector hands
  // it over in the environment. A distinctive token makes the search below meaningful.
  const AgentToolsInjection injection{{"/bin/kestro", "http://127.0.0.1:9", {}}, "tok-3f9a"};
  const struct {
    std::optional<std::string> file;
    bool tools;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, false, {"--mode", "json"}},
      {"/s/f.jsonl", false, {"--mode", "json", "--session", "/s/f.jsonl"}},
      {"/s/f.jsonl",
       true,
       {"--mode", "json", "--session", "/s/f.jsonl", "--append-system-prompt",
        injection.cliOnlyInstructions()}},
  };
  for (const auto &scenario : cases) {
    auto list = PiConnector::arguments(scenario.file,
                                       scenario.tools ? std::optional(injection) : std::nullopt);
    EXPECT_EQ(list, scenario.expected);
    // Searches within each argument, so a token embedded in the instructions would be found too.
    for (const auto &argument : list) {
      EXPECT_EQ(argument.find("tok-3f9a"), std::string::npos);
    }
  }
}

} // namespace
} // namespace kestro::pi
