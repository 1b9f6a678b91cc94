/*
 * Checks the JSON-RPC peer in two settings. The fixture tests collect the lines the peer writes in
 * a vector, feed it incoming text by hand and move a virtual clock, so time-outs and ordering are
 * exact. The later tests connect a peer to a real agent process through its standard streams, with
 * one task writing, another reading, and the system clock. In both, text enters through receive,
 * which settles waiting requests or calls the handlers, and outgoing lines leave through the
 * callback given to create. Fixture tests must also account for their log output, because TearDown
 * fails on lines left unread.
 */
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/AsyncQueue.hpp"
#include "async/TaskHandle.hpp"
#include "connector_kit/process/ChildProcess.hpp"
#include "connector_kit/rpc/JSONRPCPeer.hpp"
#include "support/TempDir.hpp"
#include "support/VirtualClock.hpp"

using namespace std::chrono_literals;

namespace kestro {
namespace {

// A peer whose written lines are collected, on a context driven by the test in virtual time.
class JSONRPCPeerTest : public ::testing::Test {
protected:
  // Outcome of one outgoing request. Once done is true, either result or error is set; before that
  // both are empty.
  struct Call {
    std::optional<JSONValue> result;
    std::exception_ptr error;
    bool done = false;
  };

  void SetUp() override {
    ::testing::internal::CaptureStderr();
    // The callback writes into this fixture's vector, and the handlers are left unset for tests to
    // install.
    peer = JSONRPCPeer::create(
        context.get_executor(), [this](std::string line) { sent.push_back(std::move(line)); },
        clock);
  }
  void TearDown() override {
    // Reading the capture also ends it, which returns stderr to normal before the next test.
    const std::string rest = ::testing::internal::GetCapturedStderr();
    if (!logChecked) {
      EXPECT_EQ(rest, "") << "unexpected log lines";
    }
  }

  // The log lines written since the last call.
  std::string log() {
    // Reading stops the capture, so it is started again at once; otherwise later log lines would
    // escape both the next call and TearDown.
    std::string text = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return text;
  }
  void expectLog(const std::string &expected) { EXPECT_EQ(log(), expected); }

  // Starts a request and runs the context until nothing is ready, so its line has been written, or
  // its failure recorded, when this returns. A request still waiting for a reply comes back with
  // done false and is settled by a later feed, clock advance or close.
  std::shared_ptr<Call> startRequest(std::string method, JSONValue params,
                                     std::optional<Duration> timeout = std::nullopt) {
    auto call = std::make_shared<Call>();
    // Holds the peer the request was made on, since a test may put another one in the member
    // meanwhile.
    auto target = peer;
    spawnDetached(context.get_executor(),
                  [call, target, method, params, timeout]() -> Awaitable<void> {
                    try {
                      JSONValue value = co_await target->request(method, params, timeout);
                      call->result = std::move(value);
                    } catch (...) {
                      // Kept as a pointer, so that the test can check the exact type later through
                      // errorOf.
                      call->error = std::current_exception();
                    }
                    call->done = true;
                  });
    runReady(context);
    return call;
  }

  // Feeds a chunk and runs until everything it started has settled.
  void feed(std::string chunk) {
    bool done = false;
    auto target = peer;
    spawnDetached(context.get_executor(), [&done, target, chunk]() -> Awaitable<void> {
      co_await target->receive(chunk);
      done = true;
    });
    runReady(context);
    // False when receive is still suspended, for instance behind a notification handler that has
    // not returned.
    lastFeedDone = done;
  }
  // Feeds a chunk holding a long line, decoded off the context, and runs until it is handled.
  void feedLong(std::string chunk) {
    bool done = false;
    auto target = peer;
    spawnDetached(context.get_executor(), [&done, target, chunk]() -> Awaitable<void> {
      co_await target->receive(chunk);
      done = true;
    });
    // Decoding happens in real time away from the context, so the virtual clock cannot bound this
    // wait; 30 seconds stops a hang.
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < bound) {
      // An io_context that has run out of work stays stopped, and further runs return at once
      // until it is restarted. That happens here while the line is being decoded elsewhere.
      context.restart();
      context.run_one_for(10ms);
    }
    runReady(context);
    lastFeedDone = done;
  }

  // Returns the stored error as an E. An exception of another type passes straight through and
  // fails the test. The call must have failed: std::rethrow_exception must not be given a null
  // pointer.
  template <typename E> E errorOf(const Call &call) {
    try {
      std::rethrow_exception(call.error);
    } catch (const E &error) {
      return error;
    }
    throw std::logic_error("another error");
  }

