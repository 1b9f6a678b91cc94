// The forwarder's header rules: which requests carry no body, how the local request is built,
// how response headers are rewritten for the phone, and the texts of failed requests.

#include <algorithm>

#include "agent_core/previews/LocalHTTPForwarder.hpp"
#include "agent_core/previews/PreviewLoopback.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// Returns a view into the argument, which must outlive it. Only spaces and tabs go; a CR or LF
// stays for the callers' own checks to meet.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The token characters of HTTP, spelled out as ranges so that the locale plays no part. '=' is not
// among them, which `startsCookie` relies on to find the end of a cookie name.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

// Shared by `expectsNoBody` and `makeURLRequest`, so a method that does not wait for a body does
// not carry one either. DELETE is not listed and therefore waits for its `end` frame.
bool isBodilessMethod(std::string_view method) {
  const std::string upper = text::asciiUppercased(method);
  return upper == "GET" || upper == "HEAD" || upper == "OPTIONS" || upper == "TRACE";
}

bool isSafeValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end before
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Sets `name` (any letter case) to `value`: the first field of that name takes the value and
// later ones go; a name not present is appended.
void setField(std::vector<PreviewHeader> &headers, const std::string &name, std::string value) {
  // Names are compared in lower case, but the field is written as `name` spells it: setting
  // "Origin" over "ORIGIN" leaves "Origin".
  const std::string key = text::asciiLowercased(name);
  bool found = false;
  std::vector<PreviewHeader> out;
  for (auto &header : headers) {
    if (text::asciiLowercased(header.name) == key) {
      if (!found) {
        out.push_back({name, value});
        found = true;
      }
      continue;
    }
    out.push_back(std::move(header));
  }
  if (!found) {
    out.push_back({name, std::move(value)});
  }
  headers = std::move(out);
}

} // namespace

