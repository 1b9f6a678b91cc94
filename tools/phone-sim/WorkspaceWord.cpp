/*
 * Sends sealed requests to a preview's workspace and opens what comes back. workspaceRequest
 * builds one request by hand, with the channel, stamp and repetition its caller picks, and prints
 * the reply through printReply. workspaceRead and workspaceUpload go through PhoneChannel, which
 * keeps one channel id and the last stamp, because a reply can only be opened with the channel and
 * stamp of its request. Each reply is first tested for a plain refusal, then for a sealed failure,
 * and only then used. Refusals and failures end in exit status 1, while a broken stream or a wrong
 * byte count throws.
 */
#include "phone-sim/WorkspaceWord.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>

#include <boost/url/parse.hpp>

#include "common/HttpClient.hpp"
#include "phone-sim/ProtocolOperations.hpp"
#include "protocol/codec/ProtocolJSON.hpp"
#include "protocol/sealing/Sealer.hpp"
#include "protocol/sealing/SealingContext.hpp"
#include "protocol/workspace/WorkspaceEnvelope.hpp"
#include "protocol/workspace/WorkspacePacket.hpp"
#include "protocol/workspace/WorkspaceReply.hpp"
#include "util/Base64.hpp"

namespace kestro::sim {

namespace {

// Standard output carries results only, flushed line by line so that a program reading the pipe
// sees each one at once.
void printLine(const std::string &line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// Progress and failures go to standard error, which keeps them out of the file bytes that
// workspaceRead may write to standard output.
void printError(const Json &line) {
  std::cerr << line.dump() << '\n';
  std::cerr.flush();
}

// Wall-clock time since the Unix epoch. It can step backwards, which PhoneChannel::post makes up
// for.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A refusal is not sealed, so this test has to come before any attempt to open the body. The
// prefix match also takes a type with parameters, such as "text/plain; charset=utf-8".
bool isRefusal(const HttpResponse &response) {
  const std::string type = response.header("content-type").value_or("");
  return response.status != 200 || type.starts_with("text/plain");
}

Json refusalLine(const HttpResponse &response) {
  return Json{{"status", response.status}, {"text", response.body}};
}

// A call to the preview's visitor host at the relay, reached on the relay's own address.
HttpCall visitorCall(const PhoneState &state, const std::string &previewId,
                     const std::string &path) {
  auto relay = boost::urls::parse_absolute_uri(state.relayURL);
  if (!relay) {
    throw Error("the state's relay is not a URL: " + state.relayURL);
  }
  const std::string port = relay->has_port() ? std::string(relay->port()) : "80";
  HttpCall http;
  // Only the relay's host and port are used; a path in the relay URL is dropped in favour of the
  // given one.
  http.url = "http://" + std::string(relay->encoded_host_and_port()) + path;
  // The URL leads to the relay and this header names the preview: p1 on port 8080 gives
  // p1.preview.localhost:8080.
  http.headers["Host"] = previewId + ".preview.localhost:" + port;
  return http;
}

// Base64 in the standard alphabet with padding, as the phone writes file bytes.
std::string standardBase64(std::span<const std::uint8_t> bytes) {
  return Base64::encode(
      std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

// The phone's end of one workspace channel: sealed requests with strictly growing stamps.
class PhoneChannel {
public:
  // The state is copied and the channel id drawn once, so every request of this object shares one
  // channel.
  PhoneChannel(const PhoneState &state, std::string agentId, std::string previewId)
      : state_(state), agentId_(std::move(agentId)), previewId_(std::move(previewId)),
        sealer_(state.pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce),
        channel_(WorkspaceEnvelope::newChannel()) {}

  // The stamp travels with the response because opening it needs the stamp of its own request, not
  // the latest one.
  struct Reply {
    HttpResponse response;
    std::int64_t stamp = 0;
  };

  boost::asio::awaitable<Reply> post(std::string path, Json fields) {
    // Keeps stamps growing when the clock stalls or steps back: after 1000, a clock at 1000 gives
    // 1001, and a clock at 990 then gives 1002.
    stamp_ = std::max(nowMillis(), stamp_ + 1);
    HttpCall http = visitorCall(state_, previewId_, path);
    http.method = "POST";
    // The path goes into the sealed text as well as the URL, so both must come from the same
    // variable.
    const auto plaintext =
        WorkspaceEnvelope::plaintextOf(std::move(fields), path, stamp_, channel_);
    http.body =
        WorkspaceEnvelope::sealBody(sealer_, SealingContext::remoteControl(agentId_), plaintext);
    Reply reply;
    reply.stamp = stamp_;
    auto sending = httpExchange(std::move(http));
    reply.response = co_await std::move(sending);
    co_return reply;
  }

  // The opened JSON of a sealed reply; throws for a reply of another kind.
  std::string opened(const Reply &reply) const {
    // Uses the reply's stamp and not stamp_, which a later post may have moved on.
    return WorkspaceEnvelope::openBody(
        sealer_, SealingContext::remoteControlResponse(agentId_, channel_, reply.stamp),
        reply.response.body);
  }

  // A reader follows one packet stream from start to end, so each reply needs a new one.
  WorkspacePacket::Reader packets(const Reply &reply) const {
    return WorkspacePacket::Reader(sealer_, agentId_, channel_, reply.stamp);
  }

private:
  PhoneState state_;
  std::string agentId_;
  std::string previewId_;
  Sealer sealer_;
  std::string channel_;
  // The last stamp sent; 0 before the first post, so the clock decides the first one.
  std::int64_t stamp_ = 0;
};

// A JSON request's reply as T; a failure or a refusal is printed on standard error and gives
// nothing.
template <typename T>
boost::asio::awaitable<std::optional<T>> exchange(PhoneChannel &channel, std::string path,
                                                  Json fields) {
  // The coroutine is held in a variable and then awaited, for the reason given in workspaceRead.
  auto posting = channel.post(std::move(path), std::move(fields));
  auto reply = co_await std::move(posting);
  if (isRefusal(reply.response)) {
    printError(refusalLine(reply.response));
    co_return std::nullopt;
  }
  const std::string opened = channel.opened(reply);
  const Json json = ProtocolJSON::parse(opened);
  // A reply with status 200 can still carry a failure, which has to be caught before the text is
  // decoded as T.
  if (json.is_object() && json.contains("failure")) {
    printError(json);
    co_return std::nullopt;
  }
  co_return WorkspaceReply::decode<T>(opened);
}

// The reply opened and printed; whether it was a success.
bool printReply(const HttpResponse &response, const WorkspaceCall &call, const Sealer &sealer,
                const std::optional<std::string> &channel, std::int64_t stamp) {
  const std::string type = response.header("content-type").value_or("");
  if (response.status != 200 || type.starts_with("text/plain")) {
    printLine(Json{{"status", response.status}, {"text", response.body}}.dump());
    return false;
  }
  // A packet stream: the header and end records are printed, data packets only counted. A header,
  // data of 100 and 50 bytes and an end give two lines and a count of 150, which is used only in
  // the error below.
  if (type == "application/octet-stream") {
    if (!channel) {
      throw Error("a packet stream needs a channel");
    }
    WorkspacePacket::Reader reader(sealer, call.agentId, *channel, stamp);
    Bytes bytes(response.body.begin(), response.body.end());
    std::int64_t data = 0;
    for (const auto &packet : reader.feed(bytes)) {
      const std::string payload(packet.payload.begin(), packet.payload.end());
      if (packet.kind == WorkspacePacket::Kind::data) {
        data += static_cast<std::int64_t>(payload.size());
      } else {
        printLine(payload);
      }
    }
    // A body cut between two packets would otherwise look complete.
    if (!reader.finished()) {
      throw Error("the packet stream ended early after " + std::to_string(data) + " bytes");
    }
    return true;
  }
  // On a channel the reply is opened with the channel and the request's stamp. Without one, as for
  // a GET, the context is the same as for the request.
  const auto aad = channel ? SealingContext::remoteControlResponse(call.agentId, *channel, stamp)
                           : SealingContext::remoteControl(call.agentId);
  const std::string opened = WorkspaceEnvelope::openBody(sealer, aad, response.body);
  printLine(opened);
  const Json json = ProtocolJSON::parse(opened);
  // JSON that is not an object, such as an array, counts as success.
  return !(json.is_object() && json.contains("failure"));
}

} // namespace

boost::asio::awaitable<int> workspaceRequest(WorkspaceCall call) {
  Sealer sealer(call.state.pairKey, PairKey::Purpose::remoteControl, Sealer::randomNonce);
  HttpCall http = visitorCall(call.state, call.previewId, call.path);

  // Stays empty for a GET and for a POST without a channel; printReply chooses the reply's context
  // by it.
  std::optional<std::string> channel;
  std::int64_t stamp = 0;
  if (call.get) {
    http.method = "GET";
  } else {
    Json fields = call.body.empty() ? Json::object() : ProtocolJSON::parse(call.body);
    // A stamp given by the caller is used as it is, even an old one; nothing here makes stamps
    // grow.
    stamp = call.stamp.value_or(nowMillis());
    if (call.channel) {
      channel = WorkspaceEnvelope::newChannel();
    }
    const auto plaintext =
        WorkspaceEnvelope::plaintextOf(std::move(fields), call.path, stamp, channel);
    http.method = "POST";
    http.body =
        WorkspaceEnvelope::sealBody(sealer, SealingContext::remoteControl(call.agentId), plaintext);
  }
  bool ok = false;
  // The body is sealed once before the loop, so a repeat sends the very same bytes and stamp
  // again. The last round alone decides the exit status.
  for (int round = 0; round < (call.repeat ? 2 : 1); ++round) {
    // httpExchange is given its call by move, so each round sends a copy.
    auto attempt = http;
    auto response = co_await httpExchange(std::move(attempt));
    ok = printReply(response, call, sealer, channel, stamp);
  }
  co_return ok ? 0 : 1;
}

boost::asio::awaitable<int> workspaceRead(WorkspaceReadCall call) {
  PhoneChannel channel(call.state, call.agentId, call.previewId);
  // Coroutines are made in statements of their own: temporaries beside a co_await are not safe.
  auto posting = channel.post("/fs/read", Json{{"path", call.path}});
  auto reply = co_await std::move(posting);
  if (isRefusal(reply.response)) {
    printError(refusalLine(reply.response));
    co_return 1;
  }
  if (reply.response.header("content-type").value_or("") != "application/octet-stream") {
    // A sealed JSON reply to a read is its failure.
    printError(ProtocolJSON::parse(channel.opened(reply)));
    co_return 1;
  }
  auto reader = channel.packets(reply);
  const auto *first = reinterpret_cast<const std::uint8_t *>(reply.response.body.data());
  // The whole file is gathered before anything is written, so a stream that fails a check below
  // leaves no partial output.
  std::string content;
  std::optional<WorkspaceReadEnd> end;
  for (auto &packet : reader.feed(std::span(first, reply.response.body.size()))) {
    const std::string_view payload(reinterpret_cast<const char *>(packet.payload.data()),
                                   packet.payload.size());
    switch (packet.kind) {
    case WorkspacePacket::Kind::header:
      printError(ProtocolJSON::parse(payload));
      break;
    case WorkspacePacket::Kind::data:
      content.append(payload);
      break;
    case WorkspacePacket::Kind::end:
      printError(ProtocolJSON::parse(payload));
      end = ProtocolJSON::decode<WorkspaceReadEnd>(payload);
      break;
    }
  }
  // Both are needed: the reader must have reached the end of the stream, and the end record must
  // be there for the size check.
  if (!reader.finished() || !end) {
    throw Error("the packet stream ended early after " + std::to_string(content.size()) + " bytes");
  }
  if (end->size != static_cast<std::int64_t>(content.size())) {
    throw Error("the stream's end counts " + std::to_string(end->size) + " bytes, " +
                std::to_string(content.size()) + " arrived");
  }
  if (call.out) {
    std::ofstream file(*call.out, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    // The file is closed before the test because the last buffered bytes are written then, and a
    // full disk may show only at that point.
    if (!file) {
      throw Error("cannot write " + *call.out);
    }
  } else {
    std::cout.write(content.data(), static_cast<std::streamsize>(content.size()));
    std::cout.flush();
  }
  co_return 0;
}

boost::asio::awaitable<int> workspaceUpload(WorkspaceUploadCall call) {
  // With a chunk of 0 bytes the loop below would never advance.
  if (call.chunkBytes <= 0) {
    throw UsageError("a chunk holds at least one byte");
  }
  std::ifstream file(call.file, std::ios::binary);
  std::error_code sizeError;
  // The overload with an error code lets a missing file end in the usage error below and not in a
  // filesystem exception.
  const auto size = std::filesystem::file_size(call.file, sizeError);
  if (!file || sizeError) {
    throw UsageError("cannot read " + call.file);
  }
  // Only the last part of the local path is sent: docs/a.txt becomes a.txt.
  const std::string name = std::filesystem::path(call.file).filename().string();

  PhoneChannel channel(call.state, call.agentId, call.previewId);
  auto beginning = exchange<WorkspaceUploadStarted>(
      channel, "/fs/upload/begin",
      Json{{"dir", call.directory}, {"name", name}, {"size", static_cast<std::int64_t>(size)}});
  const auto started = co_await std::move(beginning);
  if (!started) {
    co_return 1;
  }
  std::int64_t sent = 0;
  Bytes piece;
  // An empty file sends no chunk and goes straight from begin to commit.
  while (sent < static_cast<std::int64_t>(size)) {
    // The last piece is cut to what is left: 10 bytes in chunks of 4 go as 4, 4 and 2, at offsets
    // 0, 4 and 8.
    piece.resize(static_cast<std::size_t>(
        std::min<std::int64_t>(call.chunkBytes, static_cast<std::int64_t>(size) - sent)));
    file.read(reinterpret_cast<char *>(piece.data()), static_cast<std::streamsize>(piece.size()));
    // The size was announced at the start, so a short read means the file has shrunk or cannot be
    // read any more.
    if (file.gcount() != static_cast<std::streamsize>(piece.size())) {
      throw Error(call.file + " changed while it was sent");
    }
    auto sending = exchange<WorkspaceUploadProgress>(
        channel, "/fs/upload/chunk",
        Json{{"uploadId", started->uploadId}, {"offset", sent}, {"bytes", standardBase64(piece)}});
    const auto progress = co_await std::move(sending);
    if (!progress) {
      // Giving up here sends no commit for the upload that was begun.
      co_return 1;
    }
    printError(progress->toJSON());
    // received is the total so far, not the size of this chunk. It becomes the next offset, so any
    // other value would put the following bytes in the wrong place.
    if (progress->received != sent + static_cast<std::int64_t>(piece.size())) {
      throw Error("the computer has " + std::to_string(progress->received) + " bytes, not " +
                  std::to_string(sent + static_cast<std::int64_t>(piece.size())));
    }
    sent = progress->received;
  }
  auto committing = exchange<WorkspaceCommitted>(channel, "/fs/upload/commit",
                                                 Json{{"uploadId", started->uploadId}});
  const auto committed = co_await std::move(committing);
  if (!committed) {
    co_return 1;
  }
  printLine(committed->path);
  co_return 0;
}

} // namespace kestro::sim