  // Comes before the clock and the peer, which are built from it and must be destroyed before it.
  boost::asio::io_context context;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(context);
  std::shared_ptr<JSONRPCPeer> peer;
  // Lines as handed to the owner, without a line feed; adding one is the owner's job.
  std::vector<std::string> sent;
  bool lastFeedDone = false;
  bool logChecked = false;
};

TEST_F(JSONRPCPeerTest, RequestIdsCountFromOneAndAnUnencodableRequestUsesNone) {
  // NaN has no form in JSON, so the request fails before anything is written. The next request
  // still gets id 1, which shows that the failed one used up no number.
  auto bad = startRequest("bad", JSONValue::object({{"x", std::nan("")}}));
  ASSERT_TRUE(bad->done);
  auto error = errorOf<JSONRPCPeerError>(*bad);
  EXPECT_EQ(error, JSONRPCPeerError::unencodable("bad"));
  EXPECT_EQ(error.userMessage(), "bad 的参数无法编码成 JSON");
  EXPECT_TRUE(sent.empty());

  startRequest("session/new", JSONValue::object({{"cwd", "/p"}}));
  startRequest("ping", nullptr);
  peer->notify("note", JSONValue::array({1}));
  // Members come out in alphabetical order, so whole lines can be compared. The notification
  // carries no id.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/p"}})",
                      R"({"id":2,"jsonrpc":"2.0","method":"ping","params":null})",
                      R"({"jsonrpc":"2.0","method":"note","params":[1]})"}));
  peer->close("done");
}

// Each row fills either result or error. A reply without a result settles with null, an error of
// null counts as no error, and 1.0 is accepted as the integer 1. An error that lacks a code and
// message, or is not an object, becomes -32603 with a fixed text.
TEST_F(JSONRPCPeerTest, RepliesSettleTheirRequests) {
  const struct {
    const char *reply;
    std::optional<JSONValue> result;
    std::optional<JSONRPCError> error;
  } cases[] = {
      {R"({"id":1,"result":{"ok":true}})", JSONValue::object({{"ok", true}}), {}},
      {R"({"id":1})", JSONValue(), {}},
      {R"({"id":1,"error":null,"result":5})", JSONValue(5), {}},
      {R"({"id":1.0,"result":"float id"})", JSONValue("float id"), {}},
      {R"({"id":1,"error":{"code":-32000,"message":"busy","data":{"retry":2}}})",
       {},
       JSONRPCError(-32000, "busy", JSONValue::object({{"retry", 2}}))},
      {R"({"id":1,"error":{"code":-32000,"message":"m","data":null}})",
       {},
       JSONRPCError(-32000, "m", JSONValue())},
      {R"({"id":1,"error":{}})", {}, JSONRPCError(-32603, "未知错误")},
      {R"({"id":1,"error":"text"})", {}, JSONRPCError(-32603, "未知错误")},
  };
  for (const auto &c : cases) {
    // Ids count from one in each peer, so a new peer per row lets every reply use id 1.
    peer = JSONRPCPeer::create(
        context.get_executor(), [](std::string) {}, clock);
    auto call = startRequest("m", nullptr);
    feed(std::string(c.reply) + "\n");
    ASSERT_TRUE(call->done) << c.reply;
    // Asks whether the row expects a result at all. An expected null is a filled optional, so it
    // is compared here too.
    if (c.result) {
      EXPECT_EQ(call->result, c.result) << c.reply;
    } else {
      EXPECT_EQ(errorOf<JSONRPCError>(*call), *c.error) << c.reply;
    }
  }
}

