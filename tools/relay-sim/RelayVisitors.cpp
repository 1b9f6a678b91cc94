// Visitors of previews: a request whose Host is "<previewId>.preview.localhost:<port>" goes
// through the preview's newest tunnel as frames, and the computer's answer streams back.

#include <boost/asio/as_tuple.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "async/Async.hpp"
#include "relay-sim/RelayState.hpp"
#include "util/Text.hpp"

namespace kestro::sim {

using namespace relay;

namespace {

// Accepts the characters HTTP allows in a field name; an empty string is no token. The cast to
// unsigned char matters because std::isalnum is undefined for negative char values, which bytes
// from 0x80 up can be.
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
  });
}

// What of the computer's response head goes to the visitor: no hop-by-hop or framing fields
// (the relay frames the body itself) and nothing that could split a header line.
HeaderList visitorHeaders(const std::vector<PreviewHeader> &headers) {
  static const std::set<std::string> dropped = {"connection",    "keep-alive", "transfer-encoding",
                                                "upgrade",       "te",         "trailer",
                                                "content-length"};
  HeaderList out;
  for (const auto &header : headers) {
    // The lower-case copy serves only the comparisons; a field that passes goes out with the name
    // as the computer wrote it. The length 3 in the value check is needed to include the NUL,
    // since a plain literal would end the set before it. A field that fails is skipped and the
    // rest of the head still goes through.
    const std::string name = text::asciiLowercased(header.name);
    if (!isToken(name) || dropped.count(name) > 0 || name.starts_with("proxy-") ||
        header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      continue;
    }
    out.emplace_back(header.name, header.value);
  }
  return out;
}

std::string describe(const PreviewTunnelFrame &frame) {
  return std::string(frame.type()) + " for id " + std::to_string(frame.id);
}

Awaitable<void> pause(std::chrono::milliseconds span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  // as_tuple turns a cancelled wait into a returned error code, which is ignored, so a pause that
  // is cut short simply ends early instead of throwing.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The body of one visitor's answer: data frames until end; error cuts it; a visitor that goes
// away aborts the exchange.
class TunnelBody : public ReplyStream {
public:
  TunnelBody(std::shared_ptr<Tunnel> tunnel, std::int64_t id, AsyncQueue<PreviewTunnelFrame> frames)
      : tunnel_(std::move(tunnel)), id_(id), frames_(std::move(frames)) {}
  // Covers a stream destroyed before its end was read. Once the entry is gone, serveTunnel refuses
  // further frames for this id instead of queueing them for nobody. Erasing an id that is already
  // gone does nothing, so the several paths to forget() can overlap.
  ~TunnelBody() override { forget(); }

  // Returns one data frame's payload per call and nullopt at the end of the body. A failure after
  // the head has gone out can no longer become a 502, so it is thrown to whoever reads the stream.
  // Frames of other kinds are passed over.
  Awaitable<std::optional<std::string>> next() override {
    for (;;) {
      auto frame = co_await frames_.next();
      if (!frame) {
        forget();
        throw std::runtime_error("the tunnel closed during the answer");
      }
      if (frame->kind == PreviewTunnelFrame::Kind::data) {
        co_return std::string(frame->payload.begin(), frame->payload.end());
      }
      if (frame->kind == PreviewTunnelFrame::Kind::end) {
        forget();
        co_return std::nullopt;
      }
      if (frame->kind == PreviewTunnelFrame::Kind::error) {
        forget();
        throw std::runtime_error("the computer failed the answer: " + frame->message);
      }
    }
  }

  void abandon() override {
    // An entry still in the map means the computer has not finished its answer, so it is told to
    // stop. If its end or error frame was already received, or the tunnel closed, serveTunnel has
    // removed the entry and no abort is sent, even when the visitor had not read everything.
    if (tunnel_->exchanges.count(id_) != 0) {
      const auto bytes = PreviewTunnelFrame::abort(id_).encoded();
      tunnel_->socket.sendBinary(std::string(bytes.begin(), bytes.end()));
    }
    forget();
  }

private:
  void forget() { tunnel_->exchanges.erase(id_); }

  // Shared ownership keeps the tunnel and its exchange map alive after serveTunnel has returned,
  // which forget() needs when the destructor calls it.
  std::shared_ptr<Tunnel> tunnel_;
  std::int64_t id_;
  AsyncQueue<PreviewTunnelFrame> frames_;
};

// Callers take false to mean that the tunnel's socket is closed.
bool sendFrame(const Tunnel &tunnel, const PreviewTunnelFrame &frame) {
  const auto bytes = frame.encoded();
  return tunnel.socket.sendBinary(std::string(bytes.begin(), bytes.end()));
}

} // namespace

