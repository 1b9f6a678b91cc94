#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "agent_core/remote_control/WorkspaceArm.hpp"
#include "agent_core/workspace/WorkspaceBlockingExecutor.hpp"
#include "agent_core/workspace/WorkspaceFailureMapping.hpp"
#include "platform/SystemSupport.hpp"
#include "support/VirtualTimeLoop.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Code = WorkspaceFailure::Code;

TEST(WorkspaceArm, ArmsForTenMinutesAndEachPermittedActionExtendsIt) {
  testing::VirtualTimeLoop loop;
  WorkspaceArm arm(loop.clock);
  EXPECT_FALSE(arm.isArmed());
  EXPECT_EQ(arm.armedUntil(), std::nullopt);
  EXPECT_FALSE(arm.touch());
  EXPECT_EQ(arm.armedUntil(), std::nullopt);

  const auto armedAt = loop.clock->wallNow();
  arm.set(true);
  EXPECT_EQ(arm.armedUntil(), armedAt + 600s);
  loop.clock->advance(599s);
  EXPECT_TRUE(arm.touch());
  EXPECT_EQ(arm.armedUntil(), armedAt + 1199s);
  loop.clock->advance(600s);
  EXPECT_FALSE(arm.touch()) << "the arm ends exactly at its end time";
  EXPECT_FALSE(arm.isArmed());

  arm.set(true);
  EXPECT_TRUE(arm.isArmed());
  arm.set(false);
  EXPECT_FALSE(arm.isArmed());
  EXPECT_EQ(arm.state().until, std::nullopt);
}

// Blocking work held until the test opens the gate (on another thread).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;

  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

Awaitable<void> blockOn(std::shared_ptr<WorkspaceBlockingExecutor> executor,
                        std::shared_ptr<Gate> gate) {
  auto job = [gate] { gate->wait(); };
  co_await executor->run(std::move(job));
}

Awaitable<void> answer(std::shared_ptr<WorkspaceBlockingExecutor> executor) {
  auto job = [] { return 42; };
  const int value = co_await executor->run(std::move(job));
  EXPECT_EQ(value, 42);
}

std::optional<WorkspaceFailure> workspaceFailure(const std::exception_ptr &error) {
  try {
    if (error) {
      std::rethrow_exception(error);
    }
  } catch (const WorkspaceFailure &failure) {
    return failure;
  } catch (...) {
  }
  return std::nullopt;
}

TEST(WorkspaceBlockingExecutor, ANinthCallIsRefusedAtOnceWhileEightRun) {
  testing::VirtualTimeLoop loop;
  auto executor = std::make_shared<WorkspaceBlockingExecutor>(loop.clock);
  auto gate = std::make_shared<Gate>();
  std::vector<std::shared_ptr<std::optional<std::exception_ptr>>> running;
  for (int n = 0; n < 8; ++n) {
    running.push_back(loop.start(blockOn(executor, gate)));
  }
  ASSERT_TRUE(loop.runUntil([&] { return executor->running() == 8; }));
  auto ninth = loop.start(answer(executor));
  ASSERT_TRUE(loop.runUntil([&] { return ninth->has_value(); }));
  EXPECT_EQ(workspaceFailure(**ninth), WorkspaceFailure(Code::timeout, "busy"));

  gate->release();
  ASSERT_TRUE(loop.runUntil([&] {
    return std::all_of(running.begin(), running.end(),
                       [](auto &each) { return each->has_value(); });
  }));
  for (const auto &each : running) {
    EXPECT_EQ(**each, nullptr);
  }
  auto after = loop.start(answer(executor));
  ASSERT_TRUE(loop.runUntil([&] { return after->has_value(); }));
  EXPECT_EQ(**after, nullptr);
}