TEST_F(JSONRPCPeerTest, LinesThatCannotBeUsedAreDroppedWithALogLine) {
  // Stays open as id 1 through all the rows, to show that near misses such as "1" in quotes, 1.5
  // or a batch array do not settle it.
  auto call = startRequest("m", nullptr);
  const struct {
    const char *line;
    const char *log;
  } cases[] = {
      {R"({"id":"1","result":1})",
       "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: response with non-integer id, dropped\n"},
      {R"({"id":1.5,"result":1})",
       "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: response with non-integer id, dropped\n"},
      {R"({"id":99,"result":1})", "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: response for unknown "
                                  "or already-settled id, dropped\n"},
      {R"({"jsonrpc":"2.0","method":5})", "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: message with "
                                          "neither method nor id, dropped\n"},
      {R"([{"id":1,"result":1}])", "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: message with "
                                   "neither method nor id, dropped\n"},
      {"{nope", "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: undecodable line (5 bytes)\n"},
      {"\t", "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: undecodable line (1 bytes)\n"},
      {"{\"id\":1,", "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: undecodable line (8 bytes)\n"},
      {"   ", ""},
      {"", ""},
      {"\r", ""},
  };
  for (const auto &c : cases) {
    // Empty lines, spaces and a lone carriage return are skipped silently, whereas a tab counts as
    // undecodable. The byte counts leave out the line feed, so "{nope" is 5.
    feed(std::string(c.line) + "\n");
    expectLog(c.log);
    EXPECT_FALSE(call->done) << c.line;
  }
  // A CR LF line still decodes.
  feed("{\"id\":1,\"result\":\"crlf\"}\r\n");
  ASSERT_TRUE(call->done);
  EXPECT_EQ(call->result, JSONValue("crlf"));
  // Only the lines that are not JSON are answered, without an id, since none can be read.
  const std::string parseError =
      R"({"error":{"code":-32700,"message":"无法解析的 JSON"},"id":null,"jsonrpc":"2.0"})";
  // The three answers belong to "{nope", the tab and the cut-off object. The rows that are valid
  // JSON but unusable get a log line and no answer.
  EXPECT_EQ(sent,
            (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"m","params":null})",
                                      parseError, parseError, parseError}));
}

// A notification of `count` values: the message, its method, its params and count - 3 ones.
std::string arrayOfValues(std::size_t count) {
  std::string line = R"({"method":"many","params":[)";
  // For a count of 6 the loop writes two ones and the return adds the third, which with the
  // message, method and array makes 6. Adding 4 to i, instead of subtracting it from count, avoids
  // unsigned wrap-around. The count must be at least 4, because the last one is written
  // regardless.
  for (std::size_t i = 0; i + 4 < count; ++i) {
    line += "1,";
  }
  return line + "1]}\n";
}

TEST_F(JSONRPCPeerTest, LongLinesAreDecodedOffTheContextAndTooManyValuesAreRefused) {
  std::vector<std::size_t> handled;
  peer->setHandlers(nullptr, [&](std::string, JSONValue params) -> Awaitable<void> {
    handled.push_back(params.arrayValue() ? params.arrayValue()->size() : 0);
    co_return;
  });
  // The expected texts below spell this limit out as 100000, so changing the constant means
  // changing them too.
  const std::size_t limit = JSONRPCPeer::maxLineValues;
  const struct {
    std::size_t values;
    bool refused;
  } cases[] = {{limit, false}, {limit + 1, true}, {10 * limit, true}};
  for (const auto &c : cases) {
    handled.clear();
    sent.clear();
    feedLong(arrayOfValues(c.values));
    ASSERT_TRUE(lastFeedDone) << c.values;
    // A refused line never reaches the handler. The sender gets one error with a null id, even
    // though the line was well-formed JSON.
    if (c.refused) {
      EXPECT_TRUE(handled.empty()) << c.values;
      EXPECT_EQ(sent, std::vector<std::string>{
                          R"({"error":{"code":-32600,"message":"消息里的值超过 100000 个"},)"
                          R"("id":null,"jsonrpc":"2.0"})"});
      // The helper's text ends in a line feed, which the logged length does not include, hence the
      // minus one.
      EXPECT_EQ(log(), "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: line of " +
                           std::to_string(arrayOfValues(c.values).size() - 1) +
                           " bytes holds more than 100000 values, dropped\n");
    } else {
      // The array holds three values fewer than the message, so the line exactly at the limit
      // delivers 99997.
      EXPECT_EQ(handled, std::vector<std::size_t>{c.values - 3});
      EXPECT_TRUE(sent.empty());
    }
  }

  // While a long line (1 MiB) is read the context goes on: a handler posted after the line
  // arrived runs before the line's notification is handled. A short line is handled at once.
  for (const bool isLong : {true, false}) {
    handled.clear();
    std::string line =
        R"({"method":"text","params":[")" + std::string(isLong ? 1024 * 1024 : 10, 'a') + "\"]}\n";
    bool done = false;
    auto target = peer;
    spawnDetached(context.get_executor(), [&done, target, line]() -> Awaitable<void> {
      co_await target->receive(line);
      done = true;
    });
    std::optional<bool> handledFirst;
    // Has to be posted after the line is handed over. With a short line, receive has finished its
    // work by the time this runs; with a long one, decoding has left the context and this gets in
    // first.
    boost::asio::post(context, [&] { handledFirst = !handled.empty(); });
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < bound) {
      context.restart();
      context.run_one_for(10ms);
    }
    runReady(context);
    ASSERT_TRUE(done);
    EXPECT_EQ(handled.size(), 1u);
    // Compared as an optional, so a posted function that did not run at all fails as well.
    EXPECT_EQ(handledFirst, std::optional<bool>(!isLong)) << isLong;
  }
}