std::optional<std::string> RelaySimulator::State::visitedPreview(const HttpRequest &request) {
  auto host = request.header("host");
  if (!host) {
    return std::nullopt;
  }
  std::string name = text::asciiLowercased(*host);
  if (auto colon = name.rfind(':'); colon != std::string::npos) {
    name.resize(colon);
  }
  constexpr std::string_view suffix = ".preview.localhost";
  // The id must have at least one character. For "Ab12.preview.localhost:8080" the port is cut
  // off, leaving 22 characters against a suffix of 18, so the first 4 characters of the untouched
  // Host give "Ab12". This works because ASCII lowercasing keeps the length.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  // The id as the relay issued it: the Host of the request keeps its letter case.
  return host->substr(0, name.size() - suffix.size());
}

std::string RelaySimulator::State::visitorURL(const std::string &previewId) const {
  return "http://" + previewId + ".preview.localhost:" + std::to_string(port) + "/";
}

void RelaySimulator::State::refuseFrame(const std::string &previewId, std::string description) {
  // Looked up by id each time, because the preview can be gone while its tunnel or visitors are
  // still running; the description is then discarded.
  if (auto preview = previews.find(previewId); preview != previews.end()) {
    preview->second.refusedFrames.push_back(std::move(description));
    keepNewest(preview->second.refusedFrames, maxRefusedFrames);
  }
}

