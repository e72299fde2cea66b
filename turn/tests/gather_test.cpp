#include "kavri/turn/gather.hpp"

#include <gtest/gtest.h>

namespace kavri::turn {
namespace {

TEST(TurnUrlTest, Parses) {
  struct Case {
    const char* url;
    bool ok;
    const char* server;
    bool secure;
    const char* transport;
  };
  const Case cases[] = {
      {"turn:turn.example.org", true, "turn.example.org:3478", false, "udp"},
      {"turn:192.0.2.1:3479?transport=udp", true, "192.0.2.1:3479", false, "udp"},
      {"TURN:192.0.2.1?transport=TCP", true, "192.0.2.1:3478", false, "tcp"},
      {"turns:turn.example.org", true, "turn.example.org:5349", true, "udp"},
      {"turn:[2001:db8::1]:3478", true, "[2001:db8::1]:3478", false, "udp"},
      {"turn:[2001:db8::1]", true, "[2001:db8::1]:3478", false, "udp"},
      {"stun:192.0.2.1", false, "", false, ""},
      {"turn:", false, "", false, ""},
      {"turn:host:", false, "", false, ""},
      {"turn:host:0", false, "", false, ""},
      {"turn:host:70000", false, "", false, ""},
      {"turn:host?transport=sctp", false, "", false, ""},
      {"turn:[2001:db8::1", false, "", false, ""},
  };
  for (const auto& c : cases) {
    auto u = parse_turn_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->server_text(), c.server) << c.url;
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->transport, c.transport) << c.url;
  }
}

TEST(TurnUrlTest, OnlyTurnOverUdpIsGathered) {
  runtime::Runtime rt(1, 1);
  for (const char* url : {"turns:127.0.0.1:5349", "turn:127.0.0.1:3478?transport=tcp", "bogus"}) {
    auto r = rt.spawn(gather_relay(url, "u", "p")).wait();
    ASSERT_TRUE(r);  // the task itself ran
    ASSERT_FALSE(*r) << url;
  }
}

}  // namespace
}  // namespace kavri::turn
