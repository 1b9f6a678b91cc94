/*
 * Serves one folder to one preview connection: request frames come in through receive, and
 * response, data, end or error frames leave through the sink. A request is answered at once,
 * queued in waiting_ or refused; answer spawns a task for it, and respond turns the target into a
 * relative path, opens it beneath the folder and streams the file. responders_ holds the running
 * answers by request id, and each one that ends frees a slot that startWaiting gives to the
 * longest waiting request. After shutdown, receive ignores frames and startWaiting starts nothing.
 */
#include "agent_core/previews/StaticDirectoryOrigin.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <vector>

#include "connector_kit/files/MediaType.hpp"
#include "platform/FileDescriptor.hpp"
#include "platform/RegularFile.hpp"
#include "platform/SystemSupport.hpp"
#include "util/Hex.hpp"
#include "util/Text.hpp"

namespace kestro {

// The shared folder's path, every link resolved when the origin was made.
struct StaticDirectoryOrigin::Root {
  // Kept as text rather than as an open descriptor, because openTarget opens the folder anew for
  // each request.
  std::string path;
};

namespace {

using Frame = PreviewTunnelFrame;

// Decodes each %XX once, left to right, so "%2541" becomes "%41" and is not decoded again. A '%'
// without two hex digits after it fails the whole text instead of being kept literally.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the '%' is at index 1 and 1 + 2 reaches the
    // size 3, so decoding fails before text[i + 2] is read.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Needed because the redirect page shows a location built from the request target, and lexical
// lets '<', '&' and quotes through: "/a<b" is written as "/a&lt;b".
std::string escapedHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out.push_back(c);
    }
  }
  return out;
}

// The fixed HTML page of a refusal or redirect; the body only where `includeBody`.
Awaitable<void> sendErrorPage(std::shared_ptr<PreviewFrameSink> sink, std::int64_t id, int status,
                              std::string_view message, std::optional<PreviewHeader> extra,
                              bool includeBody) {
  const std::string page =
      "<!doctype html><html lang=\"zh\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>" +
      std::to_string(status) +
      "</title><body style=\"font:16px -apple-system,sans-serif;padding:24px;color:#333\"><p>" +
      escapedHTML(message) + "</p></body></html>";
  std::vector<PreviewHeader> headers{{"content-type", "text/html; charset=utf-8"},
                                     {"cache-control", "no-store"}};
  if (extra) {
    headers.push_back(*extra);
  }
  auto head = Frame::response(id, status, std::move(headers));
  const bool headSent = co_await sink->send(std::move(head));
  // Once the sink has refused a frame, the rest of the answer is dropped, the end frame included.
  if (!headSent) {
    co_return;
  }
  if (includeBody) {
    const std::vector<std::uint8_t> bytes(page.begin(), page.end());
    for (auto &frame : Frame::dataFrames(id, bytes, StaticDirectoryOrigin::chunkBytes)) {
      const bool sent = co_await sink->send(std::move(frame));
      if (!sent) {
        co_return;
      }
    }
  }
  // Sent with or without a body, so a HEAD request gets the head followed directly by the end.
  auto end = Frame::end(id);
  co_await sink->send(std::move(end));
}

// What a request resolved to on disk.
struct Found {
  enum class Kind { file, redirect, notFound } kind = Kind::notFound;
  std::shared_ptr<System::RegularFile> file;
  std::string name;
  std::string location;
};

// The folder that stands at `path` now, reached from "/" through no link: a folder rebuilt
// there (removed and made anew) is the one served, one moved away is not followed.
std::optional<FileDescriptor> openFolderAt(const std::string &path) {
  System::OpenOutcome top = System::openDirectory("/");
  if (!top.entry || top.entry->type != System::OpenedEntry::Type::directory) {
    return std::nullopt;
  }
  // The path is opened relative to the descriptor of "/", so its leading slashes go: "/srv/site"
  // becomes "srv/site".
  std::string_view relative(path);
  while (!relative.empty() && relative.front() == '/') {
    relative.remove_prefix(1);
  }
  System::OpenOutcome folder = System::openBeneath(top.entry->descriptor, std::string(relative));
  if (!folder.entry || folder.entry->type != System::OpenedEntry::Type::directory) {
    return std::nullopt;
  }
  return std::move(folder.entry->descriptor);
}

