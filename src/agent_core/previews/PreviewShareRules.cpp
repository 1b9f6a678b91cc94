#include "agent_core/previews/PreviewShareRules.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>

#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/relay/RelayAPI.hpp"
#include "connector_kit/net/BeastHTTPClient.hpp"
#include "platform/SystemSupport.hpp"
#include "protocol/relay/ProtocolVersion.hpp"
#include "util/Text.hpp"

namespace kestro::PreviewShareRules {

namespace {

constexpr std::string_view badPort = "端口必须在 1–65535 之间";

bool validPort(const std::optional<std::int64_t> &port) {
  return port && *port >= 1 && *port <= 65535;
}

// The path without "." and ".." segments and without a trailing "/" (but "/" itself).
std::string lexicallyNormal(const std::string &path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') {
    normal.pop_back();
  }
  return normal;
}

bool isDirectory(const std::string &path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool exists(const std::string &path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::exception_ptr preview(std::string message) {
  return std::make_exception_ptr(PreviewError(std::move(message)));
}

} // namespace

std::pair<PreviewOrigin, PreviewTarget> validate(const PreviewOrigin &origin) {
  using Kind = PreviewOrigin::Kind;
  switch (origin.kind) {
  case Kind::port:
    if (!validPort(origin.port)) {
      throw PreviewError(std::string(badPort));
    }
    return {origin, PreviewTarget{PreviewTarget::Kind::port, *origin.port, {}}};
  case Kind::command: {
    if (text::isBlank(origin.command.value_or(""))) {
      throw PreviewError("托管命令不能为空");
    }
    if (!validPort(origin.port)) {
      throw PreviewError(std::string(badPort));
    }
    const std::string cwd = origin.cwd.value_or("");
    if (cwd.empty() || !isDirectory(cwd)) {
      throw PreviewError("工作目录不存在：" + cwd);
    }
    return {origin, PreviewTarget{PreviewTarget::Kind::port, *origin.port, {}}};
  }
  case Kind::directory: {
    const std::string path = origin.directory.value_or("");
    if (path.empty() || !exists(path)) {
      throw PreviewError("目录不存在：" + path);
    }
    if (!isDirectory(path)) {
      throw PreviewError("不是目录：" + path);
    }
    std::string resolved = System::finalPath(path).value_or(lexicallyNormal(path));
    PreviewOrigin validated = origin;
    validated.directory = resolved;
    return {validated, PreviewTarget{PreviewTarget::Kind::directory, 0, std::move(resolved)}};
  }
  case Kind::inProcess:
    if (origin.key.empty()) {
      throw PreviewError("进程内来源缺少 key");
    }
    return {origin, PreviewTarget{PreviewTarget::Kind::inProcess, 0, origin.key}};
  }
  throw PreviewError(std::string(badPort));
}

std::string resolveTitle(const std::optional<std::string> &title, const PreviewOrigin &origin) {
  std::string chosen = title ? text::trimmed(*title) : std::string();
  if (chosen.empty()) {
    switch (origin.kind) {
    case PreviewOrigin::Kind::port:
    case PreviewOrigin::Kind::command:
      chosen = "localhost:" + std::to_string(origin.port.value_or(0));
      break;
    case PreviewOrigin::Kind::directory: {
      const std::string normal = lexicallyNormal(origin.directory.value_or(""));
      const std::string name = std::filesystem::path(normal).filename().string();
      chosen = name.empty() || name == "/" ? "静态目录" : name;
      break;
    }
    case PreviewOrigin::Kind::inProcess:
      chosen = "Kestro";
      break;
    }
  }
  return text::prefix(chosen, maxTitleCharacters);
}

std::exception_ptr relayError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PreviewError &) {
    return error;
  } catch (const ProtocolIncompatibility &incompatible) {
    return preview(incompatible.errorCase() == ProtocolIncompatibility::Case::relayOutdated
                       ? "Relay 版本太旧，低于这版 Kestro 的要求，请先升级 Relay"
                       : "电脑上的 Kestro 版本太旧，Relay 已不再接受，请先升级 Kestro");
  } catch (const RelayAPIError &refused) {
    switch (refused.status()) {
    case 429:
      return preview("创建预览太频繁（每小时最多 60 次），请稍后再试");
    case 401:
      return preview("手机配对已失效，请在 Kestro 里重新配对后再分享");
    default:
      return preview("Relay 创建预览失败（HTTP " + std::to_string(refused.status()) + "）");
    }
  } catch (const HTTPClientError &transport) {
    return preview("连不上 Relay：" + describeForUserOrLog(transport));
  } catch (const boost::system::system_error &system) {
    if (system.code() == boost::asio::error::operation_aborted) {
      return error;
    }
    return preview("连不上 Relay：" + std::string(system.what()));
  } catch (const std::exception &other) {
    return preview("创建预览失败：" + describeForUserOrLog(other));
  } catch (...) {
    return preview("创建预览失败：未知错误");
  }
}

std::string artifactOriginKey(const PreviewOrigin &origin) {
  switch (origin.kind) {
  case PreviewOrigin::Kind::port:
  case PreviewOrigin::Kind::command:
    return "port:" + std::to_string(origin.port.value_or(0));
  case PreviewOrigin::Kind::directory:
    return "dir:" + lexicallyNormal(origin.directory.value_or(""));
  case PreviewOrigin::Kind::inProcess:
    return "inproc:" + origin.key;
  }
  return {};
}

} // namespace kestro::PreviewShareRules
