/*
 * Feeds StreamJSONReader line-delimited JSON, by hand through consume() or from a pipe through a
 * ReadableHandle, and checks the callbacks and the final Result. Records take effect when their
 * line feed arrives, and the reader carries the session id and latest text along until finish()
 * reports them once. A run that ends without a result record counts as failed, even if assistant
 * text was seen.
 */
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "async/Async.hpp"
#include "connector_kit/rpc/StreamJSONReader.hpp"

namespace kestro {
namespace {

using Result = StreamJSONReader::Result;

// A reader fed by hand, recording every callback in order.
struct Recorder {
  // The callbacks capture this, so a Recorder must stay where it was built. Member initialisers
  // run before this body, so reader already exists here.
  Recorder() {
    reader->setOnSessionId([this](const std::string &id) { events.push_back("session " + id); });
    reader->setOnControl([this](const std::string &line, const std::optional<std::string> &id) {
      events.push_back("control " + line + " @" + id.value_or("-"));
    });
    reader->setOnResult([this] { events.push_back("result"); });
    reader->setOnFinished([this](const Result &r) {
      results.push_back(r);
      events.push_back("finished");
    });
  }
  // Relies on finish() running the finished callback before it returns; otherwise results would be
  // empty and back() undefined.
  Result finished() {
    reader->finish();
    return results.back();
  }

  std::shared_ptr<StreamJSONReader> reader = StreamJSONReader::create(std::nullopt);
  std::vector<std::string> events;
  std::vector<Result> results;
};

TEST(StreamJSONReaderTest, TakesTheFirstNonEmptyInitSessionIdOnce) {
  Recorder r;
  // Neither an empty id nor another subtype counts, and neither uses up the single report: "abc"
  // is still taken below, and "xyz" after it is ignored.
  r.reader->consume(R"({"type":"system","subtype":"init","session_id":""})"
                    "\n"
                    R"({"type":"system","subtype":"other","session_id":"nope"})"
                    "\n");
  EXPECT_TRUE(r.events.empty());
  r.reader->consume(R"({"type":"system","subtype":"init","session_id":"abc"})"
                    "\n"
                    R"({"type":"system","subtype":"init","session_id":"xyz"})"
                    "\n");
  EXPECT_EQ(r.events, std::vector<std::string>{"session abc"});
  EXPECT_EQ(r.finished().sessionId, "abc");
}

TEST(StreamJSONReaderTest, AssistantTextsAndResults) {
  // Expected fields begin with session id, text and failure flag; the last is set just for the
  // is_error result "boom". Two text parts join as "one\ntwo", with the tool_use part skipped and
  // outer whitespace gone. A blank message does not replace "direct", but a result's "done"
  // replaces "working". The subtype error_max_turns fails without any is_error, while the
  // non-boolean "yes" does not count as an error and an empty result leaves no text.
  const struct {
    const char *lines;
    Result expected;
  } cases[] = {
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"  one"},{"type":"tool_use","id":"t"},{"type":"text","text":"two \n"}]}})",
       {std::nullopt, "one\ntwo", true, std::nullopt}},
      {R"({"type":"assistant","content":"direct"})"
       "\n"
       R"({"type":"assistant","message":{"content":" \n\t "}})"
       "\n"
       R"({"type":"assistant","message":{"content":["not an object",{"text":"x"}]}})",
       {std::nullopt, "direct", true, std::nullopt}},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"boom"})",
       {std::nullopt, "boom", true, "boom"}},
      {R"({"type":"result","subtype":"error_max_turns"})",
       {std::nullopt, std::nullopt, true, std::nullopt}},
      {R"({"type":"assistant","content":"working"})"
       "\n"
       R"({"type":"result","subtype":"success","is_error":false,"result":"done"})",
       {std::nullopt, "done", false, std::nullopt}},
      {R"({"type":"result","is_error":"yes","result":""})",
       {std::nullopt, std::nullopt, false, std::nullopt}},
      // A text cut by UTF-16 unit, as a Node program writes it.
      {R"({"type":"result","subtype":"success","is_error":false,"result":"done \ud83d"})",
       {std::nullopt, "done \xEF\xBF\xBD", false, std::nullopt}},
      // Skipped: not JSON, not an object, a "type" that is not a text, an unknown type.
      {"not json\n[1,2]\n{\"type\":5,\"result\":\"x\"}\n{\"type\":\"user\",\"content\":\"u\"}",
       {std::nullopt, std::nullopt, true, std::nullopt}},
  };
  for (const auto &c : cases) {
    Recorder r;
    // The cases leave off their last line feed, which is needed to complete the final record.
    r.reader->consume(std::string(c.lines) + "\n");
    EXPECT_EQ(r.finished(), c.expected) << c.lines;
  }
}

