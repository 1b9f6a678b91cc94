// The harness web multiplex stream against the fake harness web service: one handshake for
// concurrent connects, stream ids, item, error and end frames, cancel frames, and the loss of
// the connection.
#include <gtest/gtest.h>

#include "DshWebFixture.hpp"
#include "async/Clock.hpp"
#include "connector_kit/net/BeastWebSocketTransport.hpp"
#include "connectors/dsh/DshWebMux.hpp"
#include "support/AsyncExpect.hpp"

namespace kestro::dsh {
namespace {

using namespace harness;
using ::kestro::testing::errorAs;
using ::kestro::testing::failureOf;

// Each test drives a single `io_context` by hand, so coroutines advance only inside `run`,
// `failure` or `waitFor`. The control calls to the fake block on a context of their own and can be
// made between those steps. The sockets and the clock are real, which is why waits are bounded in
// real time.
class DshWebMuxTest : public ::testing::Test {
protected:
  DshWebMuxTest() {
    BeastWebSocketTransport::Settings settings;
    settings.checksRelayVersion = false;
    settings.clock = Clock::system();
    transport = std::make_shared<BeastWebSocketTransport>(settings);
  }
  ~DshWebMuxTest() override {
    // This runs before the members are destroyed, while the context can still finish each
    // shutdown. Some tests have already shut their mux down, so a second shutdown has to be
    // harmless.
    for (auto &mux : muxes) {
      run(mux->shutdown());
    }
  }

  // Port 0 stands for the fake's own port, and the default key is the one in its credentials file.
  // The mux is returned unconnected, and `muxes` keeps it for the destructor.
  std::shared_ptr<DshWebMux> make(DshBrowserSecret key = sampleKey(), int port = 0) {
    DshWebClient client(DshWebEndpoint{port == 0 ? web.port() : port}, std::move(key),
                        std::make_shared<LoopbackDshHTTPTransport>(Clock::system()),
                        Clock::system());
    auto mux = DshWebMux::make(context.get_executor(), client, transport);
    muxes.push_back(mux);
    return mux;
  }

  template <typename T> T run(Awaitable<T> task) { return runMain(context, std::move(task)); }
  template <typename T> std::exception_ptr failure(Awaitable<T> task) {
    return run(failureOf(std::move(task)));
  }
  // Runs the context until `done` holds; false after 20 s.
  template <typename F> bool waitFor(F done) {
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound) {
        return false;
      }
      // A context that ran out of work stays stopped, and without the restart `run_for` would
      // return at once and the loop would spin without progress.
      context.restart();
      context.run_for(10ms);
    }
    return true;
  }
  // The frames of a type the fake received for a stream.
  std::size_t received(const std::string &type, const std::string &stream) const {
    std::size_t count = 0;
    // The answer is held in a local because iterating over `web.requests()["mux"]` directly would
    // refer into a destroyed temporary.
    const Json requests = web.requests();
    for (const auto &frame : requests["mux"]) {
      count += frame.value("type", "") == type && frame.value("streamId", "") == stream;
    }
    return count;
  }
  // In the frames, `{stream}` stands for the id of the stream being opened, which the test cannot
  // know beforehand.
  void script(const std::string &endpoint, Json frames) const {
    web.control("/debug/script", Json{{"endpoint", endpoint}, {"frames", std::move(frames)}});
  }

  // Declared first and so destroyed last, after the muxes and the transport that use it.
  boost::asio::io_context context;
  ::kestro::testing::TempDir home{"dsh-home"};
  // The key is in place before the service starts.
  bool keyWritten = (writeCredentials(home.path()), true);
  FakeDshWeb web{home.path()};
  std::shared_ptr<BeastWebSocketTransport> transport;
  std::vector<std::shared_ptr<DshWebMux>> muxes;
};

TEST_F(DshWebMuxTest, ConnectsOnceAndRoutesItemsErrorsAndEnds) {
  // Six frames give three results: the first item, a null for the item without a value, and the
  // error. The frame with a numeric stream id, the unknown type and the text that is not JSON are
  // skipped without ending the stream.
  script("$events",
         Json::array({
             Json{{"type", "item"}, {"streamId", "{stream}"}, {"value", {{"n", 1}}}},
             Json{{"type", "item"}, {"streamId", 7}, {"value", 2}},
             Json{{"type", "nonsense"}, {"streamId", "{stream}"}},
             "not json",
             Json{{"type", "item"}, {"streamId", "{stream}"}},
             Json{{"type", "error"}, {"streamId", "{stream}"}, {"error", {{"code", "e1"}}}},
         }));
  script("session/follow",
         Json::array({Json{{"type", "item"}, {"streamId", "{stream}"}, {"value", 5}},
                      Json{{"type", "end"}, {"streamId", "{stream}"}}}));
  auto mux = make();
  auto executor = context.get_executor();
  // The first connect is started without being awaited, so the two overlap and must share one
  // handshake. Capturing by reference is sound here because `run` completes the coroutine before
  // the lambda temporary goes away.
  run([&]() -> Awaitable<void> {
    auto first = spawnTask(executor, mux->connect(), "first connect");
    co_await mux->connect();
    co_await first.join();
  }());
  EXPECT_TRUE(mux->isConnected());
  EXPECT_EQ(web.requests()["handshakes"], 1);

  auto events = run(mux->openEvents());
  EXPECT_EQ(events.id, "kestro-1");
  EXPECT_EQ(run(events.next()), JSONValue::parse(R"({"n":1})"));
  // A null item is still an item; the end of a stream is `nullopt`, as the follow stream shows
  // below.
  EXPECT_EQ(run(events.next()), JSONValue());
  auto error = failure(events.next());
  // The frame carries a code but no message, so the message is the default text.
  EXPECT_EQ(errorAs<DshWebError>(error), DshWebError::streamFailed("e1", "流出错了"));

  auto follow = run(mux->follow("s-1", 50));
  EXPECT_EQ(follow.id, "kestro-2");
  EXPECT_EQ(run(follow.next()), JSONValue(5));
  EXPECT_EQ(run(follow.next()), std::nullopt);
  const Json frames = web.requests()["mux"];
  // Index 0 is the open frame of the events stream. A cancel frame for that stream would have
  // landed at index 1 and shifted this one.
  const Json open = frames[1];
  EXPECT_EQ(open, (Json{{"type", "open"},
                        {"streamId", "kestro-2"},
                        {"endpoint", "session/follow"},
                        {"payload",
                         {{"args",
                           {{"request",
                             {{"address", {{"kind", "session"}, {"sessionId", "s-1"}}},
                              {"maxMessages", 50}}}}}}}}));
  // Streams the service ended send no cancel frame.
  EXPECT_EQ(received("cancel", "kestro-1"), 0u);
  EXPECT_EQ(received("cancel", "kestro-2"), 0u);
}