TEST_F(JSONRPCPeerTest, RequestTimesOutAndItsLateReplyIsDropped) {
  auto call = startRequest("session/prompt", nullptr, 30s);
  // One second short of the limit the request must still wait; the next advance reaches exactly 30
  // seconds and ends it.
  clock->advance(29s);
  EXPECT_FALSE(call->done);
  clock->advance(1s);
  ASSERT_TRUE(call->done);
  auto error = errorOf<JSONRPCPeerError>(*call);
  EXPECT_EQ(error.kind(), JSONRPCPeerError::Kind::timeout);
  EXPECT_EQ(error.userMessage(), "等 session/prompt 的回应超时");
  // Id 1 was forgotten when it timed out, so its reply is treated like one for an id that was
  // never used.
  feed("{\"id\":1,\"result\":1}\n");
  expectLog("[io.kestro.agent:jsonrpc] ERROR: jsonrpc: response for unknown or already-settled "
            "id, dropped\n");

  // A zero time-out fires as soon as its timer runs, without time passing.
  auto immediate = startRequest("fast", nullptr, 0s);
  EXPECT_TRUE(immediate->done);
  EXPECT_EQ(errorOf<JSONRPCPeerError>(*immediate), JSONRPCPeerError::timeout("fast"));

  // An answered request leaves no timer behind.
  auto answered = startRequest("quick", nullptr, 10s);
  // The third request of this peer: the two that timed out used up ids 1 and 2.
  feed("{\"id\":3,\"result\":true}\n");
  EXPECT_EQ(answered->result, JSONValue(true));
  // The 10 second timer has to go with the reply, or it would stay asleep on the clock.
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(JSONRPCPeerTest, NotificationsAreHandledInOrderAndHoldBackLaterLines) {
  std::vector<std::pair<std::string, JSONValue>> notes;
  OneShot<void> release;
  // The "slow" method suspends until the test releases it, which stands for a handler with long
  // work to do.
  peer->setHandlers(nullptr, [&](std::string method, JSONValue params) -> Awaitable<void> {
    notes.emplace_back(method, params);
    if (method == "slow") {
      co_await release.value();
    }
  });

  // Split inside the method name; no "params" means an empty object.
  feed(R"({"jsonrpc":"2.0","method":"sess)");
  EXPECT_TRUE(notes.empty());
  // The first half was kept by the peer and is joined with this chunk; nothing is handled until
  // the line feed arrives.
  feed("ion/update\"}\n");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], (std::pair<std::string, JSONValue>{"session/update", JSONValue::Object{}}));

  // A response after a running handler waits until the handler returns.
  auto call = startRequest("m", nullptr);
  // Both lines arrive in one chunk, so the reply is already in the peer's hands while the first
  // line's handler is running.
  feed(R"({"method":"slow","params":[1]})"
       "\n"
       R"({"id":1,"result":"after"})"
       "\n");
  EXPECT_FALSE(lastFeedDone);
  EXPECT_FALSE(call->done);
  // Other operations still run meanwhile.
  peer->notify("meanwhile", nullptr);
  // The request and the new notification: writing does not wait for the handler that blocks
  // incoming lines.
  EXPECT_EQ(sent.size(), 2u);
  // Once the handler returns, the suspended receive goes on to the second line and settles the
  // request.
  release.resume();
  runReady(context);
  EXPECT_TRUE(call->done);
  EXPECT_EQ(call->result, JSONValue("after"));
  EXPECT_EQ(notes.size(), 2u);
}