Awaitable<HttpReply> RelaySimulator::State::visit(std::string previewId, HttpRequest request) {
  auto found = previews.find(previewId);
  if (found == previews.end()) {
    co_return HttpReply::error(404, "no such preview");
  }
  if (found->second.isExpired()) {
    co_return HttpReply::error(410, "preview expired");
  }
  // A computer that is reconnecting gets a moment to come back.
  const auto giveUp = std::chrono::steady_clock::now() + visitorTunnelWait;
  std::shared_ptr<Tunnel> tunnel;
  for (;;) {
    // Looked up afresh on each round: other coroutines run during the pause and may erase the
    // preview, which would leave the old iterator dangling.
    found = previews.find(previewId);
    if (found == previews.end()) {
      co_return HttpReply::error(404, "no such preview");
    }
    if (!found->second.tunnels.empty()) {
      tunnel = found->second.tunnels.back();
      break;
    }
    // Checked after the tunnels, so a tunnel that appears during the last pause is still used.
    // With 50 ms pauses and a 5 second wait, that makes about 100 looks.
    if (std::chrono::steady_clock::now() >= giveUp) {
      co_return HttpReply::error(502, "the computer has no tunnel open for this preview");
    }
    co_await pause(std::chrono::milliseconds(50));
  }

  const std::int64_t id = tunnel->nextId++;
  auto frames = AsyncQueue<PreviewTunnelFrame>::unbounded();
  // Registered before the request goes out, since serveTunnel refuses frames whose id has no
  // entry. The code relies on copies of the queue sharing their contents: serveTunnel pushes
  // through the map's copy and this coroutine reads from its own.
  tunnel->exchanges.emplace(id, frames);
  std::vector<PreviewHeader> headers;
  for (const auto &[name, value] : request.rawHeaders) {
    headers.push_back({name, value});
  }
  bool sent = sendFrame(
      *tunnel, PreviewTunnelFrame::request(id, request.method, request.target, std::move(headers)));
  const std::vector<std::uint8_t> body(request.body.begin(), request.body.end());
  for (const auto &frame :
       PreviewTunnelFrame::dataFrames(id, body, PreviewTunnelFrame::maxPayloadBytes)) {
    // The first failed send makes "sent" false, and the short circuit then skips the remaining
    // frames and the end frame.
    sent = sent && sendFrame(*tunnel, frame);
  }
  sent = sent && sendFrame(*tunnel, PreviewTunnelFrame::end(id));
  if (!sent) {
    tunnel->exchanges.erase(id);
    co_return HttpReply::error(502, "the tunnel closed");
  }

  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) {
      tunnel->exchanges.erase(id);
      co_return HttpReply::error(502, "the tunnel closed before the answer");
    }
    if (frame->kind == PreviewTunnelFrame::Kind::error) {
      tunnel->exchanges.erase(id);
      co_return HttpReply::error(502, frame->message);
    }
    // The exchange stays open here, unlike on the error paths: TunnelBody takes over the queue and
    // the duty to remove the entry. The reply starts as soon as the head is known, while the body
    // may still be arriving.
    if (frame->kind == PreviewTunnelFrame::Kind::response) {
      HttpReply reply;
      reply.status = frame->status;
      reply.headers = visitorHeaders(frame->headers);
      reply.stream = std::make_shared<TunnelBody>(tunnel, id, frames);
      co_return reply;
    }
    // The frame is recorded and dropped, not kept for later: data that arrives ahead of the
    // response head never reaches the visitor.
    refuseFrame(previewId, describe(*frame) + " before its response");
  }
}

namespace {

// The visitor's offered protocols, split from its header.
std::vector<std::string> offeredProtocols(const HttpRequest &request) {
  std::vector<std::string> protocols;
  if (auto header = request.header("sec-websocket-protocol")) {
    for (const auto &piece : text::splitDroppingEmpty(*header, ",")) {
      std::string protocol = text::trimmed(piece);
      // Trimming can leave a piece empty that the split kept: "chat, , v2" yields "chat" and "v2".
      if (!protocol.empty()) {
        protocols.push_back(std::move(protocol));
      }
    }
  }
  return protocols;
}

// What the visitor sends goes to the computer until the visitor's socket ends.
Awaitable<void> pumpVisitor(std::shared_ptr<Tunnel> tunnel, std::int64_t id, ServerWebSocket socket,
                            std::shared_ptr<bool> computerClosed,
                            AsyncQueue<PreviewTunnelFrame> frames) {
  for (;;) {
    auto message = co_await socket.receiveMessage();
    // Checked after the wait, because the computer or the tunnel may have ended the stream
    // meanwhile. The computer then needs no close frame, and a message that just arrived is
    // dropped.
    if (*computerClosed || tunnel->exchanges.count(id) == 0) {
      co_return;
    }
    if (!message) {
      std::optional<int> code = socket.peerCloseCode();
      // A close code of 0 is passed on as no code at all.
      if (code && *code == 0) {
        code.reset();
      }
      tunnel->exchanges.erase(id);
      // Wakes visitSocket, which is waiting on the same queue and would otherwise never learn that
      // the visitor left. The entry is erased first so that serveTunnel pushes nothing more into
      // it.
      frames.finish();
      sendFrame(*tunnel, PreviewTunnelFrame::webSocketClose(id, code, std::nullopt));
      co_return;
    }
    sendFrame(*tunnel, PreviewTunnelFrame::webSocketMessage(
                           id, !message->binary,
                           std::vector<std::uint8_t>(message->data.begin(), message->data.end())));
  }
}

} // namespace

