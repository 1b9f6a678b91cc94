/*
 * Checks how requests that arrive as tunnel frames are passed to a web server on this computer,
 * and how its answers travel back as frames. The first tests call the header, path and cookie
 * rules directly. Most of the others deliver frames to a forwarder, turn its event loop by hand
 * until something has happened, and then compare what a fake sink collected with what a scripted
 * server saw. Time comes from a virtual clock, so timeouts pass when a test advances it. A second
 * kind of server, which floods its one connection, covers answers that are too large or never end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "agent_core/previews/DevServerLauncher.hpp"
#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/previews/PreviewError.hpp"
#include "agent_core/previews/PreviewLoopback.hpp"
#include "support/ScriptedHTTPServer.hpp"
#include "support/VirtualTimeLoop.hpp"
#include "support/fakes/FakePreviewFrameSink.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using Frame = PreviewTunnelFrame;
using Kind = PreviewTunnelFrame::Kind;
using Headers = std::vector<PreviewHeader>;
using Bytes = std::vector<std::uint8_t>;
using F = LocalHTTPForwarder;

} // namespace

// googletest finds PrintTo by argument-dependent lookup, so these overloads stand in the namespace
// of the types they print, and the unnamed namespace is closed around them. Without them a failed
// comparison would not print readable fields.
void PrintTo(const PreviewHeader &header, std::ostream *out) {
  *out << header.name << ": " << header.value;
}
// Shows the payload's size instead of its bytes, which keeps a failed comparison of large frames
// readable.
void PrintTo(const PreviewTunnelFrame &frame, std::ostream *out) {
  *out << frame.type() << " " << frame.id << " status " << frame.status << " message \""
       << frame.message << "\" " << frame.payload.size() << " bytes";
}

namespace {

std::string textOf(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Joins the payloads of the data frames in order and skips the other kinds, so an exchange that
// failed before its body gives an empty string.
std::string bodyOf(const std::vector<Frame> &frames) {
  std::string body;
  for (const auto &frame : frames) {
    if (frame.kind == Kind::data) {
      body += textOf(frame.payload);
    }
  }
  return body;
}

// Returns the first match and compares names exactly; callers use lower case, which is how the
// forwarder writes response names. An absent header gives nullopt, unlike an empty one.
std::optional<std::string> header(const Headers &headers, const std::string &name) {
  for (const auto &h : headers) {
    if (h.name == name) {
      return h.value;
    }
  }
  return std::nullopt;
}

// A local server for one connection that answers any request with `head` and then floods
// `filler` up to `total` bytes, noting how much the forwarder took before it hung up.
class FloodingServer {
public:
  // Port 0 lets the system choose a free port. Listening starts before the thread does, so port()
  // is valid and a client can connect as soon as the constructor returns.
  FloodingServer(std::string head, char filler, std::size_t total)
      : head_(std::move(head)), filler_(filler), total_(total) {
    using tcp = boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodingServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (socket_) {
      socket_->close(ignored);
    }
    // Destroying a thread that is still joinable would end the program, so the destructor waits
    // for serve() to return.
    thread_.join();
  }
  int port() const { return port_; }
  bool done() const { return done_; }
  std::size_t flooded() const { return flooded_; }

private:
  // Runs on its own thread with blocking calls. They report through error codes, because an
  // exception that left the thread would end the whole test program.
  void serve() {
    boost::system::error_code ec;
    socket_.emplace(io_);
    acceptor_.accept(*socket_, ec);
    if (ec) {
      done_ = true;
      return;
    }
    std::string request;
    boost::asio::read_until(*socket_, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
    boost::asio::write(*socket_, boost::asio::buffer(head_), ec);
    const std::string block(64 * 1024, filler_);
    // Stops at the total or when the other side hangs up. The write returns the bytes it got rid
    // of even when it fails, so a block that was partly taken still counts. With a total of 0 the
    // head is sent alone.
    while (!ec && flooded_ < total_) {
      flooded_ += boost::asio::write(*socket_, boost::asio::buffer(block), ec);
    }
    socket_->close(ec);
    // Set last, so once done() is true the number from flooded() no longer changes.
    done_ = true;
  }

  std::string head_;
  char filler_;
  std::size_t total_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  // Atomic, as is done_, because the server's thread writes them while the test's thread reads
  // them.
  std::atomic<std::size_t> flooded_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// ---- the rules ----

TEST(ForwardedHeaderRules, RequestTowardTheLocalServer) {
  // Connection names X-Custom, so x-custom is dropped too although its case differs. Keep-Alive,
  // Proxy-Authorization, Expect and the pseudo-header are dropped as well.
  const Headers received = {{"Connection", "keep-alive, X-Custom"},
                            {"Keep-Alive", "timeout=5"},
                            {"x-custom", "gone"},
                            {"Cookie", "a=1"},
                            {"cookie", "b=2"},
                            {"Accept-Encoding", "gzip"},
                            {"Origin", "https://pv.example"},
                            {"Proxy-Authorization", "Basic x"},
                            {"Expect", "100-continue"},
                            {"Host", "pv.preview.localhost"},
                            {":authority", "pv"},
                            {"Accept", "text/html"},
                            {"Accept", "*/*"}};
  auto request = F::makeURLRequest("GET", "/a?b=1#frag", received, Bytes{1}, 3000);
  ASSERT_TRUE(request);
  // The query stays and the fragment is cut off.
  EXPECT_EQ(request->target, "/a?b=1");
  // One byte was handed in, but a GET is built without a body.
  EXPECT_FALSE(request->body);
  // What is kept stays in the order received, with Cookie, Accept-Encoding and Host placed after
  // it. The two cookies are joined into one field, while the two Accept fields stay apart. Origin
  // and Host name the local server instead of the preview's address.
  EXPECT_EQ(request->headers, (Headers{{"Origin", "http://localhost:3000"},
                                       {"Accept", "text/html"},
                                       {"Accept", "*/*"},
                                       {"Cookie", "a=1; b=2"},
                                       {"Accept-Encoding", "identity"},
                                       {"Host", "localhost:3000"}}));
  // An empty body is still a body for a POST, which is different from the missing one of the GET
  // above.
  auto post = F::makeURLRequest("POST", "/", {}, Bytes{}, 3000);
  ASSERT_TRUE(post && post->body);
  EXPECT_TRUE(post->body->empty());
  // A target has to start with a slash and may not contain a space; otherwise no request is built
  // at all.
  EXPECT_FALSE(F::makeURLRequest("GET", "index.html", {}, {}, 3000));
  EXPECT_FALSE(F::makeURLRequest("GET", "", {}, {}, 3000));
  EXPECT_FALSE(F::makeURLRequest("GET", "/x y", {}, {}, 3000));

  // Tells whether a request can run without waiting for its end frame. The method's case and
  // blanks around the length do not matter, but "00" is not taken for zero, and a POST without a
  // length may still have a body coming.
  EXPECT_TRUE(F::expectsNoBody("get", {}));
  EXPECT_TRUE(F::expectsNoBody("POST", {{"CONTENT-LENGTH", " 0\t"}}));
  EXPECT_FALSE(F::expectsNoBody("POST", {}));
  EXPECT_FALSE(F::expectsNoBody("DELETE", {{"Content-Length", "00"}}));
  EXPECT_EQ(PreviewLoopback::url("http", 3000, "/"), "http://localhost:3000/");
  EXPECT_FALSE(PreviewLoopback::url("http", 3000, "@evil.example/"));
}

