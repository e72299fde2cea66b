#include "kavri/objstore/sigv4.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kavri::objstore::sigv4 {
namespace {

// The example requests of the S3 documentation ("Signature Calculations for the Authorization
// Header: Transferring Payload in a Single Chunk" and "Authenticating Requests: Using Query
// Parameters"), with its example credentials and clock.
constexpr const char* kKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const Dates kWhen{"20130524T000000Z", "20130524"};

Request example(std::string method, std::string uri, std::string query, Pairs headers, std::string payload) {
  Request r;
  r.method = std::move(method);
  r.canonical_uri = std::move(uri);
  r.canonical_query = std::move(query);
  r.headers = std::move(headers);
  r.payload_hash = std::move(payload);
  r.access_key = kKey;
  r.secret_key = kSecret;
  r.region = "us-east-1";
  r.dates = kWhen;
  return r;
}

TEST(SigV4, GetObjectExampleMatchesEveryDocumentedStep) {
  auto s = *sign(example("GET", "/test.txt", "",
                        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
                         {"x-amz-content-sha256", std::string(kEmptySha256)}, {"x-amz-date", "20130524T000000Z"}},
                        std::string(kEmptySha256)));
  EXPECT_EQ(s.canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, DocumentedExamplesGiveTheirSignatures) {
  struct Case {
    const char* what;
    Request req;
    const char* signature;
  };
  std::string put_hash = sha256_hex("Welcome to Amazon S3.");
  ASSERT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  Case cases[] = {
      {"PUT object",
       example("PUT", uri_encode("/test$file.text", true), "",
               {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                {"x-amz-content-sha256", put_hash}},
               put_hash),
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       example("GET", "/", canonical_query({{"lifecycle", ""}}),
               {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
                {"x-amz-content-sha256", std::string(kEmptySha256)}},
               std::string(kEmptySha256)),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket (list objects)",
       example("GET", "/", canonical_query({{"prefix", "J"}, {"max-keys", "2"}}),
               {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
                {"x-amz-content-sha256", std::string(kEmptySha256)}},
               std::string(kEmptySha256)),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (auto& c : cases) EXPECT_EQ(sign(c.req)->signature, c.signature) << c.what;
}

TEST(SigV4, PresignedExampleMatches) {
  auto q = presign_query("GET", "examplebucket.s3.amazonaws.com", "/test.txt", kKey, kSecret, "us-east-1", kWhen, 86400);
  EXPECT_EQ(q,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, ExpiryIsClampedToOneSecondToSevenDays) {
  EXPECT_EQ(clamp_expiry(0), 1);
  EXPECT_EQ(clamp_expiry(-5), 1);
  EXPECT_EQ(clamp_expiry(86400), 86400);
  EXPECT_EQ(clamp_expiry(10'000'000), 604800);
  auto q = presign_query("GET", "h", "/k", kKey, kSecret, "us-east-1", kWhen, 0);
  EXPECT_NE(q.find("X-Amz-Expires=1&"), std::string::npos) << q;
}

TEST(SigV4, UriEncodeTable) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  } cases[] = {
      {"a b/c~", true, "a%20b/c~"},
      {"a b/c~", false, "a%20b%2Fc~"},
      {"a+b=c&d", true, "a%2Bb%3Dc%26d"},
      {"\xc3\xa9", true, "%C3%A9"},
      {"Az09-._~", false, "Az09-._~"},
      {"", true, ""},
      {"%", true, "%25"},
  };
  for (auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(SigV4, CanonicalQueryTable) {
  struct Case {
    Pairs in;
    std::string out;
  } cases[] = {
      {{{"uploadId", "x y"}, {"partNumber", "3"}}, "partNumber=3&uploadId=x%20y"},
      {{{"uploads", ""}}, "uploads="},
      {{{"prefix", "a/b c+d~\xc3\xa9"}}, "prefix=a%2Fb%20c%2Bd~%C3%A9"},
      {{{"b", "2"}, {"a", "2"}, {"a", "1"}}, "a=1&a=2&b=2"},
      {{}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(canonical_query(c.in), c.out);
}

// Vectors of the published Signature Version 4 test suite (service "service", its example
// credentials and clock), and the canonical header lines they make.
TEST(SigV4, HeaderSuiteVectors) {
  const Dates when{"20150830T123600Z", "20150830"};
  auto suite = [&](Pairs headers) {
    Request r;
    r.method = "GET";
    r.canonical_uri = "/";
    r.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    r.payload_hash = std::string(kEmptySha256);
    r.access_key = "AKIDEXAMPLE";
    r.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    r.region = "us-east-1";
    r.service = "service";
    r.dates = when;
    return sign(r);
  };
  struct Case {
    const char* name;
    Pairs headers;
    const char* line;  // the canonical line of My-Header1
    const char* signature;
  } cases[] = {
      {"get-header-key-duplicate", {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       "my-header1:value2,value2,value1\n", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}},
       "my-header1:value4,value1,value3,value2\n", "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"get-header-value-trim", {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "my-header1:value1\nmy-header2:\"a b c\"\n", "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
  };
  for (const auto& c : cases) {
    auto s = suite(c.headers);
    ASSERT_TRUE(s) << c.name;
    EXPECT_NE(s->canonical_request.find(c.line), std::string::npos) << c.name << "\n" << s->canonical_request;
    EXPECT_EQ(s->signature, c.signature) << c.name;
  }
}

TEST(SigV4, HeaderValuesAreTrimmedFoldedAndCheckedForLineBreaks) {
  struct Case {
    std::string value;
    std::optional<std::string> line;  // none: refused
  } cases[] = {
      {"  one   two  ", "x-amz-meta-a:one two\n"},
      {"one\t\ttwo \t three", "x-amz-meta-a:one two three\n"},
      {"\tedge\t", "x-amz-meta-a:edge\n"},
      {"", "x-amz-meta-a:\n"},
      {"one\ntwo", std::nullopt},
      {"one\r\n two", std::nullopt},
      {"one\rtwo", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = sign(example("GET", "/", "", {{"Host", "h"}, {"x-amz-meta-a", c.value}}, std::string(kEmptySha256)));
    if (!c.line) {
      ASSERT_FALSE(a) << c.value;
      EXPECT_NE(a.error().message.find("line break"), std::string::npos) << a.error().message;
      continue;
    }
    ASSERT_TRUE(a) << c.value;
    EXPECT_NE(a->canonical_request.find(*c.line), std::string::npos) << a->canonical_request;
  }
}

}  // namespace
}  // namespace kavri::objstore::sigv4
