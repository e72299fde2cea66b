// The web-seed mirror against s3rver: uploads under the prefix, presigned URLs that plain HTTP
// fetches, the integration choice and the failures that cost the transfer its seeds.
#include <fstream>

#include <gtest/gtest.h>

#include "kavri/http/http.hpp"
#include "kavri/s3/webseed_mirror.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace kavri::s3 {
namespace {

using test_objstore::S3rver;

Profile s3rver_profile(std::string id, std::string name, const std::string& endpoint, std::string prefix) {
  return Profile{.id = std::move(id), .name = std::move(name), .provider_id = "minio", .endpoint = endpoint,
                 .region = "", .bucket = "seeds", .access_key = S3rver::kKey, .prefix = std::move(prefix),
                 .path_style = true, .allow_http = true};
}

MirrorSources sources(std::vector<Profile> list, int* secret_reads = nullptr) {
  return {[list] { return Result<std::vector<Profile>>(list); },
          [secret_reads](std::string_view) -> Result<std::string> {
            if (secret_reads) ++*secret_reads;
            return std::string(S3rver::kSecret);
          }};
}

TEST(WebSeedMirror, PicksTheFirstNameInAnyCaseOrTheExactId) {
  const std::vector<Profile> list = {Profile{.id = "s3-1", .name = "Backup"}, Profile{.id = "s3-2", .name = "backup"},
                                     Profile{.id = "S3-3", .name = "Other"}};
  struct Case {
    const char* selector;
    const char* id;  // "" : none
  };
  const Case cases[] = {{"backup", "s3-1"}, {"BACKUP", "s3-1"}, {"s3-2", "s3-2"}, {"S3-3", "S3-3"},
                        {"s3-3", ""},       {"Backu", ""},      {"other", "S3-3"}};
  for (const auto& c : cases) {
    auto p = pick_integration(list, c.selector);
    if (*c.id) {
      ASSERT_TRUE(p) << c.selector;
      EXPECT_EQ(p->id, c.id) << c.selector;
    } else {
      ASSERT_FALSE(p) << c.selector;
      EXPECT_EQ(p.error().message, fmt::format("no S3 integration named '{}'", c.selector));
    }
  }
}

TEST(WebSeedMirror, UploadsEachFileAndPresignsAUrlThatServesIt) {
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;
  S3rver srv({"seeds"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  test::TempDir dir;
  std::string big(9 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(dir.path / "a.bin", std::ios::binary) << big;
  std::ofstream(dir.path / "b.txt", std::ios::binary) << "small file";
  runtime::Runtime rt(2, 2);
  int reads = 0;
  auto src = sources({s3rver_profile("s3-x", "Other", srv.endpoint(), ""),
                      s3rver_profile("s3-m", "Mirror", srv.endpoint(), " mirror/out ")},
                     &reads);
  auto seeds = rt.spawn(mirror_web_seeds(src, "  mirror\t",
                                         {{"a.bin", (dir.path / "a.bin").string()}, {"b.txt", (dir.path / "b.txt").string()}}))
                   .wait();
  ASSERT_TRUE(seeds) << seeds.error().message;
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(seeds->size(), 2u);
  const std::string& url = seeds->at("a.bin");
  EXPECT_NE(url.find("/seeds/mirror/out/a.bin?"), std::string::npos) << url;
  EXPECT_NE(url.find("X-Amz-Expires=86400"), std::string::npos) << url;
  EXPECT_NE(url.find("X-Amz-SignedHeaders=host&X-Amz-Signature="), std::string::npos) << url;
  // Any HTTP client can fetch ranges of it, as a receiver does.
  http::Client c;
  auto ranged = rt.spawn(c.get(url, {{"Range", "bytes=4194304-4194313"}})).wait();
  ASSERT_TRUE(ranged) << ranged.error().message;
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, big.substr(4194304, 10));
  auto small = rt.spawn(c.get(seeds->at("b.txt"))).wait();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small file");
}

TEST(WebSeedMirror, FailuresNameTheirCause) {
  test::TempDir dir;
  std::ofstream(dir.path / "a.bin") << "x";
  const std::vector<std::pair<std::string, std::string>> files = {{"a.bin", (dir.path / "a.bin").string()}};
  runtime::Runtime rt(2, 2);
  // A local folder opens without any server; it has no presigned URLs to give.
  auto azure = Profile{.id = "lm", .name = "Blob", .provider_id = "local-mount", .bucket = dir.path.string()};
  auto r = rt.spawn(mirror_web_seeds(sources({azure}), "blob", files)).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "web-seed mirroring needs an S3 backend (presigned URLs)");
  r = rt.spawn(mirror_web_seeds(sources({azure}), "nothing", files)).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no S3 integration named 'nothing'");
  MirrorSources locked{[] { return Result<std::vector<Profile>>(std::vector<Profile>{Profile{.id = "k", .name = "K"}}); },
                       [](std::string_view) -> Result<std::string> { return fail("keychain locked"); }};
  r = rt.spawn(mirror_web_seeds(locked, "K", files)).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not read the saved secret: keychain locked");
  // An empty selector or send list mirrors nothing and reads nothing.
  int reads = 0;
  auto none = rt.spawn(mirror_web_seeds(sources({azure}, &reads), "", files)).wait();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace kavri::s3
