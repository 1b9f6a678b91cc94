// Transcripts written by the pinned real Claude Code: one offline `claude -p hello` (no account,
// so its only reply is the sign-in error) read back by the message reader, the session history,
// the presence scan and the model lookup; and the refusals that keep those reads safe.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/Timeout.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connectors/claude/ClaudeMessageReader.hpp"
#include "connectors/claude/ClaudeModels.hpp"
#include "connectors/claude/ClaudeSessionHistory.hpp"
#include "connectors/claude/ClaudeSessionPresence.hpp"
#include "connectors/claude/ClaudeTranscriptText.hpp"
#include "platform/SystemSupport.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/TestAgents.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string signInError = "Not logged in · Please run /login";

Awaitable<ExitStatus> runToEnd(std::shared_ptr<ChildProcess> child) {
  co_await child->readToEnd();
  co_return co_await child->wait();
}

// Runs `claude -p <prompt>` in `project` with a Claude home of its own and no account.
void runClaude(const testing::TempDir &root, const ClaudePaths &paths, const fs::path &project,
               const std::string &prompt) {
  const std::string claude = testing::testAgentProgram("claude");
  for (const char *folder : {"home", "tmp"}) {
    fs::create_directories(root / folder);
  }
  Environment environment;
  for (const auto &[name, value] : System::currentEnvironment()) {
    if (!name.starts_with("ANTHROPIC_") && !name.starts_with("CLAUDE")) {
      environment[name] = value;
    }
  }
  environment["HOME"] = (root / "home").string();
  environment["CLAUDE_CONFIG_DIR"] = paths.claudeHome.string();
  environment["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
  environment["TMPDIR"] = (root / "tmp").string();
  environment["DISABLE_AUTOUPDATER"] = "1";

  auto ended = testing::runCoroutine([&]() -> Awaitable<bool> {
    ChildProcess::Options run;
    run.clock = Clock::system();
    run.arguments = {claude, "-p", prompt};
    run.environment = environment;
    run.workingDirectory = project;
    run.pipeStandardInput = false;
    std::shared_ptr<ChildProcess> child =
        ChildProcess::start(co_await boost::asio::this_coro::executor, run);
    // A bound for a program that hangs, not a measure of anything.
    auto status = co_await withTimeout(*Clock::system(), runToEnd(child), 120s);
    if (!status) {
      child->kill();
    }
    co_return status.has_value();
  });
  ASSERT_TRUE(ended) << "claude -p did not end";
}

TEST(ClaudeTranscriptsWithTheRealProgram, ReadsAnOfflineTurn) {
  testing::TempDir root("claude-real-transcript");
  const fs::path project = root / "my project.app";
  fs::create_directories(project);
  ClaudePaths paths(root / "claude", std::vector<fs::path>{});
  ASSERT_NO_FATAL_FAILURE(runClaude(root, paths, project, "hello"));

  auto ids = ClaudeSessionPresence::transcriptIDs(paths.projectsDirectory());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  const std::string sessionId = *ids->begin();
  EXPECT_TRUE(ClaudeMessageReader::isSessionId(sessionId));

  ClaudeMessageReader reader([paths] { return paths; });
  auto page = testing::runCoroutine([&] { return reader.entries("claude:" + sessionId, 40); });
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_FALSE(page.hasMore);
  EXPECT_EQ(page.entries[0].message.role, Message::Role::user);
  EXPECT_EQ(page.entries[0].message.text, "hello");
  EXPECT_EQ(page.entries[1].message.role, Message::Role::agent);
  EXPECT_EQ(page.entries[1].message.text, signInError);
  EXPECT_NE(page.entries[1].message.createdAt, "1970-01-01T00:00:00Z");

  auto recent = ClaudeSessionHistory::recentSessions(paths.projectsDirectory(),
                                                     std::chrono::system_clock::now(), 10, 1h);
  ASSERT_EQ(recent.size(), 1u);
  const auto &entry = recent.front();
  EXPECT_EQ(entry.sessionId, sessionId);
  EXPECT_EQ(fs::path(entry.projectPath), project);
  EXPECT_EQ(entry.title, "hello");
  EXPECT_EQ(entry.titleSource, ClaudeTitleSource::prompt);
  EXPECT_EQ(entry.lastMessage, signInError);
  EXPECT_EQ(entry.model, std::nullopt) << "the reply came from no model";
  EXPECT_LE(entry.startedAt, entry.updatedAt);

  // The transcript's own folder, named after the project with every other character a "-".
  std::string folder;
  for (const auto &found : fs::directory_iterator(paths.projectsDirectory())) {
    folder = found.path().filename().string();
  }
  EXPECT_TRUE(folder.ends_with("-my-project-app")) << folder;
  const std::string file = (paths.projectsDirectory() / folder / (sessionId + ".jsonl")).string();
  EXPECT_EQ(ClaudeTranscriptText::lastAssistantText(file), signInError);
  EXPECT_EQ(ClaudeSessionHistory::turnEnding(file), std::nullopt);
  // Claude Code's bookkeeping lines name the model it would have asked.
  auto model = ClaudeModels::lastModel(file, ClaudeModels::transcriptTailBytes);
  ASSERT_TRUE(model);
  EXPECT_TRUE(ClaudeModels::parse(*model)) << *model;
}

TEST(ClaudeTranscriptsWithTheRealProgram, RefusesLinksFifosAndIdsThatLeaveTheFolder) {
  testing::TempDir root("claude-real-refusals");
  const fs::path project = root / "project";
  fs::create_directories(project);
  ClaudePaths paths(root / "claude", std::vector<fs::path>{});
  ASSERT_NO_FATAL_FAILURE(runClaude(root, paths, project, "hello"));
  auto ids = ClaudeSessionPresence::transcriptIDs(paths.projectsDirectory());
  ASSERT_TRUE(ids && ids->size() == 1u);
  fs::path folder = fs::directory_iterator(paths.projectsDirectory())->path();
  const fs::path transcript = folder / (*ids->begin() + ".jsonl");

  const std::string linked = "11111111-2222-3333-4444-555555555555";
  const std::string fifo = "66666666-7777-8888-9999-aaaaaaaaaaaa";
  fs::create_symlink(transcript, folder / (linked + ".jsonl"));
  ASSERT_EQ(::mkfifo((folder / (fifo + ".jsonl")).c_str(), 0600), 0);
  // What "claude:../../copy" would name from inside a project folder.
  fs::copy_file(transcript, paths.claudeHome / "copy.jsonl");

  ClaudeMessageReader reader([paths] { return paths; });
  auto failure = [&](const std::string &id) {
    auto error = testing::runCoroutine(
        [&] { return testing::failureOf(reader.entries("claude:" + id, 40)); });
    auto connector = testing::errorAs<ConnectorError>(error);
    return connector ? connector->message() : std::string("(none)");
  };
  EXPECT_EQ(failure("../../copy"), "没找到这个会话的记录文件");
  EXPECT_EQ(failure(linked), "读不到会话记录文件");
  EXPECT_EQ(failure(fifo), "读不到会话记录文件");

  // A hook call may name any path: a FIFO is never opened for reading, so nothing blocks.
  const std::string fifoPath = (folder / (fifo + ".jsonl")).string();
  ClaudeHookEvent stop;
  stop.transcriptPath = fifoPath;
  EXPECT_EQ(ClaudeTranscriptText::finalMessage(stop), std::nullopt);
  EXPECT_EQ(ClaudeModels::lastModel(fifoPath, 65'536), std::nullopt);
  EXPECT_EQ(ClaudeSessionHistory::appTitle(fifoPath), std::nullopt);
  EXPECT_FALSE(ClaudeSessionHistory::hasToolResult("toolu_1", fifoPath));

  // The scan lists only the real transcript: the link and the FIFO are no regular files.
  auto recent = ClaudeSessionHistory::recentSessions(paths.projectsDirectory(),
                                                     std::chrono::system_clock::now(), 10, 1h);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.front().sessionId, *ids->begin());
}

} // namespace
} // namespace kestro
