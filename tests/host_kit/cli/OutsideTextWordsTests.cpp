// Texts that reach the console from a phone, the relay or an agent's files, against a daemon
// stand-in on the admin socket: whatever control characters they hold, each stays on its row and
// shows them written out, so that no name can print a row of its own that looks like ours.

#include <gtest/gtest.h>

#include <algorithm>

#include "host_kit/cli/WordsAgainstDaemon.hpp"
#include "util/BuildConfig.hpp"

namespace kestro {
namespace {

using testing::WordOutcome;

const std::string forgedRow = "\n2026-01-01  p-forged  Evil";

class OutsideTextWords : public testing::WordsAgainstDaemon {
protected:
  OutsideTextWords() : WordsAgainstDaemon("kestro-outside-words") {
    startDaemon([](const AdminRequest &request) {
      AdminResponse response = AdminResponse::success();
      HostStatus status;
      status.version = std::string(build::version);
      status.ready = true;
      status.paired = true;
      status.connection = "connected";
      status.pairingStage = "claimed";
      status.phones = 1;
      status.summary = "已连接 Relay" + forgedRow;
      status.lastError = "relay said\r\x1b[2Kno" + forgedRow;
      ConnectorStatus agent;
      agent.kind = "acp";
      agent.connectorId = "x\ny";
      agent.name = "Agent" + forgedRow;
      agent.available = true;
      agent.enabled = true;
      agent.summary = "ok\tfine" + forgedRow;
      status.connectors = {agent};
      response.status = status;
      if (request.as<AdminRequest::Phones>()) {
        response.phones = std::vector<PhoneInfo>{
            {"p1\x1b]0;t\x07", "Ann" + forgedRow, "2026-01-01T00:00:00Z", std::nullopt, 0}};
      }
      return response;
    });
  }
  ~OutsideTextWords() override { stopDaemon(); }
};

std::size_t rows(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

TEST_F(OutsideTextWords, EveryTextFromOutsideStaysOnItsRow) {
  const WordOutcome phones = run({"phones"});
  EXPECT_EQ(phones.code, 0) << phones.err;
  EXPECT_EQ(rows(phones.out), 1u) << phones.out;
  EXPECT_TRUE(phones.out.starts_with("p1\\x1b]0;t\\x07  Ann\\n2026-01-01  p-forged  Evil  配对于 "))
      << phones.out;

  const WordOutcome status = run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out.find("\n2026-01-01"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" · 已连接 Relay\\n2026-01-01  p-forged  Evil\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("! relay said\\r\\x1b[2Kno\\n2026-01-01"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  ● Agent\\n2026-01-01  p-forged  Evil (acp:x\\ny) — ok\\tfine\\n"),
            std::string::npos)
      << status.out;

  const WordOutcome agents = run({"agents"});
  EXPECT_EQ(agents.code, 0) << agents.err;
  EXPECT_EQ(rows(agents.out), 2u) << agents.out;
}

// With a daemon there, `unpair` off a terminal still wants its --yes.
TEST_F(OutsideTextWords, UnpairOffATerminalAsksForYesOnceADaemonAnswers) {
  const WordOutcome unpair = run({"unpair"});
  EXPECT_EQ(unpair.code, 1);
  EXPECT_EQ(unpair.err,
            "kestro：解散配对后，组里所有手机都要重新扫码。确定吗？ 不在终端里，加 --yes 确认\n");
}

} // namespace
} // namespace kestro
