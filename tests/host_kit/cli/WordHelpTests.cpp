// Every command word answers -h and --help with its own usage and does nothing
// else; options it does not take and words beyond its own are usage errors. Run
// against a daemon stand-in that records what reaches it, with the daemon lock
// held and an installed program folder, so that a word that runs instead of
// explaining itself leaves a trace.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "host_kit/cli/WordsAgainstDaemon.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

using testing::WordOutcome;

class WordHelp : public testing::WordsAgainstDaemon {
protected:
  WordHelp() : WordsAgainstDaemon("kestro-word-help") {
    fs::create_directories(paths_.binDirectory);
    std::ofstream(paths_.binaryURL()) << "installed";
    startDaemon([this](const AdminRequest &request) {
      {
        std::lock_guard guard(mutex_);
        received_.push_back(std::string(request.caseName()));
      }
      AdminResponse response = AdminResponse::success();
      HostStatus status;
      status.relayURL = "http://127.0.0.1:8787";
      response.status = status;
      return response;
    });
  }
  ~WordHelp() override { stopDaemon(); }

  std::vector<std::string> received() {
    std::lock_guard guard(mutex_);
    return received_;
  }

  // Every file and folder under the home, with the size of each file.
  std::map<std::string, std::uintmax_t> snapshot() const {
    std::map<std::string, std::uintmax_t> entries;
    for (const auto &entry : fs::recursive_directory_iterator(home_.path())) {
      entries[entry.path().string()] =
          entry.is_regular_file() ? entry.file_size() : 0;
    }
    return entries;
  }

  std::mutex mutex_;
  std::vector<std::string> received_;
};

const std::vector<std::string> &everyWord() {
  static const std::vector<std::string> words = {
      "up",        "pair",   "status", "agents", "phones",
      "terminals", "unpair", "relay",  "logs",   "down",
      "uninstall", "update", "tray",   "open",   "settings"};
  return words;
}

TEST_F(WordHelp, EveryWordExplainsItselfAndDoesNothingElse) {
  // The stand-in answers: a word that ran would reach it.
  ASSERT_EQ(run({"status", "--json"}).code, 0);
  ASSERT_EQ(received(), std::vector<std::string>{"status"});
  {
    std::lock_guard guard(mutex_);
    received_.clear();
  }
  const auto before = snapshot();

  for (const auto &word : everyWord()) {
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{word, "--help"},
          {word, "-h"},
          {word, "--yes", "--help"},
          {word, "extra", "--bogus", "-h"}}) {
      const WordOutcome outcome = run(words);
      EXPECT_EQ(outcome.code, 0) << word;
      EXPECT_TRUE(outcome.out.starts_with("用法：kestro " + word))
          << outcome.out;
      EXPECT_NE(outcome.out.find(
                    "退出码：0 成功 · 1 失败 · 2 用法错误 · 3 后台没有在运行"),
                std::string::npos)
          << outcome.out;
      EXPECT_EQ(outcome.err, "") << word;
    }
  }
  // Nothing reached the daemon (no invite, no stop, no status), nothing was
  // uninstalled or written, and the daemon lock is still held by its owner.
  EXPECT_EQ(received(), std::vector<std::string>{});
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(fs::exists(paths_.binaryURL()));
  EXPECT_TRUE(lock_->isHeld());

  for (const std::vector<std::string> &words :
       {std::vector<std::string>{"agent", "--help"},
        {"agent", "check", "--help"},
        {"agent", "list", "-h"},
        {"agent", "check", "x", "--prompt", "hi", "--help"}}) {
    const WordOutcome agent = run(words);
    EXPECT_EQ(agent.code, 0) << agent.err;
    EXPECT_TRUE(agent.out.starts_with("用法：kestro agent list | check <id>"))
        << agent.out;
  }
  // A prompt text that reads like an option is the prompt, not a request for
  // help.
  const WordOutcome prompted = run({"agent", "check", "--prompt", "--help"});
  EXPECT_EQ(prompted.code, 2);
  EXPECT_TRUE(prompted.err.starts_with("kestro：check 后面要跟 agent 的 id"))
      << prompted.err;
  // The task tools answer with their own help.
  const WordOutcome share = run({"share", "--help"});
  EXPECT_EQ(share.code, 0);
  EXPECT_NE(share.out.find("kestro share <文件>"), std::string::npos)
      << share.out;
}

