// `kestro pair` for a further phone, against a daemon stand-in on the admin socket whose relay
// lists a phone that scanned the code as soon as the offer existed. The command's pauses run in
// virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host_kit/cli/WordsAgainstDaemon.hpp"
#include "support/ContextRun.hpp"
#include "support/VirtualClock.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

PhoneInfo listedPhone(const std::string &id) {
  PhoneInfo info;
  info.id = id;
  info.name = "手机 " + id;
  info.addedAt = "2024-05-01T09:00:00Z";
  return info;
}

class PairWord : public testing::WordsAgainstDaemon {
protected:
  PairWord() : WordsAgainstDaemon("kestro-pair-word") {
    startDaemon([this](const AdminRequest &request) {
      std::lock_guard guard(mutex_);
      AdminResponse response = AdminResponse::success();
      HostStatus status;
      status.version = std::string(build::version);
      status.paired = true;
      status.pairingStage = "claimed";
      status.summary = "已连接";
      // The daemon's last poll, from before the offer.
      status.phones = 1;
      response.status = status;
      if (request.as<AdminRequest::Pair>()) {
        offered_ = true;
        response.pairing =
            PairingInfo{"joinExisting", "482913", "2024-05-01T09:40:00Z", "kestro://join/482913"};
      } else if (request.as<AdminRequest::Phones>()) {
        // The phone that scanned at once is listed from the offer on.
        response.phones = offered_ ? std::vector<PhoneInfo>{listedPhone("A"), listedPhone("B")}
                                   : std::vector<PhoneInfo>{listedPhone("A")};
      }
      return response;
    });
  }
  ~PairWord() override { stopDaemon(); }

  std::mutex mutex_;
  bool offered_ = false;
};

TEST_F(PairWord, APhoneThatScansAtOnceIsTheOneThatJoined) {
  testing::CapturedConsole console;
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  Commands commands(paths_, environment_, console.output(), clock);
  std::optional<int> code;
  boost::asio::co_spawn(context, HostCLI::run({"pair"}, commands),
                        [&](std::exception_ptr, int result) { code = result; });
  // Time moves only while the command pauses between two looks at the phones: its admin
  // requests' time-outs never pass.
  ASSERT_TRUE(testing::runUntil(context, [&] {
    const auto next = clock->nextDeadline();
    if (!code && clock->sleeperCount() == 1 && next && *next - clock->now() == 2s) {
      clock->advance(2s);
    }
    return code.has_value();
  }));
  EXPECT_EQ(*code, 0) << console.err();
  EXPECT_NE(console.out().find("新手机已加入：手机 B"), std::string::npos) << console.out();
  clock->cancelSleepers();
}

} // namespace
} // namespace kestro
