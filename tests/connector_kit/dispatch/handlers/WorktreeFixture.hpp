#pragma once

// A phone-started task worktree inside the project with three tasks working in it: one at its
// top, one in a subfolder and one of a kind without a connector here.

#include <filesystem>
#include <string>

#include "connector_kit/dispatch/DispatcherFixture.hpp"

namespace kestro::testing {

class WorktreeTaskTest : public DispatcherTest {
protected:
  void SetUp() override {
    open();
    std::filesystem::create_directories(tree() + "/sub");
    worktree = ManagedWorktree{tree(), repo(), "kestro/task", "main", "abc123"};
    worktrees->known = {worktree};
    addTask("claude:m1", TaskStatus::idle, tree());
    addTask("codex:m2", TaskStatus::interrupted, tree() + "/sub");
    addTask("pi:m3", TaskStatus::idle, tree());
  }

  std::string tree() const { return repo() + "/.claude/worktrees/t1"; }

  ManagedWorktree worktree;
};

} // namespace kestro::testing
