/*
 * Serves one-line admin requests on a Unix socket from a private io_context thread, while the
 * handler itself runs on the executor the caller gave. An accepted connection becomes a coroutine
 * in `sessions` that reads a line, decodes it, passes it to the handler and waits on a one-shot
 * for the answer, which it encodes and writes back. Both sides read one shared ServeSettings
 * object, and each TaskScope is used from its own executor only. Work on the listener is posted to
 * the server's thread, and the destructor has to empty and join that thread before Core is freed.
 */
#include "host_kit/admin/AdminServer.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "async/OneShot.hpp"
#include "async/TaskScope.hpp"
#include "async/Timeout.hpp"
#include "connector_kit/dispatch/CommandFailure.hpp"
#include "connector_kit/net/UnixSocketConnection.hpp"
#include "connector_kit/net/UnixSocketServer.hpp"
#include "host_kit/admin/AdminChannel.hpp"
#include "util/PlatformLogger.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

const PlatformLogger adminLog = PlatformLogger::agent("admin");

// What every served connection needs; shared with the connection coroutines.
struct ServeSettings {
  Executor handlerExecutor;
  AdminServer::Handler handler;
  // Bounds the wait for an answer from the moment the call is posted, so time spent queued behind
  // a busy main loop counts too.
  Duration handlerTimeout = AdminServer::defaultHandlerTimeout;
  Duration requestTimeout = AdminServer::defaultRequestTimeout;
  std::shared_ptr<Clock> clock;
  // The handler calls, on the handler's executor only; cancelled when the server goes.
  std::shared_ptr<TaskScope> handlerCalls = std::make_shared<TaskScope>();
};

std::string handlerTimeoutText(Duration timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return "后台处理超时（" + std::to_string(static_cast<long long>(seconds)) +
         " 秒），稍后再试；一直这样就看看 kestro logs";
}

// Runs the handler on its executor and waits for it on the admin thread, at most the handler
// time-out. A late result is dropped.
Awaitable<AdminResponse> runHandler(std::shared_ptr<const ServeSettings> settings,
                                    AdminRequest request) {
  OneShot<AdminResponse> reply;
  auto job = [handler = settings->handler, request = std::move(request),
              reply]() -> Awaitable<void> {
    AdminResponse response;
    bool failed = false;
    std::exception_ptr failure;
    try {
      response = co_await handler(request);
    } catch (...) {
      failed = true;
      failure = std::current_exception();
    }
    if (failed) {
      LogMessage line("admin handler failed: ");
      dispatch::appendDescription(line, failure);
      adminLog.error(line);
      response = AdminResponse::failure(describeForUser(failure));
    }
    reply.resume(std::move(response));
  };
  auto call = [calls = settings->handlerCalls, executor = settings->handlerExecutor,
               job = std::move(job)]() mutable {
    calls->spawn(executor, std::move(job), "admin request");
  };
  // The spawn itself is posted, because `handlerCalls` may be touched only on the handler's
  // executor and this code runs on the admin thread.
  asio::post(settings->handlerExecutor, std::move(call));
  // Given to value() as its cancel action: when the connection's coroutine is cancelled, the wait
  // ends with operation_aborted instead of hanging on a handler that may not answer.
  auto onCancel = [reply] {
    reply.resumeThrowing(boost::system::system_error(asio::error::operation_aborted));
  };
  auto waiting = reply.value(onCancel);
  std::optional<AdminResponse> response =
      co_await withTimeout(*settings->clock, std::move(waiting), settings->handlerTimeout);
  // No value means the time ran out. The job is not cancelled by this; it stays in `handlerCalls`,
  // so a request answered with the time-out text may still take effect afterwards.
  if (!response) {
    adminLog.error(LogMessage() << "admin handler did not answer within "
                                << durationSeconds(settings->handlerTimeout) << " s");
    co_return AdminResponse::failure(handlerTimeoutText(settings->handlerTimeout));
  }
  co_return std::move(*response);
}

// One connection: one request line in, one reply line out. An idle client, or one that goes
// away before its line is complete, is closed without a reply.
Awaitable<void> serveConnection(std::shared_ptr<const ServeSettings> settings,
                                std::shared_ptr<UnixSocketConnection> connection) {
  try {
    std::optional<AdminResponse> reply;
    std::string line;
    std::optional<AdminChannelError::Kind> readFailure;
    try {
      line =
          co_await AdminChannel::readLine(connection, *settings->clock, settings->requestTimeout);
    } catch (const AdminChannelError &failure) {
      readFailure = failure.kind();
    }
    // Of the read failures only an over-long line is answered. An empty `readFailure` compares
    // unequal to this kind and goes on to decoding.
    if (readFailure == AdminChannelError::Kind::tooLong) {
      reply = AdminResponse::unknownRequest(
          AdminChannelError(AdminChannelError::Kind::tooLong).userMessage());
    } else if (readFailure) {
      connection->close();
      co_return;
    } else {
      std::optional<AdminRequest> request;
      try {
        request = AdminRequest::decodeLine(line);
      } catch (const std::exception &failure) {
        reply = AdminResponse::unknownRequest(failure.what());
      }
      // Empty when decoding failed, and then `reply` already holds the unknown-request answer, so
      // each path that gets as far as encoding has a reply.
      if (request) {
        AdminResponse answered = co_await runHandler(settings, std::move(*request));
        reply = std::move(answered);
      }
    }
    std::optional<std::string> encoded;
    try {
      encoded = reply->encodeLine();
    } catch (const std::exception &failure) {
      adminLog.error(LogMessage() << "admin reply could not be encoded: " << failure.what());
    }
    if (encoded) {
      connection->write(*encoded);
      connection->closeAfterPendingWrites();
    } else {
      connection->close();
    }
  } catch (...) {
    connection->close();
    throw;
  }
}

} // namespace