TEST(ForwardedHeaderRules, RequestsThatCouldSmuggleAreRefused) {
  struct Case {
    std::string method;
    std::string path;
    Headers headers;
    // nullopt stands for a request that is let through.
    std::optional<std::string> problem;
  };
  const std::string badHeaders(F::badHeaders);
  const std::string badPath(F::badPath);
  // Two equal Content-Length fields pass, while two different ones are refused, because the two
  // ends could disagree on where the body stops. The value with a NUL is built with an explicit
  // length of 2, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"GET", "/ok", {{"X-A", "1"}}, std::nullopt},
      {"GET", "//double/slash", {}, std::nullopt},
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET", "/", {}, badHeaders},
      {"G(T", "/", {}, badHeaders},
      {"GET", "/a\r\nX: y", {}, badPath},
      {"GET", "/a b", {}, badPath},
      {"GET", "/caf\xC3\xA9", {}, badPath},
      {"GET", "/", {{"X-A", "1\r\nContent-Length: 5"}}, badHeaders},
      {"GET", "/", {{"X-A", "1\nX-B: 2"}}, badHeaders},
      {"GET", "/", {{"X-A", std::string("1\0", 2)}}, badHeaders},
      {"GET", "/", {{"X A", "1"}}, badHeaders},
      {"GET", "/", {{"X-A:", "1"}}, badHeaders},
      {"GET", "/", {{"Cookie", "a=1\r\nX: 2"}}, badHeaders},
      {"POST", "/", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, badHeaders},
      {"POST", "/", {{"Content-Length", "5"}, {"content-length", "6"}}, badHeaders},
      {"POST", "/", {{"Content-Length", "5"}, {"content-length", "5"}}, std::nullopt},
      {"POST", "/", {{"Content-Length", "+5"}}, badHeaders},
      {"POST", "/", {{"Content-Length", "0x5"}}, badHeaders},
      // Dropped on the way, so harmless: pseudo-headers and listed names.
      {"GET", "/", {{":path", "/"}, {"Connection", "x-y"}, {"x-y", "a\r\nb"}}, std::nullopt},
  };
  for (const auto &c : cases) {
    auto request = F::makeURLRequest(c.method, c.path, c.headers, Bytes{}, 3000);
    // Refusal has two stages: a request that cannot be built counts as a bad path, and one that
    // was built is then checked together with the headers as they were received.
    std::optional<std::string> problem =
        request ? F::requestProblem(c.headers, *request) : std::optional<std::string>(badPath);
    EXPECT_EQ(problem, c.problem) << c.method << " " << c.path;
  }
}

