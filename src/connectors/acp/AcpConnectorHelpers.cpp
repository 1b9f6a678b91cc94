// How the connector tells the phone about the agent's failures, and its small static helpers.

#include <filesystem>
#include <system_error>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include "async/Async.hpp"
#include "connector_kit/agent_tools/AgentToolsInjection.hpp"
#include "connector_kit/common/ConnectorError.hpp"
#include "connector_kit/files/MediaType.hpp"
#include "connector_kit/store/TaskStoreArchives.hpp"
#include "connectors/acp/AcpConnector.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Error.hpp"
#include "util/Text.hpp"

namespace kestro::acp {

namespace {

constexpr Duration agedAfter = std::chrono::hours(24);

} // namespace

// ---- agent errors for the phone --------------------------------------------------------------

Awaitable<std::exception_ptr> AcpConnector::failure(std::exception_ptr error) {
  auto self = shared_from_this();
  // Cancellation goes back unchanged so that callers can still recognise it with isCancellation;
  // wrapped in a ConnectorError it would look like an ordinary failure.
  if (isCancellation(error)) {
    co_return error;
  }
  auto rpc = errorAs<JSONRPCError>(error);
  // The one branch that also changes state: health becomes degraded, with the same sentence the
  // phone gets as the error. afterLoadReply sets it back to ok once a session loads or resumes.
  if (rpc && rpc->code() == AcpProtocol::authRequiredCode) {
    std::string message = "请在电脑上登录 " + self->spec_.name;
    std::optional<std::string> detail = message;
    co_await self->reportHealth(ConnectorInfo::Status::degraded, detail, false);
    co_return std::make_exception_ptr(
        ConnectorError(message, false, FailureDiagnosis::notSignedIn()));
  }
  if (rpc && AcpConnectorError::isSessionLockError(*rpc)) {
    co_return std::make_exception_ptr(
        AcpConnectorError(AcpConnectorError::Reason::sessionBusyElsewhere,
                          "这个会话正开在电脑上的 " + self->spec_.name + " 里"));
  }
  // Both fragments must occur in the "details" string of the error data. If the data, the member
  // or either fragment is missing, the error falls through to the generic one below.
  if (rpc && self->identity_ == AcpTaskIdentity::builtin(TaskSource::dsh) && rpc->data()) {
    const JSONValue *details = (*rpc->data())["details"];
    const std::string *text = details ? details->stringValue() : nullptr;
    if (text && text->find("uses log format") != std::string::npos &&
        text->find("this harness reads only") != std::string::npos) {
      co_return std::make_exception_ptr(ConnectorError::refusal(
          "这个会话由更新的 DeepSeek Harness 写入，请升级本机 dsh，或启动 DeepSeek Harness "
          "桌面版后重试"));
    }
  }
  co_return std::make_exception_ptr(ConnectorError(describe(error), true, std::nullopt));
}

// ---- new sessions ----------------------------------------------------------------------------

std::optional<AgentToolsInjection>
AcpConnector::toolsInjection(const std::optional<std::string> &taskId) const {
  // With no registry there is no injection, and mcpServers then gives the agent an empty server
  // list.
  if (!registry_) {
    return std::nullopt;
  }
  return AgentToolsInjection::make(tools_ ? tools_() : std::nullopt, *registry_, taskId);
}

Awaitable<AcpConnector::OpenedSession> AcpConnector::openSession(AcpClient client,
                                                                 std::string projectPath) {
  auto self = shared_from_this();
  OpenedSession opened;
  // There is no task id yet, since the agent assigns the session id in its reply. The injection is
  // returned beside that id in OpenedSession instead of being bound here.
  opened.injection = self->toolsInjection(std::nullopt);
  std::vector<AcpMcpServer> servers = self->mcpServers(opened.injection);
  std::exception_ptr failed;
  try {
    opened.sessionId = co_await client.newSession(projectPath, std::move(servers));
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch handler, and failure() has to
    // be awaited.
    failed = std::current_exception();
  }
  if (failed) {
    std::exception_ptr mapped = co_await self->failure(failed);
    std::rethrow_exception(mapped);
  }
  co_return opened;
}

// ---- static helpers --------------------------------------------------------------------------

std::string AcpConnector::describe(const std::exception_ptr &error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
  if (!error) {
    return "unknown error";
  }
  try {
    // The order of the handlers matters: the system error types derive from std::exception, so the
    // general handler has to come after them.
    std::rethrow_exception(error);
  } catch (const Error &known) {
    std::string text = known.userMessage();
    return text.empty() ? known.what() : text;
  } catch (const boost::system::system_error &system) {
    // Operating system codes get their text from System::errorMessage; codes of other categories,
    // such as asio's own, keep what().
    if (system.code().category() == boost::system::system_category() ||
        system.code().category() == boost::system::generic_category()) {
      return System::errorMessage(system.code().value());
    }
    return system.what();
  } catch (const std::system_error &system) {
    if (system.code().category() == std::system_category() ||
        system.code().category() == std::generic_category()) {
      return System::errorMessage(system.code().value());
    }
    return system.what();
  } catch (const std::exception &other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

// A failed prompt is a normal result here: its text goes into end.error and the coroutine returns.
// Cancellation is the exception that still propagates.
Awaitable<AcpConnector::PromptEnd> AcpConnector::runPrompt(AcpClient client, std::string sessionId,
                                                           std::string prompt,
                                                           std::vector<AcpImage> images) {
  PromptEnd end;
  try {
    end.stop = co_await client.prompt(sessionId, prompt, images);
  } catch (...) {
    auto failed = std::current_exception();
    if (isCancellation(failed)) {
      throw;
    }
    end.error = describe(failed);
  }
  co_return end;
}

// Shorter than describe: an RPC error with code -32000 is logged as "rpc error -32000", without
// its message. The pointer must not be null, as it is rethrown unchecked.
std::string AcpConnector::logCategory(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const JSONRPCPeerError &peer) {
    switch (peer.kind()) {
    case JSONRPCPeerError::Kind::timeout:
      return "timeout " + peer.text();
    case JSONRPCPeerError::Kind::closed:
      return "closed";
    case JSONRPCPeerError::Kind::unencodable:
      return "unencodable " + peer.text();
    }
    return "closed";
  } catch (const JSONRPCError &rpc) {
    return "rpc error " + std::to_string(rpc.code());
  } catch (const std::exception &other) {
    return boost::core::demangle(typeid(other).name());
  } catch (...) {
    return "unknown";
  }
}

std::string AcpConnector::exitDescription(const AgentProcessExit &exit) {
  std::string text = "agent 进程退出了（退出码 " + std::to_string(exit.status) + "）";
  if (exit.reason) {
    text += "：" + *exit.reason;
  }
  return text;
}

std::string AcpConnector::mimeType(std::string_view extension) {
  // ACP agents know HEIF images by the HEIC type.
  const std::string lower = text::asciiLowercased(extension);
  return MediaType::imageType(lower == "heif" ? "heic" : lower,
                              {"png", "gif", "webp", "svg", "heic"});
}

bool AcpConnector::isDirectory(const std::string &path) {
  if (path.empty()) {
    return false;
  }
  std::error_code error;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  return std::filesystem::is_directory(path, error);
}

// The two steps build on each other. A running record last updated 2 hours ago becomes interrupted
// and loses its pending request; one from 25 hours ago is interrupted first and then idle. A time
// that does not parse skips the second step.
TaskRecord AcpConnector::aged(TaskRecord record, WallTime now) {
  if (record.status == TaskStatus::running || record.status == TaskStatus::waitingApproval ||
      record.status == TaskStatus::waitingInput) {
    record.status = TaskStatus::interrupted;
    record.pendingRequest.reset();
  }
  if (record.updatedAt.find('.') == std::string::npos) {
    if (auto updated = parseTimestamp(record.updatedAt)) {
      if (now - *updated > agedAfter) {
        record.status = TaskStatus::idle;
      }
    }
  }
  return record;
}

} // namespace kestro::acp