TEST_F(JSONRPCPeerTest, IncomingRequestsAreAnsweredByTheHandler) {
  std::vector<std::pair<std::string, std::optional<JSONValue>>> observed;
  // Called with the method and the result that was sent, or with nothing when the answer was an
  // error.
  peer->setResponseObserver([&](const std::string &method, const std::optional<JSONValue> &r) {
    observed.emplace_back(method, r);
  });
  peer->setHandlers(
      [](std::string method, JSONValue params) -> Awaitable<JSONValue> {
        if (method == "echo") {
          co_return params;
        }
        if (method == "invalid") {
          throw JSONRPCError(JSONRPCError::invalidParams, "bad params", JSONValue("why"));
        }
        if (method == "nan") {
          // The handler succeeds here, but its value cannot be written as JSON. The peer then
          // answers with an internal error, logs it and tells the observer there was no result.
          co_return JSONValue(std::nan(""));
        }
        if (method == "user") {
          // The first text is the description and the second is for users. The expected answer
          // holds just the second, so the path stays on this side.
          throw Error("cannot read /home/u/.token", "读取失败");
        }
        // A plain exception has no user text, so the answer carries a general message and nothing
        // of this one.
        throw std::runtime_error("handler broke at /home/u/.token");
      },
      nullptr);
  feed(R"({"id":null,"method":"echo","params":{"a":1}})"
       "\n"
       R"({"id":"t-1","method":"echo"})"
       "\n"
       R"({"id":7,"method":"invalid"})"
       "\n"
       R"({"id":8,"method":"other"})"
       "\n"
       R"({"id":9,"method":"nan"})"
       "\n"
       R"({"id":10,"method":"user"})"
       "\n");
  // Ids go back in the form they came: null, a string or a number. An explicit null id still makes
  // the message a request that is answered. Missing params reach the handler as an empty object,
  // which "echo" returns.
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          R"({"id":null,"jsonrpc":"2.0","result":{"a":1}})",
          R"({"id":"t-1","jsonrpc":"2.0","result":{}})",
          R"({"error":{"code":-32602,"data":"why","message":"bad params"},"id":7,"jsonrpc":"2.0"})",
          // Another failure sends its user text, never its English description.
          R"({"error":{"code":-32603,"message":"操作失败，请稍后再试"},"id":8,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32603,"message":"结果无法编码为 JSON"},"id":9,"jsonrpc":"2.0"})",
          R"({"error":{"code":-32603,"message":"读取失败"},"id":10,"jsonrpc":"2.0"})"}));
  expectLog("[io.kestro.agent:jsonrpc] ERROR: jsonrpc: response unencodable, falling back to "
            "internalError\n");
  EXPECT_EQ(observed, (std::vector<std::pair<std::string, std::optional<JSONValue>>>{
                          {"echo", JSONValue::object({{"a", 1}})},
                          {"echo", JSONValue::Object{}},
                          {"invalid", std::nullopt},
                          {"other", std::nullopt},
                          {"nan", std::nullopt},
                          {"user", std::nullopt}}));
}

// Arrays, objects and booleans are not accepted as ids, nor are strings over maxIdBytes. Such a
// request is answered with a null id, since its own cannot be given back, and the handler must not
// run for it.
TEST_F(JSONRPCPeerTest, ARequestWhoseIdCannotBeEchoedIsRefusedWithoutAnId) {
  int handled = 0;
  peer->setHandlers(
      [&](std::string, JSONValue) -> Awaitable<JSONValue> {
        ++handled;
        co_return JSONValue(true);
      },
      nullptr);
  // Exactly the permitted length. The row that adds one more character is refused, and the row
  // that uses it as it is gets a result.
  const std::string longest(JSONRPCPeer::maxIdBytes, 'i');
  const std::string refused =
      R"({"error":{"code":-32600,"message":"请求的 id 无效"},"id":null,"jsonrpc":"2.0"})";
  const struct {
    std::string id;
    std::string answer;
  } cases[] = {
      {"[1]", refused},
      {R"({"a":1})", refused},
      {"true", refused},
      {"\"" + longest + "i\"", refused},
      {"\"" + longest + "\"", R"({"id":")" + longest + R"(","jsonrpc":"2.0","result":true})"},
  };
  for (const auto &c : cases) {
    sent.clear();
    feed(R"({"method":"m","id":)" + c.id + "}\n");
    EXPECT_EQ(sent, std::vector<std::string>{c.answer}) << c.id.substr(0, 10);
  }
  // Of the five rows, just the one with the longest permitted id gets this far; the other four
  // account for the four log lines.
  EXPECT_EQ(handled, 1);
  const std::string line = "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: request with an id that "
                           "cannot be answered, dropped\n";
  expectLog(line + line + line + line);
}

