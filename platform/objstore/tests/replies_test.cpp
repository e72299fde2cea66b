#include "kavri/objstore/replies.hpp"

#include <gtest/gtest.h>

namespace kavri::objstore::replies {
namespace {

TEST(Replies, S3ListingWithPrefixesAndContinuation) {
  auto r = s3_list(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><IsTruncated>true</IsTruncated>
<Contents><Key>a &amp; b.txt</Key><LastModified>2024-05-01T10:00:00.000Z</LastModified><ETag>&quot;abc&quot;</ETag><Size>12</Size></Contents>
<CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes><NextContinuationToken>tok</NextContinuationToken></ListBucketResult>)");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->objects.size(), 1u);
  EXPECT_EQ(r->objects[0].key, "a & b.txt");
  EXPECT_EQ(r->objects[0].size, 12u);
  EXPECT_EQ(r->objects[0].etag, "abc");
  EXPECT_EQ(r->objects[0].modified, 1714557600);
  EXPECT_EQ(r->prefixes, std::vector<std::string>{"dir/"});
  EXPECT_EQ(r->next, "tok");
}

TEST(Replies, BadDocumentsAreRefused) {
  EXPECT_FALSE(s3_list("<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>"));
  EXPECT_FALSE(s3_list("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"));
  EXPECT_FALSE(s3_list("<Other/>"));
  EXPECT_FALSE(parse_xml("<a><b></a>"));
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  EXPECT_FALSE(parse_xml(deep));
  EXPECT_FALSE(s3_parts("<ListPartsResult><Part><PartNumber>0</PartNumber><Size>1</Size></Part></ListPartsResult>"));
  EXPECT_FALSE(gcs_list(R"({"items":[{"name":"a","size":"x"}]})"));
  EXPECT_FALSE(oauth_token(R"({"token_type":"Bearer"})"));
}

TEST(Replies, ErrorsNameTheStoreCode) {
  auto e = xml_error("<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NoSuchBucket");
  auto az = xml_error("<Error><Code>AuthorizationFailure</Code><Message>Not allowed.\nRequestId:1</Message></Error>");
  ASSERT_TRUE(az);
  EXPECT_EQ(az->message, "Not allowed.");
  auto g = json_error(R"({"error":{"code":404,"message":"No such object: b/x","errors":[{"reason":"notFound"}]}})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->code, "notFound");
  EXPECT_FALSE(xml_error("<CompleteMultipartUploadResult/>"));
}

TEST(Replies, AzureAndGcsListings) {
  auto a = azure_list(R"(<EnumerationResults><Blobs><Blob><Name>x/y</Name><Properties><Last-Modified>Wed, 01 May 2024 10:00:00 GMT</Last-Modified><Etag>0x8</Etag><Content-Length>5</Content-Length></Properties></Blob><BlobPrefix><Name>z/</Name></BlobPrefix></Blobs><NextMarker>m2</NextMarker></EnumerationResults>)");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->objects[0].size, 5u);
  EXPECT_EQ(a->objects[0].modified, 1714557600);
  EXPECT_EQ(a->prefixes[0], "z/");
  EXPECT_EQ(a->next, "m2");
  auto g = gcs_list(R"({"items":[{"name":"k","size":"7","generation":"42","updated":"2024-05-01T12:00:00+02:00"}],"prefixes":["p/"],"nextPageToken":"n"})");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->objects[0].size, 7u);
  EXPECT_EQ(g->objects[0].etag, "42");
  EXPECT_EQ(g->objects[0].modified, 1714557600);
  EXPECT_EQ(g->next, "n");
}

TEST(Replies, XmlEscape) { EXPECT_EQ(xml_escape("<a&'\">"), "&lt;a&amp;&apos;&quot;&gt;"); }

}  // namespace
}  // namespace kavri::objstore::replies
