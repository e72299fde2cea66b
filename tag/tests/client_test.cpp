/*
 * Checks the parts of the tag HTTP client that can be tested without a server: deriving the API
 * base, encoding text for a URL, deciding whether a URL may carry the token, and turning a status
 * and body into a TagError and its display text. Each test walks a table of inputs and expected
 * results. Two of them depend on environment variables, which they set through a ScopedEnv held in
 * scope during the lookup.
 */
#include "kavri/tag/client.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <kavri/test/scoped_env.hpp>

namespace kavri::tag {
namespace {

// From a signalling URL the base is made by trimming blanks, dropping a trailing slash, mapping
// wss to https and ws to http, and replacing a final ws segment with tag; a double slash inside
// the path stays. A usable override is taken without adding tag, while one of blanks, slashes
// alone or invalid UTF-8 counts as absent.
TEST(TagApiBase, FromSignallingUrlOrEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string given;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "wss://signal.example.org/ws", "https://signal.example.org/tag"},
      {std::nullopt, "ws://127.0.0.1:8080/ws/", "http://127.0.0.1:8080/tag"},
      {std::nullopt, "https://api.example.org/", "https://api.example.org/tag"},
      {std::nullopt, "https://api.example.org/ws", "https://api.example.org/tag"},
      {std::nullopt, "  wss://h.example/v1//ws  ", "https://h.example/v1//tag"},
      {std::nullopt, "", "/tag"},
      {"  https://tags.example.net/api/  ", "wss://signal.example.org/ws", "https://tags.example.net/api"},
      {"///", "wss://signal.example.org/ws", "https://signal.example.org/tag"},
      {"   ", "wss://signal.example.org/ws", "https://signal.example.org/tag"},
      {"\xff\xfe", "wss://signal.example.org/ws", "https://signal.example.org/tag"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an unset variable, which is a separate case from the blank strings
    // in the table.
    kavri::test::ScopedEnv g("KAVRI_TAG_URL", c.env ? c.env->c_str() : nullptr);
    EXPECT_EQ(tag_api_base(c.given), c.want) << c.given << " env=" << c.env.value_or("(unset)");
  }
}

// Encoding goes byte by byte, so one accented letter of two UTF-8 bytes becomes two escapes. The
// percent sign is escaped too, or text that already looks encoded would decode to something else.
TEST(TagUrlEncode, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last row gives its length, because a string built from the bare literal would end at the
  // NUL.
  const Case cases[] = {
      {"alice", "alice"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"@bob", "%40bob"},
      {"-._~", "-._~"},
      {"a/b", "a%2Fb"},  // a value never becomes two segments
      {"../me", "..%2Fme"},
      {"a?b&c=d#e", "a%3Fb%26c%3Dd%23e"},
      {"100%", "100%25"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_url_encode(c.in), c.want) << c.in;
}

// Dots are unreserved and so survive encoding, yet a URL parser may resolve a bare "." or ".." as
// a path step, hence the refusal. "a/.." passes because its slash becomes %2F and the whole stays
// one segment.
TEST(TagPathSegment, RefusesDotSegments) {
  EXPECT_EQ(tag_path_segment("alice").value(), "/alice");
  EXPECT_EQ(tag_path_segment("a.b").value(), "/a.b");
  EXPECT_EQ(tag_path_segment("...").value(), "/...");
  EXPECT_EQ(tag_path_segment("a/..").value(), "/a%2F..");
  for (const char* bad : {".", ".."}) {
    auto r = tag_path_segment(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("invalid path segment"), std::string::npos);
  }
}

TEST(TokenAllowed, HttpsToTrustedHostsHttpOnlyToLoopback) {
  // The mixed case and the blank after the comma matter: the other.example.org row passes when
  // both are ignored.
  kavri::test::ScopedEnv g("KAVRI_SIGNAL_TRUSTED_HOSTS", "tags.example.net, Other.Example.ORG");
  struct Case {
    std::string url;
    bool want;
  };
  // Hosts are compared whole, so a longer name that merely begins with a listed one is refused,
  // while the port makes no difference. Cleartext http is accepted for loopback and refused even
  // for listed hosts.
  const Case cases[] = {
      {"https://signal.kavri.app/tag/me", true},  // built-in host
      {"http://signal.kavri.app/tag/me", false},  // cleartext to a remote host
      {"https://tags.example.net/tag/me", true},
      {"https://other.example.org:8443/tag", true},
      {"http://tags.example.net/tag/me", false},
      {"https://evil.example.com/tag/me", false},
      {"https://tags.example.net.evil.example.com/tag", false},
      {"http://127.0.0.1:9000/tag/me", true},
      {"http://[::1]:9000/tag/me", true},
      {"http://localhost:9000/tag", true},
      {"ws://127.0.0.1:9000/tag", false},
      {"ftp://tags.example.net/tag", false},
      {"/tag/me", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_allowed_for(c.url), c.want) << c.url;
}

TEST(TagErrorText, DisplayTexts) {
  struct Case {
    TagError e;
    std::string want;
  };
  const Case cases[] = {
      {TagError::not_signed_in(), "not signed in"},
      {TagError::not_found(), "not found"},
      {TagError::taken({}), "that tag is taken"},
      {TagError::taken({"ann1", "ann_2"}), "that tag is taken (try: ann1, ann_2)"},
      {TagError::conflict("already a contact"), "already a contact"},
      {TagError::rate_limited(), "rate limited — try again shortly"},
      {TagError::unsupported(), "this server does not support vazaviru"},
      {TagError::bad_request("invalid tag"), "invalid tag"},
      {TagError::other("500: boom"), "500: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_error_text(c.e), c.want);
}

TEST(TagErrorFromReply, StatusAndBodyMapping) {
  struct Case {
    long status;
    std::string body;
    TagError want;
  };
  // A 409 is split by its body: a suggestions array means taken, even when empty, and its
  // non-string entries are dropped; otherwise it is a conflict. The 400 text stands alone, while
  // other unmapped statuses get their number in front, so 502 with "upstream" gives "502:
  // upstream".
  const Case cases[] = {
      {409, R"({"suggestions":["a1",2,"a_2"]})", TagError::taken({"a1", "a_2"})},
      {409, R"({"suggestions":[],"error":"x"})", TagError::taken({})},
      {409, R"({"error":"already a contact"})", TagError::conflict("already a contact")},
      {409, "<html>", TagError::conflict("request failed")},
      {409, R"({"suggestions":"a1"})", TagError::conflict("request failed")},
      {400, R"({"error":"invalid tag"})", TagError::bad_request("invalid tag")},
      {400, R"({"error":5})", TagError::bad_request("request failed")},
      {502, R"({"error":"upstream"})", TagError::other("502: upstream")},
      {403, "", TagError::other("403: request failed")},
      {500, R"({"error":"boom"})", TagError::other("500: boom")},
      {500, "not json", TagError::other("500: request failed")},
      {401, R"({"error":"x"})", TagError::not_signed_in()},
      {404, R"({"error":"x"})", TagError::not_found()},
      {429, "", TagError::rate_limited()},
      {503, R"({"suggestions":["a"]})", TagError::unsupported()},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_error_from_reply(c.status, c.body), c.want) << c.status << " " << c.body;
}

}  // namespace
}  // namespace kavri::tag