// The fixture installs no handlers, and the agent must still get an answer, or it would wait for
// one.
TEST_F(JSONRPCPeerTest, RequestWithoutAHandlerGetsMethodNotFound) {
  feed(R"({"id":4,"method":"fs/read_text_file","params":{}})"
       "\n");
  EXPECT_EQ(
      sent,
      std::vector<std::string>{
          R"({"error":{"code":-32601,"message":"不支持 fs/read_text_file"},"id":4,"jsonrpc":"2.0"})"});
}

TEST_F(JSONRPCPeerTest, CloseFailsWaitingRequestsWithTheFirstReason) {
  auto first = startRequest("a", nullptr, 60s);
  // Has no time-out, so closing the peer is all that can end it here.
  auto second = startRequest("b", nullptr);
  OneShot<JSONValue> answer;
  peer->setHandlers(
      [&](std::string, JSONValue) -> Awaitable<JSONValue> {
        JSONValue value = co_await answer.value();
        co_return value;
      },
      nullptr);
  // Uses the same number as the peer's own first request. The two sides number separately, and the
  // method marks this as a request and not as a reply.
  feed(R"({"id":1,"method":"held"})"
       "\n");
  // Clears what was written so far, so that the final check covers just the time after closing.
  sent.clear();

  // The first reason stays: the second close changes nothing, and both waiting requests report
  // "agent exited".
  peer->close("agent exited");
  peer->close("another reason");
  EXPECT_TRUE(peer->isClosed());
  runReady(context);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(errorOf<JSONRPCPeerError>(*first), JSONRPCPeerError::closed("agent exited"));
  EXPECT_EQ(errorOf<JSONRPCPeerError>(*second).userMessage(), "agent exited");
  EXPECT_EQ(clock->sleeperCount(), 0u);

  // Closed: requests fail at once, nothing more is written, lines are ignored.
  auto late = startRequest("c", nullptr);
  EXPECT_EQ(errorOf<JSONRPCPeerError>(*late), JSONRPCPeerError::closed("agent exited"));
  peer->notify("n", nullptr);
  // The held handler finishes only now, after the close, and its result must not be written.
  answer.resume(1);
  runReady(context);
  // On an open peer this would bring an error answer and a log line. Here sent stays empty, and
  // TearDown would report any logging.
  feed("{broken\n");
  EXPECT_TRUE(sent.empty());
}

TEST_F(JSONRPCPeerTest, ShutdownCancelsRunningRequestHandlersAndWaitsForThem) {
  // Is not resumed by the test, so shutdown can finish only by cancelling the handler that waits
  // on it.
  OneShot<void> never;
  bool handlerCancelled = false;
  peer->setHandlers(
      [&](std::string, JSONValue) -> Awaitable<JSONValue> {
        try {
          co_await never.value();
        } catch (const boost::system::system_error &) {
          handlerCancelled = true;
          // Cancellation arrives as a system_error out of the co_await. Passing it on ends the
          // handler without a result; swallowing it would produce one.
          throw;
        }
        co_return JSONValue();
      },
      nullptr);
  feed(R"({"id":1,"method":"slow"})"
       "\n");
  auto outgoing = startRequest("mine", nullptr);
  bool shutDown = false;
  auto target = peer;
  spawnDetached(context.get_executor(), [target, &shutDown]() -> Awaitable<void> {
    co_await target->shutdown("bye");
    shutDown = true;
  });
  runReady(context);
  EXPECT_TRUE(shutDown);
  EXPECT_TRUE(handlerCancelled);
  ASSERT_TRUE(outgoing->done);
  EXPECT_EQ(errorOf<JSONRPCPeerError>(*outgoing), JSONRPCPeerError::closed("bye"));
  // The single line is the outgoing request "mine".
  EXPECT_EQ(sent.size(), 1u) << "the cancelled handler's request gets no answer";
}