TEST(ForwardedHeaderRules, ResponseTowardThePhone) {
  const Headers fields = {{"Content-Type", "text/html"},
                          {"Content-Length", "5"},
                          {"Content-Encoding", "gzip"},
                          {"Transfer-Encoding", "chunked"},
                          {"Connection", "close, X-Hop"},
                          {"X-Hop", "1"},
                          {"Proxy-Agent", "p"},
                          {"ETag", "\"e\""},
                          {"Bad Name", "1"},
                          {"X-Null", std::string("a\0b", 3)},
                          {"Set-Cookie", "a=1, b=2; Path=/"},
                          {"set-cookie", "c=3; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
                          {"Location", "HTTP://LOCALHOST:3000/x"}};
  // Names come back in lower case. The length, the encodings, the hop-by-hop fields with the
  // listed X-Hop, the proxy field, the malformed name and the value with a NUL are gone. The comma
  // before b=2 separates two cookies, but the one after "Wed" belongs to a date and stays.
  EXPECT_EQ(F::responseHeadersFromFields(fields, 3000),
            (Headers{{"content-type", "text/html"},
                     {"etag", "\"e\""},
                     {"location", "/x"},
                     {"set-cookie", "a=1"},
                     {"set-cookie", "b=2; Path=/"},
                     {"set-cookie", "c=3; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}}));

  struct Case {
    std::string location;
    std::string expected;
  };
  // An http address of this computer with exactly this port is reduced to its path; 30001 shows
  // that a matching beginning is not enough. Slashes and backslashes at the start of that path
  // shrink to one slash, because a browser would read //evil.example/x as another host. Other
  // locations pass unchanged.
  for (const Case &c : std::vector<Case>{
           {"http://localhost:3000", "/"},
           {"http://127.0.0.1:3000?q=1", "/?q=1"},
           {"http://[::1]:3000#top", "/#top"},
           {"http://localhost:30001/x", "http://localhost:30001/x"},
           {"http://other:3000/x", "http://other:3000/x"},
           {"https://localhost:3000/x", "https://localhost:3000/x"},
           {"/relative", "/relative"},
           {"//evil.example/x", "//evil.example/x"},
           {"http://localhost:3000//evil.example/x", "/evil.example/x"},
           {"http://localhost:3000/\\evil.example/x", "/evil.example/x"},
           {"http://127.0.0.1:3000///\\/evil.example", "/evil.example"},
       }) {
    EXPECT_EQ(F::rewriteLocation(c.location, 3000), c.expected) << c.location;
  }
  EXPECT_EQ(F::splitSetCookie(" a=1 , b=2 "), (std::vector<std::string>{"a=1", "b=2"}));
  // What follows a comma starts a new cookie if it reads as a name with an equals sign. The rest
  // of a date, as in " 21 Oct", does not.
  EXPECT_TRUE(F::startsCookie(" id=1", 0));
  EXPECT_FALSE(F::startsCookie(" 21 Oct", 0));
  EXPECT_FALSE(F::startsCookie("abc", 0));
}

// ---- against a scripted local server ----

struct ForwarderFixture : ::testing::Test {
  testing::ScriptedHTTPServer server;
  testing::VirtualTimeLoop loop;
  std::shared_ptr<testing::FakePreviewFrameSink> sink =
      std::make_shared<testing::FakePreviewFrameSink>();
  // Declared last because make() uses the server, the loop and the sink, which must exist by then.
  std::shared_ptr<LocalHTTPForwarder> forwarder = make(server.port());

  std::shared_ptr<LocalHTTPForwarder> make(int port) {
    LocalHTTPForwarder::Settings settings;
    // With the loop's clock, the forwarder's timeouts run out when a test advances the time,
    // without real waiting.
    settings.clock = loop.clock;
    return LocalHTTPForwarder::create(loop.context.get_executor(), port, sink, settings);
  }
  // Held sends are released first, since shutdown could otherwise wait for them. The loop is then
  // turned until shutdown is done, while the sink and the server still exist.
  ~ForwarderFixture() override {
    sink->release();
    auto done = loop.start(forwarder->shutdown());
    loop.runUntil([&] { return done->has_value(); });
  }

  // Returns once the forwarder has taken the frame, which keeps frames in the order of the calls
  // but does not mean the exchange has ended. A failed ASSERT here leaves this helper, not the
  // test that called it.
  void deliver(Frame frame) {
    auto done = loop.start(forwarder->receive(std::move(frame)));
    ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  }
  // Sends no end frame: a GET has no body, so the forwarder starts it from the request frame
  // alone.
  void get(std::int64_t id, const std::string &path, Headers headers = {}) {
    deliver(Frame::request(id, "GET", path, std::move(headers)));
  }
  // The frames of an exchange once it has ended.
  std::vector<Frame> finished(std::int64_t id) {
    // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(loop.runUntil([&] { return sink->ended(id); })) << id;
    return sink->of(id);
  }
  std::string portText() const { return std::to_string(server.port()); }
};

// A server that sends more than the length it framed leaves bytes that are no answer to the next
// request: that connection is not reused, so the next visitor gets the server's real answer.
TEST_F(ForwarderFixture, AConnectionWithBytesBeyondItsAnswerIsNotReused) {
  for (std::int64_t id = 1; id <= 10; id += 2) {
    get(id, "/overlong");
    // The bytes beyond the stated length are not passed on as body.
    EXPECT_EQ(bodyOf(finished(id)), "ok");
    // The end frame can reach the sink while the exchange still counts as running. Without this
    // wait the next request might find no idle connection, and the count at the end would vary.
    ASSERT_TRUE(loop.runUntil([&] { return forwarder->runningCount() == 0; }));
    get(id + 1, "/echo");
    const auto next = finished(id + 1);
    EXPECT_EQ(bodyOf(next), "ok");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0].status, 200);
    ASSERT_TRUE(loop.runUntil([&] { return forwarder->runningCount() == 0; }));
  }
  // Each overlong answer cost its connection; each clean one was reused by the next.
  EXPECT_EQ(forwarder->connectionsOpened(), 6u);
}

// Refusals wait on a relay that takes no frames: ten thousand refused streams cost a bounded
// number of sends under way, and once they leave, refusals go out again.
TEST_F(ForwarderFixture, RefusalsUnderWayAreBounded) {
  // While this is set, sends stay unfinished in the sink. The path lacks its leading slash, so
  // each open is refused without reaching the local server.
  sink->holdAll = true;
  for (std::int64_t id = 1; id <= 10000; ++id) {
    deliver(Frame::webSocketOpen(id, "no-slash", {}, {}));
  }
  loop.pumpUntil([&] { return sink->held.size() >= F::maxRefusalsSending; });
  EXPECT_EQ(sink->held.size(), F::maxRefusalsSending);
  // Cleared before the release, so that frames sent from here on are not held again.
  sink->holdAll = false;
  sink->release();
  ASSERT_TRUE(loop.runUntil([&] { return sink->held.empty(); }));
  // One more refusal gets out, which shows that finished sends give their places back.
  deliver(Frame::webSocketOpen(20000, "no-slash", {}, {}));
  EXPECT_TRUE(loop.runUntil([&] { return sink->ended(20000); }));
}

TEST_F(ForwarderFixture, ForwardsAGetAndReusesTheKeptAliveConnection) {
  get(1, "/echo?x=1", {{"Accept", "text/plain"}});
  auto frames = finished(1);
  // The head, one piece of body and the end.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, Kind::response);
  EXPECT_EQ(frames[0].status, 200);
  EXPECT_EQ(frames[0].headers, (Headers{{"content-type", "text/plain"}, {"x-connection", "1"}}));
  EXPECT_EQ(frames[1], Frame::data(1, Bytes{'o', 'k'}));
  EXPECT_EQ(frames[2], Frame::end(1));
  ASSERT_TRUE(loop.runUntil([&] { return forwarder->runningCount() == 0; }));

  get(2, "/echo");
  const auto second = finished(2);
  // The server puts the number of the connection into this header, so a 1 on the second answer
  // means that the first connection was used again.
  EXPECT_EQ(header(second[0].headers, "x-connection"), "1");
  EXPECT_EQ(forwarder->connectionsOpened(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/echo?x=1");
  EXPECT_EQ(requests[0].values("Host"), std::vector<std::string>{"localhost:" + portText()});
  EXPECT_EQ(requests[0].values("Accept-Encoding"), std::vector<std::string>{"identity"});
  // A request without a body states neither a length nor a transfer encoding.
  EXPECT_TRUE(requests[0].values("Content-Length").empty());
  EXPECT_TRUE(requests[0].values("Transfer-Encoding").empty());
}

TEST_F(ForwarderFixture, PostBodyIsCollectedAndFramedHere) {
  Bytes body(1024 * 1024);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Goes through all 256 byte values, line breaks and NUL included, because 7 is odd; index 37
    // gives 259, which is stored as 3.
    body[i] = static_cast<std::uint8_t>(i * 7);
  }
  deliver(Frame::request(1, "POST", "/echo", {{"Content-Type", "application/octet-stream"}}));
  for (auto &frame : Frame::dataFrames(1, body, Frame::maxPayloadBytes)) {
    deliver(std::move(frame));
  }
  // The whole body has been delivered, but the request waits for its end frame: its length is
  // stated up front and is not known earlier.
  EXPECT_EQ(server.requests().size(), 0u);
  deliver(Frame::end(1));
  EXPECT_EQ(finished(1).back(), Frame::end(1));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, textOf(body));
  EXPECT_EQ(requests[0].values("Content-Length"), std::vector<std::string>{"1048576"});

  // An empty body still states its length; an abort before the end sends nothing.
  deliver(Frame::request(2, "PUT", "/echo", {{"content-length", " 0 "}}));
  // No end frame was delivered. The length of 0, read without its blanks, tells the forwarder that
  // no body will come, so the request runs at once.
  finished(2);
  EXPECT_EQ(server.requests().back().values("Content-Length"), std::vector<std::string>{"0"});
  deliver(Frame::request(3, "POST", "/echo", {}));
  deliver(Frame::data(3, Bytes{1}));
  deliver(Frame::abort(3));
  deliver(Frame::end(3));
  // Gives a request that had wrongly been started the chance to show itself before the test checks
  // that nothing happened.
  runReady(loop.context);
  EXPECT_TRUE(sink->of(3).empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ForwarderFixture, InjectedLinesAndAmbiguousLengthsReachNothing) {
  const std::vector<Frame> bad = {
      Frame::request(1, "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\nGET", "/echo", {}),
      Frame::request(2, "GET", "/echo HTTP/1.1\r\nX: y", {}),
      Frame::request(3, "GET", "/echo", {{"X-A", "1\r\n\r\nGET /smuggled HTTP/1.1"}}),
      Frame::request(4, "GET", "/echo", {{"X-A", "1\nGET /smuggled HTTP/1.1"}}),
      Frame::request(5, "POST", "/echo",
                     {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}),
      Frame::request(6, "POST", "/echo", {{"Content-Length", "3"}, {"Content-Length", "4"}}),
  };
  // The body and the end are delivered even though the request has been refused. They must be
  // ignored, so each id ends up with a single error frame.
  for (const auto &frame : bad) {
    deliver(frame);
    deliver(Frame::data(frame.id, Bytes{'a', 'b', 'c'}));
    deliver(Frame::end(frame.id));
  }
  for (const auto &frame : bad) {
    auto frames = finished(frame.id);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, Kind::error);
    // Frame 2 carries its injected line in the path, the others in the method or the headers.
    EXPECT_EQ(frames[0].message, frame.id == 2 ? F::badPath : F::badHeaders) << frame.id;
  }
  // The refusal comes before a connection is opened, so the server has seen no request and no
  // stray bytes either.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(server.unparsed().empty());
}

TEST_F(ForwarderFixture, ResponsesAreRewrittenNotFollowed) {
  get(1, "/redirect-slashes");
  get(2, "/redirect-local");
  get(3, "/cookies");
  get(4, "/informational");
  auto slashes = finished(1);
  // The redirect itself goes back to the phone, with its location rewritten to a path on the
  // preview.
  EXPECT_EQ(slashes[0].status, 302);
  EXPECT_EQ(header(slashes[0].headers, "location"), "/evil.example/x");
  const auto local = finished(2);
  EXPECT_EQ(header(local[0].headers, "location"), "/x");
  Headers cookies;
  // Kept in a variable, because a loop directly over the headers of a temporary result would read
  // them after it was destroyed.
  const auto cookieFrames = finished(3);
  for (const auto &h : cookieFrames[0].headers) {
    if (h.name == "set-cookie") {
      cookies.push_back(h);
    }
  }
  EXPECT_EQ(cookies, (Headers{{"set-cookie", "a=1; Path=/"},
                              {"set-cookie", "b=2"},
                              {"set-cookie", "c=3; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}}));
  auto informational = finished(4);
  EXPECT_EQ(informational[0].status, 200);
  EXPECT_EQ(bodyOf(informational), "done");
  // Four exchanges made four requests, so neither redirect was followed.
  EXPECT_EQ(server.requests().size(), 4u);

  deliver(Frame::request(5, "HEAD", "/echo", {}));
  auto head = finished(5);
  // The answer to a HEAD is its head and the end, with no data frame between, although a GET of
  // the same path has a body.
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(head[1], Frame::end(5));
}

TEST_F(ForwarderFixture, LocalFailuresBecomeErrorFrames) {
  get(1, "/bad-framing");
  get(2, "/cut");
  get(3, "/silent");
  get(4, "index.html");
  const std::string p = portText();
  // Nothing had been sent for this exchange yet, so the error frame is all the phone gets.
  EXPECT_EQ(finished(1),
            std::vector<Frame>{Frame::error(1, "本机 " + p + " 端口返回的不是 HTTP 响应")});
  auto cut = finished(2);
  // The head and ten bytes were already on their way when the connection broke. They cannot be
  // taken back, so the error follows them in place of an end.
  EXPECT_EQ(cut.front().kind, Kind::response);
  EXPECT_EQ(bodyOf(cut), "0123456789");
  EXPECT_EQ(cut.back(), Frame::error(2, "本机 " + p + " 端口的连接中断了"));
  EXPECT_EQ(finished(3), std::vector<Frame>{Frame::error(3, "本机 " + p + " 端口没有返回响应")});
  EXPECT_EQ(finished(4), std::vector<Frame>{Frame::error(4, "无法解析请求路径")});

  // A port nobody listens on.
  int freePort = 0;
  {
    // This server exists just long enough to supply a port number; nothing listens there once the
    // block ends.
    testing::ScriptedHTTPServer gone;
    freePort = gone.port();
  }
  // Shares the sink with the fixture's forwarder, so it uses an id that the requests above did
  // not.
  auto other = make(freePort);
  auto done = loop.start(other->receive(Frame::request(9, "GET", "/", {})));
  ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  EXPECT_EQ(finished(9), std::vector<Frame>{Frame::error(9, "本机 " + std::to_string(freePort) +
                                                                " 端口没有响应")});
  // The fixture shuts down its own forwarder, so a test that makes another one has to do it here.
  auto shut = loop.start(other->shutdown());
  loop.runUntil([&] { return shut->has_value(); });
}

TEST_F(ForwarderFixture, AHeadTooLargeForAFrameIsAnError) {
  // The sink refuses what cannot be encoded, as the tunnel's does. A head of 40,000 slashes
  // passes the local parser's limit but not the frame's once every slash is escaped.
  sink->refuse = [](const Frame &frame) {
    // Tries the real encoding and turns its exception into a refusal, so the size limit is the one
    // of the frame format itself.
    try {
      (void)frame.encoded();
      return false;
    } catch (const PreviewTunnelFrameError &) {
      return true;
    }
  };
  // An escaped slash takes two characters, so 40,000 of them grow to 80,000 in the frame. The
  // total of 0 means that no filler follows the head.
  FloodingServer flood("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Big: " + std::string(40000, '/') +
                           "\r\n\r\n",
                       'x', 0);
  auto local = make(flood.port());
  auto done = loop.start(local->receive(Frame::request(1, "GET", "/", {})));
  ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  // The refused head is replaced by a short error frame, so the phone still learns that the
  // exchange is over.
  EXPECT_EQ(finished(1), std::vector<Frame>{Frame::error(
                             1, "转发到本机 " + std::to_string(flood.port()) + " 端口失败")});
  ASSERT_TRUE(loop.runUntil([&] { return local->runningCount() == 0; }));
  auto shut = loop.start(local->shutdown());
  ASSERT_TRUE(loop.runUntil([&] { return shut->has_value(); }));
}

TEST_F(ForwarderFixture, AnAbortedExchangeClosesItsConnection) {
  get(1, "/stream");
  // The head and the first piece of body have arrived; the answer then stays open, which leaves
  // something to abort.
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(1).size() == 2; }));
  EXPECT_EQ(textOf(sink->of(1)[1].payload), "hello");
  deliver(Frame::abort(1));
  // The server sees connection 1 closed from the other side. It cannot be reused, because the rest
  // of the unfinished answer could still come through it.
  ASSERT_TRUE(loop.runUntil([&] { return server.closedByPeer() == std::vector<int>{1}; }));
  get(2, "/echo");
  const auto next = finished(2);
  EXPECT_EQ(header(next[0].headers, "x-connection"), "2");
  // The abort came from the phone, so it is not answered with an end or an error.
  EXPECT_EQ(sink->of(1).size(), 2u);
  EXPECT_EQ(forwarder->runningCount(), 0u);

  // A sink that can no longer send data cancels the local request too.
  sink->refuse = [](const Frame &frame) { return frame.kind == Kind::data; };
  get(3, "/stream");
  ASSERT_TRUE(loop.runUntil([&] { return server.closedByPeer().size() == 2; }));
  ASSERT_TRUE(loop.runUntil([&] { return forwarder->runningCount() == 0; }));
  // The head went out before the first data frame was refused, and no error frame follows it.
  EXPECT_EQ(sink->of(3).size(), 1u);
}

TEST_F(ForwarderFixture, ARequestReusingAnIdReplacesTheRunningOne) {
  get(1, "/stream");
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(1).size() == 2; }));
  get(1, "/stream");
  ASSERT_TRUE(loop.runUntil([&] { return server.closedByPeer() == std::vector<int>{1}; }));
  // The sink files both exchanges under the same id: two frames from the first and two from its
  // replacement.
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(1).size() == 4; }));
  runReady(loop.context);
  // The first exchange ended without a word; the second keeps the id.
  EXPECT_EQ(forwarder->runningCount(), 1u);
  // The third frame is already the new head, so nothing stands between the two answers that could
  // be taken for the end of the second.
  EXPECT_EQ(sink->of(1)[2].kind, Kind::response);
  // A GET carries no body, whatever data frames follow it.
  get(2, "/echo");
  deliver(Frame::data(2, Bytes{'x'}));
  deliver(Frame::end(2));
  finished(2);
  // The request was complete when it was sent, so the late data frame did not reach the server.
  EXPECT_EQ(server.requests().back().body, "");
}

