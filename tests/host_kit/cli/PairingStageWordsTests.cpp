// What `kestro status` and `kestro up` say about the pairing, against a daemon
// stand-in on the admin socket: an offer that no phone has scanned yet is no
// pairing.

#include <gtest/gtest.h>

#include <mutex>

#include "host_kit/cli/WordsAgainstDaemon.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {
namespace {

using testing::WordOutcome;

class PairingStageWords : public testing::WordsAgainstDaemon {
protected:
  PairingStageWords() : WordsAgainstDaemon("kestro-pairing-words") {
    status_.version = std::string(build::version);
    status_.paired = true;
    status_.connection = "waitingForClaim";
    status_.summary = "等待手机扫码…";
    status_.pairingStage = "awaitingClaim";
    status_.agentId = "agent-7f3a9c21";
    startDaemon([this](const AdminRequest &) {
      std::lock_guard guard(mutex_);
      if (stopping_) {
        return AdminResponse::failure("后台正在退出");
      }
      AdminResponse response = AdminResponse::success();
      response.status = status_;
      return response;
    });
  }
  ~PairingStageWords() override { stopDaemon(); }

  void phonesAndStage(std::int64_t phones, std::string stage) {
    std::lock_guard guard(mutex_);
    status_.phones = phones;
    status_.pairingStage = std::move(stage);
  }

  std::mutex mutex_;
  HostStatus status_;
  bool stopping_ = false;
};

// A daemon on its way out still holds the lock: `status` says it is stopping, not starting; the
// JSON form keeps its two words.
TEST_F(PairingStageWords, ADaemonOnItsWayOutIsNotCalledStarting) {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  const WordOutcome status = run({"status"});
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "kestro：kestro 后台正在退出，过几秒再运行 kestro status 或 kestro up\n");
  EXPECT_EQ(run({"status", "--json"}).out,
            "{\"daemon\":\"starting\",\"version\":\"" + std::string(build::version) + "\"}\n");
}

TEST_F(PairingStageWords, AWaitingOfferIsNoPairingUntilAPhoneJoins) {
  const WordOutcome status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("还在等第一台手机扫码（运行 kestro pair 显示配对码）\n"),
            std::string::npos)
      << status.out;
  const WordOutcome up = run({"up", "--no-pair"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_NE(up.out.find("! 还在等第一台手机扫码。运行 kestro pair 显示配对码\n"), std::string::npos)
      << up.out;
  for (const WordOutcome &words : {status, up}) {
    EXPECT_EQ(words.out.find("已配对"), std::string::npos) << words.out;
  }

  // A phone joined: now it is a pairing.
  phonesAndStage(1, "claimed");
  EXPECT_NE(run({"status"}).out.find("已配对 · 1 台手机\n"), std::string::npos);
  EXPECT_NE(run({"up", "--no-pair"}).out.find("✓ 已配对（1 台手机）。等待手机扫码…\n"),
            std::string::npos);
}

// `pair` on a computer already in a group waits for a phone that was not in it: the phone count
// of the pair answer is the daemon's last poll of the relay, here taken before the phone already
// there showed up in it.
class JoinWaitWords : public testing::WordsAgainstDaemon {
protected:
  JoinWaitWords() : WordsAgainstDaemon("kestro-join-words") {
    startDaemon([this](const AdminRequest &request) {
      AdminResponse response = AdminResponse::success();
      HostStatus status;
      status.version = std::string(build::version);
      status.paired = true;
      status.connection = "connected";
      status.pairingStage = "claimed";
      status.phones = 0;
      response.status = status;
      if (request.as<AdminRequest::Pair>()) {
        response.pairing = PairingInfo{"joinExisting", "JOIN42", "2099-01-01T00:00:00Z",
                                       "kestro://join?relay=x&code=JOIN42"};
      } else if (request.as<AdminRequest::Phones>()) {
        const PhoneInfo old{"client-old", "Old phone", "2026-01-01T00:00:00Z", std::nullopt, 0};
        const PhoneInfo added{"client-new", "New phone", "2026-02-01T00:00:00Z", std::nullopt, 0};
        std::lock_guard guard(mutex_);
        response.phones =
            ++phoneLists_ == 1 ? std::vector<PhoneInfo>{old} : std::vector<PhoneInfo>{added, old};
      }
      return response;
    });
  }
  ~JoinWaitWords() override { stopDaemon(); }

  std::mutex mutex_;
  int phoneLists_ = 0;
};

TEST_F(JoinWaitWords, APhoneAlreadyInTheGroupIsNoNewPhone) {
  const WordOutcome pair = run({"pair"});
  EXPECT_EQ(pair.code, 0) << pair.err;
  EXPECT_TRUE(pair.out.ends_with("✓ 新手机已加入：New phone\n")) << pair.out;
  EXPECT_EQ(pair.out.find("Old phone"), std::string::npos) << pair.out;
}

} // namespace
} // namespace kestro
