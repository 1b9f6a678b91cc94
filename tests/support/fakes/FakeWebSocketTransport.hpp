#pragma once

// A WebSocket transport played by the test, for state machines driven in virtual time.
//
//   auto transport = std::make_shared<FakeWebSocketTransport>(clock);
//   transport->refuse(409);                       // the next connect fails with that status
//   auto connection = transport->acceptNext();    // the one after opens this connection
//   ... client connects ...
//   connection->deliver(R"({"type":"hello",...})"); // the client's next receive gets it
//   connection->closeFromPeer(4000);              // and the one after fails with the close
//   connection->sent();                           // what the client sent, in order
//
// A connect with no answer scripted waits until the test scripts one (or is cancelled).
// Everything runs on the test's one context; no member is thread-safe.

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/Async.hpp"
#include "async/Clock.hpp"
#include "async/OneShot.hpp"
#include "connector_kit/net/WebSocketTransport.hpp"

namespace kestro::testing {

namespace detail {
inline std::exception_ptr abortedWait() {
  return std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::operation_aborted, "fake wait"));
}
} // namespace detail

class FakeWebSocketConnection : public WebSocketConnection {
public:
  // ---- the test's side ----

  // The next receive returns this text.
  void deliver(std::string text) { push(std::move(text)); }
  // The next receive fails with the peer's closing frame.
  void closeFromPeer(int code, std::string reason = {}) {
    push(std::make_exception_ptr(WebSocketClosed(code, std::move(reason))));
  }
  // The next receive fails as a broken connection does.
  void breakConnection() {
    push(std::make_exception_ptr(
        WebSocketIOError("read", std::make_error_code(std::errc::connection_reset))));
  }
  void setRelayProtocolVersion(std::optional<std::string> version) {
    version_ = std::move(version);
  }
  // What `deathShownWithin` answers from now on, as a real transport's settings would.
  void setDeathShownWithin(std::optional<std::chrono::milliseconds> within) {
    deathShownWithin_ = within;
  }
  // Sends for which this answers true fail as a broken connection's write.
  void refuseSendsWhen(std::function<bool(const std::string &)> predicate) {
    refuse_ = std::move(predicate);
  }
  // From now on every ping fails as a dead connection's does.
  void failPings() { failPings_ = true; }
  // While held, sends wait (their text already in `sent()`) until released or closed.
  void holdSends() { holding_ = true; }
  void releaseSends() {
    holding_ = false;
    auto held = std::exchange(heldSends_, {});
    for (const auto &box : held) {
      box.resume();
    }
  }

  // Texts the client sent successfully (or is sending, while held), in order.
  const std::vector<std::string> &sent() const { return sent_; }
  int pings() const { return pings_; }
  bool isClosed() const { return closed_; }
  bool isReceiving() const { return waiter_.has_value(); }

  // ---- WebSocketConnection ----

  Awaitable<void> send(std::string text) override {
    if (closed_) {
      throw WebSocketClosed(1006, "");
    }
    if (refuse_ && refuse_(text)) {
      throw WebSocketIOError("write", std::make_error_code(std::errc::broken_pipe));
    }
    sent_.push_back(std::move(text));
    if (holding_) {
      OneShot<void> box;
      heldSends_.push_back(box);
      co_await box.value();
    }
  }

  Awaitable<std::string> receiveText() override {
    if (!incoming_.empty()) {
      auto item = std::move(incoming_.front());
      incoming_.pop_front();
      if (auto *error = std::get_if<std::exception_ptr>(&item)) {
        std::rethrow_exception(*error);
      }
      co_return std::get<std::string>(std::move(item));
    }
    if (closed_) {
      throw WebSocketClosed(1006, "");
    }
    OneShot<std::string> box;
    waiter_ = box;
    std::function<void()> onCancel = [this, box] {
      if (waiter_ && *waiter_ == box) {
        waiter_.reset();
      }
      box.resumeThrowing(detail::abortedWait());
    };
    co_return co_await box.value(std::move(onCancel));
  }

  std::optional<std::chrono::milliseconds>
  deathShownWithin(std::chrono::milliseconds pingInterval) const override {
    if (deathShownWithin_) {
      return *deathShownWithin_;
    }
    return WebSocketConnection::deathShownWithin(pingInterval);
  }

  Awaitable<void> sendPing() override {
    ++pings_;
    if (closed_) {
      throw WebSocketClosed(1006, "");
    }
    if (failPings_) {
      throw WebSocketIOError("ping", std::make_error_code(std::errc::timed_out));
    }
    co_return;
  }

