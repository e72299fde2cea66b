/*
 * Checks by table how URIs are turned into local paths and which links may be opened. The two
 * halves are independent: path_from_file_uri() decodes a file URI or says why it cannot, and
 * check_link() only accepts or refuses. Error texts are compared in full, so rewording one in the
 * library means changing its row here.
 */
#include "kavri/dbus/uri.hpp"

#include <gtest/gtest.h>

namespace kavri::dbus {
namespace {

// Scheme and host are matched without regard to case, and "localhost" counts as no host. Escapes
// are decoded once, with hex digits in either case: "a%25b%23c%3Fd" gives "a%b#c?d", where the #
// and ? are plain characters of the name.
TEST(FileUri, LocalPathsAreDecoded) {
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///tmp/plain.txt", "/tmp/plain.txt"},
      {"file:///home/a/My%20Files/report%201.pdf", "/home/a/My Files/report 1.pdf"},
      {"file:///tmp/%C5%81%C3%B3d%C5%BA%20%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82.txt", "/tmp/Łódź Привет.txt"},
      {"file:///tmp/a%25b%23c%3Fd", "/tmp/a%b#c?d"},
      {"FILE://localhost/srv/x", "/srv/x"},
      {"file://LocalHost/srv/x%2a", "/srv/x*"},
      {"file:///", "/"},
      {"file:///run/user/1000/doc/1a2b/na%C3%AFve", "/run/user/1000/doc/1a2b/naïve"},
  };
  for (const auto& c : cases) {
    const auto p = path_from_file_uri(c.uri);
    ASSERT_TRUE(p) << c.uri << ": " << p.error().message;
    EXPECT_EQ(p->string(), c.path) << c.uri;
  }
}

// A raw ? or # is refused, while %3F and %23 are accepted above as part of a name. An escaped
// slash is refused because decoding would create a new path separator: "..%2Fetc" would turn into
// "../etc". An escape needs two hex digits, so "%2", "%zz" and a lone "%" all fail.
TEST(FileUri, EverythingElseIsRefused) {
  const struct {
    const char* uri;
    const char* error;
  } cases[] = {
      {"https://example.com/a.txt", "not a local file: https://example.com/a.txt"},
      {"sftp://host/tmp/a", "not a local file: sftp://host/tmp/a"},
      {"file://otherhost/tmp/a", "not a local file: file://otherhost/tmp/a"},
      {"/tmp/a", "not a local file: /tmp/a"},
      {"file:", "not a local file: file:"},
      {"file://", "no path in file://"},
      {"file:tmp/a", "not a local file: file:tmp/a"},
      {"file:///tmp/a?x=1", "query or fragment in file:///tmp/a?x=1"},
      {"file:///tmp/a#frag", "query or fragment in file:///tmp/a#frag"},
      {"file:///tmp/a%2", "malformed escape in file:///tmp/a%2"},
      {"file:///tmp/a%zz", "malformed escape in file:///tmp/a%zz"},
      {"file:///tmp/a%", "malformed escape in file:///tmp/a%"},
      {"file:///tmp/a%00b", "escaped NUL or slash in file:///tmp/a%00b"},
      {"file:///tmp/..%2Fetc", "escaped NUL or slash in file:///tmp/..%2Fetc"},
      {"file:///tmp/a b", "unescaped space or control byte in file:///tmp/a b"},
      {"file:///tmp/a\nb", "unescaped space or control byte in file:///tmp/a\nb"},
  };
  for (const auto& c : cases) {
    const auto p = path_from_file_uri(c.uri);
    // The path is formatted only when the assertion fails, which is when there is a value to
    // print.
    ASSERT_FALSE(p) << c.uri << " gave " << p->string();
    EXPECT_EQ(p.error().message, c.error);
  }
}

// Schemes pass in any case, and a host may be a name, an IPv4 address or a bracketed IPv6 address
// with a port. A mail link needs nothing after its colon, unlike a web link, which must name a
// host.
TEST(Links, WebAndMailLinksPass) {
  for (const char* uri : {"https://kavri.example/share/abc?x=1#top", "http://127.0.0.1:8080/", "HTTPS://Example.COM",
                          "mailto:?subject=Files%20shared&body=Download%20here%3A%20https%3A%2F%2Fx",
                          "mailto:anna@example.com", "MailTo:", "https://[::1]:443/"}) {
    EXPECT_TRUE(check_link(uri)) << uri;
  }
}

TEST(Links, OtherSchemesAndOddLinksAreRefused) {
  const struct {
    const char* uri;
    const char* error;
  } cases[] = {
      {"file:///etc/passwd", "\"file\" link refused: only http, https and mailto links are opened"},
      {"javascript:alert(1)", "\"javascript\" link refused: only http, https and mailto links are opened"},
      {"ftp://example.com/x", "\"ftp\" link refused: only http, https and mailto links are opened"},
      {"smb://server/share", "\"smb\" link refused: only http, https and mailto links are opened"},
      {"kavri://ABC-123", "\"kavri\" link refused: only http, https and mailto links are opened"},
      {"/usr/bin/xterm", "link without a scheme refused"},
      {"--help", "link without a scheme refused"},
      {"", "link without a scheme refused"},
      {":https://x", "link without a scheme refused"},
      {"https:", "web link without a host refused"},
      {"https://", "web link without a host refused"},
      {"https:///etc/passwd", "web link without a host refused"},
      {"http:example.com", "web link without a host refused"},
      {"https://example.com/a b", "link with spaces, control or non-ASCII bytes refused"},
      {"https://example.com/\n--x", "link with spaces, control or non-ASCII bytes refused"},
      {"https://exämple.com/", "link with spaces, control or non-ASCII bytes refused"},
  };
  for (const auto& c : cases) {
    const auto r = check_link(c.uri);
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().message, c.error) << c.uri;
  }
}

}  // namespace
}  // namespace kavri::dbus
