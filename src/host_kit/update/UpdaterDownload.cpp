// The updater's side of the network: the download base, the manifest and one GET.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "host_kit/update/Updater.hpp"
#include "util/BuildConfig.hpp"
#include "util/NetRules.hpp"
#include "util/Text.hpp"

namespace kestro {

namespace {

// The manifest's size is not known beforehand, so a fixed cap of 1,048,576 bytes bounds what is
// held in memory.
constexpr std::size_t maxManifestBytes = 1024 * 1024;

std::optional<std::string> value(const Environment &environment, const std::string &name) {
  auto found = environment.find(name);
  return found != environment.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

// The base with more path segments, each percent-encoded as one segment.
std::string appendSegments(const std::string &base, const std::vector<std::string> &segments) {
  boost::urls::url url(base);
  auto path = url.segments();
  // A base path ending in "/" has an empty last segment. Dropping it makes "/a" and "/a/" both
  // give "/a/release.json"; otherwise the second would give "/a//release.json".
  if (!path.empty() && path.back().empty()) {
    path.pop_back();
  }
  for (const auto &segment : segments) {
    // The encoding keeps a manifest-supplied name inside its folder level: "x/y" is added as
    // "x%2Fy", not as two segments.
    path.push_back(segment);
  }
  return std::string(url.buffer());
}

} // namespace

std::string Updater::downloadBase(const Environment &environment) {
  const std::optional<std::string> set = value(environment, "KESTRO_DOWNLOAD_BASE");
  const std::string raw = set && !set->empty() ? *set : std::string(build::downloadBaseURL);
  // An absolute URI has no fragment, so a base with "#..." is refused here, as is one without a
  // scheme.
  auto parsed = boost::urls::parse_absolute_uri(raw);
  if (!parsed || !parsed->has_authority() || parsed->host_address().empty()) {
    throw DownloadError("KESTRO_DOWNLOAD_BASE 不是有效的网址：" + raw);
  }
  // Schemes ignore letter case, so "HTTPS" is accepted; the base is still returned as it was
  // written.
  const std::string scheme = text::asciiLowercased(parsed->scheme());
  if (scheme == "https") {
    return raw;
  }
  // An unset variable is an empty optional and compares unequal to "1", so http needs the explicit
  // opt-in.
  if (scheme == "http" && value(environment, "KESTRO_ALLOW_INSECURE_DOWNLOAD") == "1") {
    if (!net::isLoopbackHost(parsed->host_address())) {
      throw DownloadError("KESTRO_DOWNLOAD_BASE 用 http 时只能指向本机（localhost、127.0.0.1 或 "
                          "::1），其他地址必须用 https（" +
                          raw + "）");
    }
    return raw;
  }
  throw DownloadError("KESTRO_DOWNLOAD_BASE 必须是 https 网址（" + raw +
                      "）；本机测试用 http 时另设 KESTRO_ALLOW_INSECURE_DOWNLOAD=1");
}

std::string Updater::manifestURL(const std::string &base) {
  return appendSegments(base, {"release.json"});
}

std::string Updater::archiveURL(const std::string &base, const std::string &file) {
  return appendSegments(base, {"downloads", "linux", file});
}

Awaitable<std::string> Updater::fetch(HTTPRequest request,
                                      std::shared_ptr<BeastHTTPClient> session) {
  // Copied because `request` is moved into `send`, while the messages below still need the
  // address.
  const std::string url = request.url;
  HTTPResponse response;
  try {
    response = co_await session->send(std::move(request));
  } catch (const HTTPClientError &error) {
    switch (error.kind()) {
    case HTTPClientError::Kind::timedOut:
      throw DownloadError("下载 " + url + " 超时");
    case HTTPClientError::Kind::responseTooLarge:
      throw DownloadError("下载 " + url + " 比预期的大，已中止");
    default:
      // The client's own description travels as the detail, so the log can say more than the
      // console text.
      throw DownloadError("下载 " + url + " 失败：" + describeForUser(std::current_exception()),
                          error.what());
    }
  }
  if (response.status == 404) {
    throw DownloadError("找不到 " + url + "（404）");
  }
  // A redirect status that arrives here is a failure too, so its body is not taken for a manifest
  // or an archive.
  if (response.status < 200 || response.status > 299) {
    throw DownloadError("下载 " + url + " 失败（HTTP " + std::to_string(response.status) + "）");
  }
  co_return std::move(response.body);
}

Awaitable<std::optional<LinuxRelease>>
Updater::latestRelease(std::string base, Duration timeout,
                       std::shared_ptr<BeastHTTPClient> session) {
  HTTPRequest request;
  request.url = manifestURL(base);
  request.timeout = timeout;
  request.maxResponseBytes = maxManifestBytes;
  // Outside the try block, so that download failures keep their own text and only decoding errors
  // are reworded below.
  const std::string body = co_await fetch(std::move(request), std::move(session));
  try {
    // A manifest without the entry is not an error: the empty optional goes to the caller, which
    // `run` reports and `UpdateCheck::refresh` passes over.
    co_return ReleaseManifest::decode(body).linuxEntry;
  } catch (const DecodingError &error) {
    const std::string where = codingPathText(error.codingPath());
    throw DownloadError(where.empty() ? "release.json 的内容读不懂"
                                      : "release.json 的内容读不懂（" + where + "）");
  }
}

} // namespace kestro
