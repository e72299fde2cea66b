/*
 * Checks OIDC discovery, the token endpoint request, the decoding of its reply and the rule for
 * which URLs may be contacted. The network cases spawn the call on a Runtime and wait for it, with
 * a TestServer playing the provider. The server's handler captures the test's locals by reference,
 * so a test sets the next reply by assigning them between two calls. Failures are matched by the
 * start of the message or by a piece of it, while the decode and URL rules are plain tables
 * without a server.
 */
#include "kavri/auth/oidc.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include <kavri/test/fake_http.hpp>
#include <kavri/test/refused_port.hpp>

namespace kavri::auth {
namespace {

using testing::reply;
using testing::SeenRequest;
using testing::TestServer;

// The doubled braces are how fmt writes a literal brace. The issuer is separate from the base of
// the endpoints so that a test can serve a document naming a different issuer. The `extra` array
// is a member the decoder does not know and has to pass over.
std::string discovery_json(std::string_view issuer, std::string_view base) {
  return fmt::format(
      R"({{"issuer":"{}","authorization_endpoint":"{}/auth","token_endpoint":"{}/token","extra":[1,2]}})", issuer,
      base, base);
}

TEST(OidcDiscovery, ReadsDocumentAndTrimsIssuer) {
  runtime::Runtime rt(2, 2);
  std::string seen_target;
  std::string issuer;
  TestServer srv(rt, [&](const SeenRequest& r) -> std::optional<std::string> {
    seen_target = r.target;
    return reply(200, discovery_json(issuer, issuer));
  });
  // The URL exists only once the server is up, so the handler sees the issuer through its
  // reference. This assignment has to come before the first request.
  issuer = srv.url("/realms/kavri");
  // With three slashes appended, the request must still go to
  // "/realms/kavri/.well-known/openid-configuration", and the document's issuer, which has no
  // trailing slash, must still count as equal.
  auto d = rt.spawn(oidc_discovery(issuer + "///", http::Client())).wait();
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(seen_target, "/realms/kavri/.well-known/openid-configuration");
  EXPECT_EQ(d->authorization_endpoint, issuer + "/auth");
  EXPECT_EQ(d->token_endpoint, issuer + "/token");
  // The document leaves this endpoint out, and discovery succeeds with the field empty.
  EXPECT_FALSE(d->device_authorization_endpoint);
}

TEST(OidcDiscovery, FailuresTable) {
  runtime::Runtime rt(2, 2);
  std::string issuer;
  std::string body;
  int status = 200;
  TestServer srv(rt, [&](const SeenRequest&) -> std::optional<std::string> { return reply(status, body); });
  issuer = srv.url("/realms/kavri");
  std::string url = issuer + "/.well-known/openid-configuration";
  // A bad status is reported before the body matters: "nope" is not JSON, yet the error is the
  // 404. The fourth row is a well-formed document whose issuer is not the one asked for. In the
  // last row the issuer matches, so it is the plain http token endpoint on a named host that
  // fails.
  struct Case {
    int status;
    std::string body;
    std::string want_prefix;
  } cases[] = {
      {404, "nope", fmt::format("OIDC discovery ({}): HTTP 404 Not Found", url)},
      {200, R"({"issuer":")" + issuer + R"(","authorization_endpoint":"https://a/auth"})",
       "OIDC discovery parse: missing field `token_endpoint`"},
      {200, "<html>", "OIDC discovery parse: "},
      {200, discovery_json("https://elsewhere.example/realms/kavri", issuer),
       fmt::format("OIDC discovery ({}): the document names the issuer", url)},
      {200,
       R"({"issuer":")" + issuer + R"(","authorization_endpoint":"https://a/auth","token_endpoint":"http://evil.example/token"})",
       fmt::format("OIDC discovery ({}): endpoint http://evil.example/token is not an https URL", url)},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    // Waiting here finishes one request before the next row changes `status` and `body`, which the
    // handler reads without a lock.
    auto d = rt.spawn(oidc_discovery(issuer, http::Client())).wait();
    ASSERT_FALSE(d) << c.body;
    EXPECT_TRUE(d.error().message.starts_with(c.want_prefix)) << d.error().message;
  }
}

TEST(OidcDiscovery, RefusesPlainHttpIssuerAndReportsTransportErrors) {
  runtime::Runtime rt(2, 2);
  // No server runs at this point, because the issuer URL itself is turned down.
  auto d = rt.spawn(oidc_discovery("http://idp.example/realms/kavri", http::Client())).wait();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("must be an https URL"), std::string::npos);

  // A port that refuses connections while the test runs.
  const test::RefusedPort refused;
  // This plain http issuer gets past the URL check, so the error comes from the connection and
  // names the full discovery URL.
  std::string issuer = fmt::format("http://{}/r", refused.text());
  d = rt.spawn(oidc_discovery(issuer, http::Client())).wait();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with(
      fmt::format("OIDC discovery ({}/.well-known/openid-configuration): connect: ", issuer)))
      << d.error().message;
}

