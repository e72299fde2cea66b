#include <gtest/gtest.h>

#include <cstdio>

#include "conformance.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/objstore/sigv4.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace kavri::objstore {
namespace {

using namespace testing;
using test_objstore::S3rver;

S3Config config(const S3rver& srv, std::string secret = S3rver::kSecret) {
  S3Config c;
  c.bucket = "kavri-test";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{S3rver::kKey, std::move(secret)};
  c.page_size = 2;
  c.retry.base_delay = std::chrono::milliseconds(1);
  return c;
}

#define NEED_S3RVER()                                              \
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;          \
  S3rver srv({"kavri-test"});                                      \
  ASSERT_TRUE(srv.ok()) << srv.error

TEST(S3rver, ChecksummedBodiesAreAccepted) {
  NEED_S3RVER();
  runtime::Runtime rt(2, 2);
  auto c = config(srv);
  c.sha256_checksums = true;
  auto store = *make_s3(std::move(c));
  auto r = rt.spawn([](StorePtr s) -> runtime::Task<Result<std::string>> {
               KAVRI_CO_TRY(co_await s->put(P("sum/x"), pattern(200'000)));
               co_return co_await read_all(s, P("sum/x"));
             }(store))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r == pattern(200'000));
}

TEST(S3rver, WrongSecretIsRefusedWithTheStoreCode) {
  NEED_S3RVER();
  runtime::Runtime rt(2, 2);
  auto store = *make_s3(config(srv, "not-the-secret"));
  auto r = rt.spawn(store->put(P("x"), "data")).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("SignatureDoesNotMatch"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("403 Forbidden"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::kDenied);
}

TEST(S3rver, MissingBucketNamesNoSuchBucket) {
  NEED_S3RVER();
  runtime::Runtime rt(2, 2);
  auto c = config(srv);
  c.bucket = "no-such-bucket";
  auto store = *make_s3(std::move(c));
  auto r = rt.spawn(store->list(Path())).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("NoSuchBucket"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
}

// A presigned link fetched by plain curl, as a receiver would.
TEST(S3rver, PresignedGetServesCurl) {
  NEED_S3RVER();
  runtime::Runtime rt(2, 2);
  auto store = *make_s3(config(srv));
  const std::string key = "shared/a file+x=y&z.txt";
  ASSERT_TRUE(rt.spawn(store->put(P(key), "presigned bytes")).wait());
  std::string host = "127.0.0.1:" + std::to_string(srv.port);
  std::string uri = "/kavri-test/" + sigv4::uri_encode(key, true);
  auto q = sigv4::presign_query("GET", host, uri, S3rver::kKey, S3rver::kSecret, "us-east-1", sigv4::dates_now(), 60);
  std::string url = "http://" + host + uri + "?" + q;
  std::string cmd = "curl -s -f '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << url;
  EXPECT_EQ(out, "presigned bytes");
  // The same link with another key's path is refused.
  std::string forged = "http://" + host + "/kavri-test/other?" + q;
  EXPECT_NE(std::system(("curl -s -f -o /dev/null '" + forged + "'").c_str()), 0);
}

}  // namespace
}  // namespace kavri::objstore
