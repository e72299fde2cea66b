#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kavri/ice/ice.hpp"

namespace kavri::ice {
namespace {

TEST(CandidatePriority, MatchesFormulaWithRecommendedPreferences) {
  struct Case {
    CandidateType type;
    std::uint32_t local_pref;
    std::uint32_t component;
    std::uint32_t expected;  // worked out by hand: 2^24·tp + 2^8·lp + 256 − c
  };
  const Case cases[] = {
      {CandidateType::Host, 65535, 1, 2130706431},             // 126·16777216 + 16776960 + 255
      {CandidateType::Host, 65535, 2, 2130706430},
      {CandidateType::PeerReflexive, 65535, 1, 1862270975},    // 110·16777216 + 16776960 + 255
      {CandidateType::ServerReflexive, 65535, 1, 1694498815},  // 100·16777216 + 16776960 + 255
      {CandidateType::Relay, 65535, 1, 16777215},              // 0 + 16776960 + 255
      {CandidateType::Host, 0, 256, 2113929216},
      {CandidateType::Relay, 1, 256, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_priority(c.type, c.local_pref, c.component), c.expected)
        << candidate_type_name(c.type) << " lp=" << c.local_pref << " c=" << c.component;
  }
  EXPECT_EQ(candidate_priority(126, 65535, 1), 2130706431u);
}

TEST(CandidateFoundation, SameInputsShareDifferentInputsDiffer) {
  auto a = boost::asio::ip::make_address("192.168.1.10");
  auto b = boost::asio::ip::make_address("10.0.0.5");
  auto stun1 = boost::asio::ip::make_address("198.51.100.1");
  auto stun2 = boost::asio::ip::make_address("198.51.100.2");
  auto f = compute_foundation(CandidateType::ServerReflexive, a, stun1);
  EXPECT_EQ(f.size(), 8u);
  EXPECT_EQ(f, compute_foundation(CandidateType::ServerReflexive, a, stun1, "UDP"));
  EXPECT_NE(f, compute_foundation(CandidateType::ServerReflexive, a, stun2));
  EXPECT_NE(f, compute_foundation(CandidateType::ServerReflexive, b, stun1));
  EXPECT_NE(f, compute_foundation(CandidateType::Relay, a, stun1));
  EXPECT_NE(compute_foundation(CandidateType::Host, a, std::nullopt),
            compute_foundation(CandidateType::Host, b, std::nullopt));
  // The text is a valid foundation once it is on a candidate line.
  auto parsed = parse_candidate(f + " 1 udp 1 192.168.1.10 5000 typ host");
  ASSERT_TRUE(parsed) << parsed.error().message;
}

TEST(CandidateLine, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    CandidateType type;
    const char* address;
    std::uint16_t port;
    bool related;
  };
  const Case cases[] = {
      {"1 1 udp 2130706431 192.168.1.10 54321 typ host", CandidateType::Host, "192.168.1.10", 54321, false},
      {"a+/Z9 2 udp 1694498815 203.0.113.7 3478 typ srflx raddr 192.168.1.10 rport 54321",
       CandidateType::ServerReflexive, "203.0.113.7", 3478, true},
      {"3 1 udp 16777215 2001:db8::7 60000 typ relay raddr 203.0.113.7 rport 40000 generation 0",
       CandidateType::Relay, "2001:db8::7", 60000, true},
      {"4 1 udp 1862270975 10.0.0.2 9 typ prflx raddr 0.0.0.0 rport 0", CandidateType::PeerReflexive, "10.0.0.2", 9,
       true},
      {"5 1 udp 2130706431 1f4712db-ea17-4bcf-a596-105139dfd8bf.local 5000 typ host", CandidateType::Host,
       "1f4712db-ea17-4bcf-a596-105139dfd8bf.local", 5000, false},
  };
  for (const auto& c : cases) {
    auto p = parse_candidate(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message;
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->address, c.address);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->related_address.has_value(), c.related);
    EXPECT_EQ(candidate_text(*p), c.text);
  }
  // The transport and the ".local" ending are read without regard to ASCII case.
  for (const char* transport : {"UDP", "UdP", "uDp"}) {
    auto upper = parse_candidate(fmt::format("1 1 {} 2130706431 192.168.1.10 54321 typ host", transport));
    ASSERT_TRUE(upper) << transport;
    EXPECT_EQ(candidate_text(*upper), "1 1 udp 2130706431 192.168.1.10 54321 typ host");
  }
  auto mdns = parse_candidate("5 1 udp 1 Peer-1.LoCaL 5000 typ host");
  ASSERT_TRUE(mdns);
  EXPECT_EQ(mdns->address, "Peer-1.LoCaL");
  EXPECT_FALSE(parse_candidate("5 1 udp 1 x.local 5000 typ host")->ip().has_value());
  EXPECT_TRUE(parse_candidate("5 1 udp 1 ::1 5000 typ host")->ip().has_value());
}

