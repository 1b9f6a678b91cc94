// The real `codex app-server`, found and started the way the host does it, offline and without
// an account, in a temporary home.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "connector_kit/process/AgentSubprocess.hpp"
#include "connectors/codex/CodexAppServerLauncher.hpp"
#include "connectors/codex/CodexMessage.hpp"
#include "platform/PlatformPath.hpp"
#include "platform/ProcessSpawn.hpp"
#include "platform/posix/ProcessTable.hpp"
#include "support/AsyncExpect.hpp"
#include "support/TempDir.hpp"
#include "support/TestAgents.hpp"
#include "support/fake-codex-provider/CodexTestEnvironment.hpp"

namespace kestro::codex {
namespace {

using testing::runCoroutine;

AgentBinary::Context isolatedContext(const std::filesystem::path &home) {
  return testing::isolatedCodexContext(home);
}

// Lines until the answer to request `id`, which it returns.
Awaitable<std::optional<CodexIncomingMessage>> answerTo(std::shared_ptr<AgentProcess> process,
                                                        std::int64_t id) {
  // A chunk may end inside a line or hold several, so the unfinished tail waits here: of "a\nb",
  // `a` is parsed now and `b` stays until its line feed arrives.
  std::string pending;
  while (auto chunk = co_await process->readStdout()) {
    pending += *chunk;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      // Parsing comes before the erase, which would move the bytes under this view.
      auto message = CodexIncomingMessage::fromLine(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      // A line that is no message is skipped, just as notifications and answers to other requests
      // are below.
      if (!message) {
        continue;
      }
      if (const auto *response = std::get_if<CodexIncomingMessage::Response>(&message->value);
          response && response->id == CodexRequestId::number(id)) {
        co_return message;
      }
    }
  }
  // The output ended without the answer, which the caller sees as an empty result.
  co_return std::nullopt;
}

// Counts the processes of a group at one instant. Zombies and dead entries are left out: they no
// longer run, though the table may list them until they are reaped.
int liveMembers(int group) {
  int count = 0;
  for (const auto &entry : ProcessTable::snapshot()) {
    count += entry.groupId == group && entry.state != 'Z' && entry.state != 'X' ? 1 : 0;
  }
  return count;
}

// Starts the detected program, shakes hands with it and ends it, counting its process group once
// while it runs and once afterwards.
TEST(CodexAppServerProgram, AnswersInitializeAndLeavesNothingOfItsGroupAfterTerminate) {
  testing::TempDir folder;
  const auto home = folder / "home";
  const auto codexHome = folder / "codex-home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(codexHome);
  auto context = isolatedContext(home);

  auto launcher =
      detectedAppServerLauncher(Clock::system(), codexHome, CodexPaths::Files::live(), context);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->executablePath, testing::testAgentProgram("codex"));
  EXPECT_EQ(launcher->arguments, std::vector<std::string>{"app-server"});
  ASSERT_TRUE(launcher->environment);
  EXPECT_EQ(launcher->environment->at("CODEX_HOME"), codexHome.string());
  // npm's link leads to a Node script: its folder and the script's own come first on the PATH.
  auto path = PlatformPath::splitSearchPath(launcher->environment->at("PATH"));
  // The two script folders must leave at least one further entry of the search path behind them.
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path[0], std::filesystem::path(launcher->executablePath).parent_path().string());
  EXPECT_TRUE(path[1].ends_with("/@openai/codex/bin")) << path[1];

  auto [answer, membersWhileRunning, group] =
      runCoroutine([&]() -> Awaitable<std::tuple<std::optional<CodexIncomingMessage>, int, int>> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto process = launcher->launch(executor);
        // The process id is used below as the group id, which holds because the launched program
        // leads a group of its own.
        auto subprocess = std::dynamic_pointer_cast<AgentSubprocess>(process);
        CodexOutgoingMessage initialize{CodexOutgoingMessage::Request{
            CodexRequestId::number(1), "initialize",
            JSONValue::object(
                {{"clientInfo", JSONValue::object({{"name", "kestro-test"}, {"version", "1"}})}})}};
        std::string line = initialize.encoded() + "\n";
        co_await process->writeStdin(line);
        auto answer = co_await answerTo(process, 1);
        // Counted only after the answer, which proves that the whole chain of programs is up; an
        // earlier count could miss a child not started yet.
        int members = liveMembers(subprocess->processId());

        process->terminate();
        co_await process->waitForExit();
        // Both waits finish before the coroutine returns, so the final count does not race with
        // the ending of the group.
        co_await subprocess->waitForTermination();
        // The group id is carried out as a plain number, since the process objects end with the
        // coroutine.
        co_return std::tuple{answer, members, subprocess->processId()};
      });
  ASSERT_TRUE(answer);
  const auto &result = std::get<CodexIncomingMessage::Response>(answer->value).result;
  // An absent field becomes a default JSONValue, so the comparison fails with a readable message
  // and nothing empty is dereferenced.
  EXPECT_EQ(result["codexHome"] ? *result["codexHome"] : JSONValue(),
            JSONValue(codexHome.string()));
  EXPECT_EQ(result["platformOs"] ? *result["platformOs"] : JSONValue(), JSONValue("linux"));
  // npm's script runs the native program as its child, in the same group.
  EXPECT_GE(membersWhileRunning, 2);
  EXPECT_EQ(liveMembers(group), 0);
}

// Only the Codex home is missing here, while the user's home exists. No request is written, so the
// program has to end by itself before any handshake.
TEST(CodexAppServerProgram, AMissingCodexHomeEndsItWithTheProgramsOwnReason) {
  testing::TempDir folder;
  const auto home = folder / "home";
  const auto missing = folder / "no-such-home";
  std::filesystem::create_directories(home);
  auto launcher = detectedAppServerLauncher(Clock::system(), missing, CodexPaths::Files::live(),
                                            isolatedContext(home));
  // Detection still yields a launcher: the missing folder shows only once the program runs.
  ASSERT_TRUE(launcher);
  auto exit = runCoroutine([&]() -> Awaitable<AgentProcessExit> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto process = launcher->launch(executor);
    co_return co_await process->waitForExit();
  });
  // Compares the status and the whole reason, so the path must come back exactly as it was passed
  // in, between quotes.
  EXPECT_EQ(exit, (AgentProcessExit{1, "Error: CODEX_HOME points to \"" + missing.string() +
                                           "\", but that path does not exist"}));
}

} // namespace
} // namespace kestro::codex
