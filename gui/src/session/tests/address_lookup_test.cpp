// The public-address and location requests against a loopback HTTP server: only an address
// body counts, the location request carries the bearer token and the encoded address, and
// none is sent without an API base or a sign-in.
#include <gtest/gtest.h>

#include <kavri/auth/session.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/fake_http.hpp>

#include "session/address_lookup.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

// Spawns the task on the runtime's executor and blocks the test thread until it ends. A task that
// fails to finish is reported by the expectation on the wait. The constexpr branch compiles the
// value's return away for void tasks, so one helper serves both kinds.
template <class T>
T run(runtime::Runtime& rt, runtime::Task<T> t) {
  auto h = runtime::spawn(rt.executor(), std::move(t));
  auto r = h.wait();
  EXPECT_TRUE(r);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Unix time in whole seconds plus 3600, so a token cached with it cannot run out while a test is
// running.
std::int64_t in_an_hour() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         3600;
}

TEST(AddressLookup, PublicAddressOnlyFromAnAddressBody) {
  runtime::Runtime rt(2);
  std::string body;
  int status = 200;
  // The handler holds status and body by reference, so assigning them changes the next reply.
  // run() blocks until the fetch is over, so a row is never changed while its own request is being
  // answered.
  kavri::testing::TestServer srv(rt, [&](const kavri::testing::SeenRequest&) { return kavri::testing::reply(status, body); });
  struct Row {
    int status;
    std::string body;
    std::optional<std::string> ip;
  };
  const std::vector<Row> rows = {
      {200, "  198.51.100.23 \n", "198.51.100.23"},
      {500, "2001:db8::5", "2001:db8::5"},  // the status is not examined
      {200, "<html><body>error</body></html>", std::nullopt},
      {200, "198.51.100.23 extra", std::nullopt},
      {200, "", std::nullopt},
  };
  for (const auto& r : rows) {
    status = r.status;
    body = r.body;
    EXPECT_EQ(run(rt, fetch_public_ip(srv.url("/"))), r.ip) << r.body;
  }
}

TEST(AddressLookup, LocationRequestCarriesTheTokenAndTheEncodedAddress) {
  runtime::Runtime rt(2);
  std::vector<kavri::testing::SeenRequest> seen;
  std::mutex m;
  kavri::testing::TestServer srv(rt, [&](const kavri::testing::SeenRequest& r) {
    std::lock_guard lk(m);
    seen.push_back(r);
    return kavri::testing::reply(200, R"({"city":"Oslo","country":"Norway"})");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());

  // The token cache is reached through free functions and outlives a test, so a token left behind
  // by another one would count as a sign-in here.
  auth::clear_access_token_cache();
  EXPECT_EQ(run(rt, geo_lookup(base, "2001:db8::7")), std::nullopt);  // not signed in: nothing sent
  auth::cache_access_token("tok-123", in_an_hour());
  EXPECT_EQ(run(rt, geo_lookup(std::nullopt, "2001:db8::7")), std::nullopt);  // no API base
  EXPECT_EQ(run(rt, geo_lookup(base, "evil&x=1")), std::nullopt);              // not an address
  EXPECT_EQ(run(rt, geo_lookup(base, "2001:db8::7")), "Oslo, Norway");
  auth::clear_access_token_cache();

  std::lock_guard lk(m);
  // Of the four lookups only the last may reach the server. The colons of 2001:db8::7 each become
  // %3A in the target.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/geo?ip=2001%3Adb8%3A%3A7");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-123");
}

TEST(AddressLookup, TaskUsesAKnownOwnAddressAndLooksUpBothEnds) {
  runtime::Runtime rt(2);
  std::vector<std::string> targets;
  std::mutex m;
  kavri::testing::TestServer srv(rt, [&](const kavri::testing::SeenRequest& r) {
    std::lock_guard lk(m);
    targets.push_back(r.target);
    return kavri::testing::reply(200, R"({"country":"Chile"})");
  });
  auth::cache_access_token("tok", in_an_hour());
  auto own = std::make_shared<SharedTextCell>();
  auto own_place = std::make_shared<SharedTextCell>();
  auto peer_place = std::make_shared<SharedTextCell>();
  // Filled before the task starts, because the task looks at this cell to decide whether it must
  // ask for the public address.
  write_cell(own, "203.0.113.1");
  run(rt, address_lookup_task("http://127.0.0.1:" + std::to_string(srv.port()), own, own_place, peer_place,
                              std::string("198.51.100.9")));
  auth::clear_access_token_cache();
  EXPECT_EQ(read_cell(own), "203.0.113.1");
  // The reply has no city, so the place is the country alone, where a reply with both gives "Oslo,
  // Norway".
  EXPECT_EQ(read_cell(own_place), "Chile");
  EXPECT_EQ(read_cell(peer_place), "Chile");
  std::lock_guard lk(m);
  // No public-address request: the address was known.
  EXPECT_EQ(targets, (std::vector<std::string>{"/geo?ip=203.0.113.1", "/geo?ip=198.51.100.9"}));
}

}  // namespace
