#pragma once

// A tools server on a loop thread of its own, for tests whose main thread runs the built
// `kestro` as a child process against it: a real registry, task store and artifact service
// (uploads answered at once by the test) and a preview service that records what it is asked.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/artifacts/ArtifactService.hpp"
#include "agent_core/tool_api/LocalToolAPI.hpp"
#include "connector_kit/agent_tools/TaskContextRegistry.hpp"
#include "connector_kit/store/TaskStore.hpp"
#include "platform/ProcessSpawn.hpp"
#include "support/LoopThread.hpp"
#include "support/TempDir.hpp"
#include "support/fakes/FakePreviewSharing.hpp"

namespace kestro::testing {

struct ChildRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program with exactly the given environment in `cwd`, feeding `input` to its standard
// input and closing it; returns when it has ended.
inline ChildRun runChild(std::vector<std::string> arguments, Environment environment,
                         const std::filesystem::path &cwd, const std::string &input = {}) {
  SpawnOptions options;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.workingDirectory = cwd;
  SpawnedProcess process = System::spawnProcess(options);
  const auto drain = [](int fd, std::string *into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      into->append(buffer, static_cast<std::size_t>(n));
    }
  };
  ChildRun run;
  std::thread out(drain, process.standardOutput.get(), &run.out);
  std::thread err(drain, process.standardError.get(), &run.err);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n =
        ::write(process.standardInput.get(), input.data() + written, input.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  process.standardInput.reset();
  out.join();
  err.join();
  auto status = System::collectExitStatus(process.processId, true);
  run.exitCode = status && status->kind == ExitStatus::Kind::exited ? status->code : -1;
  return run;
}

class ToolServerRig {
public:
  ToolServerRig() {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "work");
    loop.run([this] {
      TaskStore::Configuration configuration;
      configuration.identity = AgentIdentity("agent-1", "Desk", "1.0");
      configuration.worktrees = std::make_shared<WorktreeResolver>(std::nullopt, Clock::system());
      configuration.clock = Clock::system();
      store = TaskStore::make(loop.executor(), configuration);
      registry = TaskContextRegistry::create(Clock::system());
      RelayUploader uploader = [](std::string id, Bytes data,
                                  std::string) -> Awaitable<ArtifactUploadResponse> {
        co_return ArtifactUploadResponse{id, static_cast<std::int64_t>(data.size()),
                                         "2099-01-01T00:00:00Z"};
      };
      LocalToolAPI api;
      api.registry = registry;
      api.store = store;
      api.artifacts = ArtifactService::make(store, uploader, Clock::system());
      // Answers each preview with an artifact of its own ("p-1", "p-2", …) on the port asked
      // for, and lists none.
      auto previews = std::make_shared<FakePreviewSharing>();
      previews->sharing.emplace();
      previews->sharing->listed = false;
      api.previews = [previews]() -> std::shared_ptr<PreviewSharing> { return previews; };
      api.isPaired = [] { return true; };
      api.previewShared = [](PreviewShareEvent) {};
      server = api.makeServer(loop.executor(), Clock::system());
      port = server->start();
      token = registry->issue("task-1");
    });
  }

  ~ToolServerRig() {
    std::promise<void> done;
    loop.run([&] {
      spawnDetached(loop.executor(), [this, &done]() -> Awaitable<void> {
        co_await server->shutdown();
        co_await store->shutdown();
        done.set_value();
      });
    });
    done.get_future().wait();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The environment of an agent inside the phone-sent task.
  Environment insideTask() const {
    Environment environment = outsideTask();
    environment["KESTRO_TOOLS_URL"] = url();
    environment["KESTRO_TASK_TOKEN"] = token;
    return environment;
  }
  Environment outsideTask() const {
    return {{"HOME", (dir / "home").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  ChildRun kestro(std::vector<std::string> words, const Environment &environment,
                  const std::string &input = {}) const {
    words.insert(words.begin(), builtProgram("kestro").string());
    return runChild(std::move(words), environment, dir / "work", input);
  }

  std::vector<Artifact> artifacts(const std::string &taskId) {
    return loop.run([&] { return store->artifacts(taskId); });
  }

  TempDir dir{"kestro-task-tools"};
  LoopThread loop;
  std::shared_ptr<TaskStore> store;
  std::shared_ptr<TaskContextRegistry> registry;
  std::shared_ptr<LocalHookServer> server;
  std::uint16_t port = 0;
  std::string token;
};

} // namespace kestro::testing
