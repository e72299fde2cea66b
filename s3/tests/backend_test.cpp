/*
 * Checks how storage keys and local names are built, how progress is counted, how a profile
 * becomes an open backend, and that deletion refuses an empty folder path. The key tests are
 * tables of input and result. The backend tests go through the local open helper, which runs the
 * opening task on a short-lived runtime. Several error texts are compared whole, so rewording a
 * message means changing it here too.
 */
#include "kavri/s3/backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kavri/s3/deletion.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::s3 {
namespace {

TEST(Keys, JoinTable) {
  EXPECT_EQ(join_key("a/b", "  /c/ "), "a/b/c");
  EXPECT_EQ(join_key("", "c"), "c");
  EXPECT_EQ(join_key("a", "//"), "a");
  EXPECT_EQ(join_key("", ""), "");
  EXPECT_EQ(join_key3("", "", "x"), "x");
  // The last part keeps its trailing slash here, while join_key above trims the slashes of its
  // second part.
  EXPECT_EQ(join_key3("a", "b", "c/"), "a/b/c/");
  EXPECT_EQ(join_path_parts({"a//b/", "/c"}), "a/b/c");
  EXPECT_EQ(key_basename("dir/sub/"), "sub");
  EXPECT_EQ(key_basename("file.txt"), "file.txt");
  EXPECT_EQ(region_or_default("  "), "us-east-1");
  EXPECT_EQ(region_or_default(" eu-west-1 "), "eu-west-1");
}

TEST(Keys, LocalNames) {
  // The text after the last backslash is "  .report?.pdf.. "; the outer spaces and dots go, and
  // the ? becomes an underscore.
  EXPECT_EQ(sanitize_local_name("C:\\Users\\x\\  .report?.pdf.. "), "report_.pdf");
  // Nothing is left of "..." once its dots are trimmed, so the fallback name is used.
  EXPECT_EQ(sanitize_local_name("dir/..."), "download.bin");
  EXPECT_EQ(sanitize_local_name("a\"b*c:d<e>f|g"), "a_b_c_d_e_f_g");
  // The length is given because the string would otherwise end at its zero byte.
  EXPECT_EQ(sanitize_local_name(std::string("x\0y", 3)), "x_y");
  EXPECT_EQ(sanitize_local_name("tab\there"), "tab\there");
}

TEST(Keys, StorePaths) {
  EXPECT_EQ(store_path("/a/b/").str(), "a/b");
  EXPECT_EQ(store_path("a//b").str(), "a/b");
  EXPECT_TRUE(store_path("").is_root());
  EXPECT_TRUE(store_path("/").is_root());
  // The dots are escaped, not resolved, so the path still names something below "a".
  EXPECT_EQ(store_path("a/../b").str(), "a/%2E%2E/b");
  EXPECT_EQ(store_path("x y/+=&").str(), "x y/+=&");
}

TEST(Keys, SmallReaders) {
  EXPECT_TRUE(is_missing_bucket_error("list /: NOSUCHBUCKET: gone"));
  EXPECT_TRUE(is_missing_bucket_error("The specified bucket does not exist"));
  EXPECT_FALSE(is_missing_bucket_error("AccessDenied"));
  EXPECT_EQ(parse_size_field("+42"), 42u);
  // 18446744073709551616 is 2^64, one more than 64 bits hold.
  for (auto t : {"-1", "+", "", "18446744073709551616", "4 2"}) EXPECT_EQ(parse_size_field(std::string_view(t)), std::nullopt) << t;
  EXPECT_EQ(parse_size_field(std::nullopt), std::nullopt);
  auto t = random_token(32);
  ASSERT_TRUE(t);
  // Unpadded base64url carries 6 bits a character: 32 bytes are 256 bits, so 43 characters; 16
  // bytes are 128 bits, so 22.
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(random_token(16)->size(), 22u);
}

TEST(Progress, CountersAndStreams) {
  LaneStats stats;
  auto c = reset_lane_counters(stats, {"127.0.0.1", "127.0.0.2"});
  ASSERT_EQ(c.size(), 2u);
  // The returned counters and the record share the same atomics, so bytes added here must show in
  // the record.
  c[1]->fetch_add(5);
  {
    std::lock_guard lk(stats.m);
    ASSERT_TRUE(stats.record);
    EXPECT_EQ(stats.record->addrs[1], "127.0.0.2");
    EXPECT_EQ(stats.record->counters[1]->load(), 5u);
  }
  // A reset replaces the record, so it now holds one lane instead of gaining a third.
  auto again = reset_lane_counters(stats, {"::1"});
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(stats.record->counters.size(), 1u);

  // Both states add to one total, but each keeps its own last reading.
  ProgressState a{std::make_shared<std::atomic<std::uint64_t>>(0)};
  ProgressState b{a.total};
  add_progress_bytes(a, 10);
  add_progress_bytes(b, 4);
  add_progress_bytes(a, 7);  // smaller: nothing added
  add_progress_bytes(a, 12);
  // The drop to 7 adds nothing but becomes the new starting point of that state, so the step to 12
  // adds 5, not 2: 10 + 4 + 5 = 19.
  EXPECT_EQ(a.total->load(), 10u + 4u + 5u);

  auto counted = std::make_shared<std::atomic<std::uint64_t>>(0);
  CountingChunkStream s({"abc", "de"}, counted);
  EXPECT_EQ(s.next(), "abc");
  EXPECT_EQ(counted->load(), 3u);
  EXPECT_EQ(s.next(), "de");
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_EQ(counted->load(), 5u);
}

// The runtime ends with this call, so the returned backend must stay usable without it.
Result<StorageBackend> open(Profile p, std::string secret) {
  runtime::Runtime rt(1, 1);
  return rt.spawn(open_backend(std::move(p), std::move(secret))).wait();
}

TEST(OpenBackend, EveryKindAndItsErrors) {
  test::TempDir dir("s3-open");
  Profile s3{.provider_id = "minio", .endpoint = " http://127.0.0.1:9000 ", .region = "  ", .bucket = "bucket-1",
             .access_key = " key ", .prefix = "  /photos/2024/ ", .path_style = true, .allow_http = true};
  auto b = open(s3, " secret ");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->prefix, "photos/2024");
  // The secret keeps its spaces, while the prefix above lost its spaces and slashes.
  EXPECT_EQ(b->secret, " secret ");
  EXPECT_EQ(b->kind, BackendKind::S3);
  EXPECT_EQ(b->parallelism, 8u);
  EXPECT_TRUE(b->lane_addrs.empty());
  ASSERT_NE(b->store(), nullptr);
  EXPECT_EQ((*b->store())->kind(), "s3");