// Opens what the target names beneath the shared folder, following no link; blocking.
Found openTarget(const std::string &rootPath, const StaticDirectoryOrigin::Lexical &lexical) {
  Found found;
  std::optional<FileDescriptor> folder = openFolderAt(rootPath);
  if (!folder) {
    return found;
  }
  // Both the target and its index page are opened beneath this one descriptor, so a folder
  // replaced at the path in between does not mix old and new content in one answer.
  const FileDescriptor &root = *folder;
  System::OpenOutcome opened = System::openBeneath(root, lexical.relative);
  if (!opened.entry) {
    return found;
  }
  using Type = System::OpenedEntry::Type;
  if (opened.entry->type == Type::regular) {
    // If regularFile yields nothing, found keeps its default kind and the request ends as a 404.
    if (auto file = System::regularFile(std::move(*opened.entry))) {
      found.kind = Found::Kind::file;
      found.file = std::make_shared<System::RegularFile>(std::move(*file));
      const auto slash = lexical.relative.rfind('/');
      found.name =
          slash == std::string::npos ? lexical.relative : lexical.relative.substr(slash + 1);
    }
    return found;
  }
  if (opened.entry->type != Type::directory) {
    return found;
  }
  // A directory asked for without a trailing slash is redirected, because a browser resolves the
  // page's relative links against the last slash: from "/docs", "a.css" would be looked up as
  // "/a.css" instead of "/docs/a.css".
  if (lexical.rawPath.empty() || lexical.rawPath.back() != '/') {
    // Leading slashes are cut down to one, since a browser reads a location starting with "//" as
    // naming another host: "//a/b" gives "/a/b/". The raw path is used so that escapes stay
    // encoded: "/my%20docs?x=1" gives "/my%20docs/?x=1".
    std::string_view rest(lexical.rawPath);
    while (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
    }
    found.kind = Found::Kind::redirect;
    found.location = "/" + std::string(rest) + "/" + lexical.query;
    return found;
  }
  const std::string index =
      lexical.relative.empty() ? std::string("index.html") : lexical.relative + "/index.html";
  System::OpenOutcome page = System::openBeneath(root, index);
  if (page.entry && page.entry->type == Type::regular) {
    if (auto file = System::regularFile(std::move(*page.entry))) {
      found.kind = Found::Kind::file;
      found.file = std::make_shared<System::RegularFile>(std::move(*file));
      found.name = "index.html";
    }
  }
  return found;
}

} // namespace

StaticDirectoryOrigin::StaticDirectoryOrigin(Executor executor, std::shared_ptr<const Root> root,
                                             std::shared_ptr<PreviewFrameSink> sink)
    : executor_(std::move(executor)), root_(std::move(root)), sink_(std::move(sink)) {}

// A running answer holds a weak pointer to the origin, so it does not keep it alive. By now that
// pointer no longer locks, and a cancelled answer that unwinds leaves the maps alone.
StaticDirectoryOrigin::~StaticDirectoryOrigin() { tasks_.cancel(); }

std::shared_ptr<StaticDirectoryOrigin>
StaticDirectoryOrigin::create(Executor executor, const std::string &directory,
                              std::shared_ptr<PreviewFrameSink> sink) {
  // Stays null when the directory cannot be opened or its path cannot be found. The origin is made
  // all the same, and respond then answers GET and HEAD with a 404.
  std::shared_ptr<Root> root;
  System::OpenOutcome opened = System::openDirectory(directory);
  if (opened.entry && opened.entry->type == System::OpenedEntry::Type::directory) {
    if (auto path = System::finalPathOfDescriptor(opened.entry->descriptor.get())) {
      root = std::make_shared<Root>();
      root->path = std::move(*path);
    }
  }
  return std::shared_ptr<StaticDirectoryOrigin>(
      new StaticDirectoryOrigin(std::move(executor), std::move(root), std::move(sink)));
}

std::string StaticDirectoryOrigin::contentType(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot at the start of the name does not begin an extension: ".html" gets the fallback type,
  // while "a.tar.gz" is looked up as "gz".
  if (dot != std::string_view::npos && dot > 0) {
    if (auto type = MediaType::webContentType(name.substr(dot + 1))) {
      return *type;
    }
  }
  return "application/octet-stream";
}

// Splits a request target into the path to open and the raw parts a redirect needs, without
// touching the disk. "/a%20b/./c?x=1#top" gives relative "a b/c", rawPath "/a%20b/./c" and query
// "?x=1"; "/" gives an empty relative, the folder itself.
std::optional<StaticDirectoryOrigin::Lexical>
StaticDirectoryOrigin::lexical(std::string_view target) {
  // Only visible ASCII: a raw control byte, blank or non-ASCII byte would be copied into the
  // location of a redirect (CR/LF there would add header lines).
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) {
      return std::nullopt;
    }
  }
  // Fragment and query are cut off before decoding, so an encoded "%23" or "%3F" stays part of the
  // file name.
  std::string_view rest = target.substr(0, target.find('#'));
  Lexical out;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    out.query = std::string(rest.substr(question));
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest.front() != '/') {
    return std::nullopt;
  }
  out.rawPath = std::string(rest);
  auto decoded = percentDecoded(rest);
  // Checked again after decoding, because escapes can bring in bytes the first loop never saw:
  // "%00" passes it as three visible characters but would end a C string path early.
  if (!decoded || !text::isValidUTF8(*decoded) || decoded->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> kept;
  // Splitting follows decoding, so "%2F" separates pieces like a plain slash and "%2e%2e" is seen
  // as "..". Any piece starting with a dot, other than "." itself, is refused, which covers both
  // ".." and hidden names such as ".git".
  for (const auto &piece : text::splitDroppingEmpty(*decoded, "/")) {
    if (piece == ".") {
      continue;
    }
    if (piece.front() == '.' || piece.find('\\') != std::string::npos) {
      return std::nullopt;
    }
    kept.push_back(piece);
  }
  out.relative = text::joined(kept, '/');
  return out;
}

