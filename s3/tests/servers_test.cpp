// Bucket creation, deletion and signed lane requests against s3rver (which checks every
// signature) and a small double for the replies s3rver does not give.
#include <gtest/gtest.h>

#include <atomic>

#include "kavri/objstore/store.hpp"
#include "kavri/s3/bucket.hpp"
#include "kavri/s3/deletion.hpp"
#include "kavri/s3/lanes.hpp"
#include "kavri/test/fake_http.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"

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

TEST(Lanes, EachLaneSendsFromItsOwnAddressAndCarriesBytes) {
  NEED_S3RVER("kavri-lanes");
  auto p = profile_for(srv.endpoint(), "kavri-lanes");
  std::vector<std::string> addrs = {"127.0.0.1", "127.0.0.2"};
  auto lanes = build_lane_clients(addrs);
  ASSERT_TRUE(lanes) << lanes.error().message;
  ASSERT_EQ(lanes->size(), 2u);
  LaneStats stats;
  auto counters = reset_lane_counters(stats, addrs);
  runtime::Runtime rt(2, 2);
  auto r = rt.spawn([](std::vector<std::shared_ptr<LaneClient>> lanes, Profile p, std::vector<Counter> counters,
                       std::vector<std::string> addrs) -> runtime::Task<Result<void>> {
               std::string body(1 << 20, 'z');
               for (int i = 0; i < 4; ++i) {
                 std::size_t lane = static_cast<std::size_t>(i) % lanes.size();
                 auto resp = co_await send_signed_request(*lanes[lane], p, S3rver::kSecret, "put", "lanes/part " + std::to_string(i), {},
                                                          std::string(objstore::sigv4::kUnsignedPayload), body, std::nullopt);
                 if (!resp) co_return fail(resp.error());
                 auto ok = expect_success(*resp, "put part");
                 if (!ok) co_return fail(ok.error());
                 EXPECT_EQ(resp->local_address, addrs[lane]);
                 counters[lane]->fetch_add(body.size());
               }
               // A range is sent but not signed; s3rver checks the signature of the rest.
               auto ranged = co_await send_signed_request(*lanes[1], p, S3rver::kSecret, "GET", "lanes/part 1", {},
                                                          std::string(objstore::sigv4::kEmptySha256), std::nullopt, ByteRange{0, 1023});
               if (!ranged) co_return fail(ranged.error());
               EXPECT_EQ(ranged->status, 206);
               EXPECT_EQ(ranged->body.size(), 1024u);
               // An empty query value is signed as "name=".
               QueryPairs q;
               q.emplace_back("list-type", "2");
               q.emplace_back("prefix", "");
               auto listed = co_await send_signed_request(*lanes[0], p, S3rver::kSecret, "GET", "", std::move(q),
                                                          std::string(objstore::sigv4::kEmptySha256), std::nullopt, std::nullopt);
               if (!listed) co_return fail(listed.error());
               auto body_text = expect_success(*listed, "list");
               if (!body_text) co_return fail(body_text.error());
               EXPECT_NE(body_text->find("lanes/part 3"), std::string::npos);
               auto missing = co_await send_signed_request(*lanes[0], p, S3rver::kSecret, "GET", "lanes/none", {},
                                                           std::string(objstore::sigv4::kEmptySha256), std::nullopt, std::nullopt);
               if (!missing) co_return fail(missing.error());
               EXPECT_EQ(missing->status, 404);
               auto refused = expect_success(*missing, "get lanes/none");
               EXPECT_TRUE(!refused && refused.error().message.starts_with("get lanes/none failed: 404 Not Found <?xml"));
               co_return Result<void>{};
             }(*lanes, p, counters, addrs))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(counters[0]->load(), 2u << 20);
  EXPECT_EQ(counters[1]->load(), 2u << 20);
}

// A lane request has no overall time limit, only a stall limit: a server that takes the
// request and then moves no byte ends it as stalled once the limit has passed, whether the
// request carried a body or asked for a range. The test's own deadline only guards a hang.
TEST(Lanes, ASilentServerEndsTheRequestAsStalled) {
  runtime::Runtime rt(2, 2);
  std::atomic<int> held{0};
  testing::TestServer server(rt, [&](const testing::SeenRequest&) -> std::optional<std::string> {
    ++held;
    return std::nullopt;
  });
  auto p = profile_for(server.url(""), "b-1");
  auto lanes = build_lane_clients({});
  ASSERT_TRUE(lanes);
  LaneClient& lane = *(*lanes)[0];
  EXPECT_EQ(lane.stall_limit, kLaneStallLimit);
  lane.stall_limit = std::chrono::seconds(1);
  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::optional<ByteRange> range;
  };
  const Case cases[] = {{"PUT", std::string(64 * 1024, 'z'), std::nullopt}, {"GET", std::nullopt, ByteRange{0, 1023}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = rt.spawn(runtime::with_deadline(std::chrono::seconds(60),
                                             send_signed_request(lane, p, "s", c.method, "k", {},
                                                                 std::string(objstore::sigv4::kUnsignedPayload), c.body,
                                                                 c.range)))
                 .wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "request k: stalled: no data for 1 s");
  }
  EXPECT_EQ(held.load(), 2);
}

TEST(Lanes, BuildingAndFailures) {
  auto one = build_lane_clients({});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE((*one)[0]->addr);
  EXPECT_EQ(build_lane_clients({"127.0.0.1", "eth0"}).error().message, "build client bound to eth0: not an IP address");
  auto p = profile_for("http://127.0.0.1:1", "b-1");
  p.allow_http = false;
  auto r = run(send_signed_request(*(*one)[0], p, "s", "GET", "k", {}, "x", std::nullopt, std::nullopt));
  EXPECT_EQ(r.error().message, "endpoint uses http:// but allow_http is not enabled for this profile");
  p.allow_http = true;
  auto refused = run(send_signed_request(*(*one)[0], p, "s", "GET", "k", {}, "x", std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("request k: ")) << refused.error().message;
  http::Response weird;
  weird.status = 299;
  weird.body = "  why \n";
  EXPECT_EQ(expect_success(weird, "x").value_or(""), "  why \n");
  weird.status = 599;
  EXPECT_EQ(expect_success(weird, "x").error().message, "x failed: 599 <unknown status code> why");
}

}  // namespace
}  // namespace kavri::s3