TEST(CandidateLine, RefusesMalformedLines) {
  const char* bad[] = {
      "",
      "1 1 udp 2130706431 192.168.1.10 54321 typ",                 // too few fields
      "1 1 udp 2130706431 192.168.1.10 54321",                     // no typ
      "candidate:1 1 udp 2130706431 192.168.1.10 54321 typ host",  // prefix not allowed
      "1  1 udp 2130706431 192.168.1.10 54321 typ host",           // double space
      " 1 1 udp 2130706431 192.168.1.10 54321 typ host",           // leading space
      "1 1 udp 2130706431 192.168.1.10 54321 typ host ",           // trailing space
      "1 1 tcp 2130706431 192.168.1.10 54321 typ host",            // TCP candidates unsupported
      "1 0 udp 2130706431 192.168.1.10 54321 typ host",            // component 0
      "1 257 udp 2130706431 192.168.1.10 54321 typ host",          // component > 256
      "1 1 udp 0 192.168.1.10 54321 typ host",                     // priority 0
      "1 1 udp 2147483648 192.168.1.10 54321 typ host",            // priority > 2^31-1
      "1 1 udp -5 192.168.1.10 54321 typ host",
      "1 1 udp 2130706431 192.168.1.10 65536 typ host",            // port > 65535
      "1 1 udp 2130706431 192.168.1.10 0 typ host",                // port 0
      "1 1 udp 2130706431 192.168.1.10 +80 typ host",
      "1 1 udp 2130706431 192.168.1.300 54321 typ host",           // bad IPv4
      "1 1 udp 2130706431 example.com 54321 typ host",             // names other than mDNS
      "1 1 udp 2130706431 .local 54321 typ host",
      "1 1 udp 2130706431 x\x0elocal 54321 typ host",             // \x0e is no dot in any case
      "1 1 udp 2130706431 192.168.1.10 54321 type host",           // "typ" misspelt
      "1 1 udp 2130706431 192.168.1.10 54321 typ HOST",            // cand-type is case-sensitive
      "1 1 udp 2130706431 192.168.1.10 54321 typ nat",
      "1 1 udp 1694498815 203.0.113.7 3478 typ srflx raddr 192.168.1.10",
      "1 1 udp 1694498815 203.0.113.7 3478 typ srflx raddr 192.168.1.10 port 5",
      "1 1 udp 1694498815 203.0.113.7 3478 typ srflx raddr a.local rport 5",
      "1 1 udp 1694498815 203.0.113.7 3478 typ srflx rport 5 raddr 192.168.1.10",
      "1 1 udp 2130706431 192.168.1.10 54321 typ host generation",  // extension without value
      "123456789012345678901234567890123 1 udp 1 192.168.1.10 5 typ host",  // 33-char foundation
      "f-o 1 udp 1 192.168.1.10 5 typ host",                         // '-' is not an ice-char
  };
  for (const char* text : bad) EXPECT_FALSE(parse_candidate(text)) << "accepted: \"" << text << "\"";
}

}  // namespace
}  // namespace kavri::ice
