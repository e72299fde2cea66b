// The web-seed address policy, the seed URL checks and the pull-time knob.
#include <cstdlib>

#include <gtest/gtest.h>

#include <kavri/agent/webseed.hpp>

namespace {

using namespace kavri;
using namespace kavri::agent;

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

TEST(WebSeedPolicy, AddressClasses) {
  struct Case {
    const char* addr;
    bool disallowed;
  };
  const Case cases[] = {
      {"192.168.1.10", false}, {"10.0.0.5", false},       {"172.16.0.1", false},     {"8.8.8.8", false},
      {"100.128.0.1", false},  {"100.63.255.255", false}, {"127.0.0.1", true},       {"127.255.0.9", true},
      {"169.254.3.4", true},   {"100.64.0.1", true},      {"100.127.255.255", true}, {"224.0.0.251", true},
      {"239.1.2.3", true},     {"255.255.255.255", true}, {"0.0.0.0", true},         {"0.1.2.3", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"::", true},          {"::1", true},
      {"fe80::1", true},       {"febf::1", true},         {"ff02::1", true},         {"fec0::1", false},
      {"fd00::1", false},      {"2001:db8::1", false},    {"::127.0.0.1", true},     {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::808:808", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disallowed_address(ip(c.addr)), c.disallowed) << c.addr;
}

TEST(WebSeedPolicy, OneDisallowedAddressRefusesTheList) {
  std::vector<IpAddress> mixed = {ip("93.184.216.34"), ip("127.0.0.1")};
  EXPECT_FALSE(all_addresses_allowed(mixed));
  std::vector<IpAddress> good = {ip("93.184.216.34"), ip("2606:2800:220:1::1")};
  EXPECT_TRUE(all_addresses_allowed(good));
  EXPECT_TRUE(all_addresses_allowed({}));  // callers refuse an empty resolution themselves
}

TEST(WebSeedPolicy, AllowLocalSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"True", true}, {" true", false},
                        {"yes", false}, {"0", false}, {"2", false}};
  for (const auto& c : cases) {
    ::setenv("KAVRI_WEBSEED_ALLOW_LOCAL", c.value, 1);
    EXPECT_EQ(webseed_allow_local(), c.on) << '"' << c.value << '"';
  }
  ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
  EXPECT_FALSE(webseed_allow_local());
}

// A resolver that answers from a table and counts its calls.
struct TableResolver {
  std::map<std::string, std::vector<IpAddress>> table;
  int calls = 0;
  SeedResolver fn() {
    return [this](const std::string& host, std::uint16_t) -> Result<std::vector<IpAddress>> {
      ++calls;
      auto it = table.find(host);
      if (it == table.end()) return fail("Name or service not known");
      return it->second;
    };
  }
};

TEST(WebSeedPolicy, UrlChecks) {
  ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
  TableResolver r;
  r.table["seed.example"] = {ip("93.184.216.34")};
  r.table["local.example"] = {ip("127.0.0.1")};
  r.table["both.example"] = {ip("93.184.216.34"), ip("169.254.1.1")};
  r.table["none.example"] = {};
  struct Case {
    const char* url;
    bool acceptable;
    const char* resolve_error;  // "" when resolve_webseed succeeds
  };
  const Case cases[] = {
      {"https://seed.example/bucket/a.bin?X-Amz-Signature=ab", true, ""},
      {"http://seed.example:9000/a", true, ""},
      {"https://local.example/a", false, "web-seed: local.example resolves to a disallowed address"},
      {"https://both.example/a", false, "web-seed: both.example resolves to a disallowed address"},
      {"https://none.example/a", false, "web-seed: none.example resolves to a disallowed address"},
      {"https://missing.example/a", false, "web-seed: cannot resolve missing.example: Name or service not known"},
      {"ftp://seed.example/a", false, "web-seed: scheme not allowed"},
      {"file:///etc/passwd", false, "web-seed: scheme not allowed"},
      {"not a url", false, "web-seed: unparseable url"},
      {"http://127.0.0.1:8080/a", false, "web-seed: 127.0.0.1 resolves to a disallowed address"},
  };
  for (const auto& c : cases) {
    // Literal addresses go through the system resolver, which answers them without a lookup.
    const bool literal = std::string_view(c.url).find("127.0.0.1") != std::string_view::npos;
    const SeedResolver res = literal ? SeedResolver(system_resolve) : r.fn();
    EXPECT_EQ(webseed_url_acceptable(c.url, res), c.acceptable) << c.url;
    auto got = resolve_webseed(c.url, res);
    if (*c.resolve_error) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message, c.resolve_error);
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message;
      EXPECT_FALSE(got->addresses.empty());
    }
  }
}

TEST(WebSeedPolicy, AllowLocalAcceptsWithoutResolving) {
  TableResolver r;
  ::setenv("KAVRI_WEBSEED_ALLOW_LOCAL", "1", 1);
  EXPECT_TRUE(webseed_url_acceptable("http://local.example/a", r.fn()));
  EXPECT_EQ(r.calls, 0);
  ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
}

TEST(WebSeedPolicy, PortsKeysAndPins) {
  auto a = parse_seed_url("HTTPS://Seed.Example/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(parse_seed_url("http://h/a")->port, 80);
  EXPECT_EQ(parse_seed_url("http://h:8080/a")->port, 8080);
  EXPECT_EQ(seed_origin_key("https://h/a"), seed_origin_key("https://h:443/b"));
  EXPECT_EQ(seed_origin_key("nonsense"), "nonsense");
  ResolvedSeed v4{*parse_seed_url("http://seed.example:9000/a"), {ip("93.184.216.34")}};
  EXPECT_EQ(seed_connect_to(v4), "seed.example:9000:93.184.216.34:9000");
  ResolvedSeed v6{*parse_seed_url("https://[2001:db8::5]/a"), {ip("2001:db8::5")}};
  EXPECT_EQ(seed_connect_to(v6), "[2001:db8::5]:443:[2001:db8::5]:443");
}

TEST(WebSeedPolicy, PullSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t chunks;
    std::optional<milliseconds> limit;
  };
  const Case cases[] = {
      {nullptr, 10, milliseconds(30'000)},     {nullptr, 200, milliseconds(50'000)},
      {nullptr, 5000, milliseconds(300'000)},  {"0", 10, std::nullopt},
      {"45", 10, milliseconds(45'000)},        {" +45 ", 10, milliseconds(45'000)},
      {"-5", 200, milliseconds(50'000)},       {"+", 200, milliseconds(50'000)},
      {"4x", 200, milliseconds(50'000)},       {"99999999999999999999999", 200, milliseconds(50'000)},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("KAVRI_WEBSEED_PULL_SECS", c.value, 1);
    else ::unsetenv("KAVRI_WEBSEED_PULL_SECS");
    EXPECT_EQ(webseed_pull_limit(webseed_pull_secs(), c.chunks), c.limit) << (c.value ? c.value : "unset");
  }
  ::unsetenv("KAVRI_WEBSEED_PULL_SECS");
}

}  // namespace
