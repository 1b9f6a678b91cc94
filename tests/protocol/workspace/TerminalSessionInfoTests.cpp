/*
 * Checks the JSON form of terminal session records and of the request that creates a terminal.
 * Encoding writes compact text with sorted keys and leaves out an absent exit, while decoding
 * enforces integer ranges and required members. The last test fixes the allowed terminal size.
 */
#include <gtest/gtest.h>

#include "protocol/workspace/TerminalSessionInfo.hpp"
#include "protocol/workspace/WorkspaceRequest.hpp"

namespace kestro {
namespace {

TEST(TerminalSessionInfo, ExitedIsANestedObjectOnlyWhenPresent) {
  TerminalSessionInfo info{"AAAAAAAAAAAAAAAAAAAAAA", "bash", "/home/u", 80, 24, 1700, std::nullopt};
  EXPECT_EQ(ProtocolJSON::encode(info),
            R"({"cols":80,"createdAt":1700,"cwd":"/home/u",)"
            R"("id":"AAAAAAAAAAAAAAAAAAAAAA","rows":24,"title":"bash"})");
  info.exited = TerminalSessionInfo::Exit{INT32_MIN};
  // The same record is listed twice, so the nested object is also checked inside an array with
  // more than one element.
  auto text = ProtocolJSON::encode(TerminalList{{info, info}});
  EXPECT_NE(text.find(R"("exited":{"code":-2147483648})"), std::string::npos) << text;
  EXPECT_EQ(ProtocolJSON::decode<TerminalList>(text), (TerminalList{{info, info}}));
  EXPECT_EQ(ProtocolJSON::decode<TerminalCreated>(R"({"id":"x"})"), TerminalCreated{"x"});
}

TEST(TerminalSessionInfo, ExitCodesMustFitSigned32Bits) {
  // This is one above the largest signed 32-bit value, and the next case is one below the
  // smallest.
  EXPECT_THROW(ProtocolJSON::decode<TerminalSessionInfo::Exit>(R"({"code":2147483648})"),
               DecodingError);
  EXPECT_THROW(ProtocolJSON::decode<TerminalSessionInfo::Exit>(R"({"code":-2147483649})"),
               DecodingError);
  EXPECT_THROW(ProtocolJSON::decode<TerminalSessionInfo::Exit>(R"({"code":0.5})"), DecodingError);
}

TEST(TerminalSessionInfo, TermCreateNeedsEveryMemberAndIgnoresExtraOnes) {
  // The rows member is missing, and no default takes its place.
  EXPECT_THROW(ProtocolJSON::decode<WorkspaceRequest::TermCreate>(R"({"cwd":"/","cols":80})"),
               DecodingError);
  EXPECT_EQ(ProtocolJSON::decode<WorkspaceRequest::TermCreate>(
                R"({"cwd":"/","cols":80,"rows":24,"shell":"zsh"})"),
            (WorkspaceRequest::TermCreate{"/", 80, 24}));
}

TEST(TerminalLimits, SizeRangeIncludesBothEnds) {
  constexpr auto range = TerminalLimits::sizeRange;
  // The range is a constant, so a wrong bound stops the build instead of failing at run time.
  static_assert(range.contains(1) && range.contains(1000));
  static_assert(!range.contains(0) && !range.contains(1001));
}

} // namespace
} // namespace kestro
