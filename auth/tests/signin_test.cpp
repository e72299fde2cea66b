/*
 * Runs the whole browser sign-in against a local provider, without a real browser. Login first
 * probes the token store, then passes the authorization URL to the installed opener, which starts
 * `browse` on the runtime. Following the provider's redirect brings the code and state back to the
 * loopback listener, after which login trades the code for tokens and stores the session. The
 * fixture sets the issuer and client id through environment variables and installs a store and an
 * opener, all of them process-wide.
 */
#include "kavri/auth/signin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include <kavri/auth/loopback.hpp>
#include <kavri/auth/pkce.hpp>

#include <kavri/test/fake_http.hpp>

#include "memory_store.hpp"
#include "token_text.hpp"

namespace kavri::auth {
namespace {

using testing::reply;
using testing::SeenRequest;
using testing::TestServer;

using test::MemoryStore;

// An identity provider: discovery, an authorization endpoint that signs the user in at once
// and redirects back, and a token endpoint that checks the code and the PKCE verifier.
struct FakeProvider {
  // Guards the fields that the handler writes while serving requests. Tests lock it to read them
  // and set their own values before the login starts.
  std::mutex m;
  std::string issuer;
  // Kept from the authorization request until the token request, which has to match its
  // redirect_uri and code_challenge.
  std::map<std::string, std::string> auth_query;
  std::string token_form;
  std::string kc_action_status;  // appended to the redirect when set
  // Empty means the state from the request is sent back unchanged, as a real provider would do.
  std::string redirect_state_override;
  bool verifier_ok = false;

  std::optional<std::string> handle(const SeenRequest& r) {
    std::lock_guard lk(m);
    if (r.target.ends_with("/.well-known/openid-configuration"))
      return reply(200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth?ui_locales=en","token_endpoint":"{0}/token"}})", issuer));
    if (r.target.find("/auth?") != std::string::npos) {
      auth_query.clear();
      // parse_query yields decoded pairs, so the redirect_uri can go straight into the Location
      // header below.
      for (auto& [k, v] : parse_query(r.target.substr(r.target.find('?') + 1))) auth_query[k] = v;
      std::string state = redirect_state_override.empty() ? auth_query["state"] : redirect_state_override;
      std::string loc = fmt::format("{}?state={}&code=CODE-1", auth_query["redirect_uri"], state);
      if (!kc_action_status.empty()) loc += "&kc_action_status=" + kc_action_status;
      return reply(302, "", fmt::format("Location: {}\r\n", loc));
    }
    // Anything that is neither discovery nor authorization is taken as the token request.
    token_form = r.body;
    std::map<std::string, std::string> f;
    for (auto& [k, v] : parse_query(r.body)) f[k] = v;
    // Hashing the verifier from this form must give the challenge sent earlier. That ties the two
    // requests to the same sign-in.
    verifier_ok = pkce_challenge(f["code_verifier"]) == auth_query["code_challenge"];
    if (f["code"] != "CODE-1" || !verifier_ok || f["redirect_uri"] != auth_query["redirect_uri"])
      return reply(400, R"({"error":"invalid_grant"})");
    nlohmann::json idt = {{"iss", issuer}, {"aud", "kavri"}, {"exp", now_seconds() + 300}, {"sub", "u-7"},
                          {"preferred_username", "ana"}};
    std::string id_token = test::jwt_of(R"({"alg":"none"})", idt, "sig");
    return reply(200, fmt::format(R"({{"access_token":"AT","expires_in":300,"refresh_token":"RT","id_token":"{}"}})", id_token));
  }
};

// Plays the browser: follows the authorization URL and its redirect to the loopback listener.
runtime::Task<void> browse(std::string url) {
  // The URL is taken by value because the task runs on after the opener has returned. The result
  // of the request is dropped, as the tests judge the sign-in by what login returns.
  http::Request req;
  req.url = std::move(url);
  req.follow_redirects = true;
  req.timeout = std::chrono::seconds(10);
  (void)co_await http::Client().send(std::move(req));
}

struct SignInTest : ::testing::Test {
  runtime::Runtime rt{2, 2};
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  FakeProvider idp;
  // Declared after `idp` and `rt`, which it uses, so it is destroyed before them.
  TestServer srv{rt, [this](const SeenRequest& r) { return idp.handle(r); }};
  int opened = 0;