TEST_F(ForwarderFixture, EndlessChunkFramingIsCutNotCollected) {
  // A chunk header or a trailer that never ends is not body: nothing passes it on, so nothing
  // may gather it either.
  const std::size_t total = 64 * 1024 * 1024;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    char filler;
  };
  std::int64_t id = 0;
  // The filler prolongs a different part each time: x an extension after the chunk size, 0 the
  // digits of the size itself, t the value of a trailer after the last chunk.
  for (const Case &c : std::vector<Case>{{"chunk extension", chunked + "5;ext=", 'x'},
                                         {"chunk size", chunked, '0'},
                                         {"trailer", chunked + "0\r\nX-Trailer: ", 't'}}) {
    FloodingServer flood(c.head, c.filler, total);
    auto local = make(flood.port());
    // All cases share one sink, so each needs an id of its own.
    ++id;
    auto done = loop.start(local->receive(Frame::request(id, "GET", "/", {})));
    ASSERT_TRUE(loop.runUntil([&] { return done->has_value() && sink->ended(id); })) << c.name;
    // The count is compared once the server has stopped writing; before that it could be small
    // merely because the flood was still going on.
    ASSERT_TRUE(loop.runUntil([&] { return flood.done(); })) << c.name;
    // Less than the full 64 MiB was written, so the forwarder hung up in the middle of the flood.
    EXPECT_LT(flood.flooded(), total) << c.name;
    const auto frames = sink->of(id);
    EXPECT_EQ(frames.back().kind, Kind::error) << c.name;
    EXPECT_EQ(bodyOf(frames), "") << c.name;
    auto shut = loop.start(local->shutdown());
    ASSERT_TRUE(loop.runUntil([&] { return shut->has_value(); }));
  }
}