TEST_F(WordHelp, UnknownOptionsAndExtraWordsAreUsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"status", "--bogus"},
       "kestro：不认识的选项 --bogus\n用法：kestro status [--json]"},
      {{"logs", "word"}, "kestro：多余的参数 word\n用法：kestro logs [-f]"},
      {{"pair", "now"},
       "kestro：多余的参数 now\n用法：kestro pair [--json] [--no-wait]"},
      {{"down", "--force"}, "kestro：不认识的选项 --force\n用法：kestro down"},
      {{"uninstall", "--purge", "all"},
       "kestro：多余的参数 all\n用法：kestro uninstall"},
      {{"up", "-x"}, "kestro：不认识的选项 -x\n用法：kestro up [--no-pair]"},
      {{"phones", "remove", "a", "b"},
       "kestro：多余的参数 b\n用法：kestro phones"},
      {{"terminals", "end", "now"},
       "kestro：多余的参数 now\n用法：kestro terminals"},
      {{"relay", "test", "prod"},
       "kestro：多余的参数 prod\n用法：kestro relay"},
      {{"agents", "--yes"}, "kestro：不认识的选项 --yes\n用法：kestro agents"},
      {{"update", "--now"}, "kestro：不认识的选项 --now\n用法：kestro update"},
      {{"tray", "x"}, "kestro：多余的参数 x\n用法：kestro tray"},
      {{"agent", "list", "--bogus"},
       "kestro：不认识的选项 --bogus\n用法：\n  kestro agent list"},
      {{"agent", "list", "--json"},
       "kestro：不认识的选项 --json\n用法：\n  kestro agent list"},
      {{"pair", "--json", "--json"},
       "kestro：重复的选项 --json\n用法：kestro pair [--json] [--no-wait]"},
      {{"--version", "extra"},
       "kestro：多余的参数 extra\n用法：kestro --version"},
      {{"version", "--json"},
       "kestro：多余的参数 --json\n用法：kestro --version"},
      // What an action prints is no JSON: --json goes with the listings only.
      {{"agents", "--json", "enable", "claude"},
       "kestro：--json 只用于查看，不能和 enable 一起用\n用法：kestro agents"},
      {{"phones", "remove", "phone-1", "--json"},
       "kestro：--json 只用于查看，不能和 remove 一起用\n用法：kestro phones"},
      {{"terminals", "end", "--json"},
       "kestro：--json 只用于查看，不能和 end 一起用\n用法：kestro terminals"},
      {{"relay", "--unpair", "--json", "prod"},
       "kestro：--json 只用于查看，不能和 prod 一起用\n用法：kestro relay"},
  };
  for (const auto &testCase : cases) {
    const WordOutcome outcome = run(testCase.words);
    EXPECT_EQ(outcome.code, 2) << testCase.message;
    EXPECT_TRUE(outcome.err.starts_with(testCase.message)) << outcome.err;
    EXPECT_EQ(outcome.out, "") << testCase.message;
  }
  EXPECT_EQ(received(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(paths_.binaryURL()));
}

TEST_F(WordHelp, EveryListingWordTakesJSON) {
  for (const std::string word :
       {"status", "agents", "phones", "terminals", "relay"}) {
    const WordOutcome outcome = run({word, "--json"});
    EXPECT_EQ(outcome.err, "") << word;
    const Json parsed = Json::parse(outcome.out, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << word << ": " << outcome.out;
  }
}

TEST(WordHelpOverview, ListsEveryWordAndTheExitCodes) {
  const std::string usage = HostCLI::usageText();
  for (const auto &word : everyWord()) {
    EXPECT_NE(usage.find("  kestro " + word), std::string::npos) << word;
  }
  EXPECT_NE(
      usage.find("退出码：0 成功 · 1 失败 · 2 用法错误 · 3 后台没有在运行"),
      std::string::npos);
  ASSERT_TRUE(HostCLI::daemonUsage({"--background", "-h"}));
  EXPECT_TRUE(
      HostCLI::daemonUsage({"--help"})->starts_with("用法：kestro daemon"));
  EXPECT_FALSE(HostCLI::daemonUsage({"--background"}));
  // The help names the options the daemon takes.
  EXPECT_TRUE(HostCLI::daemonUsage({"--help"})
                  ->starts_with("用法：kestro daemon [--background] [--env <名字>=<值>]…\n"))
      << *HostCLI::daemonUsage({"--help"});
}

} // namespace
} // namespace kestro