TEST(WorkspaceBlockingExecutor, ATimedOutCallerIsAnsweredWhileItsWorkKeepsTheSlot) {
  testing::VirtualTimeLoop loop;
  auto executor = std::make_shared<WorkspaceBlockingExecutor>(loop.clock, 20s, 1);
  auto gate = std::make_shared<Gate>();
  auto outcome = loop.start(blockOn(executor, gate));
  ASSERT_TRUE(loop.awaitOnlyDeadlineIn(20s));
  loop.clock->advance(20s);
  ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ(workspaceFailure(**outcome), WorkspaceFailure(Code::timeout));
  EXPECT_EQ(executor->running(), 1);
  auto refused = loop.start(answer(executor));
  ASSERT_TRUE(loop.runUntil([&] { return refused->has_value(); }));
  EXPECT_EQ(workspaceFailure(**refused), WorkspaceFailure(Code::timeout, "busy"));

  gate->release();
  ASSERT_TRUE(loop.runUntil([&] { return executor->running() == 0; }));
  // A failure of the work reaches the caller unchanged.
  auto failing = [executor]() -> Awaitable<void> {
    auto job = []() -> int { throw WorkspaceFailure(Code::denied, "in use"); };
    co_await executor->run(std::move(job));
  };
  auto thrown = loop.start(failing());
  ASSERT_TRUE(loop.runUntil([&] { return thrown->has_value(); }));
  EXPECT_EQ(workspaceFailure(**thrown), WorkspaceFailure(Code::denied, "in use"));
}

TEST(WorkspaceFailureMapping, SystemErrorsMapToFailureCodes) {
  using M = WorkspaceFailureMapping;
  struct Row {
    int code;
    WorkspaceFailure expected;
  };
  const Row rows[] = {
      {ENOENT, WorkspaceFailure(Code::notFound)},
      {ESTALE, WorkspaceFailure(Code::notFound)},
      {EACCES, WorkspaceFailure(Code::denied)},
      {EROFS, WorkspaceFailure(Code::denied)},
      {EBUSY, WorkspaceFailure(Code::denied, "in use")},
      {ETXTBSY, WorkspaceFailure(Code::denied, "in use")},
      {EXDEV, WorkspaceFailure(Code::invalid, "cross-device")},
      {ENOSPC, WorkspaceFailure(Code::failed, "no space")},
      {EDQUOT, WorkspaceFailure(Code::failed, "no space")},
      {EEXIST, WorkspaceFailure(Code::exists)},
      {ENOTEMPTY, WorkspaceFailure(Code::exists)},
      {ENAMETOOLONG, WorkspaceFailure(Code::invalid)},
      {EISDIR, WorkspaceFailure(Code::invalid)},
      {ENOTDIR, WorkspaceFailure(Code::notDirectory)},
      {EIO, WorkspaceFailure(Code::failed, "errno " + std::to_string(EIO))},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(M::failureOfErrno(row.code), row.expected) << row.code;
  }
  EXPECT_EQ(M::failureOfWin32(1117), WorkspaceFailure(Code::failed, "win32 1117"));
  EXPECT_EQ(M::failureOfWin32(32), WorkspaceFailure(Code::denied, "in use"));
  EXPECT_EQ(M::failureOfWin32(2), WorkspaceFailure(Code::notFound));
  EXPECT_EQ(M::failureOfHResult(static_cast<std::int32_t>(0x80070005)),
            WorkspaceFailure(Code::denied));
  EXPECT_EQ(M::failureOfHResult(static_cast<std::int32_t>(0x80004004)),
            WorkspaceFailure(Code::failed, "hresult 0x80004004"));

  // Errors carrying an errno, and a workspace failure passed through whole.
  EXPECT_EQ(M::failure(System::Failure("open", EACCES)), WorkspaceFailure(Code::denied));
  EXPECT_EQ(M::failure(std::filesystem::filesystem_error(
                "rename", std::make_error_code(std::errc::cross_device_link))),
            WorkspaceFailure(Code::invalid, "cross-device"));
  const WorkspaceFailure conflict(Code::conflict, "changed", WorkspaceFileStamp{5, 6});
  EXPECT_EQ(M::failure(std::make_exception_ptr(conflict)), conflict);
  EXPECT_EQ(M::failure(std::runtime_error("x")).code, Code::failed);
}

} // namespace
} // namespace kestro
