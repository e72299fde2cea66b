#include "kavri/s3/sigv4.hpp"

#include <gtest/gtest.h>

#include "kavri/s3/bucket.hpp"

namespace kavri::s3 {
namespace {

Profile prof(std::string endpoint, bool path_style, bool allow_http = false) {
  return Profile{.provider_id = "other-s3", .endpoint = std::move(endpoint), .region = "", .bucket = "b",
                 .access_key = "AKIAIOSFODNN7EXAMPLE", .path_style = path_style, .allow_http = allow_http};
}

TEST(Urls, PathStyleWithPort) {
  auto p = prof("https://minio.example:9000", true);
  auto ep = resolve_endpoint(p);
  ASSERT_TRUE(ep);
  auto u = object_url(p, *ep, "a b");
  EXPECT_EQ(u.host, "minio.example:9000");
  EXPECT_EQ(u.canonical_uri, "/b/a%20b");
  EXPECT_EQ(u.url, "https://minio.example:9000/b/a%20b");
  EXPECT_EQ(object_url(p, *ep, std::nullopt).canonical_uri, "/b");
}

TEST(Urls, VirtualHostedAndDefaults) {
  auto p = prof("https://s3.example:443/ignored?x", false);
  auto ep = resolve_endpoint(p);
  ASSERT_TRUE(ep);
  EXPECT_FALSE(ep->port);
  auto u = object_url(p, *ep, std::nullopt);
  EXPECT_EQ(u.canonical_uri, "/");
  EXPECT_EQ(u.url, "https://b.s3.example/");
  EXPECT_EQ(object_url(p, *ep, "k/x~y").url, "https://b.s3.example/k/x~y");
  auto empty = resolve_endpoint(prof("", false, true));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->scheme, "https");
  EXPECT_EQ(empty->host, "s3.us-east-1.amazonaws.com");
  EXPECT_FALSE(empty->port);
  auto eu = prof("", false);
  eu.region = " eu-west-1 ";
  EXPECT_EQ(resolve_endpoint(eu)->host, "s3.eu-west-1.amazonaws.com");
}

TEST(Urls, EndpointRefusals) {
  EXPECT_EQ(resolve_endpoint(prof("http://127.0.0.1:9000", true)).error().message,
            "endpoint uses http:// but allow_http is not enabled for this profile");
  EXPECT_TRUE(resolve_endpoint(prof("http://127.0.0.1:9000", true, true)));
  EXPECT_EQ(resolve_endpoint(prof("https://", true)).error().message, "endpoint has no host");
  EXPECT_TRUE(resolve_endpoint(prof("not a url", true)).error().message.starts_with("bad endpoint URL: "));
}

TEST(Urls, EncodingTables) {
  EXPECT_EQ(uri_encode("a b/c~", true), "a%20b/c~");
  EXPECT_EQ(uri_encode("a b/c~", false), "a%20b%2Fc~");
  EXPECT_EQ(uri_encode("\xc3\xa9", false), "%C3%A9");
}

TEST(Signing, AuthorizationSignsThreeHeaders) {
  auto a = sigv4_authorization("AK", "secret", "us-east-1", "GET", "h", "/b/k", "", std::string(objstore::sigv4::kEmptySha256),
                               "20130524T000000Z", "20130524");
  EXPECT_TRUE(a.starts_with("AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request, "
                            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="))
      << a;
  EXPECT_EQ(a.size(), a.find("Signature=") + 10 + 64);
  EXPECT_EQ(payload_hash_hex(""), objstore::sigv4::kEmptySha256);
}

TEST(Signing, PresignClampsItsExpiry) {
  StorageBackend b;
  b.profile = prof("https://s3.example", true);
  b.profile.bucket = "bkt";
  b.secret = "secret";
  for (auto [asked, signed_] : {std::pair{0, "1"}, {10'000'000, "604800"}, {86400, "86400"}}) {
    auto u = presign_get_url(b, "dir/a b.txt", asked);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_TRUE(u->starts_with("https://s3.example/bkt/dir/a%20b.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&")) << *u;
    EXPECT_NE(u->find(std::string("&X-Amz-Expires=") + signed_ + "&"), std::string::npos) << *u;
    EXPECT_NE(u->find("&X-Amz-Signature="), std::string::npos);
  }
  b.profile.access_key = "  ";
  EXPECT_EQ(presign_get_url(b, "k", 1).error().message, "presign needs an access key");
  b.profile.access_key = "AK";
  b.profile.bucket = "b.evil.example/x?";
  EXPECT_FALSE(presign_get_url(b, "k", 1));
}

TEST(Buckets, CreationBodyEscapesItsRegion) {
  EXPECT_EQ(create_bucket_body("eu-west-1"),
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>eu-west-1"
            "</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_NE(create_bucket_body("<x>").find("&lt;x&gt;"), std::string::npos);
}

}  // namespace
}  // namespace kavri::s3
