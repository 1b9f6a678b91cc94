// The folders of new projects: the parent the phone chose, and the folder made under it or
// under the projects root.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/dispatch/DispatcherFixture.hpp"
#include "platform/SystemSupport.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture and just gives these tests a name of their own. They send starts
// with an empty folder and a newProject name, then compare the folder on disk with the target the
// connector received.
class ProjectFolders : public DispatcherTest {};

TEST_F(ProjectFolders, AChosenParentMustBeAnAbsoluteWritableFolder) {
  storeConfiguration.supportsProjectParent = true;
  open();
  const fs::path parent = dir / "parent";
  fs::create_directories(parent);
  const fs::path file = dir / "file.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string parent;
    std::string error;
  };
  const Case cases[] = {
      {"Work", "新项目的位置必须是完整路径：Work"},
      {(dir / "missing").string(), "放新项目的文件夹不存在：" + (dir / "missing").string()},
      {file.string(), "放新项目的位置不是文件夹：" + file.string()},
  };
  ::testing::internal::CaptureStderr();
  for (const auto &entry : cases) {
    Command::StartTask payload = startPayload(TaskSource::codex, "");
    payload.newProject = "app";
    payload.newProjectParent = entry.parent;
    EXPECT_EQ(start(payload).error, entry.error);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Some setups let the logger print private values; the check for hidden paths makes sense only
  // when it does not.
  if (!LogMessage::revealsPrivate()) {
    EXPECT_EQ(log.find(dir.path().string()), std::string::npos) << "paths are logged privately";
  }

  // The parent is a valid folder here, so the refusal comes from the missing newProject alone.
  Command::StartTask orphan = startPayload(TaskSource::codex, "");
  orphan.newProjectParent = parent.string();
  EXPECT_EQ(start(orphan).error, "newProjectParent 只能和 newProject 一起用");

  Command::StartTask good = startPayload(TaskSource::codex, "");
  // The outer spaces are trimmed and the inner one is kept: "  My App " becomes the folder "My
  // App".
  good.newProject = "  My App ";
  good.newProjectParent = parent.string();
  ASSERT_TRUE(start(good).ok);
  EXPECT_TRUE(fs::is_directory(parent / "My App"));
  EXPECT_EQ(codex->calls.back().target, (parent / "My App").string());

  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  // The owner can still list and enter the folder, which leaves the missing write permission as
  // the reason for the refusal.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (!System::isWritableDirectory(locked.string())) { // a superuser may write anywhere
    Command::StartTask denied = startPayload(TaskSource::codex, "");
    denied.newProject = "app";
    denied.newProjectParent = locked.string();
    EXPECT_EQ(start(denied).error, "没有权限在这个文件夹里新建项目：" + locked.string());
  }
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(ProjectFolders, WithoutTheParentChoiceEveryParentIsRefused) {
  open();
  Command::StartTask payload = startPayload(TaskSource::codex, "");
  payload.newProject = "app";
  // "Work" is not an absolute path either, so this error shows that support for choosing a parent
  // is checked before the path.
  payload.newProjectParent = "Work";
  EXPECT_EQ(start(payload).error, "这台电脑不支持选择新项目的位置");
}

TEST_F(ProjectFolders, NewProjectsGoIntoTheProjectsRootUnderOneValidName) {
  open();
  Command::StartTask payload = startPayload(TaskSource::codex, "");
  payload.newProject = "app";
  EXPECT_EQ(start(payload).error, "这台电脑没有设置新项目的存放目录");

  store->setProjectsRoot("~/Kestro Projects");
  const std::string longName(81, 'n');
  // c_str() gives the list one element type, const char *; mixing in a std::string would keep it
  // from compiling.
  for (const std::string name : {".hidden", "a/b", "a\\b", "a:b", longName.c_str()}) {
    payload.newProject = name;
    EXPECT_EQ(start(payload).error,
              "项目名「" + name + "」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头");
  }
  EXPECT_FALSE(fs::exists(fs::path(home()) / "Kestro Projects"));

  payload.newProject = "app";
  ASSERT_TRUE(start(payload).ok);
  const fs::path made = fs::path(home()) / "Kestro Projects" / "app";
  EXPECT_TRUE(fs::is_directory(made)) << "the root is made on the way";
  EXPECT_EQ(codex->calls.back().target, made.string());

  // A plain file blocks the name just as a folder does, and its content has to survive the refused
  // start.
  std::ofstream(made.parent_path() / "notes") << "keep me";
  for (const std::string name : {"app", "notes"}) {
    payload.newProject = name;
    EXPECT_EQ(start(payload).error, "「" + name + "」已经存在了，请直接从项目列表里选它");
  }
  EXPECT_EQ(readFile(made.parent_path() / "notes"), "keep me");
  EXPECT_EQ(codex->calls.size(), 1u);
}

} // namespace
} // namespace kestro::testing