TEST_F(JSONRPCPeerTest, AnOverlongUnfinishedLineIsDroppedUpToItsLineFeed) {
  std::vector<std::string> notes;
  peer->setHandlers(nullptr, [&](std::string method, JSONValue) -> Awaitable<void> {
    notes.push_back(method);
    co_return;
  });
  const std::size_t lineBytes = 20 * 1024 * 1024;
  std::string line = R"({"method":"big","params":")";
  // Leaves room for the closing quote and brace, so the message is exactly 20 MiB before its line
  // feed.
  line += std::string(lineBytes - line.size() - 2, 'a');
  line += "\"}";
  line += '\n';
  line += R"({"method":"after"})";
  line += '\n';
  const std::size_t chunk = 64 * 1024;
  // The message fills 320 chunks exactly, and its line feed opens the next one together with the
  // "after" message. The peer therefore has to resume in the middle of a chunk.
  for (std::size_t at = 0; at < line.size(); at += chunk) {
    feed(line.substr(at, chunk));
  }
  // 257 chunks of 64 KiB are the first to pass 16 MiB; the rest of the line goes with it.
  expectLog("[io.kestro.agent:jsonrpc] ERROR: jsonrpc line over limit, dropped 16842752 bytes\n");
  EXPECT_EQ(notes, std::vector<std::string>{"after"});

  // A tail that would read as a message of its own is not one.
  feed(std::string(JSONRPCPeer::maxLineBytes + 1, 'x'));
  // Valid JSON, but still part of the dropped line, because no line feed has come since. The peer
  // has to remember that it is skipping even though its buffer is gone.
  feed(R"({"method":"smuggled"})");
  feed("\n{\"method\":\"next\"}\n");
  EXPECT_EQ(notes, (std::vector<std::string>{"after", "next"}));
  expectLog("[io.kestro.agent:jsonrpc] ERROR: jsonrpc line over limit, dropped 16777217 bytes\n");

  // A complete line is handled whatever its length.
  std::string whole = R"({"method":"whole"})" + std::string(17 * 1024 * 1024, ' ') + "\n";
  // The line feed comes in the same chunk, so the line is never an unfinished one and the 16 MiB
  // limit does not apply. The padding is blanks, which JSON allows after a value.
  feedLong(whole);
  EXPECT_EQ(notes.back(), "whole");
}

} // namespace
} // namespace kestro

// ---- against a real agent process over pipes ---------------------------------------------------

namespace kestro {
namespace {

// The owner's side of a peer over a child's standard streams: a writer task drains the queued
// lines into standard input, a reader task feeds standard output to the peer and closes the
// peer when the child has ended.
struct AgentConnection {
  // Starts the child first, then the peer, then the two tasks, because each step uses what was
  // made before it. The system clock is used since the agent runs in real time.
  explicit AgentConnection(const Executor &executor) {
    ChildProcess::Options options;
    options.arguments = {testing::builtProgram("fake_jsonrpc_agent").string()};
    options.clock = Clock::system();
    child = ChildProcess::start(executor, options);
    // Copies of the queue have to share one state: the peer pushes into one, the writer takes from
    // another, and end finishes the member itself.
    auto queue = outgoing;
    peer = JSONRPCPeer::create(
        executor, [queue](std::string line) { queue.push(line + "\n"); }, Clock::system());
    ChildProcess *process = child.get();
    writer = spawnTask(executor, [process, queue]() -> Awaitable<void> {
      while (auto line = co_await queue.next()) {
        // Waiting for each write before taking the next line keeps the lines whole and in order.
        co_await process->write(*line);
      }
      // Reached when the queue is finished and empty, so lines already queued are still delivered.
      // The child then sees the end of its input.
      process->closeStandardInput();
    });
    auto target = peer;
    reader = spawnTask(executor, [process, target]() -> Awaitable<void> {
      std::array<char, 4096> buffer;
      for (;;) {
        // A count of zero means that the child's output has ended.
        std::size_t count = co_await process->readSome(buffer);
        if (count == 0) {
          break;
        }
        // The next read waits for this one to be handled, so a slow notification handler also
        // holds back reading from the child.
        co_await target->receive(std::string(buffer.data(), count));
      }
      // The exit status is awaited before closing, so that waiting requests fail with the way the
      // agent ended as their reason.
      ExitStatus status = co_await process->wait();
      target->close("agent exited: " + status.description());
    });
  }

  // Ends the conversation: no more input, then waits for both tasks.
  Awaitable<void> end() {
    outgoing.finish();
    co_await writer.join();
    co_await reader.join();
  }