struct AdminServer::Core {
  std::filesystem::path path;
  std::shared_ptr<const ServeSettings> settings;

  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  // Used on the server's thread only.
  std::unique_ptr<UnixSocketServer> listener;
  TaskScope sessions;

  // Held through the whole of start() and stop(), including their waits, so that the two cannot
  // interleave; isRunning() may have to wait behind them.
  mutable std::mutex mutex;
  bool running = false;
  bool stopped = false;

  // Runs `work` on the server's thread; the future holds its outcome.
  template <typename F> std::future<void> onServerThread(F work) {
    // The packaged task catches what `work` throws and hands it to the future, so the error
    // reaches the caller instead of escaping context.run(). Waiting on that future from the
    // server's own thread would block forever.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
    auto outcome = task->get_future();
    asio::post(context, [task] { (*task)(); });
    return outcome;
  }

  void accept(std::shared_ptr<UnixSocketConnection> connection) {
    auto served = [settings = settings, connection = std::move(connection)]() -> Awaitable<void> {
      co_await serveConnection(settings, connection);
    };
    sessions.spawn(context.get_executor(), std::move(served), "admin connection");
  }
};

AdminServer::AdminServer(std::filesystem::path path, Executor handlerExecutor, Handler handler,
                         Options options)
    : core_(std::make_unique<Core>()) {
  core_->path = std::move(path);
  auto settings = std::make_shared<ServeSettings>();
  settings->handlerExecutor = std::move(handlerExecutor);
  settings->handler = std::move(handler);
  settings->handlerTimeout = options.handlerTimeout;
  settings->requestTimeout = options.requestTimeout;
  settings->clock = Clock::required(std::move(options.clock), "AdminServer");
  core_->settings = std::move(settings);
}

AdminServer::~AdminServer() {
  stop();
  Core &core = *core_;
  // A handler call still running has nobody left to answer.
  asio::post(core.settings->handlerExecutor,
             [calls = core.settings->handlerCalls] { calls->cancel(); });
  if (!core.thread.joinable()) {
    return;
  }
  // Connections still waiting for a handler are cancelled, so that nothing on the server's
  // thread outlives it.
  std::promise<void> ended;
  // Runs on the server's thread: the listener goes first so that no new session can be added, then
  // the remaining sessions are shut down and awaited.
  auto finish = [&core]() -> Awaitable<void> {
    core.listener.reset();
    co_await core.sessions.shutdown();
  };
  asio::co_spawn(core.context, std::move(finish),
                 [&ended](std::exception_ptr) { ended.set_value(); });
  // Blocks until the sessions have ended, so the server must not be destroyed on its own thread.
  ended.get_future().wait();
  core.guard.reset();
  core.context.stop();
  core.thread.join();
}

void AdminServer::start() {
  Core &core = *core_;
  std::lock_guard lock(core.mutex);
  if (core.running || core.stopped) {
    return;
  }
  if (!core.thread.joinable()) {
    core.guard.emplace(core.context.get_executor());
    core.thread = std::thread([&core] { core.context.run(); });
  }
  // get() waits for the bind and rethrows its error here, before `running` is set. After such a
  // failure the thread stays, and a later start() uses it again.
  core.onServerThread([&core] {
        if (!core.listener) {
          core.listener = std::make_unique<UnixSocketServer>(
              core.context.get_executor(), core.path,
              [&core](std::shared_ptr<UnixSocketConnection> connection) {
                core.accept(std::move(connection));
              },
              core.settings->clock);
        }
        core.listener->start();
      })
      .get();
  core.running = true;
}

void AdminServer::stop() {
  Core &core = *core_;
  std::lock_guard lock(core.mutex);
  if (!core.running) {
    return;
  }
  core.running = false;
  core.stopped = true;
  auto closed = core.onServerThread([&core] {
    if (core.listener) {
      core.listener->stop();
    }
  });
  // A busy server thread holds the caller up for about 2 s at most; the posted task still runs
  // later, and dropping a packaged task's future does not block.
  closed.wait_for(std::chrono::seconds(2));
}

bool AdminServer::isRunning() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

const std::filesystem::path &AdminServer::path() const { return core_->path; }

} // namespace kestro
