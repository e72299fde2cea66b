/*
 * Covers what happens to tokens after sign-in: the in-memory access token cache, the checks on ID
 * tokens, the stored session and its renewal at the provider. The session store, the activation
 * callback and the token cache are process-wide, so a test that depends on them installs its own
 * MemoryStore and clears or fills the cache first. Renewal goes from the cache to the stored
 * session, then to discovery and the token endpoint, and its result is written back to store and
 * cache. Functions that may find no session return a result holding an optional, which is why the
 * checks often dereference twice.
 */
#include "kavri/auth/session.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include <kavri/auth/pkce.hpp>

#include <kavri/test/fake_http.hpp>
#include <kavri/test/refused_port.hpp>

#include "memory_store.hpp"
#include "token_text.hpp"

namespace kavri::auth {
namespace {

using testing::reply;
using testing::SeenRequest;
using testing::TestServer;

using test::MemoryStore;

// The header and the third part are fixed text, so the tests vary only the payload.
std::string jwt(const nlohmann::json& payload) { return test::jwt_of(R"({"alg":"RS256"})", payload, "c2ln"); }

// A claim set that passes for client "kavri" as long as `exp`, in seconds, lies after the time of
// the check. Tests spoil one claim at a time or pass another issuer.
nlohmann::json claims(std::string_view iss, std::int64_t exp) {
  return {{"iss", iss}, {"aud", "kavri"}, {"exp", exp}, {"sub", "u-1"}, {"preferred_username", "ana"},
          {"email", "ana@example.org"}};
}

// The tests never move files of a real profile: activation records nothing by default.
class NoActivation : public ::testing::Environment {
 public:
  void SetUp() override {
    // Runs before the first test. Tests that watch activation replace this callback with their
    // own.
    set_account_activation([](std::string_view) {});
  }
};
// The initialiser registers the environment before the tests start. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto* const kNoActivation = ::testing::AddGlobalTestEnvironment(new NoActivation);

TEST(TokenCache, ExpiryTable) {
  // A lifetime above 30 seconds is shortened by 30: from 1000, a lifetime of 300 gives 1270 and 31
  // gives 1001. At 30 or below the full lifetime is kept, so 30 gives 1030, later than 31 does. A
  // missing lifetime gives the same result as 300.
  struct Case {
    std::optional<std::uint64_t> expires_in;
    std::int64_t want;
  } cases[] = {{300, 1270}, {31, 1001}, {30, 1030}, {5, 1005}, {0, 1000}, {std::nullopt, 1270}};
  for (const auto& c : cases) EXPECT_EQ(access_token_expiry(1000, c.expires_in), c.want);
}

TEST(TokenCache, StrictlyBelowExpiry) {
  // An expiry equal to the current second already counts as expired. The clock can only have moved
  // on by the time of the read, so this check does not depend on timing.
  cache_access_token("t", now_seconds());
  EXPECT_EQ(cached_access_token(), std::nullopt);
  cache_access_token("t", now_seconds() + 5);
  EXPECT_EQ(cached_access_token(), "t");
  clear_access_token_cache();
  EXPECT_EQ(cached_access_token(), std::nullopt);
}

TEST(IdToken, ChecksTable) {
  const std::string iss = "https://idp.example/realms/kavri";
  // The time is passed in as an argument, so the row with `exp` equal to `now` hits the boundary
  // exactly.
  const std::int64_t now = 1'000'000;
  auto good = claims(iss, now + 60);
  // Each call works on a fresh copy of the good claims, so rows do not affect one another. A null
  // value removes the claim instead of writing a JSON null.
  auto with = [&](const char* key, nlohmann::json v) {
    auto c = good;
    if (v.is_null())
      c.erase(key);
    else
      c[key] = v;
    return jwt(c);
  };
  // The audience may be a string or an array that contains the client. A token has to have exactly
  // three parts before its payload is decoded, so "a.b.c.d" fails on its shape and "a.!!!.c" on
  // its base64url.
  struct Case {
    std::string token;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {jwt(good), ""},
      {with("aud", nlohmann::json::array({"other", "kavri"})), ""},
      {with("iss", "https://evil.example/realms/kavri"), "ID token: issued by"},
      {with("iss", nullptr), "ID token: missing field `iss`"},
      {with("aud", "other"), "ID token: not issued for client \"kavri\""},
      {with("aud", nullptr), "ID token: not issued for client"},
      {with("exp", now), "ID token: expired"},
      {with("exp", nullptr), "ID token: missing field `exp`"},
      {with("sub", nullptr), "ID token: missing field `sub`"},
      {with("email", 5), ""},  // an odd profile claim is left out, not fatal
      {"onlyonepart", "ID token: not a JWT"},
      {"a.b.c.d", "ID token: not a JWT"},
      {"a.!!!.c", "ID token: bad base64url"},
  };
  for (const auto& c : cases) {
    auto a = account_from_id_token(c.token, iss, "kavri", now);
    if (c.want_error.empty()) {
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(a->subject, "u-1");
      EXPECT_EQ(a->username, "ana");
      // The row with a number as email is accepted without an email, so both outcomes are allowed
      // here.
      EXPECT_TRUE(a->email == "ana@example.org" || a->email == std::nullopt);
      EXPECT_EQ(a->plan, std::nullopt);
    } else {
      ASSERT_FALSE(a) << c.want_error;
      EXPECT_TRUE(a.error().message.starts_with(c.want_error)) << a.error().message;
    }
  }
}

TEST(StoredSession, RoundTripAndStrictDecode) {
  // The fields are refresh token, subject, username, email, picture, plan, issuer and client id,
  // the same order as in the stored text.
  Stored s{"rt", "u-1", "ana", "a@x", std::nullopt, "pro", "https://i", "kavri"};
  auto back = decode_stored(encode_stored(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  // The exact text is compared: the order of the members is fixed, and an absent optional value is
  // written as null.
  EXPECT_EQ(encode_stored(s),
            R"({"refresh_token":"rt","subject":"u-1","username":"ana","email":"a@x","picture":null,"plan":"pro","issuer":"https://i","client_id":"kavri"})");
  // Reading is looser about layout. Surrounding spaces, another member order and the unknown `x`
  // are accepted, an empty subject is still a subject, and optional members left out become empty.
  auto sparse = decode_stored(R"( {"client_id":"c","issuer":"i","username":"u","subject":"","refresh_token":"r","x":1} )");
  ASSERT_TRUE(sparse) << sparse.error().message;
  EXPECT_EQ(*sparse, (Stored{"r", "", "u", std::nullopt, std::nullopt, std::nullopt, "i", "c"}));
  EXPECT_FALSE(decode_stored(R"({"refresh_token":"rt"})"));
  // A repeated member is an error, where an ordinary JSON parse would quietly keep one of the two
  // values.
  auto dup = decode_stored(R"({"refresh_token":"a","refresh_token":"b","subject":"s","username":"u","issuer":"i","client_id":"c"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `refresh_token`");
  auto no_issuer = decode_stored(R"({"refresh_token":"r","subject":"s","username":"u","client_id":"c"})");
  ASSERT_FALSE(no_issuer);
  EXPECT_EQ(no_issuer.error().message, "missing field `issuer`");
  // Text after the closing brace fails the decode, although the object before it is complete.
  EXPECT_FALSE(decode_stored(R"({"refresh_token":"r","subject":"s","username":"u","issuer":"i","client_id":"c"} x)"));
  // An email of the wrong type is fatal here, unlike in an ID token, where it is left out.
  EXPECT_FALSE(decode_stored(R"({"refresh_token":"r","subject":"s","username":"u","issuer":"i","client_id":"c","email":5})"));
  EXPECT_FALSE(decode_stored("[]"));
  EXPECT_FALSE(decode_stored(R"({"refresh_token":1,"subject":"s","username":"u","issuer":"i","client_id":"c"})"));
}

TEST(AccountClaims, UserNameAndPlanRules) {
  // The username is the first that applies of a non-empty preferred_username, the email and the
  // subject. An email that is present but empty still counts, so the third row ends with an empty
  // name and not "s". The plan is a non-empty string or the first string in an array, so [1,"x1"]
  // gives "x1", while a number or an object gives none.
  struct Case {
    const char* claims;
    SignedInAccount want;
  };
  const Case cases[] = {
      {R"({"sub":"s","preferred_username":"ana","email":"a@x"})", {"s", "ana", "a@x", std::nullopt, std::nullopt}},
      {R"({"sub":"s","preferred_username":"","email":"a@x"})", {"s", "a@x", "a@x", std::nullopt, std::nullopt}},
      {R"({"sub":"s","preferred_username":null,"email":""})", {"s", "", "", std::nullopt, std::nullopt}},
      {R"({"sub":"s"})", {"s", "s", std::nullopt, std::nullopt, std::nullopt}},
      {R"({})", {"", "", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"sub":"s","plan":["x1","x2"]})", {"s", "s", std::nullopt, std::nullopt, "x1"}},
      {R"({"sub":"s","plan":[1,"x1"]})", {"s", "s", std::nullopt, std::nullopt, "x1"}},
      {R"({"sub":"s","plan":""})", {"s", "s", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"sub":"s","plan":5,"picture":"https://p"})", {"s", "s", std::nullopt, "https://p", std::nullopt}},
      {R"({"sub":"s","plan":{"a":"b"}})", {"s", "s", std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(account_from_claims(nlohmann::json::parse(c.claims)), c.want) << c.claims;
}

TEST(AccountDisplayName, EmailOnlyWhenItAddsSomething) {
  // The email is added in angle brackets only if it is not empty and differs from the username.
  EXPECT_EQ(account_display_name({"s", "ana", "ana@x", std::nullopt, std::nullopt}), "ana <ana@x>");
  EXPECT_EQ(account_display_name({"s", "ana@x", "ana@x", std::nullopt, std::nullopt}), "ana@x");
  EXPECT_EQ(account_display_name({"s", "ana", "", std::nullopt, std::nullopt}), "ana");
  EXPECT_EQ(account_display_name({"s", "ana", std::nullopt, std::nullopt, std::nullopt}), "ana");
}

TEST(StoredSession, RestoreActivatesAndSignOutClears) {
  auto store = std::make_shared<MemoryStore>();
  set_session_store(store);
  auto activated = std::make_shared<std::vector<std::string>>();
  // The callback stays installed after the test ends, so it shares ownership of the list instead
  // of holding a reference to a local.
  set_account_activation([activated](std::string_view s) { activated->emplace_back(s); });
  // An empty store is a success without an account, not an error, and it activates nobody.
  auto none = restore_session();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(activated->empty());

  store->items["tokens"] = encode_stored(Stored{"rt", "u-9", "ana", "a@x", std::nullopt, "pro", "https://i", "c"});
  auto acc = restore_session();
  ASSERT_TRUE(acc && *acc);
  // The restored account comes from the stored fields alone, since no provider is running.
  // Activation receives the subject, not the username.
  EXPECT_EQ(**acc, (SignedInAccount{"u-9", "ana", "a@x", std::nullopt, "pro"}));
  EXPECT_EQ(*activated, std::vector<std::string>{"u-9"});

  store->fail_reads = true;
  EXPECT_FALSE(restore_session()) << "a keychain failure never signs anyone out";
  store->fail_reads = false;
  // The failed read must leave the entry in place, so that a later restore can still find it.
  EXPECT_TRUE(store->items.count("tokens"));

  // The cache is filled first so that the check after sign_out shows it was really emptied. The
  // stored entry has to go as well, or the next restore would bring the account back.
  cache_access_token("AT", now_seconds() + 100);
  ASSERT_TRUE(sign_out());
  EXPECT_EQ(cached_access_token(), std::nullopt);
  EXPECT_FALSE(store->items.count("tokens"));
  EXPECT_FALSE(*restore_session());
}

TEST(StoreSession, RefreshTokenAndAccountRules) {
  auto store = std::make_shared<MemoryStore>();
  set_session_store(store);
  auto activated = std::make_shared<std::vector<std::string>>();
  set_account_activation([activated](std::string_view s) { activated->emplace_back(s); });
  clear_access_token_cache();
  // The first two fields are the issuer and the client id, which the ID token is checked against.
  SignInContext ctx{"https://idp.example/realms/kavri", "kavri", "", "", "", ""};
  // The fields are access token, lifetime, ID token and refresh token. The last is empty here.
  TokenResponse r{"AT", 300, jwt(claims(ctx.issuer, now_seconds() + 300)), std::nullopt};

  // With no refresh token in the reply and no earlier session to take one from, nothing could
  // renew the sign-in later, so the call fails even though the ID token is good.
  auto a = store_session(r, ctx, std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "no refresh token returned (need the offline_access scope)");

  // The earlier session fills both gaps in the reply: its refresh token is kept, and its account
  // stands in for the missing ID token.
  Stored prev{"old-rt", "u-1", "ana", std::nullopt, std::nullopt, std::nullopt, ctx.issuer, ctx.client_id};
  r.id_token.reset();  // a refresh reply may leave it out
  a = store_session(r, ctx, prev);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->username, "ana");
  // One entry also shows that the failed call above activated nobody.
  EXPECT_EQ(*activated, std::vector<std::string>{"u-1"}) << "the account is made current once it is stored";
  auto loaded = load_stored_session();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->refresh_token, "old-rt");
  EXPECT_EQ(cached_access_token(), "AT");

  // A wrong issuer in the ID token stores nothing and caches nothing.
  clear_access_token_cache();
  // This reply does carry a refresh token, so the failure can only come from the issuer. The ID
  // token must therefore be checked before anything is written.
  TokenResponse bad{"AT2", 300, jwt(claims("https://evil.example", now_seconds() + 300)), "rt2"};
  a = store_session(bad, ctx, std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(cached_access_token(), std::nullopt);
  EXPECT_EQ((*load_stored_session())->refresh_token, "old-rt");

  // A store that cannot be read and a stored text that cannot be decoded are both errors with
  // their own prefix. Neither is reported as "no session".
  store->fail_reads = true;
  auto l = load_stored_session();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "keychain read: locked");
  store->fail_reads = false;
  store->items["tokens"] = "{broken";
  l = load_stored_session();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message.starts_with("stored token parse: ")) << l.error().message;
}

TEST(FreshAccessToken, RefreshesAgainstTheProvider) {
  runtime::Runtime rt(2, 2);
  auto store = std::make_shared<MemoryStore>();
  set_session_store(store);
  clear_access_token_cache();

  std::mutex m;
  std::vector<SeenRequest> seen;
  std::string issuer;
  int token_status = 200;
  std::string token_body;
  // The handler answers discovery by its path and treats every other request as the token
  // endpoint. The recorded requests later show which calls reached the network.
  TestServer srv(rt, [&](const SeenRequest& r) -> std::optional<std::string> {
    std::lock_guard lk(m);
    seen.push_back(r);
    if (r.target.ends_with("/.well-known/openid-configuration"))
      return reply(200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth","token_endpoint":"{0}/token"}})", issuer));
    return reply(token_status, token_body);
  });
  issuer = srv.url("/realms/kavri");

  // The store is still empty, so this fails before a request is sent. The count of two further
  // down relies on that.
  auto t = rt.spawn(fresh_access_token()).wait();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, kNotSignedIn);

  // The refresh uses the issuer and client id saved in the session, which is how it reaches this
  // server.
  Stored s{"rt-1", "u-1", "ana", std::nullopt, std::nullopt, std::nullopt, issuer, "kavri"};
  store->items["tokens"] = encode_stored(s);
  // A short-lived token is still handed out, and the old refresh token kept.
  token_body = fmt::format(R"({{"access_token":"AT-short","expires_in":20,"id_token":"{}"}})",
                           jwt(claims(issuer, now_seconds() + 300)));
  t = rt.spawn(fresh_access_token()).wait();
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, "AT-short");
  {
    std::lock_guard lk(m);
    // The first request is discovery and the second the refresh itself, with the stored token and
    // client id in its form.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=rt-1&client_id=kavri");
  }
  EXPECT_EQ((*load_stored_session())->refresh_token, "rt-1");

  // A cached token answers without the network.
  token_body = R"({"access_token":"AT-long","expires_in":300,"refresh_token":"rt-2"})";
  // "AT-short" may still be valid for up to 20 seconds and would be returned without a request, so
  // it has to be dropped first.
  clear_access_token_cache();
  t = rt.spawn(fresh_access_token()).wait();
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, "AT-long");
  // When the reply brings a new refresh token, it replaces the stored one.
  EXPECT_EQ((*load_stored_session())->refresh_token, "rt-2");
  std::size_t before;
  {
    std::lock_guard lk(m);
    before = seen.size();
  }
  t = rt.spawn(fresh_access_token()).wait();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "AT-long");
  {
    std::lock_guard lk(m);
    // The count is unchanged, so the second call got "AT-long" from the cache.
    EXPECT_EQ(seen.size(), before);
  }