Awaitable<void> RelaySimulator::State::visitSocket(std::string previewId, ServerWebSocket socket) {
  // Why the upgrade is refused, if it is: found before the tunnel is asked anything.
  std::optional<HttpReply> refusal;
  std::shared_ptr<Tunnel> tunnel;
  const auto giveUp = std::chrono::steady_clock::now() + visitorTunnelWait;
  for (;;) {
    auto found = previews.find(previewId);
    if (found == previews.end()) {
      refusal = HttpReply::error(404, "no such preview");
      break;
    }
    if (found->second.isExpired()) {
      refusal = HttpReply::error(410, "preview expired");
      break;
    }
    if (!found->second.tunnels.empty()) {
      tunnel = found->second.tunnels.back();
      break;
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      refusal = HttpReply::error(502, "the computer has no tunnel open for this preview");
      break;
    }
    co_await pause(std::chrono::milliseconds(50));
  }
  if (refusal) {
    HttpReply reply = std::move(*refusal);
    co_await socket.refuse(std::move(reply));
    co_return;
  }

  const HttpRequest &request = socket.request();
  const std::int64_t id = tunnel->nextId++;
  auto frames = AsyncQueue<PreviewTunnelFrame>::unbounded();
  tunnel->exchanges.emplace(id, frames);
  std::vector<PreviewHeader> headers;
  for (const auto &[name, value] : request.rawHeaders) {
    headers.push_back({name, value});
  }
  if (!sendFrame(*tunnel, PreviewTunnelFrame::webSocketOpen(id, request.target, std::move(headers),
                                                            offeredProtocols(request)))) {
    tunnel->exchanges.erase(id);
    HttpReply reply = HttpReply::error(502, "the tunnel closed");
    co_await socket.refuse(std::move(reply));
    co_return;
  }

  // The first answer decides the upgrade.
  std::optional<PreviewTunnelFrame> first;
  for (;;) {
    first = co_await frames.next();
    if (!first || first->kind == PreviewTunnelFrame::Kind::webSocketAccept ||
        first->kind == PreviewTunnelFrame::Kind::webSocketClose ||
        first->kind == PreviewTunnelFrame::Kind::error) {
      break;
    }
    refuseFrame(previewId, describe(*first) + " before the stream was accepted");
  }
  if (!first || first->kind != PreviewTunnelFrame::Kind::webSocketAccept) {
    tunnel->exchanges.erase(id);
    // A close frame's reason is preferred, then the frame's message; with no frame at all the
    // tunnel itself ended. Each case reaches the visitor as a 502 instead of an upgrade.
    HttpReply reply = HttpReply::error(502, first ? first->reason.value_or(first->message)
                                                  : std::string("the tunnel closed"));
    co_await socket.refuse(std::move(reply));
    co_return;
  }
  HeaderList accepted;
  if (first->protocol) {
    accepted.emplace_back("Sec-WebSocket-Protocol", *first->protocol);
  }
  if (!co_await socket.accept(std::move(accepted))) {
    // The visitor was lost during the handshake. The computer believes the stream is open, so it
    // gets a close with 1001 (going away), unless the exchange had already ended and there is
    // nothing left to close.
    if (tunnel->exchanges.erase(id) > 0) {
      sendFrame(*tunnel, PreviewTunnelFrame::webSocketClose(id, 1001, std::nullopt));
    }
    co_return;
  }

  auto computerClosed = std::make_shared<bool>(false);
  auto executor = co_await boost::asio::this_coro::executor;
  // The pump runs detached and can outlast this coroutine, so it receives its own copies and
  // shares the flag through a shared_ptr. From here the two directions run separately: the pump
  // reads the visitor's socket, the loop below writes to it.
  auto pump = pumpVisitor(tunnel, id, socket, computerClosed, frames);
  spawnDetached(executor, std::move(pump), "relay-sim-visitor-socket");
  for (;;) {
    auto frame = co_await frames.next();
    // Also reached when pumpVisitor finished the queue because the visitor left; dropping the
    // socket ends both cases.
    if (!frame) {
      // The tunnel went away under the stream.
      *computerClosed = true;
      socket.drop();
      co_return;
    }
    if (frame->kind == PreviewTunnelFrame::Kind::webSocketMessage) {
      std::string bytes(frame->payload.begin(), frame->payload.end());
      if (frame->text) {
        socket.send(std::move(bytes));
      } else {
        socket.sendBinary(std::move(bytes));
      }
      continue;
    }
    if (frame->kind == PreviewTunnelFrame::Kind::webSocketClose) {
      *computerClosed = true;
      tunnel->exchanges.erase(id);
      // Without a code there is nothing to put in a closing handshake, so the connection is just
      // dropped.
      if (frame->code) {
        socket.close(*frame->code, frame->reason.value_or(""));
      } else {
        socket.drop();
      }
      co_return;
    }
    refuseFrame(previewId, describe(*frame) + " on a WebSocket stream");
  }
}