TEST(TokenEndpoint, SendsFormInOrderAndDecodesReply) {
  runtime::Runtime rt(2, 2);
  // The handler fills `seen` while serving the request, and the test reads it afterwards under the
  // same lock.
  std::mutex m;
  SeenRequest seen;
  TestServer srv(rt, [&](const SeenRequest& r) -> std::optional<std::string> {
    std::lock_guard lk(m);
    seen = r;
    return reply(200, R"({"access_token":"AT","expires_in":300,"refresh_token":"RT","id_token":"a.b.c","x":1})");
  });
  // The form is a list of pairs, and the body must keep their order. The values exercise the
  // encoding: "/" becomes %2F, "+" becomes %2B, "=" becomes %3D and a space becomes %20, not "+".
  Form form = {{"grant_type", "refresh_token"}, {"refresh_token", "r/t+1=2"}, {"client_id", "kavri desktop"}};
  auto t = rt.spawn(token_endpoint_request(http::Client(), srv.url("/token"), form)).wait();
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->access_token, "AT");
  EXPECT_EQ(t->expires_in, 300u);
  EXPECT_EQ(t->refresh_token, "RT");
  EXPECT_EQ(t->id_token, "a.b.c");
  std::lock_guard lk(m);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body, "grant_type=refresh_token&refresh_token=r%2Ft%2B1%3D2&client_id=kavri%20desktop");
}

TEST(TokenEndpoint, ErrorRepliesTable) {
  runtime::Runtime rt(2, 2);
  int status = 400;
  std::string body;
  TestServer srv(rt, [&](const SeenRequest&) -> std::optional<std::string> { return reply(status, body); });
  // An empty error_description is dropped together with its colon, as the first two rows show.
  // Without an `error` member, or with a body that is not JSON, the message falls back to the
  // status alone. With status 200 the same kinds of body are parse errors instead.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":""})", "token endpoint: invalid_grant (HTTP 400 Bad Request)"},
      {400, R"({"error":"invalid_grant","error_description":"Token is not active"})",
       "token endpoint: invalid_grant: Token is not active (HTTP 400 Bad Request)"},
      {401, R"({"error":"invalid_client"})", "token endpoint: invalid_client (HTTP 401 Unauthorized)"},
      {500, "<html><body>oops</body></html>", "token endpoint: HTTP 500 Internal Server Error"},
      {400, R"({"message":"no error member"})", "token endpoint: HTTP 400 Bad Request"},
      {200, R"({"token_type":"Bearer"})", "token parse: missing field `access_token`"},
      {200, "not json", "token parse: "},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto t = rt.spawn(token_endpoint_request(http::Client(), srv.url("/token"), Form{{"grant_type", "x"}})).wait();
    ASSERT_FALSE(t) << c.body;
    EXPECT_TRUE(t.error().message.starts_with(c.want)) << t.error().message;
  }
  // The token URL follows the same rule as the issuer: plain http to a named host is refused,
  // whatever the form holds.
  auto t = rt.spawn(token_endpoint_request(http::Client(), "http://idp.example/token", Form{})).wait();
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("not an https URL"), std::string::npos);
}

TEST(TokenResponseDecode, StrictTable) {
  // A known member of the wrong type fails the whole reply instead of counting as absent, but a
  // null refresh_token is accepted. expires_in has to be a whole number of zero or more, so 0
  // passes while "300", -5 and 1.5 do not.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a"})", true},
      {R"({"access_token":"a","expires_in":0,"refresh_token":null})", true},
      {R"({"access_token":"a","expires_in":"300"})", false},
      {R"({"access_token":"a","expires_in":-5})", false},
      {R"({"access_token":"a","expires_in":1.5})", false},
      {R"({"access_token":7})", false},
      {R"({"access_token":"a","refresh_token":5})", false},
      {R"(["access_token"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_token_response(c.body).has_value(), c.ok) << c.body;
}

TEST(EndpointAllowed, Table) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://idp.example/realms/kavri", true}, {"HTTPS://idp.example/x", true},
      {"http://127.0.0.1:8080/x", true},          {"http://127.5.6.7/x", true},
      {"http://[::1]:99/x", true},                {"http://idp.example/x", false},
      {"http://localhost/x", false},              {"http://127.0.0.1.evil.example/x", false},
      {"http://user@127.0.0.1/x", true},          {"http://127.0.0.1@evil.example/x", false},
      {"ftp://idp.example/x", false},             {"https://", false},
      {"idp.example/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_allowed(c.url), c.ok) << c.url;
  EXPECT_EQ(trim_issuer("https://a/realms/kavri///"), "https://a/realms/kavri");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a known reason phrase gives the bare number, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace kavri::auth