// Sends a refusal in a task of its own, so that receive returns without waiting for the sink.
void StaticDirectoryOrigin::refuseLater(PreviewTunnelFrame frame, const char *name) {
  // Past the bound the refusal is not sent: the flooding peer waits on its own time-out.
  if (*refusalsSending_ >= maxRefusalsSending) {
    return;
  }
  // Shared so that the lambda stays copyable although RefusalSent is not. The count drops when the
  // last copy of the lambda is gone, whether the send finished or was cancelled.
  auto sent = std::make_shared<RefusalSent>(refusalsSending_);
  auto refuse = [sink = sink_, frame = std::move(frame), sent]() -> Awaitable<void> {
    co_await sink->send(frame);
  };
  tasks_.spawn(executor_, std::move(refuse), name);
}

Awaitable<void> StaticDirectoryOrigin::receive(PreviewTunnelFrame frame) {
  if (isShutDown_) {
    co_return;
  }
  const std::int64_t id = frame.id;
  switch (frame.kind) {
  case Frame::Kind::request: {
    if (auto running = responders_.find(id); running != responders_.end()) {
      running->second.task.cancel();
      responders_.erase(running);
    }
    std::erase_if(waiting_, [id](const Waiting &each) { return each.id == id; });
    // A slot can be free while requests still wait, because responderFinished merely posts the
    // refill. A newcomer then queues behind them instead of overtaking.
    if (responders_.size() >= maxOpenRequests || !waiting_.empty()) {
      if (waiting_.size() >= maxWaitingRequests) {
        refuseLater(Frame::error(id, std::string(tooManyRequests)), "static-origin-refusal");
      } else {
        // Those that came first go first.
        waiting_.push_back({id, std::move(frame.method), std::move(frame.path)});
      }
      startWaiting();
      co_return;
    }
    answer(id, std::move(frame.method), std::move(frame.path));
    co_return;
  }
  case Frame::Kind::abort:
    // A request still waiting is dropped without any frame being sent for it.
    std::erase_if(waiting_, [id](const Waiting &each) { return each.id == id; });
    if (auto running = responders_.find(id); running != responders_.end()) {
      // The handle is copied out because erase destroys the entry holding it. With the entry gone,
      // responderFinished finds nothing for this id and posts no refill, so startWaiting is called
      // here.
      TaskHandle task = running->second.task;
      responders_.erase(running);
      task.cancel();
      startWaiting();
    }
    co_return;
  case Frame::Kind::webSocketOpen:
    refuseLater(Frame::webSocketClose(id, 1011, std::string(noWebSocket)),
                "static-origin-websocket");
    co_return;
  default:
    co_return;
  }
}

void StaticDirectoryOrigin::startWaiting() {
  while (!isShutDown_ && !waiting_.empty() && responders_.size() < maxOpenRequests) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    answer(next.id, std::move(next.method), std::move(next.target));
  }
}

void StaticDirectoryOrigin::answer(std::int64_t id, std::string method, std::string target) {
  // Tells apart two answers with the same id. If id 7 runs as serial 3 and is replaced by serial
  // 4, the late report (7, 3) does not match the stored 4 and leaves the new entry in place.
  const std::uint64_t serial = ++nextSerial_;
  std::weak_ptr<StaticDirectoryOrigin> weak = weak_from_this();
  auto answer = [weak, id, serial, method = std::move(method), target = std::move(target),
                 root = root_, sink = sink_]() -> Awaitable<void> {
    // Reports from its destructor, so the slot is freed however the coroutine ends: by return, by
    // exception or by cancellation.
    struct Finished {
      std::weak_ptr<StaticDirectoryOrigin> weak;
      std::int64_t id;
      std::uint64_t serial;
      ~Finished() {
        if (auto self = weak.lock()) {
          self->responderFinished(id, serial);
        }
      }
    } finished{weak, id, serial};
    co_await respond(id, method, target, root, sink);
  };
  TaskHandle task = tasks_.spawn(executor_, std::move(answer), "static-origin-request");
  // An answer that has finished by now reported before it had an entry. Storing it would occupy a
  // slot that no later report frees.
  if (!task.isFinished()) {
    responders_[id] = Responder{serial, task};
  }
}

