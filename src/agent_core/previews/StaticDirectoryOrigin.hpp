#pragma once

// The tunnel handler of a folder preview: answers GET and HEAD with the folder's files, serves
// `index.html` for a folder asked with a trailing slash, redirects one asked without, and
// answers 404 to everything that would leave the folder, name a hidden entry or go through a
// link. Every other method gets 405, a WebSocket open a close.
//
// The folder's path is resolved once, at construction (links followed). Each request opens the
// folder standing at that path then, reached from "/" through no link, and the file beneath it
// in one step that follows no link and never leaves it (so a link swapped in after a check
// changes nothing), without blocking on a FIFO; what was opened is then judged by `fstat`. A
// folder rebuilt at the path is served; one moved away is not followed. Opens and reads run on
// the blocking pool, files stream in pieces of 256 KiB.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/previews/PreviewTunnelHandler.hpp"
#include "async/Async.hpp"
#include "async/TaskHandle.hpp"
#include "async/TaskScope.hpp"

namespace kestro {

class StaticDirectoryOrigin : public PreviewTunnelHandler,
                              public std::enable_shared_from_this<StaticDirectoryOrigin> {
public:
  static constexpr std::size_t chunkBytes = 262'144;
  static constexpr std::string_view notFoundMessage = "找不到这个文件。";
  static constexpr std::string_view folderGoneMessage = "分享的目录已经不存在了。";
  static constexpr std::string_view methodMessage = "静态目录只支持 GET 和 HEAD。";
  static constexpr std::string_view readFailed = "读取文件失败";
  static constexpr std::string_view noWebSocket = "静态目录不支持 WebSocket";
  // Answers running at once on one connection: each holds its file open while the connection
  // takes its pieces. Requests beyond them (a page that asks for many files at once) wait their
  // turn; past the bound of those waiting a request is refused with an error frame.
  static constexpr std::size_t maxOpenRequests = 64;
  static constexpr std::size_t maxWaitingRequests = 256;
  // Refusals under way at once; one past that is not sent.
  static constexpr std::size_t maxRefusalsSending = 64;
  static constexpr std::string_view tooManyRequests = "同时打开的请求太多";

  // Resolves the folder's path (links in it followed); a folder that cannot be opened answers
  // every request with 404.
  static std::shared_ptr<StaticDirectoryOrigin>
  create(Executor executor, const std::string &directory, std::shared_ptr<PreviewFrameSink> sink);
  ~StaticDirectoryOrigin() override;

  boost::asio::awaitable<void> receive(PreviewTunnelFrame frame) override;
  boost::asio::awaitable<void> shutdown() override;

  // The content type of a file name by its lower-cased extension.
  static std::string contentType(std::string_view path);

  // What a request target names before anything is opened.
  struct Lexical {
    // Beneath the folder, "/"-joined, no empty, "." or hidden piece; empty for the folder.
    std::string relative;
    // The target's path as received (still percent-encoded), and "?" + query or empty.
    std::string rawPath;
    std::string query;
  };
  // None when the target must be answered with 404 whatever the folder holds.
  static std::optional<Lexical> lexical(std::string_view target);

  std::size_t runningCount() const { return responders_.size(); }
  std::size_t waitingCount() const { return waiting_.size(); }

private:
  struct Root;
  struct Responder {
    std::uint64_t serial = 0;
    TaskHandle task;
  };
  struct Waiting {
    std::int64_t id;
    std::string method;
    std::string target;
  };

  StaticDirectoryOrigin(Executor executor, std::shared_ptr<const Root> root,
                        std::shared_ptr<PreviewFrameSink> sink);

  void responderFinished(std::int64_t id, std::uint64_t serial);
  void answer(std::int64_t id, std::string method, std::string target);
  // Starts waiting requests while places are free.
  void startWaiting();
  // Sends a refusal apart from the frame that caused it, within the bound of those under way.
  void refuseLater(PreviewTunnelFrame frame, const char *name);
  static Awaitable<void> respond(std::int64_t id, std::string method, std::string target,
                                 std::shared_ptr<const Root> root,
                                 std::shared_ptr<PreviewFrameSink> sink);

  Executor executor_;
  std::shared_ptr<const Root> root_;
  std::shared_ptr<PreviewFrameSink> sink_;
  std::map<std::int64_t, Responder> responders_;
  // In arrival order.
  std::deque<Waiting> waiting_;
  std::uint64_t nextSerial_ = 0;
  TaskScope tasks_;
  std::shared_ptr<std::size_t> refusalsSending_ = std::make_shared<std::size_t>(0);
  bool isShutDown_ = false;
};

} // namespace kestro
