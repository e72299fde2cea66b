// Bucket creation and deletion against s3rver (which checks every signature) and a small
// double for the replies s3rver does not give; the lanes' stores against the S3 double, which
// sees where each request comes from.
#include <gtest/gtest.h>

#include <map>

#include "kavri/objstore/sigv4.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/s3/bucket.hpp"
#include "kavri/s3/deletion.hpp"
#include "kavri/test/fake_http.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"
#include "kavri/test_s3/s3_double.hpp"

namespace kavri::s3 {
namespace {

using test_objstore::S3rver;

#define NEED_S3RVER(...)                                       \
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;      \
  S3rver srv({__VA_ARGS__});                                   \
  ASSERT_TRUE(srv.ok()) << srv.error

Profile profile_for(const std::string& endpoint, std::string bucket) {
  return Profile{.id = "p1", .provider_id = "minio", .endpoint = endpoint, .region = "", .bucket = std::move(bucket),
                 .access_key = S3rver::kKey, .prefix = "", .path_style = true, .allow_http = true};
}

SecretReader secret(std::string s) {
  return [s](const std::string&) -> Result<std::string> { return s; };
}
std::string secret_failed(const std::string& e) { return "could not read the saved secret: " + e; }

template <class T>
auto run(runtime::Task<T> t) {
  runtime::Runtime rt(2, 2);
  return rt.spawn(std::move(t)).wait();
}

TEST(CreateBucket, MakesTheBucketOnS3rver) {
  NEED_S3RVER();
  auto p = profile_for(srv.endpoint(), "made-by-kavri");
  auto r = run(create_bucket_task(p, secret(S3rver::kSecret), secret_failed));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "p1");
  runtime::Runtime rt(2, 2);
  auto b = rt.spawn(open_backend(p, S3rver::kSecret)).wait();
  ASSERT_TRUE(b);
  auto listed = rt.spawn((*b->store())->list(objstore::Path())).wait();
  EXPECT_TRUE(listed) << listed.error().message;
  // s3rver says the name is taken (it cannot tell owners apart): reported, not success.
  auto again = run(create_bucket_task(p, secret(S3rver::kSecret), secret_failed));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("BucketAlreadyExists"), std::string::npos) << again.error().message;
  auto wrong = run(create_bucket_task(profile_for(srv.endpoint(), "other-one"), secret("bad"), secret_failed));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("create bucket failed: 403 Forbidden <?xml")) << wrong.error().message;
}

TEST(CreateBucket, ConflictIsSuccessOnlyForABucketOwnedAlready) {
  runtime::Runtime rt(2, 2);
  std::string code;
  std::vector<testing::SeenRequest> seen;
  std::mutex m;
  testing::TestServer server(rt, [&](const testing::SeenRequest& r) -> std::optional<std::string> {
    std::lock_guard lk(m);
    seen.push_back(r);
    return testing::reply(409, "<Error><Code>" + code + "</Code><Message>m</Message></Error>");
  });
  auto p = profile_for(server.url(""), "taken-bucket");
  p.region = "eu-west-1";
  code = "BucketAlreadyOwnedByYou";
  auto owned = rt.spawn(create_bucket_task(p, secret("s"), secret_failed)).wait();
  ASSERT_TRUE(owned) << owned.error().message;
  code = "BucketAlreadyExists";
  auto taken = rt.spawn(create_bucket_task(p, secret("s"), secret_failed)).wait();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "create bucket failed: the name taken-bucket is taken by another account (BucketAlreadyExists)");
  std::lock_guard lk(m);
  ASSERT_EQ(seen.size(), 2u);
  // A provider with its own endpoint gets no location document, whatever its region.
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/taken-bucket");
  EXPECT_TRUE(seen[0].body.empty());
  EXPECT_EQ(seen[0].headers.at("x-amz-content-sha256"), objstore::sigv4::kEmptySha256);
  EXPECT_TRUE(seen[0].headers.at("authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date") != std::string::npos);
}

TEST(CreateBucket, OtherKindsAndBadInput) {
  test::TempDir dir("s3-bucket");
  auto local = Profile{.id = "l", .provider_id = "local-mount", .bucket = (dir.path / "new/folder").string()};
  EXPECT_EQ(run(create_bucket_task(local, secret(""), secret_failed)).value_or(""), "l");
  EXPECT_EQ(run(create_bucket_task(local, secret(""), secret_failed)).value_or(""), "l");  // exists already
  auto drive = run(create_bucket_task(Profile{.provider_id = "google-drive", .bucket = "x"}, secret(""), secret_failed));
  EXPECT_EQ(drive.error().message,
            "creating a GoogleDrive container/bucket isn't supported here — create it in the provider's console, then connect");
  EXPECT_EQ(run(create_bucket_task(Profile{.provider_id = "minio", .bucket = "  "}, secret(""), secret_failed)).error().message,
            "bucket name is empty");
  auto locked = run(create_bucket_task(Profile{.provider_id = "minio", .bucket = "b"},
                                       [](const std::string&) -> Result<std::string> { return fail("locked"); }, secret_failed));
  EXPECT_EQ(locked.error().message, "could not read the saved secret: locked");
  // An unknown provider goes the S3 way; a bucket or region outside the naming rule fails before any request.
  auto bad = run(create_bucket_task(Profile{.provider_id = "who-knows", .endpoint = "https://127.0.0.1:1", .bucket = "evil.com/x?"},
                                    secret("s"), secret_failed));
  EXPECT_NE(bad.error().message.find("bucket: "), std::string::npos) << bad.error().message;
  auto region = run(create_bucket_task(Profile{.provider_id = "amazon-s3", .region = "eu.evil.com", .bucket = "fine"},
                                       secret("s"), secret_failed));
  EXPECT_NE(region.error().message.find("region: "), std::string::npos) << region.error().message;
}