  void close() noexcept override {
    if (closed_) {
      return;
    }
    closed_ = true;
    if (waiter_) {
      auto waiter = *waiter_;
      waiter_.reset();
      waiter.resumeThrowing(WebSocketClosed(1006, ""));
    }
    auto held = std::exchange(heldSends_, {});
    for (const auto &box : held) {
      box.resumeThrowing(WebSocketClosed(1006, ""));
    }
  }

  std::optional<std::string> relayProtocolVersion() const override { return version_; }

private:
  using Item = std::variant<std::string, std::exception_ptr>;

  void push(Item item) {
    if (waiter_) {
      auto waiter = *waiter_;
      waiter_.reset();
      if (auto *error = std::get_if<std::exception_ptr>(&item)) {
        waiter.resumeThrowing(*error);
      } else {
        waiter.resume(std::get<std::string>(std::move(item)));
      }
      return;
    }
    incoming_.push_back(std::move(item));
  }

  std::deque<Item> incoming_;
  std::optional<OneShot<std::string>> waiter_;
  std::vector<std::string> sent_;
  std::vector<OneShot<void>> heldSends_;
  std::function<bool(const std::string &)> refuse_;
  std::optional<std::optional<std::chrono::milliseconds>> deathShownWithin_;
  std::optional<std::string> version_ = std::string("3.9");
  bool holding_ = false;
  bool failPings_ = false;
  bool closed_ = false;
  int pings_ = 0;
};

class FakeWebSocketTransport : public WebSocketTransport {
public:
  struct Attempt {
    std::string url;
    WebSocketHeaders headers;
    // On the clock given at construction; the epoch without one.
    SteadyTime at{};
  };

  explicit FakeWebSocketTransport(std::shared_ptr<Clock> clock = nullptr)
      : clock_(std::move(clock)) {}

  // The next connect opens `connection`.
  void accept(std::shared_ptr<FakeWebSocketConnection> connection) {
    answer(Answer(std::move(connection)));
  }
  // The next connect opens a new connection, returned here.
  std::shared_ptr<FakeWebSocketConnection> acceptNext() {
    auto connection = std::make_shared<FakeWebSocketConnection>();
    accept(connection);
    return connection;
  }
  // The next connect is refused with this HTTP status.
  void refuse(int status) {
    answer(Answer(std::make_exception_ptr(WebSocketHandshakeFailed(status, nullptr))));
  }
  // The next connect fails with this error.
  void fail(std::exception_ptr error) { answer(Answer(std::move(error))); }

  const std::vector<Attempt> &attempts() const { return attempts_; }
  // While set, a connect that waits for its answer does not react to cancellation, as a hung
  // network call can.
  bool deaf = false;
  // True while a connect waits for the test to script its answer.
  bool isConnecting() const { return waiter_.has_value(); }

  Awaitable<std::shared_ptr<WebSocketConnection>> connect(std::string url,
                                                          WebSocketHeaders headers) override {
    attempts_.push_back(
        {std::move(url), std::move(headers), clock_ ? clock_->now() : SteadyTime{}});
    Answer next;
    if (!script_.empty()) {
      next = std::move(script_.front());
      script_.pop_front();
    } else {
      if (deaf) {
        co_await boost::asio::this_coro::reset_cancellation_state(
            boost::asio::disable_cancellation());
      }
      OneShot<Answer> box;
      waiter_ = box;
      std::function<void()> onCancel = [this, box] {
        if (waiter_ && *waiter_ == box) {
          waiter_.reset();
        }
        box.resumeThrowing(detail::abortedWait());
      };
      next = co_await box.value(std::move(onCancel));
    }
    if (auto *error = std::get_if<std::exception_ptr>(&next)) {
      std::rethrow_exception(*error);
    }
    co_return std::get<std::shared_ptr<FakeWebSocketConnection>>(std::move(next));
  }

private:
  using Answer = std::variant<std::shared_ptr<FakeWebSocketConnection>, std::exception_ptr>;

  void answer(Answer next) {
    if (waiter_) {
      auto waiter = *waiter_;
      waiter_.reset();
      waiter.resume(std::move(next));
      return;
    }
    script_.push_back(std::move(next));
  }

  std::shared_ptr<Clock> clock_;
  std::deque<Answer> script_;
  std::optional<OneShot<Answer>> waiter_;
  std::vector<Attempt> attempts_;
};

} // namespace kestro::testing
