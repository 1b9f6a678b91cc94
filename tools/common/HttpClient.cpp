/*
 * Runs one HTTP exchange as a coroutine and builds the URLs that callers use. httpExchange first
 * has parseTarget check and split the URL, then resolves, connects, writes and reads in turn,
 * turning an error at any of these steps into an HttpClientError that names the step. The URL
 * helpers share no state with it and do no network work.
 */
#include "common/HttpClient.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "util/NetRules.hpp"
#include "util/Text.hpp"

namespace kestro::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so each step
// can add its own text.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t maxAnswerBody = 64 * 1024 * 1024;

struct Target {
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string path;
};

Target parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    throw HttpClientError("not a URL: " + std::string(url));
  }
  // Checked before any name is resolved, so a URL for another host causes no network traffic.
  if (!isLoopbackHTTP(url)) {
    throw HttpClientError("only http URLs on this computer (localhost, 127.x.x.x, [::1]) are "
                          "supported: " +
                          std::string(url));
  }
  Target target;
  target.host = parsed->host_address();
  target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  target.hostHeader = parsed->encoded_host_and_port();
  target.path = parsed->encoded_path();
  if (target.path.empty()) {
    target.path = "/";
  }
  if (parsed->has_query()) {
    target.path += "?" + std::string(parsed->encoded_query());
  }
  return target;
}

std::string failure(std::string_view step, const boost::system::error_code &ec) {
  return std::string(step) + " failed: " + ec.message();
}

} // namespace

std::optional<std::string> HttpResponse::header(std::string_view lowerCaseName) const {
  auto found = headers.find(std::string(lowerCaseName));
  if (found == headers.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool isLoopbackHTTP(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && text::asciiLowercased(parsed->scheme()) == "http" && parsed->has_authority() &&
         net::isLoopbackHost(parsed->host_address());
}

std::string appendingPath(std::string_view base, const std::vector<std::string> &segments,
                          const std::map<std::string, std::string> &query) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) {
    throw HttpClientError("not a URL: " + std::string(base));
  }
  boost::urls::url url(*parsed);
  auto path = url.segments();
  // A trailing slash shows up as an empty last segment; without removing it, "/a/" plus "b" would
  // give "/a//b".
  if (!path.empty() && path.back().empty()) {
    path.pop_back();
  }
  if (path.empty()) {
    url.set_path_absolute(true);
  }
  for (const auto &segment : segments) {
    path.push_back(segment);
  }
  for (const auto &[name, value] : query) {
    // Replaces a parameter of the same name already in `base` rather than adding a second one.
    url.params().set(name, value);
  }
  return std::string(url.buffer());
}

std::string webSocketURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    throw HttpClientError("not a URL: " + std::string(text));
  }
  boost::urls::url url(*parsed);
  url.set_scheme(text::asciiLowercased(url.scheme()) == "http" ? "ws" : "wss");
  return std::string(url.buffer());
}

// Takes the call by value because the coroutine starts when awaited and must own its data across
// suspensions.
asio::awaitable<HttpResponse> httpExchange(HttpCall call) {
  Target target = parseTarget(call.url);
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, asTuple);
  if (resolveError) {
    throw HttpClientError(failure("resolve", resolveError));
  }

  beast::tcp_stream stream(executor);
  // This deadline covers connecting; it is set anew below for the write and the read together.
  stream.expires_after(call.timeout);
  auto [connectError, endpoint] = co_await stream.async_connect(endpoints, asTuple);
  if (connectError) {
    throw HttpClientError(failure("connect to " + call.url, connectError));
  }
  boost::system::error_code noDelayError;
  stream.socket().set_option(tcp::no_delay(true), noDelayError);

  http::request<http::string_body> request{http::string_to_verb(call.method), target.path, 11};
  if (request.method() == http::verb::unknown) {
    request.method_string(call.method);
  }
  request.set(http::field::host, target.hostHeader);
  request.set(http::field::connection, "close");
  // Applied after Host and Connection, so a caller's header of the same name replaces them.
  for (const auto &[name, value] : call.headers) {
    request.set(name, value);
  }
  if (call.body) {
    request.set(http::field::content_type, call.contentType);
    request.body() = *call.body;
  }
  // Derives Content-Length from the body, so it has to follow the body assignment.
  request.prepare_payload();

  stream.expires_after(call.timeout);
  auto [writeError, written] = co_await http::async_write(stream, request, asTuple);
  if (writeError) {
    throw HttpClientError(failure("write", writeError));
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxAnswerBody);
  // An answer to HEAD may declare a length but carries no body; without this the read would wait
  // for bytes that do not come.
  if (request.method() == http::verb::head) {
    parser.skip(true);
  }
  auto [readError, read] = co_await http::async_read(stream, buffer, parser, asTuple);
  if (readError) {
    throw HttpClientError(failure("read", readError));
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);

  HttpResponse response;
  response.status = static_cast<int>(parser.get().result_int());
  for (const auto &field : parser.get()) {
    // A repeated header keeps its last value.
    response.headers[text::asciiLowercased(field.name_string())] = std::string(field.value());
  }
  response.body = std::move(parser.get().body());
  co_return response;
}

} // namespace kestro::sim
