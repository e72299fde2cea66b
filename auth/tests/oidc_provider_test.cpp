// Sign-in against a real OpenID Connect provider (oidc-provider from npm) on loopback: the
// test plays the browser (keeps cookies, follows redirects, posts the login form), then
// checks the stored session, the expiry and refresh of the access token, a refused refresh
// token and a discovery document that names another issuer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/test/scoped_env.hpp>
#include <kavri/test_oidc/provider.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/auth/signin.hpp>
#include <kavri/http/http.hpp>

#include "memory_store.hpp"

namespace kavri::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::MemoryStore;

using test_oidc::play_browser;
using test_oidc::Provider;

class RealProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
    store = std::make_shared<MemoryStore>();
    set_session_store(store);
    set_account_activation([](std::string_view) {});
    clear_access_token_cache();
  }
  void TearDown() override {
    clear_access_token_cache();
    set_browser_opener({});
  }

  // Signs in through the browser; the URL the program opens is handed to the test's browser.
  Result<LoginOutcome> sign_in(runtime::Runtime& rt, const std::string& user, const std::string& password) {
    auto opened = std::make_shared<std::promise<std::string>>();
    set_browser_opener([opened](const std::string& url) { opened->set_value(url); });
    auto login = rt.spawn(interactive_login(std::nullopt, false));
    auto url = opened->get_future();
    if (url.wait_for(60s) != std::future_status::ready) return fail("the browser was never opened");
    page = rt.spawn(play_browser(url.get(), user, password)).wait();
    return login.wait();
  }

  std::shared_ptr<MemoryStore> store;
  Result<std::string> page;
};

TEST_F(RealProvider, SignInExpiryAndRefresh) {
  Provider idp({{"OIDC_ACCESS_TTL", "2"}, {"OIDC_CLIENT_ID", "kavri-test"}});
  ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
  kavri::test::ScopedEnv env0("KAVRI_OIDC_ISSUER", (idp.issuer + "/").c_str());
  kavri::test::ScopedEnv env1("KAVRI_OIDC_CLIENT_ID", "kavri-test");
  runtime::Runtime rt(2, 2);

  auto out = sign_in(rt, "alice", "wonderland");
  ASSERT_TRUE(out) << out.error().message << " / browser: " << (page ? *page : page.error().message);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_NE(page->find("<title>Signed in ✓</title>"), std::string::npos) << *page;
  EXPECT_EQ(out->account.subject, "sub-alice");
  EXPECT_EQ(out->account.username, "alice");
  EXPECT_EQ(out->account.email, "alice@example.test");
  EXPECT_EQ(out->account.plan, "pro");
  EXPECT_EQ(out->kc_action_status, std::nullopt);

  auto stored = load_stored_session();
  ASSERT_TRUE(stored && *stored);
  const Stored first = **stored;
  EXPECT_EQ(first.issuer, idp.issuer);
  EXPECT_EQ(first.client_id, "kavri-test");
  EXPECT_FALSE(first.refresh_token.empty());

  // The provider grants 2 s: the token is served from the cache for at most that long.
  auto t1 = rt.spawn(fresh_access_token()).wait();
  ASSERT_TRUE(t1) << t1.error().message;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(cached_access_token(), std::nullopt);
  auto t2 = rt.spawn(fresh_access_token()).wait();
  ASSERT_TRUE(t2) << t2.error().message;
  EXPECT_NE(*t2, *t1) << "a lapsed token is replaced through the refresh grant";
  auto after = load_stored_session();
  ASSERT_TRUE(after && *after);
  EXPECT_NE((*after)->refresh_token, first.refresh_token) << "the provider rotates refresh tokens";
  EXPECT_EQ((*after)->subject, "sub-alice");

  // A refresh token the provider no longer knows: the session stays, the call fails.
  Stored bogus = **after;
  bogus.refresh_token = "not-a-refresh-token";
  ASSERT_TRUE(store->write(kSessionAccount, encode_stored(bogus)));
  clear_access_token_cache();
  auto t3 = rt.spawn(fresh_access_token()).wait();
  ASSERT_FALSE(t3);
  EXPECT_TRUE(t3.error().message.starts_with("session expired (token endpoint: invalid_grant")) << t3.error().message;
  EXPECT_NE(t3.error().message.find("(HTTP 400 Bad Request)"), std::string::npos) << t3.error().message;
  EXPECT_TRUE(store->read(kSessionAccount).value().has_value());
}

TEST_F(RealProvider, WrongPasswordNeverReachesTheCallback) {
  Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
  ASSERT_FALSE(idp.issuer.empty());
  kavri::test::ScopedEnv env0("KAVRI_OIDC_ISSUER", idp.issuer.c_str());
  kavri::test::ScopedEnv env1("KAVRI_OIDC_CLIENT_ID", "kavri-test");
  runtime::Runtime rt(2, 2);
  auto opened = std::make_shared<std::promise<std::string>>();
  set_browser_opener([opened](const std::string& url) { opened->set_value(url); });
  auto login = rt.spawn(interactive_login(std::nullopt, false));
  auto url = opened->get_future();
  ASSERT_EQ(url.wait_for(60s), std::future_status::ready);
  auto browsed = rt.spawn(play_browser(url.get(), "alice", "wrong")).wait();
  ASSERT_FALSE(browsed);
  EXPECT_NE(browsed.error().message.find("unexpected page 401"), std::string::npos) << browsed.error().message;
  login.abort();
  EXPECT_FALSE(login.wait());
  EXPECT_FALSE(store->read(kSessionAccount).value().has_value());
}

TEST_F(RealProvider, DiscoveryNamingAnotherIssuerIsRefused) {
  Provider idp(std::map<std::string, std::string>{{"OIDC_ISSUER_SUFFIX", "/realms/other"}});
  ASSERT_FALSE(idp.issuer.empty());
  // Served at the root, the document names the issuer below /realms/other.
  std::string other = "http://127.0.0.1:" + std::to_string(idp.port);
  kavri::test::ScopedEnv env0("KAVRI_OIDC_ISSUER", other.c_str());
  runtime::Runtime rt(2, 2);
  bool opened = false;
  set_browser_opener([&opened](const std::string&) { opened = true; });
  auto r = rt.spawn(interactive_login(std::nullopt, false)).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("names the issuer \"" + idp.issuer + "\""), std::string::npos) << r.error().message;
  EXPECT_FALSE(opened);
  EXPECT_FALSE(store->read(kSessionAccount).value().has_value());
}

}  // namespace
}  // namespace kavri::auth
