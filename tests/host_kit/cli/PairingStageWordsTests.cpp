// What `kestro status` and `kestro up` say about the pairing, against a daemon stand-in on the
// admin socket: an offer that no phone has scanned yet is no pairing.

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/io_context.hpp>

#include "host_kit/admin/AdminServer.hpp"
#include "host_kit/cli/CapturedConsole.hpp"
#include "host_kit/cli/Commands.hpp"
#include "host_kit/cli/HostCLI.hpp"
#include "host_kit/daemon/InstanceLock.hpp"
#include "support/LoopThread.hpp"
#include "support/TempDir.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {
namespace {

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class PairingStageWords : public ::testing::Test {
protected:
  PairingStageWords()
      : environment_{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_ / "data").string()},
                     {"XDG_CONFIG_HOME", (home_ / "config").string()},
                     {"XDG_CACHE_HOME", (home_ / "cache").string()},
                     {"KESTRO_NO_SCHEDULED_TASK", "1"},
                     {"KESTRO_NO_TRAY", "1"}},
        paths_(environment_, home_.path(), "0") {
    status_.version = std::string(build::version);
    status_.paired = true;
    status_.connection = "waitingForClaim";
    status_.summary = "等待手机扫码…";
    status_.pairingStage = "awaitingClaim";
    status_.agentId = "agent-7f3a9c21";
    lock_ = std::make_unique<InstanceLock>(paths_.lockFileURL(), std::chrono::seconds(1));
    server_ = std::make_unique<AdminServer>(
        paths_.adminSocketPath(), loop_.executor(),
        [this](AdminRequest) -> Awaitable<AdminResponse> {
          AdminResponse response = AdminResponse::success();
          std::lock_guard guard(mutex_);
          response.status = status_;
          co_return response;
        },
        AdminServer::Options{.clock = Clock::system()});
    server_->start();
  }
  ~PairingStageWords() override {
    server_.reset();
    loop_.finish();
  }

  void phonesAndStage(std::int64_t phones, std::string stage) {
    std::lock_guard guard(mutex_);
    status_.phones = phones;
    status_.pairingStage = std::move(stage);
  }

  Outcome run(std::vector<std::string> words) {
    testing::CapturedConsole console;
    Commands commands(paths_, environment_, console.output());
    boost::asio::io_context context;
    Outcome outcome;
    outcome.code = runMain(context, HostCLI::run(std::move(words), commands));
    outcome.out = console.out();
    outcome.err = console.err();
    return outcome;
  }

  testing::TempDir home_{"kestro-pairing-words"};
  Environment environment_;
  HostPaths paths_;
  std::unique_ptr<InstanceLock> lock_;
  testing::LoopThread loop_;
  std::unique_ptr<AdminServer> server_;
  std::mutex mutex_;
  HostStatus status_;
};

TEST_F(PairingStageWords, AWaitingOfferIsNoPairingUntilAPhoneJoins) {
  const Outcome status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("还在等第一台手机扫码（运行 kestro pair 显示配对码）\n"),
            std::string::npos)
      << status.out;
  const Outcome up = run({"up", "--no-pair"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find("! 还在等第一台手机扫码。运行 kestro pair 显示配对码\n"), std::string::npos)
      << up.out;
  for (const Outcome &words : {status, up}) {
    EXPECT_EQ(words.out.find("已配对"), std::string::npos) << words.out;
  }

  // A phone joined: now it is a pairing.
  phonesAndStage(1, "claimed");
  EXPECT_NE(run({"status"}).out.find("已配对 · 1 台手机\n"), std::string::npos);
  EXPECT_NE(run({"up", "--no-pair"}).out.find("✓ 已配对（1 台手机）。等待手机扫码…\n"),
            std::string::npos);
}

} // namespace
} // namespace kestro