TEST(StreamJSONReaderTest, CallbacksOfOneChunkComeInOrderOutsideTheLock) {
  Recorder r;
  // Callbacks may use the reader: reading a callback property needs the lock to be free.
  r.reader->setOnResult([&] {
    EXPECT_TRUE(r.reader->onSessionId());
    r.events.push_back("result");
  });
  const std::string first = R"({"type":"control_request","request_id":"1"})";
  const std::string second = R"({"type":"control_cancel_request","request_id":"1"})";
  r.reader->consume(first + "\n" + R"({"type":"result","subtype":"success"})" + "\n" +
                    R"({"type":"system","subtype":"init","session_id":"s1"})" + "\n" + second +
                    "\n" + R"({"type":"result","subtype":"success"})" + "\n");
  // The order is not that of the input: the session id is reported first, then the control lines,
  // then one result for the two result records. Each control line carries the id known when it was
  // read, so the first has none although the session callback has already run, and the second has
  // s1.
  EXPECT_EQ(r.events, (std::vector<std::string>{"session s1", "control " + first + " @-",
                                                "control " + second + " @s1", "result"}));
  // A record split over two chunks is read once, after the chunk with its line feed.
  r.reader->consume(R"({"type":"control_req)");
  EXPECT_EQ(r.events.size(), 4u);
  r.reader->consume("uest\"}\n");
  // The handler gets the rejoined line, and the session id from the earlier chunk still applies.
  EXPECT_EQ(r.events.back(), R"(control {"type":"control_request"} @s1)");

  r.reader->finish();
  r.reader->finish();
  EXPECT_EQ(r.results.size(), 1u);
  EXPECT_FALSE(r.results[0].failed);
  r.reader->consume(R"({"type":"result","subtype":"error"})"
                    "\n");
  EXPECT_EQ(r.events.back(), "finished") << "nothing is read after the end";
}

TEST(StreamJSONReaderTest, AnOverlongUnfinishedLineIsDiscardedSilentlyUpToItsLineFeed) {
  Recorder r;
  // The opening of the record plus maxPendingBytes of filler goes over the limit with no line feed
  // in sight, so the line is dropped.
  r.reader->consume(R"({"type":"result","result":")" +
                    std::string(StreamJSONReader::maxPendingBytes, 'x'));
  // The tail reads as a record of its own, but belongs to the dropped line.
  r.reader->consume(R"({"type":"result","is_error":true,"result":"smuggled"})");
  // The leading line feed ends the dropped line, and normal reading resumes with the record after
  // it.
  r.reader->consume("\n{\"type\":\"assistant\",\"content\":\"kept\"}\n");
  // No result record got through, so the run counts as failed, with no error text taken from the
  // dropped tail.
  EXPECT_EQ(r.finished(), (Result{std::nullopt, "kept", true, std::nullopt}));
  EXPECT_EQ(r.events, std::vector<std::string>{"finished"});
}

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read = FileDescriptor(ends[0]);
    write = FileDescriptor(ends[1]);
  }
  void send(const std::string &bytes) {
    EXPECT_EQ(::write(write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  FileDescriptor read;
  FileDescriptor write;
};

TEST(StreamJSONReaderTest, ReadsAPipeUntilItsEndAndCountsARunWithoutResultAsFailed) {
  boost::asio::io_context context;
  Pipe pipe;
  ReadableHandle handle(context.get_executor(), std::move(pipe.read));
  // The test keeps using handle after passing it in, to see what the reader does to it.
  auto reader = StreamJSONReader::create(handle);
  std::optional<Result> finished;
  reader->setOnFinished([&](const Result &r) { finished = r; });
  reader->start();
  runReady(context);
  pipe.send(R"({"type":"system","subtype":"init","session_id":"p"})"
            "\n"
            R"({"type":"assistant","content":"partial"})"
            "\n");
  // Closing the write end is what ends the stream and so leads to the finished callback; without
  // it the loop below would wait for ever.
  pipe.write.reset();
  while (!finished) {
    context.run_one();
  }
  EXPECT_EQ(*finished, (Result{"p", "partial", true, std::nullopt}));
  EXPECT_TRUE(handle.isClosed());
}

TEST(StreamJSONReaderTest, ReadingStopsAndClosesTheHandleOnceTheReaderIsGone) {
  boost::asio::io_context context;
  Pipe pipe;
  ReadableHandle handle(context.get_executor(), std::move(pipe.read));
  auto reader = StreamJSONReader::create(handle);
  reader->start();
  runReady(context);
  reader.reset();
  pipe.send("{}\n");
  // The write end stays open, so the stream never ends by itself. If the handler kept the reader
  // alive, reading would go on and this loop would not finish.
  while (!handle.isClosed()) {
    context.run_one();
  }
  EXPECT_FALSE(handle.readabilityHandler());
}

} // namespace
} // namespace kestro