TEST(PreviewSupport, DevServersAreRefusedWithTheSameText) {
  boost::asio::io_context context;
  DevServerLauncher launcher;
  auto launch = launcher.launch("", "/tmp", 3000, std::nullopt);
  try {
    runMain(context, std::move(launch));
    // Reached if the launch does not throw, which must fail the test.
    ADD_FAILURE() << "launched";
  } catch (const PreviewError &error) {
    EXPECT_EQ(error,
              PreviewError("这台 Linux 电脑还不能替 agent 托管 dev server：先自己把它跑起来，"
                           "再用 kestro preview --port 分享端口"));
    // The user is shown the message as it is, with nothing added.
    EXPECT_EQ(error.userMessage(), error.message());
  }
}

TEST_F(ForwarderFixture, AQuietLocalServerTimesOut) {
  get(1, "/stream");
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(1).size() == 2; }));
  // The limit is 60 seconds without anything from the local server. After 59 the loop is run once,
  // so that a timer firing too early would show, and one more second ends the exchange.
  loop.clock->advance(59s);
  runReady(loop.context);
  EXPECT_FALSE(sink->ended(1));
  loop.clock->advance(1s);
  EXPECT_EQ(finished(1).back(), Frame::error(1, "本机 " + portText() + " 端口响应超时"));
}

