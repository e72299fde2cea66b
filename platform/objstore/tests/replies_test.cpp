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

// Keys of a listing asked for with encoding-type=url, as stores send them: decoded when the
// reply says it is encoded, kept as they are when the store ignored the ask.
TEST(Replies, S3ListingKeysEncodedOrRaw) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
  } cases[] = {
      {"encoded", "<ListBucketResult><EncodingType>url</EncodingType><Contents><Key>a%20b%2Bc+d%25.txt</Key><Size>1</Size></Contents>"
                  "<Contents><Key>ctl/%01bell%07</Key><Size>1</Size></Contents><CommonPrefixes><Prefix>dir%0A/</Prefix></CommonPrefixes>"
                  "</ListBucketResult>",
       {"a b+c d%.txt", "ctl/\x01" "bell\x07"}, {"dir\n/"}},
      {"raw", "<ListBucketResult><Contents><Key>a+b%20c</Key><Size>1</Size></Contents></ListBucketResult>", {"a+b%20c"}, {}},
      {"raw control character reference", "<ListBucketResult><Contents><Key>x&#1;y&#x1F;z</Key><Size>1</Size></Contents></ListBucketResult>",
       {"x\x01y\x1Fz"}, {}},
      {"raw control byte", "<ListBucketResult><Contents><Key>x\x02y</Key><Size>1</Size></Contents></ListBucketResult>", {"x\x02y"}, {}},
  };
  for (const auto& c : cases) {
    auto r = s3_list(c.body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    std::vector<std::string> keys;
    for (auto& o : r->objects) keys.push_back(o.key);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(r->prefixes, c.prefixes) << c.name;
  }
  EXPECT_FALSE(s3_list("<ListBucketResult><EncodingType>url</EncodingType><Contents><Key>a%zz</Key><Size>1</Size></Contents></ListBucketResult>"));
  EXPECT_FALSE(parse_xml("<a>&#1;<b></a>")) << "a document broken otherwise stays refused";
  auto up = s3_uploads("<ListMultipartUploadsResult><EncodingType>url</EncodingType><IsTruncated>true</IsTruncated>"
                       "<NextKeyMarker>k%01</NextKeyMarker><Upload><Key>k%01</Key><UploadId>u</UploadId></Upload></ListMultipartUploadsResult>");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->uploads.at(0).first, "k\x01");
  EXPECT_EQ(up->next->first, "k\x01");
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
