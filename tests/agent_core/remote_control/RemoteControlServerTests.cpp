/*
 * Runs the remote control server where it cannot open its listener: start() fails, and the status
 * goes on following the WorkspaceArm that the test shares with it. A virtual clock drives both, so
 * the arm's end can be met to the second. The second test needs no server; it holds the JSON forms
 * and raw-text parsers of the remote control records to exact, case-sensitive spellings.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "agent_core/remote_control/RemoteControlServer.hpp"
#include "agent_core/remote_control/RemoteInput.hpp"
#include "protocol/codec/DecodingError.hpp"
#include "support/AsyncExpect.hpp"
#include "support/VirtualClock.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;

TEST(RemoteControlServer, RefusesToStartAndReportsOnlyTheArm) {
  boost::asio::io_context context;
  auto clock = std::make_shared<VirtualClock>(context);
  auto arm = std::make_shared<WorkspaceArm>(clock);
  auto server = std::make_shared<RemoteControlServer>(std::make_shared<ScreenStreamEncoder>(),
                                                      std::make_shared<RemoteControlSealing>(clock),
                                                      arm, [] { return true; });
  // The second attempt shows that a failed start leaves nothing behind: it fails in the same way
  // and there is still no port.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      testing::runCoroutine([server] { return server->start(); });
      ADD_FAILURE() << "the screen server started";
    } catch (const RemoteControlServer::Failure &failure) {
      EXPECT_EQ(failure.which, RemoteControlServer::Failure::Case::listenerFailed);
      EXPECT_EQ(failure.text, "not available on this platform");
    }
    EXPECT_EQ(server->currentPort(), std::nullopt);
  }
  EXPECT_EQ(server->currentStatus(), RemoteControlServerStatus{});
  arm->set(true);
  // 599 s + 1 s make the 600 s for which the arm holds, so the status must flip on the last second
  // without anyone calling set(false).
  clock->advance(599s);
  EXPECT_TRUE(server->currentStatus().armed);
  clock->advance(1s);
  EXPECT_EQ(server->currentStatus(), RemoteControlServerStatus{});
}

TEST(RemoteControlRecords, WireFormsAndRawTexts) {
  const auto focus = ProtocolJSON::encode(RemoteAccessibility::focus());
  // A focus without a frame leaves the key out instead of writing null, and decoding must accept
  // its absence.
  EXPECT_EQ(focus.find("frame"), std::string::npos);
  EXPECT_EQ(ProtocolJSON::decode<RemoteAccessibility::Focus>(focus), RemoteAccessibility::focus());
  EXPECT_THROW(ProtocolJSON::decode<RemoteControlServerStatus>(
                   R"({"accessibility":false,"screenCapture":false,"secureInput":false,)"
                   R"("armed":false,"streaming":false,"frontmost":""})"),
               DecodingError);
  EXPECT_EQ(RemoteInput::mouseButton("left"), RemoteInput::MouseButton::left);
  EXPECT_EQ(RemoteInput::mouseButton("Left"), std::nullopt);
  EXPECT_EQ(RemoteInput::mouseButton("middle"), std::nullopt);
  EXPECT_EQ(RemoteAccessibility::pressResult("Pressed"), std::nullopt);
  EXPECT_EQ(RemoteAccessibility::press({1, 2}), RemoteAccessibility::PressResult::untrusted);
  // 12 is 8 + 4, so two bits are set: option and control must both lie within them and shift
  // outside.
  const RemoteInput::Modifiers modifiers{12};
  EXPECT_TRUE(modifiers.contains(RemoteInput::Modifiers::option));
  EXPECT_TRUE(modifiers.contains(RemoteInput::Modifiers::control));
  EXPECT_FALSE(modifiers.contains(RemoteInput::Modifiers::shift));
}

} // namespace
} // namespace kestro