void StaticDirectoryOrigin::responderFinished(std::int64_t id, std::uint64_t serial) {
  auto found = responders_.find(id);
  if (found != responders_.end() && found->second.serial == serial) {
    responders_.erase(found);
    if (!waiting_.empty()) {
      // Posted: this runs while the finished answer's coroutine is being torn down.
      std::weak_ptr<StaticDirectoryOrigin> weak = weak_from_this();
      boost::asio::post(executor_, [weak] {
        if (auto self = weak.lock()) {
          self->startWaiting();
        }
      });
    }
  }
}

Awaitable<void> StaticDirectoryOrigin::shutdown() {
  // Keeps the origin alive until its tasks have ended, even if the caller lets go of it meanwhile.
  auto self = shared_from_this();
  if (isShutDown_) {
    co_return;
  }
  isShutDown_ = true;
  // Cleared before the tasks are stopped, so that answers ending below find no entry and post no
  // refill.
  responders_.clear();
  waiting_.clear();
  co_await tasks_.shutdown();
}

Awaitable<void> StaticDirectoryOrigin::respond(std::int64_t id, std::string method,
                                               std::string target, std::shared_ptr<const Root> root,
                                               std::shared_ptr<PreviewFrameSink> sink) {
  const std::string upper = text::asciiUppercased(method);
  std::optional<PreviewHeader> noHeader;
  if (upper != "GET" && upper != "HEAD") {
    std::optional<PreviewHeader> allow = PreviewHeader{"allow", "GET, HEAD"};
    co_await sendErrorPage(sink, id, 405, methodMessage, std::move(allow), true);
    co_return;
  }
  const bool includeBody = upper == "GET";
  if (!root) {
    co_await sendErrorPage(sink, id, 404, folderGoneMessage, noHeader, includeBody);
    co_return;
  }
  auto parsed = lexical(target);
  Found found;
  // A target that lexical refuses leaves found at notFound, so it gets the same 404 as a missing
  // file.
  if (parsed) {
    // The lambda owns copies of the root pointer and the parsed target, so the blocking work does
    // not refer to this coroutine's locals.
    auto open = [root, lexical = *parsed] { return openTarget(root->path, lexical); };
    found = co_await runBlocking(std::move(open));
  }
  switch (found.kind) {
  case Found::Kind::notFound:
    co_await sendErrorPage(sink, id, 404, notFoundMessage, noHeader, includeBody);
    co_return;
  case Found::Kind::redirect: {
    const std::string moved = "已移动到 " + found.location;
    std::optional<PreviewHeader> location = PreviewHeader{"location", found.location};
    co_await sendErrorPage(sink, id, 301, moved, std::move(location), includeBody);
    co_return;
  }
  case Found::Kind::file:
    break;
  }

  // No length is announced; the end frame marks where the body stops. For a directory the type
  // comes from "index.html", the name openTarget reports.
  auto head = Frame::response(id, 200,
                              {{"content-type", contentType(found.name)},
                               {"cache-control", "no-cache"},
                               {"x-content-type-options", "nosniff"}});
  const bool headSent = co_await sink->send(std::move(head));
  if (!headSent) {
    co_return;
  }
  if (!includeBody) {
    auto end = Frame::end(id);
    co_await sink->send(std::move(end));
    co_return;
  }
  std::shared_ptr<System::RegularFile> file = found.file;
  // Advances by the bytes actually read, so a short read leaves no gap. Each chunk is sent before
  // the next is read, which keeps one chunk at a time in memory however large the file is.
  std::uint64_t offset = 0;
  for (;;) {
    // A cancelled answer (abort, replacement, shutdown) throws out of the next wait, before
    // the next read and before `end`.
    auto read = [file, offset] { return System::readAt(*file, offset, chunkBytes); };
    std::optional<std::string> chunk = co_await runBlocking(std::move(read));
    if (!chunk) {
      // The 200 head has already gone out, so a failed read can no longer become an error page and
      // is reported as an error frame.
      auto failed = Frame::error(id, std::string(readFailed));
      co_await sink->send(std::move(failed));
      co_return;
    }
    if (chunk->empty()) {
      // An empty chunk is the end of the file, but a cancelled answer must not send its end frame:
      // the id may already belong to a newer request, whose answer that frame would appear to
      // finish.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        co_return;
      }
      auto end = Frame::end(id);
      co_await sink->send(std::move(end));
      co_return;
    }
    offset += chunk->size();
    auto data = Frame::data(id, std::vector<std::uint8_t>(chunk->begin(), chunk->end()));
    const bool sent = co_await sink->send(std::move(data));
    if (!sent) {
      co_return;
    }
  }
}

} // namespace kestro