TEST(Delete, FolderStopsAtItsOwnPrefix) {
  NEED_S3RVER("kavri-del");
  runtime::Runtime rt(2, 2);
  auto p = profile_for(srv.endpoint(), "kavri-del");
  p.prefix = "photos";
  auto b = rt.spawn(open_backend(p, S3rver::kSecret)).wait();
  ASSERT_TRUE(b) << b.error().message;
  auto store = *b->store();
  for (auto k : {"photos/2024/a.jpg", "photos/2024/b.jpg", "photos/2024/sub/c.jpg", "photos/2024-old/d.jpg", "photos/keep.jpg"})
    ASSERT_TRUE(rt.spawn(store->put(*objstore::Path::parse(k), "x")).wait());
  auto r = rt.spawn(delete_task("", "2024", *b, true, "2024")).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->count, 3u);
  auto left = rt.spawn(store->list(objstore::Path())).wait();
  ASSERT_TRUE(left);
  std::set<std::string> names;
  for (auto& o : *left) names.insert(o.path.str());
  EXPECT_EQ(names, (std::set<std::string>{"photos/2024-old/d.jpg", "photos/keep.jpg"}));
  auto empty = rt.spawn(delete_task("", "none", *b, true, "none")).wait();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->count, 0u);
  auto one = rt.spawn(delete_task("photos/keep.jpg", "keep.jpg", *b, false, "")).wait();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name, "keep.jpg");
}

// Each lane is the integration's S3 store bound to the lane's local address: every request
// of each, whatever it is (a put, a part, a ranged read, a listing, a delete), reaches the
// server from that address, also when the lanes take turns on one server (a kept connection
// of one lane never carries another's request).
TEST(Lanes, EachLaneStoreSendsFromItsOwnAddress) {
  runtime::Runtime rt(2, 2);
  test_s3::S3Double dbl(rt, "kavri-lanes");
  auto b = rt.spawn(open_backend(profile_for(dbl.endpoint(), "kavri-lanes"), "s")).wait();
  ASSERT_TRUE(b) << b.error().message;
  const std::vector<std::string> addrs = {"127.0.0.1", "127.0.0.2"};
  std::vector<objstore::StorePtr> lanes;
  for (const auto& a : addrs) {
    auto s = lane_store(*b, a);
    ASSERT_TRUE(s) << s.error().message;
    lanes.push_back(std::move(*s));
  }
  auto one_round = [](objstore::StorePtr s, std::string key) -> runtime::Task<Result<void>> {
    auto path = *objstore::Path::parse(key);
    KAVRI_CO_TRY(co_await s->put(path, std::string(64 * 1024, 'z')));
    objstore::GetRange range{1024, 1024};
    auto bytes = co_await s->get_range(path, range, std::nullopt);
    if (!bytes) co_return fail(bytes.error());
    if (*bytes != std::string(1024, 'z')) co_return fail("{}: the range came back as {} bytes", key, bytes->size());
    auto sink = co_await s->start_parts(*objstore::Path::parse(key + ".parts"));
    if (!sink) co_return fail(sink.error());
    auto part = co_await (*sink)->upload_part(0, 0, std::string(1000, 'p'));
    if (!part) co_return fail(part.error());
    std::vector<std::string> tokens = {*part};
    KAVRI_CO_TRY(co_await (*sink)->complete(std::move(tokens), 1000));
    KAVRI_CO_TRY(co_await s->list(objstore::Path()));
    KAVRI_CO_TRY(co_await s->remove(path));
    co_return Result<void>{};
  };
  for (int round = 0; round < 4; ++round) {
    std::size_t lane = static_cast<std::size_t>(round) % lanes.size();
    std::size_t before = dbl.seen().size();
    auto r = rt.spawn(one_round(lanes[lane], "lanes/part " + std::to_string(round))).wait();
    ASSERT_TRUE(r) << r.error().message;
    auto seen = dbl.seen_from();
    ASSERT_GT(seen.size(), before + 6) << round;
    for (std::size_t i = before; i < seen.size(); ++i)
      EXPECT_TRUE(seen[i].starts_with(addrs[lane] + " ")) << "round " << round << ": " << seen[i];
  }
  EXPECT_EQ(dbl.open_uploads(), 0u);
}

}  // namespace
}  // namespace kavri::s3
