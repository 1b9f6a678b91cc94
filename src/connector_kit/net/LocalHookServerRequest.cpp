// Reading one request of the loopback HTTP server: the head parsed and checked on its own (a
// pure function), then the body. The parser is strict wherever leniency would let two readers
// of the same bytes disagree about where the request ends.

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "connector_kit/net/LocalHookServer.hpp"
#include "util/Text.hpp"

namespace kestro {

using Server = LocalHookServer;

namespace {

constexpr std::string_view badLength = "缺少或非法的 Content-Length";

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// Header values lose tabs and space separators at both ends; line breaks are kept, so a bare
// line feed inside the head stays part of the value it is in.
bool isHeaderBlank(char32_t c) { return c == U'\t' || text::isSpaceSeparator(c); }

// A header name is a token: visible ASCII without separators, so "Name :" and a folded
// continuation line are refused rather than guessed at.
bool isTokenCharacter(char c) {
  if (c >= '0' && c <= '9') {
    return true;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// Digits only: a sign, blanks or anything else make the length unusable.
std::optional<std::uint64_t> contentLength(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value;
}

// Where the head ends within `buffer`: the separator's offset, or none while it may still come.
// Throws 431 once the head cannot fit the limit any more, whatever the chunks were.
std::optional<std::size_t> headEnd(std::string_view buffer, std::size_t searchFrom) {
  const std::size_t allowed = Server::headLimit + Server::headSeparator.size();
  const std::string_view window = buffer.substr(0, std::min(buffer.size(), allowed));
  const std::size_t at = window.find(Server::headSeparator, std::min(searchFrom, window.size()));
  if (at != std::string_view::npos) {
    return at;
  }
  if (buffer.size() >= allowed) {
    throw Server::BadRequest(431, "请求头过长");
  }
  return std::nullopt;
}

} // namespace

Server::Head Server::parseHead(std::string_view headBytes, std::size_t maxBodyBytes) {
  const std::string head = text::repairedUTF8(headBytes);
  const std::vector<std::string_view> lines = split(head, "\r\n");
  const std::vector<std::string_view> parts = split(lines.front(), " ");
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/") || parts[0].empty() || parts[1].empty()) {
    throw BadRequest(400, "请求行无法解析");
  }
  Head parsed;
  Request &request = parsed.request;
  request.method = text::asciiUppercased(parts[0]);
  request.target = std::string(parts[1]);
  std::optional<std::string> lengthText;
  bool lengthsDisagree = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      continue;
    }
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || !isToken(lines[i].substr(0, colon))) {
      throw BadRequest(400, "请求头无法解析");
    }
    std::string name = text::asciiLowercased(lines[i].substr(0, colon));
    std::string value(text::trimmedWhere(lines[i].substr(colon + 1), isHeaderBlank));
    if (name == "content-length") {
      lengthsDisagree = lengthsDisagree || (lengthText && *lengthText != value);
      lengthText = value;
    }
    request.headers[std::move(name)] = std::move(value);
  }
  if (request.method != "POST") {
    throw BadRequest(405, "只支持 POST");
  }
  // The body's length is Content-Length alone: a second, different length or a transfer
  // coding would let another reader of these bytes see a different body.
  if (lengthsDisagree || request.headers.contains("transfer-encoding")) {
    throw BadRequest(400, std::string(badLength));
  }
  std::optional<std::uint64_t> length;
  if (lengthText) {
    length = contentLength(*lengthText);
  }
  if (!length) {
    throw BadRequest(400, std::string(badLength));
  }
  if (*length > maxBodyBytes) {
    throw BadRequest(413, "请求体过大");
  }
  parsed.contentLength = static_cast<std::size_t>(*length);
  request.path = request.target.substr(0, request.target.find('?'));
  return parsed;
}

Server::Request Server::parseRequest(std::string_view bytes, std::size_t maxBodyBytes) {
  std::optional<std::size_t> separator = headEnd(bytes, 0);
  if (!separator) {
    throw BadRequest(400, "请求头不完整");
  }
  Head head = parseHead(bytes.substr(0, *separator), maxBodyBytes);
  std::string_view body = bytes.substr(*separator + headSeparator.size());
  if (body.size() < head.contentLength) {
    throw BadRequest(400, "请求体不完整");
  }
  head.request.body = std::string(body.substr(0, head.contentLength));
  return std::move(head.request);
}

Awaitable<Server::Head> Server::readHead(HookTransport &transport, std::size_t maxBodyBytes,
                                         HeaderWatcher watcher) {
  std::string buffer;
  bool ended = false;
  std::optional<std::size_t> separator;
  std::size_t searched = 0;
  // Where the next line not yet shown to the watcher begins; the request line is not shown.
  std::size_t lineStart = 0;
  // Where the search for the end of that line resumes: a trickled line is not searched again.
  std::size_t lineSearch = 0;
  bool requestLineSeen = false;
  const auto watchLines = [&](std::size_t headBytes) {
    while (watcher) {
      const std::size_t end = buffer.find("\r\n", std::max(lineStart, lineSearch));
      if (end == std::string::npos || end > headBytes) {
        lineSearch = buffer.empty() ? 0 : buffer.size() - 1;
        return;
      }
      const std::string_view line = std::string_view(buffer).substr(lineStart, end - lineStart);
      lineStart = end + 2;
      if (!std::exchange(requestLineSeen, true)) {
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        continue; // refused with the whole head
      }
      const std::string value = text::repairedUTF8(line.substr(colon + 1));
      watcher(text::asciiLowercased(line.substr(0, colon)),
              std::string(text::trimmedWhere(value, isHeaderBlank)));
    }
  };
  while (!(separator = headEnd(buffer, searched))) {
    watchLines(buffer.size());
    if (ended) {
      throw BadRequest(400, "请求头不完整");
    }
    // A separator may straddle two chunks.
    searched = buffer.size() < headSeparator.size() ? 0 : buffer.size() - headSeparator.size() + 1;
    std::optional<ReceivedChunk> chunk = co_await transport.receiveChunk();
    if (!chunk) {
      throw BadRequest(400, "请求头不完整");
    }
    buffer += chunk->data;
    ended = chunk->isComplete;
  }
  watchLines(*separator);
  Head head = parseHead(std::string_view(buffer).substr(0, *separator), maxBodyBytes);
  // Bytes past the body are not kept.
  const std::size_t bodyStart = *separator + headSeparator.size();
  head.request.body =
      buffer.substr(bodyStart, std::min(buffer.size() - bodyStart, head.contentLength));
  head.ended = ended;
  co_return head;
}

Awaitable<Server::Request> Server::readBody(HookTransport &transport, Head head) {
  std::string &body = head.request.body;
  bool ended = head.ended;
  while (body.size() < head.contentLength) {
    if (ended) {
      throw BadRequest(400, "请求体不完整");
    }
    std::optional<ReceivedChunk> chunk = co_await transport.receiveChunk();
    if (!chunk) {
      throw BadRequest(400, "请求体不完整");
    }
    body.append(chunk->data, 0, std::min(chunk->data.size(), head.contentLength - body.size()));
    ended = chunk->isComplete;
  }
  co_return std::move(head.request);
}

Awaitable<Server::Request> Server::readRequest(HookTransport &transport, std::size_t maxBodyBytes) {
  Head head = co_await readHead(transport, maxBodyBytes);
  co_return co_await readBody(transport, std::move(head));
}

} // namespace kestro
