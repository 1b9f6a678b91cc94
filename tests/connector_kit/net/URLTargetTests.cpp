#include <gtest/gtest.h>

#include <string>

#include "connector_kit/net/URLTarget.hpp"

namespace kestro {
namespace {

TEST(URLTarget, APortIsDigitsInRangeAndAPathStartsWithASlash) {
  const struct {
    std::string url;
    std::uint16_t port;
    std::string path;
  } accepted[] = {
      {"http://127.0.0.1:18765/def?q=1", 18765, "/def?q=1"},
      {"https://relay.example", 443, "/"},
      {"https://relay.example:/x", 443, "/x"},
      {"http://localhost:00080/", 80, "/"},
      {"https://[::1]:1?x", 1, "/?x"},
  };
  for (const auto &c : accepted) {
    SCOPED_TRACE(c.url);
    const URLTarget target = URLTarget::parse(c.url, "http", "https");
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(target.path, c.path);
  }
  const struct {
    std::string url;
    std::string reason;
  } refused[] = {
      {"http://127.0.0.1:18765abc/def?q=1",
       "the port 18765 runs into \"abc/def\": a port is digits only and a path starts with \"/\""},
      {"https://relay.example:8443abc",
       "the port 8443 runs into \"abc\": a port is digits only and a path starts with \"/\""},
      {"http://127.0.0.1:99727", "the port 99727 is outside 1 to 65535"},
      {"http://127.0.0.1:065535", "the port 065535 is outside 1 to 65535"},
      {"http://127.0.0.1:0/", "the port 0 is outside 1 to 65535"},
      {"http://127.0.0.1:" + std::string(100, '9'),
       "the port " + std::string(40, '9') + "… is outside 1 to 65535"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.url);
    try {
      (void)URLTarget::parse(c.url, "http", "https");
      ADD_FAILURE() << "accepted";
    } catch (const InvalidURLTarget &error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

} // namespace
} // namespace kestro
