// The TURN entries a session start builds from the environment, used against a real TURN
// server with shared-secret authentication: the derived credentials get an allocation, and
// credentials derived from another secret are refused.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/coturn.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/turn/gather.hpp>

#include "session/turn_env.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;

namespace {

constexpr const char* kSecret = "session-test-secret";

// Allocates on `s` with its credentials; the error text when that fails.
Result<void> allocate(runtime::Runtime& rt, const TurnServer& s) {
  auto h = runtime::spawn(rt.executor(), [](TurnServer s) -> runtime::Task<Result<void>> {
    auto bind = turn::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto r = co_await runtime::with_deadline(std::chrono::seconds(30), [](TurnServer s, turn::Endpoint bind)
                                                                           -> runtime::Task<Result<void>> {
      auto c = co_await turn::gather_relay(s.url, s.username, s.credential, bind);
      if (!c) co_return fail(c.error().to_error());
      (void)co_await c->conn->close();
      (void)co_await c->client.close();
      co_return Result<void>{};
    }(std::move(s), bind));
    co_return r;
  }(s));
  return h.wait();
}

TEST(TurnCoturn, DerivedCredentialsAreAcceptedBySharedSecretAuth) {
  if (!test::coturn_available()) GTEST_SKIP() << "turnserver not installed";
  test::CoturnOptions opt;
  opt.static_auth_secret = kSecret;
  auto server = test::CoturnServer::start(opt);
  ASSERT_TRUE(server) << server.error().message;
  runtime::Runtime rt(2);

  const std::string url = "turn:127.0.0.1:" + std::to_string((*server)->port());
  ScopedEnv u("KAVRI_TURN_URL", (" " + url + " ,").c_str());
  ScopedEnv user("KAVRI_TURN_USER", "ignored");
  ScopedEnv pass("KAVRI_TURN_PASS", "ignored");
  {
    ScopedEnv secret("KAVRI_TURN_SECRET", (std::string("  ") + kSecret + " ").c_str());
    auto list = turn_servers_from_env();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].url, url);
    auto ok = allocate(rt, list[0]);
    EXPECT_TRUE(ok) << ok.error().message << "\n" << (*server)->log();
  }
  {
    ScopedEnv secret("KAVRI_TURN_SECRET", "another-secret");
    auto list = turn_servers_from_env();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(allocate(rt, list[0]));
  }
}

}  // namespace
