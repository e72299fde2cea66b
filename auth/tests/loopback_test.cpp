#include "kavri/auth/loopback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>

#include <kavri/http/http.hpp>

namespace kavri::auth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Outcome {
  Result<Redirect> redirect;
  std::vector<Result<http::Response>> pages;
  std::string redirect_uri;
};

// Opens a listener, plays the browser requesting `paths` in turn, and returns what both saw.
runtime::Task<Outcome> flow(std::vector<std::string> paths, std::optional<std::string> action, runtime::Duration wait,
                            bool silent_first) {
  auto ex = co_await asio::this_coro::executor;
  Outcome out;
  auto l = LoopbackListener::open(ex);
  if (!l) {
    out.redirect = fail(l.error());
    co_return out;
  }
  out.redirect_uri = (*l)->redirect_uri();
  std::string base = fmt::format("http://127.0.0.1:{}", (*l)->port());
  auto waiter = runtime::spawn(ex, (*l)->wait_for_redirect(runtime::Clock::now() + wait, "S", action, 300ms));
  std::optional<tcp::socket> silent;
  if (silent_first) {
    silent.emplace(ex);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), (*l)->port());
    co_await silent->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  }
  for (auto& p : paths) {
    http::Request req;
    req.url = base + p;
    req.timeout = 5s;
    out.pages.push_back(co_await http::Client().send(std::move(req)));
  }
  out.redirect = co_await waiter.join();
  co_return out;
}

Outcome run(std::vector<std::string> paths, std::optional<std::string> action = std::nullopt,
            runtime::Duration wait = 10s, bool silent_first = false) {
  runtime::Runtime rt(2, 2);
  auto r = rt.spawn(flow(std::move(paths), std::move(action), wait, silent_first)).wait();
  EXPECT_TRUE(r);
  return r ? std::move(*r) : Outcome{};
}

TEST(LoopbackListener, OtherPathsGet404ThenCallbackYieldsCode) {
  auto o = run({"/favicon.ico", "/callback?code=abc&state=S"});
  ASSERT_TRUE(o.redirect) << o.redirect.error().message;
  EXPECT_EQ(o.redirect->code, "abc");
  EXPECT_TRUE(o.redirect_uri.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(o.redirect_uri.ends_with("/callback"));
  ASSERT_EQ(o.pages.size(), 2u);
  ASSERT_TRUE(o.pages[0]);
  EXPECT_EQ(o.pages[0]->status, 404);
  EXPECT_EQ(o.pages[0]->body, "not found");
  ASSERT_TRUE(o.pages[1]);
  EXPECT_EQ(o.pages[1]->status, 200);
  EXPECT_EQ(o.pages[1]->header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(o.pages[1]->body.find("Signed in ✓"), std::string::npos);
}

TEST(LoopbackListener, RefusedRedirectShowsFailurePage) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/callback?code=abc&state=WRONG", "state mismatch on the OAuth redirect (possible CSRF) — aborted"},
      {"/callback", "no authorization code in the redirect"},
      {"/callback?error=access_denied", "authorization error: access_denied"},
  };
  for (const auto& c : cases) {
    auto o = run({c.path});
    ASSERT_FALSE(o.redirect) << c.path;
    EXPECT_EQ(o.redirect.error().message, c.error);
    ASSERT_EQ(o.pages.size(), 1u);
    ASSERT_TRUE(o.pages[0]) << o.pages[0].error().message;
    EXPECT_EQ(o.pages[0]->status, 200);
    EXPECT_NE(o.pages[0]->body.find("Sign-in failed"), std::string::npos) << c.path;
    EXPECT_EQ(o.pages[0]->body.find("Signed in"), std::string::npos) << c.path;
  }
}

TEST(LoopbackListener, AccountActionStatus) {
  auto o = run({"/callback?code=c&state=S&kc_action_status=cancelled"}, std::string("CONFIGURE_TOTP"));
  ASSERT_TRUE(o.redirect) << o.redirect.error().message;
  EXPECT_EQ(o.redirect->kc_action_status, "cancelled");
  ASSERT_TRUE(o.pages[0]);
  EXPECT_NE(o.pages[0]->body.find("Setup cancelled"), std::string::npos);
}

TEST(LoopbackListener, SilentConnectionDoesNotHoldUpTheRedirect) {
  auto o = run({"/callback?code=c&state=S"}, std::nullopt, 10s, true);
  ASSERT_TRUE(o.redirect) << o.redirect.error().message;
  EXPECT_EQ(o.redirect->code, "c");
}

TEST(LoopbackListener, DeadlineWithoutRedirect) {
  auto o = run({"/favicon.ico"}, std::nullopt, 400ms);
  ASSERT_FALSE(o.redirect);
  EXPECT_EQ(o.redirect.error().message, "timed out waiting for the browser redirect");
}

}  // namespace
}  // namespace kavri::auth