bool LocalHTTPForwarder::isToken(std::string_view text) {
  // The empty text needs its own test, since all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Fields that concern a single connection and are not passed on in either direction. The names are
// lower case, so callers lower-case theirs before looking them up.
const std::set<std::string> &LocalHTTPForwarder::hopByHopHeaders() {
  static const std::set<std::string> names = {"connection", "keep-alive", "transfer-encoding",
                                              "upgrade",    "te",         "trailer"};
  return names;
}

// Decides whether `receive` starts a request at once or holds it until `end`. A POST with
// "Content-Length: 0" starts at once; one without the field waits, and so does one saying "00",
// because the value is compared as text.
bool LocalHTTPForwarder::expectsNoBody(std::string_view method,
                                       const std::vector<PreviewHeader> &headers) {
  if (isBodilessMethod(method)) {
    return true;
  }
  return std::any_of(headers.begin(), headers.end(), [](const PreviewHeader &header) {
    return text::asciiLowercased(header.name) == "content-length" && trimmed(header.value) == "0";
  });
}

// Collects the field names a Connection header declares to be for this connection only. "close,
// X-Trace" gives {"close", "x-trace"}, and the callers then drop X-Trace too.
std::set<std::string>
LocalHTTPForwarder::connectionListed(const std::vector<PreviewHeader> &headers) {
  std::set<std::string> listed;
  for (const auto &header : headers) {
    if (text::asciiLowercased(header.name) != "connection") {
      continue;
    }
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // With no comma left, substr takes the whole remainder and the loop ends below. Empty
      // pieces, as in "close,,te", are skipped.
      const std::string_view piece = trimmed(rest.substr(0, comma));
      if (!piece.empty()) {
        listed.insert(text::asciiLowercased(piece));
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return listed;
}

std::optional<LocalHTTPForwarder::LocalRequest>
LocalHTTPForwarder::makeURLRequest(const std::string &method, const std::string &path,
                                   const std::vector<PreviewHeader> &headers,
                                   std::vector<std::uint8_t> body, int port) {
  // Only tests that the path gives a loopback URL; the target itself is cut from the path text
  // below.
  if (!PreviewLoopback::url("http", port, path)) {
    return std::nullopt;
  }
  LocalRequest request;
  request.method = method;
  // "/a?b=1#top" becomes "/a?b=1"; without a '#' the whole path is kept.
  request.target = path.substr(0, path.find('#'));
  const std::set<std::string> listed = connectionListed(headers);
  std::vector<std::string> cookies;
  const std::string portText = std::to_string(port);
  for (const auto &header : headers) {
    const std::string name = text::asciiLowercased(header.name);
    // Besides connection-bound fields, this drops names starting with ':', which HTTP/2 uses for
    // pseudo-headers, and fields that are set anew on this side: Host and Accept-Encoding below,
    // the length with the framing.
    if (name.starts_with(':') || hopByHopHeaders().count(name) > 0 || name.starts_with("proxy-") ||
        listed.count(name) > 0 || name == "host" || name == "content-length" ||
        name == "accept-encoding" || name == "expect") {
      continue;
    }
    if (name == "cookie") {
      // Cookies may arrive as several fields; they are gathered so that "a=1" and "b=2" go out as
      // one "a=1; b=2".
      cookies.push_back(header.value);
    } else if (name == "origin") {
      // Rewritten only when the phone sent one. It then agrees with the Host set below, for
      // servers that compare the two.
      setField(request.headers, "Origin", "http://localhost:" + portText);
    } else {
      request.headers.push_back(header);
    }
  }
  if (!cookies.empty()) {
    std::string joined;
    for (const auto &cookie : cookies) {
      joined += (joined.empty() ? "" : "; ") + cookie;
    }
    setField(request.headers, "Cookie", joined);
  }
  // Asks for an unencoded body, because `responseHeaders` drops Content-Encoding and the phone
  // could not tell how to decode it.
  setField(request.headers, "Accept-Encoding", "identity");
  setField(request.headers, "Host", "localhost:" + portText);
  // A bodiless method leaves `body` unset, while a POST that sent nothing has an empty one.
  if (!isBodilessMethod(method)) {
    request.body = std::move(body);
  }
  return request;
}

std::optional<std::string>
LocalHTTPForwarder::requestProblem(const std::vector<PreviewHeader> &received,
                                   const LocalRequest &request) {
  // The target goes on the request line as it is: visible ASCII only, in origin-form.
  const std::string &target = request.target;
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
  // bound, otherwise the upper one.
  if (target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return std::string(badPath);
  }
  if (!isToken(request.method)) {
    return std::string(badHeaders);
  }
  // A line break inside a name or value would start another header line at the local server.
  for (const auto &header : request.headers) {
    if (!isToken(header.name) || !isSafeValue(header.value)) {
      return std::string(badHeaders);
    }
  }
  // Framing the phone stated ambiguously is refused rather than guessed at.
  std::optional<std::string> length;
  bool chunked = false;
  // Reads the phone's headers, since `makeURLRequest` has already removed both framing fields from
  // the built request.
  for (const auto &header : received) {
    const std::string name = text::asciiLowercased(header.name);
    if (name == "transfer-encoding") {
      chunked = true;
    } else if (name == "content-length") {
      const std::string_view value = trimmed(header.value);
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::string(badHeaders);
      }
      // Repeated lengths are compared as text: "5" twice passes, "5" with "05" is refused.
      if (length && *length != value) {
        return std::string(badHeaders);
      }
      length = std::string(value);
    }
  }
  if (chunked && length) {
    return std::string(badHeaders);
  }
  return std::nullopt;
}

std::vector<PreviewHeader>
LocalHTTPForwarder::responseHeadersFromFields(const std::vector<PreviewHeader> &fields, int port) {
  std::vector<PreviewHeader> sorted = fields;
  // Stability matters for repeated names: several Set-Cookie fields keep the server's order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PreviewHeader &a, const PreviewHeader &b) {
                     return text::asciiLowercased(a.name) < text::asciiLowercased(b.name);
                   });
  return responseHeaders(sorted, port);
}

