// The DeepSeek harness connector inside the daemon: the harness's sessions on this computer reach
// the phone, and its health says what is missing.
#include <chrono>
#include <filesystem>

#include "DaemonFixture.hpp"

namespace kestro {
namespace {

using namespace daemon_e2e;
namespace fs = std::filesystem;

// A home whose harness folder holds a plain and a compressed session.
class DaemonHarness : public DaemonEndToEnd {
protected:
  void SetUp() override {
    DaemonEndToEnd::SetUp();
    const auto recent = std::chrono::system_clock::now() - std::chrono::minutes(2);
    const auto plain = dir.write("home/.dsh/sessions/g1/plain-1/session.jsonl",
                                 R"({"type":"session","id":"plain-1","cwd":"/work/plain"})"
                                 "\n"
                                 R"({"type":"turn/start","seq":1})"
                                 "\n");
    fs::last_write_time(plain, std::chrono::file_clock::from_sys(recent));
    // The compressed log is described by the harness's projection cache, newer than the log.
    const auto packed = dir.write("home/.dsh/sessions/g1/packed-2/session.jsonl.zstd", "\x28\xb5");
    fs::last_write_time(packed, std::chrono::file_clock::from_sys(recent));
    const auto cache = dir.write(
        "home/.dsh/storages/session_projcache/sessions/packed-2.json",
        R"({"record":{"identity":{"cwd":"/work/packed"},"rows":{"title":{"val":"Packed"}}}})");
    fs::last_write_time(cache, std::chrono::file_clock::from_sys(recent + std::chrono::seconds(1)));
  }
};

TEST_F(DaemonHarness, TheHarnessSessionsReachThePhoneAndTheMissingProgramIsReported) {
  ASSERT_NO_FATAL_FAILURE(upAndPair());
  ASSERT_TRUE(testing::eventually([&] {
    auto listed = tasks();
    return listed.contains("dsh:plain-1") && listed.contains("dsh:packed-2");
  }));
  const json packed = task("dsh:packed-2");
  EXPECT_EQ(packed["title"], "Packed");
  EXPECT_EQ(packed["projectPath"], "/work/packed");
  EXPECT_EQ(packed["source"], "dsh");
  EXPECT_EQ(packed["controllable"], false);
  EXPECT_EQ(task("dsh:plain-1")["projectPath"], "/work/plain");

  ASSERT_TRUE(testing::eventually([&] {
    auto listed = connectors();
    return listed.contains("dsh") && listed["dsh"].value("status", "") == "degraded";
  }));
  EXPECT_EQ(connectors()["dsh"]["lastError"], "没找到 dsh 可执行文件，只能看电脑上的会话");
  EXPECT_EQ(kestro({"down"}).exitCode, 0);
}

} // namespace
} // namespace kestro
