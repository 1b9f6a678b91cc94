#include "connectors/ConnectorCatalogue.hpp"

#include <filesystem>
#include <system_error>

namespace kestro {

namespace {

bool isFolder(const std::filesystem::path &path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool pathExists(const std::filesystem::path &path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

ConnectorProbe probe(bool available, std::optional<std::string> lastError, bool canStartTask) {
  const auto status = lastError ? ConnectorInfo::Status::degraded : ConnectorInfo::Status::ok;
  return ConnectorProbe{available, status, std::move(lastError), canStartTask};
}

ConnectorDescriptor describe(ConnectorKind kind, std::string name, bool defaultEnabled,
                             bool reportsWhenUnavailable, std::function<ConnectorProbe()> probe) {
  return ConnectorDescriptor{kind, std::move(name), defaultEnabled, reportsWhenUnavailable,
                             std::move(probe)};
}

} // namespace

ConnectorCatalogue::Inputs ConnectorCatalogue::Inputs::defaults(std::shared_ptr<Clock> clock) {
  Inputs inputs;
  inputs.clock = clock;
  inputs.codexPaths = [] {
    return codex::CodexPaths{std::filesystem::path(AgentBinary::Context::current().home) /
                             ".codex"};
  };
  inputs.codexBinary = [] { return codex::CodexPaths::detectCodexBinary(); };
  inputs.claudePaths = [] { return ClaudePaths(ClaudePaths::defaultClaudeHome()); };
  inputs.claudeBinary = [clock] { return ClaudePaths::detectClaudeBinary({.clock = clock}); };
  inputs.claudeHooksInstalled = [] { return false; };
  inputs.hermesPaths = [] { return HermesPaths{HermesPaths::defaultHermesHome()}; };
  inputs.hermesBinary = [] { return HermesPaths::detectHermesBinary(); };
  inputs.piPaths = [] { return PiPaths{PiPaths::defaultAgentDirectory()}; };
  inputs.piBinary = [] { return PiPaths::detectPiBinary(); };
  inputs.openClawPaths = [] { return OpenClawPaths{OpenClawPaths::defaultStateDirectory()}; };
  inputs.openClawBinary = [] { return OpenClawPaths::detectOpenClawBinary(); };
  inputs.dshPaths = [] { return dsh::DshPaths{dsh::DshPaths::defaultHome()}; };
  inputs.dshInstallation = [clock] { return dsh::DshInstallationProbe::shared(clock).current(); };
  return inputs;
}

ConnectorCatalogue::Inputs ConnectorCatalogue::Inputs::withDefaults() const {
  Inputs inputs = *this;
  const Inputs fallback = defaults(clock);
  auto fill = [](auto &member, const auto &defaultValue) {
    if (!member) {
      member = defaultValue;
    }
  };
  fill(inputs.codexPaths, fallback.codexPaths);
  fill(inputs.codexBinary, fallback.codexBinary);
  fill(inputs.claudePaths, fallback.claudePaths);
  fill(inputs.claudeBinary, fallback.claudeBinary);
  fill(inputs.claudeHooksInstalled, fallback.claudeHooksInstalled);
  fill(inputs.hermesPaths, fallback.hermesPaths);
  fill(inputs.hermesBinary, fallback.hermesBinary);
  fill(inputs.piPaths, fallback.piPaths);
  fill(inputs.piBinary, fallback.piBinary);
  fill(inputs.openClawPaths, fallback.openClawPaths);
  fill(inputs.openClawBinary, fallback.openClawBinary);
  fill(inputs.dshPaths, fallback.dshPaths);
  fill(inputs.dshInstallation, fallback.dshInstallation);
  return inputs;
}

std::vector<ConnectorDescriptor> ConnectorCatalogue::all(Inputs given) {
  const Inputs inputs = given.withDefaults();
  std::vector<ConnectorDescriptor> descriptors;
  // The kinds in their declared order, acp left out.
  for (const auto &[kind, name] : WireEnumTable<ConnectorKind>::cases) {
    switch (kind) {
    case ConnectorKind::codex:
      descriptors.push_back(codex(inputs.codexPaths, inputs.codexBinary));
      break;
    case ConnectorKind::claude:
      descriptors.push_back(
          claude(inputs.claudePaths, inputs.claudeBinary, inputs.claudeHooksInstalled));
      break;
    case ConnectorKind::hermes:
      descriptors.push_back(hermes(inputs.hermesPaths, inputs.hermesBinary));
      break;
    case ConnectorKind::pi:
      descriptors.push_back(pi(inputs.piPaths, inputs.piBinary));
      break;
    case ConnectorKind::openclaw:
      descriptors.push_back(openClaw(inputs.openClawPaths, inputs.openClawBinary));
      break;
    case ConnectorKind::dsh:
      descriptors.push_back(dsh(inputs.dshPaths, inputs.dshInstallation));
      break;
    case ConnectorKind::acp:
      break;
    }
  }
  return descriptors;
}

ConnectorDescriptor ConnectorCatalogue::codex(std::function<codex::CodexPaths()> paths,
                                              Program binary) {
  return describe(ConnectorKind::codex, "Codex", true, true, [paths, binary] {
    const codex::CodexPaths codexPaths = paths();
    const bool databases = codexPaths.stateDatabase() && codexPaths.historyDatabase();
    const bool program = binary().has_value();
    const std::string home = codexPaths.codexHome.string();
    if (databases && program) {
      return probe(true, std::nullopt, true);
    }
    if (databases) {
      return probe(true, "未找到 codex 可执行文件，只能只读展示", false);
    }
    if (program) {
      return probe(true, "未找到 Codex 数据库：" + home, true);
    }
    return probe(false, "本机未检测到 Codex：" + home, true);
  });
}

ConnectorDescriptor ConnectorCatalogue::claude(std::function<ClaudePaths()> paths, Program binary,
                                               std::function<bool()> hooksInstalled) {
  return describe(
      ConnectorKind::claude, "Claude Code", true, true, [paths, binary, hooksInstalled] {
        const ClaudePaths claudePaths = paths();
        const bool program = binary().has_value();
        if (!program && !isFolder(claudePaths.claudeHome)) {
          return probe(false, "本机未检测到 Claude Code", true);
        }
        const bool hooks = hooksInstalled();
        if (program && hooks) {
          return probe(true, std::nullopt, true);
        }
        if (program) {
          return probe(true, "还没安装 hooks，看不到电脑上的 Claude 会话（设置里可一键安装）",
                       true);
        }
        if (hooks) {
          return probe(true, "未找到 claude 可执行文件，只能看不能发起新任务", false);
        }
        return probe(false, "本机未检测到 Claude Code", true);
      });
}

ConnectorDescriptor ConnectorCatalogue::hermes(std::function<HermesPaths()> paths, Program binary) {
  return describe(ConnectorKind::hermes, "Hermes", true, false, [paths, binary] {
    const HermesPaths hermesPaths = paths();
    const bool database = pathExists(hermesPaths.hermesHome / "state.db");
    const bool program = binary().has_value();
    if (database && program) {
      return probe(true, std::nullopt, true);
    }
    if (database) {
      return probe(true, "未找到 hermes 可执行文件，只能只读展示", false);
    }
    if (program) {
      return probe(true, "还没有 Hermes 会话记录：" + hermesPaths.hermesHome.string(), true);
    }
    return probe(false, "本机未检测到 Hermes", true);
  });
}

ConnectorDescriptor ConnectorCatalogue::pi(std::function<PiPaths()> paths, Program binary) {
  return describe(ConnectorKind::pi, "Pi", true, false, [paths, binary] {
    const PiPaths piPaths = paths();
    if (binary()) {
      return probe(true, std::nullopt, true);
    }
    if (isFolder(piPaths.agentDirectory)) {
      return probe(true, "未找到 pi 可执行文件，只能只读展示", false);
    }
    return probe(false, "本机未检测到 Pi", true);
  });
}

ConnectorDescriptor ConnectorCatalogue::openClaw(std::function<OpenClawPaths()> paths,
                                                 Program binary) {
  return describe(ConnectorKind::openclaw, "OpenClaw", false, false, [paths, binary] {
    const OpenClawPaths openClawPaths = paths();
    const bool program = binary().has_value();
    if (!program && !isFolder(openClawPaths.stateDirectory)) {
      return probe(false, "本机未检测到 OpenClaw", true);
    }
    if (pathExists(openClawPaths.configFile())) {
      return probe(true, std::nullopt, true);
    }
    return probe(true, "未找到 OpenClaw 配置：" + openClawPaths.configFile().string(), true);
  });
}

ConnectorDescriptor
ConnectorCatalogue::dsh(std::function<dsh::DshPaths()> paths,
                        std::function<std::optional<dsh::DshInstallation>()> installation) {
  return describe(ConnectorKind::dsh, "DeepSeek Harness", true, false, [paths, installation] {
    const dsh::DshPaths dshPaths = paths();
    const auto found = installation();
    if (!dshPaths.isInstalled(found)) {
      return probe(false, "本机未检测到 DeepSeek Harness", true);
    }
    if (found) {
      return probe(true, std::nullopt, true);
    }
    return probe(true, "没找到 dsh 可执行文件，只能看电脑上的会话", false);
  });
}

} // namespace kestro