TEST_F(ForwarderFixture, ASlowSinkHoldsBackTheLocalServer) {
  const std::size_t total = 48 * 1024 * 1024;
  // Data frames stay unfinished in the sink, as they would with a phone that reads slowly.
  sink->holdData = true;
  get(1, "/big?n=" + std::to_string(total));
  // With every send held, the local server finds the connection full long before the end.
  ASSERT_TRUE(loop.runUntil([&] { return server.backPressured(); }));
  EXPECT_LT(server.bigBytesWritten(), total);
  // One data frame is under way at a time: the next waits until the sink has finished this one,
  // and that is what lets the connection fill up.
  EXPECT_EQ(sink->held.size(), 1u);
  sink->release();
  auto frames = finished(1);
  EXPECT_EQ(frames.back(), Frame::end(1));
  std::size_t received = 0;
  bool intact = true;
  for (const auto &frame : frames) {
    if (frame.kind != Kind::data) {
      continue;
    }
    EXPECT_LE(frame.payload.size(), Frame::maxPayloadBytes);
    for (std::size_t i = 0; i < frame.payload.size() && intact; ++i) {
      // The server's byte at position p is p modulo 251, so position 251 holds 0 again and
      // position 65,536 holds 25. As 251 does not divide a power of two, a lost or swapped block
      // of such a size would break the pattern.
      intact = frame.payload[i] == static_cast<std::uint8_t>((received + i) % 251);
    }
    received += frame.payload.size();
  }
  EXPECT_EQ(received, total);
  EXPECT_TRUE(intact);
}