  void SetUp() override {
    idp.issuer = srv.url("/realms/kavri");
    // The extra slashes check trimming on the way: the stored session must hold the issuer without
    // them.
    setenv("KAVRI_OIDC_ISSUER", (idp.issuer + "//").c_str(), 1);
    setenv("KAVRI_OIDC_CLIENT_ID", "kavri", 1);
    set_session_store(store);
    clear_access_token_cache();
    auto ex = rt.executor();
    // The opener only starts the task and returns, so login can go on to wait for the redirect
    // that `browse` will cause.
    set_browser_opener([this, ex](const std::string& url) {
      ++opened;
      runtime::spawn(ex, browse(url));
    });
  }
  void TearDown() override {
    // The opener holds a pointer to this fixture and must not outlive it.
    set_browser_opener(nullptr);
    unsetenv("KAVRI_OIDC_ISSUER");
    unsetenv("KAVRI_OIDC_CLIENT_ID");
  }
};

TEST_F(SignInTest, SignsInAndStoresTheSession) {
  auto r = rt.spawn(login(false)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->subject, "u-7");
  EXPECT_EQ(r->username, "ana");
  EXPECT_EQ(cached_access_token(), "AT");
  auto s = load_stored_session();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->refresh_token, "RT");
  EXPECT_EQ((*s)->issuer, idp.issuer);
  EXPECT_EQ((*s)->client_id, "kavri");
  // The entry used to probe the store is gone after the sign-in.
  EXPECT_EQ(store->items.count("store-probe"), 0u);
  std::lock_guard lk(idp.m);
  EXPECT_TRUE(idp.verifier_ok);
  // This pair belongs to the endpoint's own query, so the added parameters must not have replaced
  // it.
  EXPECT_EQ(idp.auth_query["ui_locales"], "en");
  EXPECT_EQ(idp.auth_query["response_type"], "code");
  EXPECT_EQ(idp.auth_query["code_challenge_method"], "S256");
  EXPECT_EQ(idp.auth_query["prompt"], "select_account");
  EXPECT_EQ(idp.auth_query["scope"], "openid profile email offline_access");
  // The comparison stops before the port, which is not known in advance.
  EXPECT_TRUE(idp.token_form.starts_with("grant_type=authorization_code&code=CODE-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << idp.token_form;
}

TEST_F(SignInTest, AccountActionReportsItsStatus) {
  idp.kc_action_status = "cancelled";
  // The status in the redirect is handed to the caller, and "cancelled" does not make the login
  // fail.
  auto r = rt.spawn(interactive_login(std::string("CONFIGURE_TOTP"), true)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kc_action_status, "cancelled");
  std::lock_guard lk(idp.m);
  EXPECT_EQ(idp.auth_query["kc_action"], "CONFIGURE_TOTP");
  EXPECT_EQ(idp.auth_query["kc_idp_hint"], "google");
  EXPECT_EQ(idp.auth_query.count("prompt"), 0u);
}

TEST_F(SignInTest, WrongStateStoresNothing) {
  idp.redirect_state_override = "forged";
  auto r = rt.spawn(login(false)).wait();
  ASSERT_FALSE(r);
  // The state is checked before the code is used, so no tokens are fetched, cached or stored.
  EXPECT_EQ(r.error().message, "state mismatch on the OAuth redirect (possible CSRF) — aborted");
  EXPECT_EQ(store->items.count("tokens"), 0u);
  EXPECT_EQ(cached_access_token(), std::nullopt);
}

TEST_F(SignInTest, ForgetfulStoreStopsBeforeTheBrowser) {
  // The store takes a write but does not give it back. Login must notice this by reading its probe
  // again before the user is sent to the browser, hence the zero openings.
  store->forgetful = true;
  auto r = rt.spawn(login(false)).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the token store accepted a write but did not return it — refusing to sign in, the tokens would be lost");
  EXPECT_EQ(opened, 0);
}

TEST(SignInConfig, EnvironmentTable) {
  // A blank value and one that is not valid UTF-8 count as unset. Trailing slashes are trimmed,
  // but spaces around a real value are kept.
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, kDefaultIssuer},
      {"   ", kDefaultIssuer},
      {"\xff\xfe", kDefaultIssuer},
      {"https://idp.example/realms/x///", "https://idp.example/realms/x"},
      {" https://idp.example/r ", " https://idp.example/r "},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("KAVRI_OIDC_ISSUER", c.value, 1);
    else
      unsetenv("KAVRI_OIDC_ISSUER");
    EXPECT_EQ(oidc_issuer(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Clears the last row's value so that it does not reach later tests.
  unsetenv("KAVRI_OIDC_ISSUER");
  unsetenv("KAVRI_OIDC_CLIENT_ID");
  EXPECT_EQ(oidc_client_id(), kDefaultClientId);
}

}  // namespace
}  // namespace kavri::auth