Awaitable<void> RelaySimulator::State::serveTunnel(std::string previewId, ServerWebSocket socket) {
  auto tunnel = std::make_shared<Tunnel>(socket);
  // The preview must exist when this is called, because at() throws otherwise. Adding at the back
  // makes this the tunnel that new visitors get; exchanges on older tunnels carry on there.
  previews.at(previewId).tunnels.push_back(tunnel);
  for (;;) {
    auto message = co_await socket.receiveMessage();
    if (!message) {
      break;
    }
    if (!message->binary) {
      refuseFrame(previewId, "a text message");
      continue;
    }
    PreviewTunnelFrame frame;
    try {
      frame = PreviewTunnelFrame::decode(
          std::vector<std::uint8_t>(message->data.begin(), message->data.end()));
    } catch (const std::exception &error) {
      // A message that cannot be decoded is recorded and skipped; the tunnel and its other
      // exchanges go on.
      refuseFrame(previewId, error.what());
      continue;
    }
    using Kind = PreviewTunnelFrame::Kind;
    // Lists the kinds a computer may send. Those that only the relay sends, such as a request or
    // an abort, are refused even if their id is open.
    const bool answer = frame.kind == Kind::response || frame.kind == Kind::data ||
                        frame.kind == Kind::end || frame.kind == Kind::error ||
                        frame.kind == Kind::webSocketAccept ||
                        frame.kind == Kind::webSocketMessage || frame.kind == Kind::webSocketClose;
    auto exchange = tunnel->exchanges.find(frame.id);
    if (!answer || exchange == tunnel->exchanges.end()) {
      refuseFrame(previewId, describe(frame) + (answer ? " of no open exchange" : ""));
      continue;
    }
    // Copied out of the map because the erase below destroys the entry, while the final frame
    // still has to be pushed.
    auto queue = exchange->second;
    // These kinds end an exchange, so the entry goes as soon as they arrive, not when the
    // visitor's side reads them. A data frame for id 3 after its end is therefore refused as
    // belonging to no open exchange.
    if (frame.kind == Kind::end || frame.kind == Kind::error ||
        frame.kind == Kind::webSocketClose) {
      tunnel->exchanges.erase(exchange);
    }
    queue.push(std::move(frame));
  }
  // The map is emptied before the queues finish, so waiters that go on to erase their id do not
  // disturb this loop. Finishing gives each waiter an empty result: visit answers 502, a
  // TunnelBody throws and visitSocket drops its visitor.
  for (auto &[id, queue] : std::exchange(tunnel->exchanges, {})) {
    queue.finish();
  }
  if (auto preview = previews.find(previewId); preview != previews.end()) {
    // Removes this tunnel by pointer, wherever it stands in the list; if an older one is still
    // connected, it becomes the newest and takes the next visitors.
    std::erase(preview->second.tunnels, tunnel);
  }
}

} // namespace kestro::sim
