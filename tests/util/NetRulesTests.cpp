#include <gtest/gtest.h>

#include "util/NetRules.hpp"

namespace kestro {
namespace {

TEST(NetRules, LoopbackHostsAreTheStandardSpellingsOnly) {
  struct Case {
    const char *host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"127.0.0.0", true},
      {"::1", true},
      {"[::1]", true},
      // Other spellings of loopback addresses that some parsers accept: never loopback here, so
      // the settings and the transport cannot disagree about them.
      {"127.000.000.001", false},
      {"127.0.0.01", false},
      {"0127.0.0.1", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      {"0:0:0:0:0:0:0:1", false},
      {"[::ffff:127.0.0.1]", false},
      {"::ffff:127.0.0.1", false},
      // Not this computer at all.
      {"", false},
      {"[]", false},
      {"[::1", false},
      {"localhost.", false},
      {"localhost.example", false},
      {"127.0.0.1.example", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"127.0.0.256", false},
      {"127.0.0.1 ", false},
      {"127..0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"[::2]", false},
      {"::", false},
  };
  for (const auto &c : cases) {
    // The quotes make an empty host or a trailing space visible in a failure.
    EXPECT_EQ(net::isLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
  }
}

TEST(NetRules, LoopbackPeersIncludeMappedAddressesAndZones) {
  struct Case {
    const char *address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"::1%3", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.1.2.3", true},
      {"localhost", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.000.0.1", false},
      {"::ffff:", false},
      {"10.0.0.1", false},
      {"fe80::1%3", false},
      {"::2", false},
      {"", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(net::isLoopbackPeerAddress(c.address), c.loopback) << '"' << c.address << '"';
  }
}

} // namespace
} // namespace kestro