TEST_F(ForwarderFixture, OneConnectionHoldsOnlySoMuch) {
  // Bodies: 16 MiB is the most, one byte more is refused and its end does nothing.
  deliver(Frame::request(1, "POST", "/echo", {}));
  // Exactly the permitted size is taken without complaint. The end frame is held back, so the
  // request is still collecting when the extra byte arrives.
  for (auto &frame :
       Frame::dataFrames(1, Bytes(F::maxRequestBodyBytes, 'a'), Frame::maxPayloadBytes)) {
    deliver(std::move(frame));
  }
  deliver(Frame::data(1, Bytes{'b'}));
  deliver(Frame::end(1));
  EXPECT_EQ(finished(1), std::vector<Frame>{Frame::error(1, "请求体超过 16 MiB")});

  // Requests not running yet: 256 at most.
  const auto waitingBound = static_cast<std::int64_t>(F::maxWaitingRequests);
  // These requests have no end frame, so they stay pending and fill every waiting place; the next
  // one is refused at once.
  for (std::int64_t id = 1000; id < 1000 + waitingBound; ++id) {
    deliver(Frame::request(id, "POST", "/echo", {}));
  }
  deliver(Frame::request(1000 + waitingBound, "POST", "/echo", {}));
  EXPECT_EQ(finished(1000 + waitingBound),
            std::vector<Frame>{Frame::error(1000 + waitingBound, "同时转发的请求太多")});
  EXPECT_EQ(forwarder->pendingCount(), F::maxWaitingRequests);
  // Frees the places again, since the requests below would otherwise be refused for their number
  // and not for their size.
  for (std::int64_t id = 1000; id < 1000 + waitingBound; ++id) {
    deliver(Frame::abort(id));
  }

  // Collected bodies: 64 MiB at most across the connection.
  const Bytes piece(Frame::maxPayloadBytes, 'c');
  // Four bodies of 16 MiB reach the 64 MiB exactly, so a single byte for a fifth request is too
  // much. The error goes to the request that asked for more, not to those already collected.
  for (std::int64_t id = 200; id < 204; ++id) {
    deliver(Frame::request(id, "POST", "/echo", {}));
    for (std::size_t sent = 0; sent < F::maxRequestBodyBytes; sent += piece.size()) {
      deliver(Frame::data(id, piece));
    }
  }
  deliver(Frame::request(204, "POST", "/echo", {}));
  deliver(Frame::data(204, Bytes{'d'}));
  EXPECT_EQ(finished(204), std::vector<Frame>{Frame::error(204, "同时转发的请求太多")});
  // The accepted requests did not get their end frames, so none of them reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ForwarderFixture, RequestsBeyondTheRunningPlacesWaitTheirTurn) {
  // A page asking for many files at once: 64 run against the local server (here answers that
  // never end), the next ones wait and go, in order, as places come free.
  const auto places = static_cast<std::int64_t>(F::maxOpenExchanges);
  for (std::int64_t id = 1; id <= places; ++id) {
    get(id, "/stream");
  }
  ASSERT_TRUE(loop.runUntil([&] {
    for (std::int64_t id = 1; id <= places; ++id) {
      // Two frames, the head and the first piece of body, prove that an exchange is running and
      // not waiting.
      if (sink->of(id).size() < 2) {
        return false;
      }
    }
    return true;
  }));
  get(101, "/echo");
  get(102, "/echo");
  get(103, "/echo");
  // Lets the forwarder start whatever it is going to start, so the empty result for 101 means it
  // is really waiting.
  runReady(loop.context);
  EXPECT_EQ(forwarder->waitingCount(), 3u);
  EXPECT_TRUE(sink->of(101).empty());
  deliver(Frame::abort(102));
  // Aborting a request that still waits takes it out of the queue without a frame, and it does not
  // run later.
  EXPECT_EQ(forwarder->waitingCount(), 2u);

  // Ending a running stream frees a place, and 101, the longest waiting, gets it.
  deliver(Frame::abort(1));
  EXPECT_EQ(finished(101).back(), Frame::end(101));
  EXPECT_TRUE(sink->of(103).empty());
  deliver(Frame::abort(2));
  EXPECT_EQ(finished(103).back(), Frame::end(103));
  EXPECT_TRUE(sink->of(102).empty());
  EXPECT_EQ(forwarder->waitingCount(), 0u);

  // Beyond the waiting places, a request is refused.
  get(201, "/stream");
  get(202, "/stream");
  // Aborting 1 and 2 left 62 streams running. These two bring the number back to 64, so each
  // request after them has to wait.
  ASSERT_TRUE(
      loop.runUntil([&] { return sink->of(201).size() == 2 && sink->of(202).size() == 2; }));
  const auto waitingBound = static_cast<std::int64_t>(F::maxWaitingRequests);
  for (std::int64_t id = 1000; id < 1000 + waitingBound; ++id) {
    get(id, "/echo");
  }
  get(1000 + waitingBound, "/echo");
  EXPECT_EQ(finished(1000 + waitingBound),
            std::vector<Frame>{Frame::error(1000 + waitingBound, "同时转发的请求太多")});
  EXPECT_EQ(forwarder->waitingCount(), F::maxWaitingRequests);
  for (std::int64_t id = 1000; id < 1000 + waitingBound; ++id) {
    // Waiting is silent: a queued request has no frame until it runs.
    EXPECT_TRUE(sink->of(id).empty()) << id;
  }
}