  // A rejected refresh token: the session stays, the call fails.
  clear_access_token_cache();
  token_status = 400;
  token_body = R"({"error":"invalid_grant","error_description":""})";
  // The 400 with an OAuth error becomes kDenied with a text for the user. The stored session is
  // left alone; removing it is up to sign_out.
  t = rt.spawn(fresh_access_token()).wait();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "session expired (token endpoint: invalid_grant (HTTP 400 Bad Request)) — sign in again from the application");
  EXPECT_EQ(t.error().kind, ErrorKind::kDenied) << "a refused refresh token ends the session";
  EXPECT_TRUE(*load_stored_session());

  // A provider that cannot do its work is no refusal: the session stays for the next try.
  token_status = 503;
  token_body = "down for maintenance";
  // The cache needs no clearing here, because the rejected refresh stored no access token. A 503
  // gives kUnreachable, which lets a caller tell "try again later" from "sign in again".
  t = rt.spawn(fresh_access_token()).wait();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "sign-in refresh: token endpoint: HTTP 503 Service Unavailable");
  EXPECT_EQ(t.error().kind, ErrorKind::kUnreachable);
  EXPECT_TRUE(*load_stored_session());
}

// The refresh's failure says whether the provider refused or could not be reached: only a
// refusal (or no stored sign-in) is a denial.
TEST(FreshAccessToken, AnUnreachableProviderIsNoDenial) {
  runtime::Runtime rt(2, 2);
  auto store = std::make_shared<MemoryStore>();
  set_session_store(store);
  clear_access_token_cache();
  // Having no stored session is a denial as well, since only a new sign-in can help.
  auto none = rt.spawn(fresh_access_token()).wait();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::kDenied);

  // This has to stay alive until the refresh below has failed, as it keeps the port refusing
  // connections.
  test::RefusedPort refused;
  const std::string issuer = fmt::format("http://127.0.0.1:{}/realms/kavri", refused.port());
  Stored s{"rt-1", "u-1", "ana", std::nullopt, std::nullopt, std::nullopt, issuer, "kavri"};
  store->items["tokens"] = encode_stored(s);
  auto t = rt.spawn(fresh_access_token()).wait();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ErrorKind::kUnreachable) << t.error().message;
  // The failure comes from discovery, the first step of a refresh, so the refresh token was never
  // sent.
  EXPECT_TRUE(t.error().message.starts_with("OIDC discovery (" + issuer)) << t.error().message;
  EXPECT_TRUE(*load_stored_session());
}

}  // namespace
}  // namespace kavri::auth