  auto no_http = s3;
  no_http.allow_http = false;
  EXPECT_FALSE(open(no_http, "s"));

  auto bad_bucket = s3;
  bad_bucket.bucket = "evil.example/x?";
  auto bb = open(bad_bucket, "s");
  ASSERT_FALSE(bb);
  EXPECT_NE(bb.error().message.find("bucket"), std::string::npos) << bb.error().message;

  auto bad_region = s3;
  bad_region.region = "x.evil.example";
  auto br = open(bad_region, "s");
  ASSERT_FALSE(br);
  EXPECT_NE(br.error().message.find("region"), std::string::npos) << br.error().message;

  EXPECT_EQ(open(Profile{.provider_id = "nope"}, "").error().message, "unknown provider 'nope'");
  EXPECT_EQ(open(Profile{.provider_id = "local-mount", .bucket = "  "}, "").error().message, "set a folder path");
  auto local = open(Profile{.provider_id = "local-mount", .bucket = (dir.path / "a/b").string()}, "");
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "a/b"));
  // A plain file stands where a parent folder would go, so creating the folder must fail.
  test::put(dir.path / "file", "x");
  auto blocked = open(Profile{.provider_id = "local-mount", .bucket = (dir.path / "file/sub").string()}, "");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("create folder " + (dir.path / "file/sub").string()), std::string::npos);

  auto other = open(Profile{.provider_id = "dropbox"}, "");
  EXPECT_EQ(other.error().message,
            "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted provider");
  auto az = open(Profile{.provider_id = "azure-blob", .bucket = " box ", .allow_http = true}, "");
  ASSERT_TRUE(az) << az.error().message;
  EXPECT_EQ((*az->store())->kind(), "azure");
  auto gcs = open(Profile{.provider_id = "google-cloud", .bucket = "gbucket"}, "  ");
  ASSERT_TRUE(gcs) << gcs.error().message;
  EXPECT_EQ((*gcs->store())->kind(), "gcs");
}

TEST(OpenBackend, DriveChecksItsClientFirst) {
  {
    test::ScopedEnv id("KAVRI_GDRIVE_CLIENT_ID", nullptr);
    test::ScopedEnv secret("KAVRI_GDRIVE_CLIENT_SECRET", nullptr);
    // The token is blank too, yet the error names the client id: the client is checked before the
    // sign-in.
    auto none = open(Profile{.provider_id = "google-drive"}, "   ");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("KAVRI_GDRIVE_CLIENT_ID"), std::string::npos) << none.error().message;
  }
  test::ScopedEnv id("KAVRI_GDRIVE_CLIENT_ID", "client");
  test::ScopedEnv secret("KAVRI_GDRIVE_CLIENT_SECRET", "secret");
  EXPECT_EQ(open(Profile{.provider_id = "google-drive"}, "  ").error().message,
            "this integration has no Google sign-in yet — edit it and sign in");
  auto d = open(Profile{.provider_id = "google-drive"}, "refresh-token");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(d->is_drive());
  EXPECT_EQ(d->drive()->refresh_token, "refresh-token");
}

TEST(Deletion, EmptyFolderPathIsRefused) {
  test::TempDir dir("s3-del");
  auto b = open(Profile{.provider_id = "local-mount", .bucket = dir.path.string(), .prefix = "keep"}, "");
  ASSERT_TRUE(b);
  runtime::Runtime rt(1, 1);
  // Each of these is empty once slashes and spaces are trimmed, so it names no folder below the
  // prefix; accepting one would aim the deletion at the whole prefix.
  for (std::string path : {"", " / ", "//"}) {
    auto r = rt.spawn(delete_task("", "x", *b, true, path)).wait();
    ASSERT_FALSE(r) << "folder path \"" << path << "\"";
    EXPECT_NE(r.error().message.find("refusing"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavri::s3