TEST_F(ForwarderFixture, AnUpgradeTheServerRefusesClosesAndShutdownSilencesEverything) {
  deliver(Frame::webSocketOpen(1, "/ws", {}, {"chat"}));
  ASSERT_TRUE(loop.runUntil([&] { return !sink->of(1).empty(); }));
  // An ordinary HTTP answer to the upgrade becomes a close frame whose text names the status, here
  // 404.
  EXPECT_EQ(sink->of(1)[0],
            Frame::webSocketClose(1, 1011, "本地服务器没有接受 WebSocket（HTTP 404）"));
  // The refused stream is also forgotten, so it does not go on taking up a place.
  ASSERT_TRUE(loop.runUntil([&] { return forwarder->streamCount() == 0; }));
  ASSERT_EQ(server.requests().size(), 1u);
  // The subprotocols the phone offered are passed on to the local server.
  EXPECT_EQ(server.requests()[0].values("Sec-WebSocket-Protocol"),
            std::vector<std::string>{"chat"});

  get(2, "/stream");
  ASSERT_TRUE(loop.runUntil([&] { return sink->of(2).size() == 2; }));
  auto done = loop.start(forwarder->shutdown());
  ASSERT_TRUE(loop.runUntil([&] { return done->has_value(); }));
  get(3, "/echo");
  // The stream's connection is closed by the forwarder.
  const int streamConnection = server.requests().at(1).connection;
  ASSERT_TRUE(loop.runUntil([&] {
    const auto closed = server.closedByPeer();
    return std::find(closed.begin(), closed.end(), streamConnection) != closed.end();
  }));
  runReady(loop.context);
  // Shutdown cuts the running stream without an end or an error frame, and the request delivered
  // afterwards gets no answer and does not reach the server.
  EXPECT_EQ(sink->of(2).size(), 2u);
  EXPECT_TRUE(sink->of(3).empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

} // namespace
} // namespace kestro