  // Both tasks use this through a raw pointer. As the first member it is destroyed last, after
  // their handles.
  std::unique_ptr<ChildProcess> child;
  AsyncQueue<std::string> outgoing = AsyncQueue<std::string>::unbounded();
  std::shared_ptr<JSONRPCPeer> peer;
  TaskHandle writer;
  TaskHandle reader;
};

// Awaits the call and returns the user text of an E, or "no failure" if it succeeds, so a test can
// compare one string. Other exceptions pass through.
template <typename E> Awaitable<std::string> failureOf(Awaitable<JSONValue> call) {
  try {
    co_await std::move(call);
  } catch (const E &error) {
    co_return error.userMessage();
  }
  co_return "no failure";
}

TEST(JSONRPCPeerWithAgentTest, RequestsNotificationsAndTheAgentsOwnRequests) {
  boost::asio::io_context context;
  AgentConnection agent(context.get_executor());
  std::vector<JSONValue> progress;
  std::vector<JSONValue> asked;
  // Installed before the first request, so that nothing the agent sends can arrive without a
  // handler.
  agent.peer->setHandlers(
      [&](std::string method, JSONValue params) -> Awaitable<JSONValue> {
        asked.push_back(params);
        co_return JSONValue::object({{"method", method}, {"ok", true}});
      },
      [&](std::string, JSONValue params) -> Awaitable<void> {
        progress.push_back(params);
        co_return;
      });
  ::testing::internal::CaptureStderr();
  // The lambda is called on the spot, and its closure lives until runMain returns, so the
  // coroutine can go on using its captures.
  runMain(context, [&]() -> Awaitable<void> {
    const JSONValue payload = JSONValue::object({{"text", "héllo/\n"}, {"n", 2.5}});
    JSONValue echoed = co_await agent.peer->request("echo", payload, std::chrono::seconds(30));
    EXPECT_EQ(echoed, payload);

    const JSONValue command = JSONValue::array({"rm", "-rf"});
    // The agent asks back before it answers: the handler's result appears inside the reply under
    // "confirmed". The peer therefore has to serve an incoming request while its own is still
    // waiting.
    JSONValue confirmed = co_await agent.peer->request("ask", command);
    EXPECT_EQ(confirmed,
              JSONValue::object(
                  {{"confirmed", JSONValue::object({{"method", "host/confirm"}, {"ok", true}})}}));
    EXPECT_EQ(asked, std::vector<JSONValue>{JSONValue::array({"rm", "-rf"})});
    EXPECT_EQ(progress, std::vector<JSONValue>{JSONValue::object({{"step", 1}})});

    // The agent writes a line that is not JSON around this request. The peer logs it and carries
    // on, and the request still gets its reply.
    JSONValue afterGarbage = co_await agent.peer->request("garbage", nullptr);
    EXPECT_EQ(afterGarbage, JSONValue(true));
    co_await agent.end();
  }());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[io.kestro.agent:jsonrpc] ERROR: jsonrpc: undecodable line (16 bytes)\n");
  EXPECT_TRUE(agent.peer->isClosed());
  EXPECT_EQ(agent.child->exitStatus(), ExitStatus{});
}

TEST(JSONRPCPeerWithAgentTest, TimeOutAndTheAgentsEndFailWaitingRequests) {
  boost::asio::io_context context;
  AgentConnection agent(context.get_executor());
  runMain(context, [&]() -> Awaitable<void> {
    // Uses 20 ms of real time, as this peer runs on the system clock.
    std::string timedOut = co_await failureOf<JSONRPCPeerError>(
        agent.peer->request("slow", nullptr, std::chrono::milliseconds(20)));
    EXPECT_EQ(timedOut, "等 slow 的回应超时");

    // One request waits without a time-out while another makes the agent exit.
    std::optional<std::string> waiting;
    auto peer = agent.peer;
    // Named first: a capturing lambda must not be a temporary of a co_await expression.
    const Executor executor = co_await boost::asio::this_coro::executor;
    // Without a time-out, this request ends only when the reader closes the peer after the agent's
    // exit.
    auto waitForSlow = [peer, &waiting]() -> Awaitable<void> {
      waiting = co_await failureOf<JSONRPCPeerError>(peer->request("slow", nullptr));
    };
    auto waiter = spawnTask(executor, waitForSlow);
    std::string exited = co_await failureOf<JSONRPCPeerError>(agent.peer->request("exit", nullptr));
    EXPECT_EQ(exited, "agent exited: exit code 3");
    // The waiter fills the local variable by reference, so it must have finished before the
    // variable is read or goes out of scope.
    co_await waiter.join();
    EXPECT_EQ(waiting, "agent exited: exit code 3");

    // A request made after the close fails with the same stored reason, not with a new one about
    // writing to a dead process.
    std::string afterwards =
        co_await failureOf<JSONRPCPeerError>(agent.peer->request("echo", nullptr));
    EXPECT_EQ(afterwards, "agent exited: exit code 3");
    // Needed even though the agent is gone: the writer is still waiting on the queue until it is
    // finished.
    co_await agent.end();
  }());
}

} // namespace
} // namespace kestro
