/*
 * Covers the pieces of the browser sign-in that need no network: base64url text, the PKCE secrets,
 * the authorization URL, the reading of the redirect's query and the page shown at the end. The
 * tests call these functions directly and share no state. They follow the order of a sign-in, from
 * making the secrets, through sending the challenge and state out in the URL, to checking the
 * state that comes back.
 */
#include "kavri/auth/pkce.hpp"

#include <gtest/gtest.h>

#include <kavri/auth/loopback.hpp>

#include "token_text.hpp"

namespace kavri::auth {
namespace {

using test::b64;

// Three bytes make four characters. A remainder of one byte makes two and a remainder of two makes
// three, with no "=" added, so "foob" gives "Zm9vYg".
TEST(Base64Url, Rfc4648VectorsWithoutPadding) {
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg");
  EXPECT_EQ(b64("fo"), "Zm8");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foob"), "Zm9vYg");
  EXPECT_EQ(b64("fooba"), "Zm9vYmE");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  // These 24 bits split into the values 62, 63, 62, 63, the two places where the URL alphabet
  // differs from plain base64.
  EXPECT_EQ(b64("\xfb\xff\xbf"), "-_-_");
}

TEST(Pkce, ChallengeOfTheRfcExample) {
  // The hash is taken over the verifier's characters as they stand, not over the bytes they would
  // decode to.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshSecretsHaveTheirLengthsAndDiffer) {
  auto a = make_pkce();
  auto b = make_pkce();
  ASSERT_TRUE(a && b);
  // 32 bytes need 43 characters without padding, since 256 / 6 rounds up to 43. The challenge has
  // the same length because a SHA-256 digest is also 32 bytes. The 22 characters of the state
  // match 16 bytes.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_EQ(a->state.size(), 22u);
  EXPECT_EQ(a->challenge, pkce_challenge(a->verifier));
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_NE(a->state, b->state);
  EXPECT_EQ(a->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(AuthorizationUrl, PairsInOrder) {
  // The fields are verifier, challenge and state. The verifier "v" must not appear in the URL,
  // because it is sent only later with the code.
  Pkce p{"v", "CH", "ST"};
  auto u = authorization_url("https://idp.example/auth", "kavri", "http://127.0.0.1:5000/callback", p, std::nullopt, false);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(*u,
            "https://idp.example/auth?response_type=code&client_id=kavri&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%"
            "2Fcallback&scope=openid%20profile%20email%20offline_access&state=ST&code_challenge=CH&code_challenge_"
            "method=S256&prompt=select_account");

  // An endpoint that already has a query is extended with "&" instead of a second "?". With an
  // action and the last argument true, the hint and the action are added at the end and `prompt`
  // is left out.
  auto a = authorization_url("https://idp.example/auth?ui=1", "kavri", "r", p, std::string("CONFIGURE_TOTP"), true);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("https://idp.example/auth?ui=1&response_type=code&")) << *a;
  EXPECT_TRUE(a->ends_with("&code_challenge_method=S256&kc_idp_hint=google&kc_action=CONFIGURE_TOTP")) << *a;
  EXPECT_EQ(a->find("prompt="), std::string::npos);

  // The four rows lack a scheme, lack a host, carry a fragment and contain a space.
  for (const char* bad : {"idp.example/auth", "https:///auth", "https://idp.example/auth#frag", "https://idp.example/a b"}) {
    auto r = authorization_url(bad, "kavri", "r", p, std::nullopt, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("bad authorization_endpoint: ")) << r.error().message;
  }
}

TEST(RedirectQuery, ChecksInOrder) {
  // An `error` wins even when a code and a matching state are present. A missing code or state
  // comes next, so "code=c" alone is not called a mismatch. Only then is the state compared, with
  // case: "s" is not "S". A repeated code takes its last value, and both "+" and %20 decode to a
  // space.
  struct Case {
    std::string query;
    std::string want;  // code, or the error text
    bool ok;
  } cases[] = {
      {"", "no authorization code in the redirect", false},
      {"error=access_denied", "authorization error: access_denied", false},
      {"error=access_denied&error_description=User+said+no&code=c&state=S",
       "authorization error: access_denied User said no", false},
      {"code=c", "no authorization code in the redirect", false},
      {"state=S", "no authorization code in the redirect", false},
      {"code=c&state=T", "state mismatch on the OAuth redirect (possible CSRF) — aborted", false},
      {"code=c&state=s", "state mismatch on the OAuth redirect (possible CSRF) — aborted", false},
      {"code=first&code=second&state=S", "second", true},
      {"state=S&code=a%2Fb%20c+d", "a/b c d", true},
  };
  for (const auto& c : cases) {
    auto r = read_redirect(c.query, "S");
    ASSERT_EQ(r.has_value(), c.ok) << c.query;
    EXPECT_EQ(c.ok ? r->code : r.error().message, c.want) << c.query;
  }
  auto s = read_redirect("code=c&state=S&kc_action_status=cancelled", "S");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kc_action_status, "cancelled");
}

TEST(ResultPage, Table) {
  std::optional<std::string> none;
  std::optional<std::string> totp = "CONFIGURE_TOTP";
  // A refusal decides the title before the status is looked at, and an action only changes the
  // wording. An action without a status counts as done.
  struct Case {
    bool refused;
    std::optional<std::string> action, status;
    std::string title;
  } cases[] = {
      {true, none, none, "Sign-in failed"},          {true, totp, none, "Setup failed"},
      {false, none, none, "Signed in ✓"},            {false, totp, none, "Done ✓"},
      {false, totp, "success", "Done ✓"},            {false, totp, "cancelled", "Setup cancelled"},
      {false, totp, "error", "Setup failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_page(c.refused, c.action, c.status).title, c.title);
  // Title and message are both escaped, including the two kinds of quote, so text from a redirect
  // cannot become markup.
  std::string html = loopback_page_html("<b>T&</b>", "m\"'");
  EXPECT_NE(html.find("<title>&lt;b&gt;T&amp;&lt;/b&gt;</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>m&quot;&#39;</p>"), std::string::npos) << html;
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  EXPECT_NE(html.find("charset=\"utf-8\""), std::string::npos);
}

}  // namespace
}  // namespace kavri::auth
