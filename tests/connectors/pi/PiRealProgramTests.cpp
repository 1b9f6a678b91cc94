// The Pi connector driving the real, pinned `pi` in a temporary home, offline against the fake
// chat-completions provider on loopback: a turn and its follow-up in the same session file (read
// back by the transcript reader), an error answer, and an interrupt. Prompts that pi would take
// for an option or a file to attach run as plain prompts, and a long prompt with any bytes in it
// reaches the model whole.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/pi/PiConnectorFixture.hpp"
#include "connectors/pi/PiMessageReader.hpp"
#include "connectors/pi/PiSessionReader.hpp"
#include "platform/Environment.hpp"
#include "support/TestAgents.hpp"
#include "support/fake-chat-provider/FakeChatProvider.hpp"

namespace kestro::pi {
namespace {

namespace fs = std::filesystem;
using Provider = ::kestro::testing::FakeChatProvider;

class PiRealProgram : public harness::PiConnectorTest {
protected:
  PiRealProgram() : provider(loop.context.get_executor()) {
    provider.start();
    provider.writePiConfig(pi.agentDirectory());
    binary = ::kestro::testing::testAgentProgram("pi");
    // Only what pi needs: no credentials or settings of the caller reach it.
    const auto own = System::currentEnvironment();
    environment = {{"HOME", pi.root.path().string()}, {"PATH", own.at("PATH")}};
    make(std::make_shared<ChildTurnLauncher>(Clock::system()));
  }

  ~PiRealProgram() override { provider.stop(); }

  // Waits for the end of the session's turn (a real run takes several seconds, far more on a busy
  // machine with two cores).
  void awaitEnd(const std::string &sessionId, int runs) {
    ASSERT_TRUE(loop.runUntil([&] { return runsFinished >= runs; }, realProgramBound)) << sessionId;
  }

  // The user texts the provider received in its last request.
  std::string lastRequest() const {
    return provider.requests().empty() ? std::string() : provider.requests().back();
  }

  std::vector<fs::path> sessionFiles() const {
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(pi.sessions())) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  // How long the real program may take for one step of a test.
  static constexpr std::chrono::seconds realProgramBound{120};

  Provider provider;
};

TEST_F(PiRealProgram, ATurnAndItsFollowUpShareTheSessionFile) {
  provider.enqueue(Provider::Reply::text(std::vector<std::string>{"Hello ", "from the fake."}));
  provider.enqueue(Provider::Reply::text("Second answer."));

  auto started = finished(connector->start({project, "-x hello"}), realProgramBound);
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string taskId = started->outcome->taskId;
  const std::string sessionId = taskId.substr(3);
  awaitEnd(sessionId, 1);
  auto record = task(sessionId);
  EXPECT_EQ(record->status, TaskStatus::completed);
  EXPECT_EQ(record->lastMessage, "Hello from the fake.");
  // The prompt reached the model as typed: pi took it from its input, not for an option.
  EXPECT_NE(lastRequest().find(R"("-x hello")"), std::string::npos) << lastRequest();
  ASSERT_EQ(sessionFiles().size(), 1u);
  const fs::path file = sessionFiles().front();
  EXPECT_TRUE(file.filename().string().ends_with("_" + sessionId + ".jsonl"));

  auto followed = finished(connector->followUp({taskId, "@x"}), realProgramBound);
  ASSERT_TRUE(followed->outcome) << followed->errorText();
  EXPECT_EQ(followed->outcome->taskId, taskId);
  awaitEnd(sessionId, 2);
  EXPECT_EQ(task(sessionId)->status, TaskStatus::completed);
  EXPECT_EQ(task(sessionId)->lastMessage, "Second answer.");
  EXPECT_NE(lastRequest().find(R"("@x")"), std::string::npos) << lastRequest();
  EXPECT_EQ(sessionFiles(), std::vector<fs::path>{file});

  // Both turns read back from the file.
  auto page = PiMessageReader::page(pi.sessions(), sessionId, 10);
  std::vector<std::string> texts;
  for (const auto &entry : page.entries) {
    texts.push_back(entry.message.text);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"-x hello", "Hello from the fake.", "@x", "Second answer."}));
}

TEST_F(PiRealProgram, AnErrorAnswerFailsTheTurnWithItsText) {
  provider.enqueue(Provider::Reply::failure(400, "bad key"));
  auto started = finished(connector->start({project, "hi"}), realProgramBound);
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string sessionId = started->outcome->taskId.substr(3);
  awaitEnd(sessionId, 1);
  EXPECT_EQ(task(sessionId)->status, TaskStatus::failed);
  EXPECT_EQ(task(sessionId)->lastMessage, "400 bad key");
}

TEST_F(PiRealProgram, AnInterruptEndsTheRunningTurn) {
  provider.enqueue(Provider::Reply::hold());
  auto started = finished(connector->start({project, "take your time"}), realProgramBound);
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string sessionId = started->outcome->taskId.substr(3);
  ASSERT_TRUE(loop.runUntil([&] { return provider.held() == 1; }, realProgramBound));
  auto interrupted = finished(connector->interrupt(started->outcome->taskId), realProgramBound);
  ASSERT_TRUE(interrupted->outcome) << interrupted->errorText();
  awaitEnd(sessionId, 1);
  EXPECT_EQ(task(sessionId)->status, TaskStatus::interrupted);
}

// The command lines of the processes working in that folder, as `ps` shows them to any user.
std::vector<std::string> commandLinesIn(const std::string &folder) {
  std::vector<std::string> lines;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "cwd", error) != fs::path(folder)) {
      continue;
    }
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    lines.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return lines;
}

// A prompt far past what a command line holds, with a NUL and text that is not ASCII in it, goes
// in whole and shows in no process list while pi runs.
TEST_F(PiRealProgram, ALongPromptWithAnyBytesReachesTheModelWholeAndNeverTheProcessList) {
  provider.enqueue(Provider::Reply::hold());
  std::string prompt = "BEGIN-7f3e ";
  while (prompt.size() < 200 * 1024) {
    prompt += "naïve 提示 words ";
  }
  prompt += std::string("cut\0here", 8) + " END-7f3e";
  auto started = finished(connector->start({project, prompt}), realProgramBound);
  ASSERT_TRUE(started->outcome) << started->errorText();
  const std::string sessionId = started->outcome->taskId.substr(3);
  ASSERT_TRUE(loop.runUntil([&] { return provider.held() == 1; }, realProgramBound));

  const auto commandLines = commandLinesIn(project);
  EXPECT_FALSE(commandLines.empty());
  for (const auto &line : commandLines) {
    EXPECT_EQ(line.find("7f3e"), std::string::npos) << line.substr(0, 200);
  }
  const std::string asked = lastRequest();
  EXPECT_GT(asked.size(), prompt.size());
  EXPECT_NE(asked.find("BEGIN-7f3e naïve 提示 words"), std::string::npos);
  EXPECT_NE(asked.find(R"(cut\u0000here END-7f3e")"), std::string::npos)
      << asked.substr(asked.size() > 300 ? asked.size() - 300 : 0);

  auto interrupted = finished(connector->interrupt(started->outcome->taskId), realProgramBound);
  ASSERT_TRUE(interrupted->outcome) << interrupted->errorText();
  awaitEnd(sessionId, 1);
}

} // namespace
} // namespace kestro::pi