TEST_F(DshWebMuxTest, ACancelledConsumerSendsOneCancelFrame) {
  auto mux = make();
  run(mux->connect());
  // No script exists for `quiet`, so a read on this stream stays suspended until something ends
  // it.
  auto stream = run(mux->open("quiet", JSONValue(JSONValue::Object{})));
  auto consumer = spawnTask(
      context.get_executor(), [stream]() -> Awaitable<void> { co_await stream.next(); },
      "consumer");
  // Lets the consumer reach its suspended read first; otherwise the cancel could hit a task that
  // has not begun reading.
  context.restart();
  context.poll();
  consumer.cancel();
  ASSERT_TRUE(waitFor([&] { return received("cancel", stream.id) == 1; }));
  // A later cancel of the same stream sends nothing more.
  run(mux->cancel(stream.id));
  auto second = run(mux->open("quiet", JSONValue(JSONValue::Object{})));
  // The cancelled stream's id is not used again.
  EXPECT_EQ(second.id, "kestro-2");
  EXPECT_EQ(received("cancel", stream.id), 1u);
}

TEST_F(DshWebMuxTest, LosingTheConnectionEndsEveryStreamAndCallsTheHandlerOnce) {
  auto mux = make();
  int closes = 0;
  // Set before connecting, so that no loss can come before the handler is in place.
  mux->setOnClose([&closes]() -> Awaitable<void> {
    ++closes;
    co_return;
  });
  run(mux->connect());
  auto a = run(mux->open("quiet", JSONValue(JSONValue::Object{})));
  auto b = run(mux->open("quiet", JSONValue(JSONValue::Object{})));
  web.control("/debug/drop");
  // A lost connection reaches readers as an error, unlike an orderly end, which gives `nullopt`.
  EXPECT_EQ(errorAs<DshWebError>(failure(a.next())), DshWebError::disconnected());
  EXPECT_EQ(errorAs<DshWebError>(failure(b.next())), DshWebError::disconnected());
  // The handler may run later than the readers' errors, so its call is waited for.
  ASSERT_TRUE(waitFor([&] { return closes > 0; }));
  EXPECT_FALSE(mux->isConnected());
  // A mux that lost its connection does not connect again; a new link needs a new mux.
  EXPECT_EQ(errorAs<DshWebError>(failure(mux->connect())), DshWebError::disconnected());
  EXPECT_EQ(errorAs<DshWebError>(failure(mux->ping())), DshWebError::disconnected());
  run(mux->shutdown()); // the read loop, the only caller of the handler, has ended
  EXPECT_EQ(closes, 1);
}

TEST_F(DshWebMuxTest, CloseEndsStreamsWithoutTheHandler) {
  auto mux = make();
  int closes = 0;
  mux->setOnClose([&closes]() -> Awaitable<void> {
    ++closes;
    co_return;
  });
  run(mux->connect());
  run(mux->ping());
  auto stream = run(mux->open("quiet", JSONValue(JSONValue::Object{})));
  // A close asked for by the owner ends the streams with the same error as a loss, but the handler
  // stays silent, so it signals only losses the owner did not cause.
  mux->close();
  EXPECT_EQ(errorAs<DshWebError>(failure(stream.next())), DshWebError::disconnected());
  EXPECT_EQ(errorAs<DshWebError>(failure(mux->open("quiet", JSONValue()))),
            DshWebError::disconnected());
  run(mux->shutdown()); // the read loop, the only caller of the handler, has ended
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(received("cancel", stream.id), 0u);
}

TEST_F(DshWebMuxTest, ARefusedHandshakeIsUnauthorizedOnlyFor401And403) {
  auto wrong = sampleKey();
  // Byte 5 changes from 5 to 4. The key keeps its length of 32, so the refusal is about its value,
  // not its form.
  wrong[5] ^= 1;
  EXPECT_EQ(errorAs<DshWebError>(failure(make(wrong)->connect())), DshWebError::unauthorized());

  boost::asio::io_context scratch;
  // Binding to port 0 yields a free port; once the acceptor is closed, nothing listens there and
  // the connection is refused.
  boost::asio::ip::tcp::acceptor acceptor(scratch, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int closed = acceptor.local_endpoint().port();
  acceptor.close();
  auto error = failure(make(sampleKey(), closed)->connect());
  // Checked first, because a connect that succeeded would also carry no `DshWebError`.
  ASSERT_NE(error, nullptr);
  // No HTTP answer arrived, so the failure must not pass for a rejected key; it comes through as
  // another kind of error.
  EXPECT_FALSE(errorAs<DshWebError>(error).has_value());
}

} // namespace
} // namespace kestro::dsh