// Names go out in lower case, and a field that fails a check is left out without failing the
// response.
std::vector<PreviewHeader>
LocalHTTPForwarder::responseHeaders(const std::vector<PreviewHeader> &pairs, int port) {
  const std::set<std::string> listed = connectionListed(pairs);
  std::vector<PreviewHeader> out;
  for (const auto &pair : pairs) {
    const std::string name = text::asciiLowercased(pair.name);
    // Nothing that could split a header line travels on.
    if (!isToken(name) || !isSafeValue(pair.value)) {
      continue;
    }
    if (hopByHopHeaders().count(name) > 0 || name.starts_with("proxy-") || listed.count(name) > 0 ||
        name == "content-encoding" || name == "content-length") {
      continue;
    }
    if (name == "set-cookie") {
      for (auto &cookie : splitSetCookie(pair.value)) {
        out.push_back({"set-cookie", std::move(cookie)});
      }
    } else if (name == "location") {
      out.push_back({"location", rewriteLocation(pair.value, port)});
    } else {
      out.push_back({name, pair.value});
    }
  }
  return out;
}

// Tells whether a cookie begins at `at`: optional blanks, then a token directly followed by '='. "
// b=2" does; " 21 Oct" does not, since a space follows the token.
bool LocalHTTPForwarder::startsCookie(std::string_view characters, std::size_t at) {
  std::size_t i = at;
  while (i < characters.size() && (characters[i] == ' ' || characters[i] == '\t')) {
    ++i;
  }
  if (i >= characters.size()) {
    return false;
  }
  const std::size_t start = i;
  while (i < characters.size() && isTokenChar(characters[i])) {
    ++i;
  }
  return i > start && i < characters.size() && characters[i] == '=';
}

// Splits cookies that were joined into one value with commas. A comma separates only where
// `startsCookie` agrees, so "a=1; Path=/, b=2" gives two cookies while the comma after the weekday
// in an Expires attribute stays.
std::vector<std::string> LocalHTTPForwarder::splitSetCookie(std::string_view value) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t k = 0; k < value.size(); ++k) {
    if (value[k] == ',' && startsCookie(value, k + 1)) {
      pieces.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before reuse.
      current.clear();
    } else {
      current += value[k];
    }
  }
  // The last piece has no comma after it. An empty piece, as before the comma in ", a=1", is
  // dropped below.
  pieces.push_back(std::move(current));
  std::vector<std::string> out;
  for (const auto &piece : pieces) {
    const std::string_view kept = trimmed(piece);
    if (!kept.empty()) {
      out.emplace_back(kept);
    }
  }
  return out;
}

// Turns an absolute redirect to the previewed port into a path, so that the browser stays on the
// preview's own host. Redirects elsewhere come back unchanged.
std::string LocalHTTPForwarder::rewriteLocation(std::string_view value, int port) {
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    const std::string prefix = "http://" + std::string(host) + ":" + std::to_string(port);
    // Only the prefix is compared without letter case; the rest keeps its spelling. The size test
    // keeps a shorter value from being compared.
    if (value.size() < prefix.size() ||
        text::asciiLowercased(value.substr(0, prefix.size())) != prefix) {
      continue;
    }
    std::string_view rest = value.substr(prefix.size());
    if (rest.empty()) {
      return "/";
    }
    if (rest.front() == '/') {
      // "//host/x" (or "/\host") would name another host to the browser: one slash only.
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
      }
      return "/" + std::string(rest);
    }
    if (rest.front() == '?' || rest.front() == '#') {
      return "/" + std::string(rest);
    }
  }
  return std::string(value);
}

std::string LocalHTTPForwarder::failureMessage(Failure failure, int port) {
  const std::string p = std::to_string(port);
  switch (failure) {
  case Failure::timedOut:
    return "本机 " + p + " 端口响应超时";
  case Failure::cannotConnect:
    return "本机 " + p + " 端口没有响应";
  case Failure::connectionLost:
    return "本机 " + p + " 端口的连接中断了";
  case Failure::noResponse:
    return "本机 " + p + " 端口没有返回响应";
  case Failure::notHTTP:
    return "本机 " + p + " 端口返回的不是 HTTP 响应";
  case Failure::other:
    // Leaves the switch for the general text below.
    break;
  }
  return "转发到本机 " + p + " 端口失败";
}

} // namespace kestro
