#pragma once

// Records of realistic shape and chosen size for the benchmarks.

#include <cstddef>
#include <string>

#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/records/Command.hpp"
#include "protocol/records/Snapshot.hpp"
#include "protocol/records/TaskRecord.hpp"

namespace kestro::bench {

// A task as a host reports it while an agent works; `lastMessage` holds `messageLength` bytes.
inline TaskRecord task(int n, std::size_t messageLength = 40) {
  TaskRecord task;
  task.id = "codex:019a2b3c-" + std::to_string(1000 + n);
  task.agentId = "agent-7f3e2a";
  task.source = TaskSource::codex;
  task.title = "Fix the flaky build step " + std::to_string(n);
  task.projectPath = "/home/dev/src/app";
  task.projectName = "app";
  task.status = TaskStatus::running;
  task.lastMessage = std::string(messageLength, 'x');
  task.origin = TaskOrigin::desktop;
  task.controllable = true;
  task.startedAt = "2026-12-17T07:00:00Z";
  task.updatedAt = "2026-12-17T07:25:00Z";
  task.model = "gpt-5.1";
  return task;
}

// A task whose JSON text is exactly `plaintextBytes` long (at least about 300).
inline TaskRecord taskOfSize(std::size_t plaintextBytes) {
  const std::size_t base = ProtocolJSON::encode(task(0, 0)).size();
  return task(0, plaintextBytes > base ? plaintextBytes - base : 0);
}

inline Snapshot snapshot(int tasks) {
  Snapshot out;
  AgentInfo agent;
  agent.agentId = "agent-7f3e2a";
  agent.name = "Desk";
  agent.platform = AgentPlatformCase::linux;
  agent.online = true;
  agent.lastSeenAt = "2026-12-17T07:25:00Z";
  agent.appVersion = "1.0.5";
  out.agents.push_back(agent);
  for (int i = 0; i < tasks; ++i) {
    out.tasks.push_back(task(i, 120));
  }
  for (int i = 0; i < 20; ++i) {
    out.projects.push_back(Project{"agent-7f3e2a", "/home/dev/src/p" + std::to_string(i),
                                   "p" + std::to_string(i), "2026-12-17T07:00:00Z", i % 3 == 0});
  }
  out.seq = 4711;
  out.generatedAt = "2026-12-17T07:25:00Z";
  return out;
}

inline Command command() {
  Command::StartTask start;
  start.source = TaskSource::codex;
  start.projectPath = "/home/dev/src/app";
  start.prompt = "Run the tests and fix whatever fails; keep the public interface unchanged.";
  start.model = "gpt-5.1";
  start.effort = "high";
  return Command::makeStartTask(start, "2026-12-17T07:25:00Z", "cmd-0b1c2d3e", "agent-7f3e2a");
}

} // namespace kestro::bench
