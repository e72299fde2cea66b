#include <gtest/gtest.h>

#include "kavri/s3/tuning.hpp"
#include "kavri/test_s3/s3_double.hpp"

namespace kavri::s3 {
namespace {

TEST(Tuning, ProbeBytesAndTheChoiceRule) {
  auto b = probe_bytes(16);
  const unsigned char first[] = {0x42, 0xE9, 0x3F, 0x60, 0xD5, 0x16, 0x96, 0x47};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(b[i]), first[i]) << i;
  EXPECT_EQ(probe_bytes(32).substr(0, 16), b);
  using C = std::vector<std::pair<std::uint32_t, double>>;
  EXPECT_EQ(choose_parallelism(C{{1, 10}, {2, 18}, {4, 19}, {8, 19.5}}), 2u);
  EXPECT_EQ(choose_parallelism(C{{1, 5}, {2, 5}, {4, 5}, {8, 5}}), 1u);
  EXPECT_EQ(choose_parallelism(C{{1, 0}, {2, 0}, {4, 0}, {8, 0}}), 1u);
  EXPECT_EQ(choose_parallelism(C{{1, std::nan("")}, {2, 3}, {4, 1}, {8, 2}}), 2u);
  EXPECT_EQ(choose_parallelism(C{}), 8u);
}

class Tune : public ::testing::Test {
 protected:
  runtime::Runtime rt{4, 4};
  test_s3::S3Double dbl{rt, "kavri-tune"};
  StorageBackend backend() {
    Profile p{.id = "p", .provider_id = "minio", .endpoint = dbl.endpoint(), .bucket = "kavri-tune", .access_key = "k",
              .prefix = "team", .path_style = true, .allow_http = true};
    return *rt.spawn(open_backend(p, "s")).wait();
  }
  int count(std::string_view what) {
    int n = 0;
    for (auto& l : dbl.seen()) n += l.find(what) != std::string::npos;
    return n;
  }
};

TEST_F(Tune, ProbeOfEightMiBIsOnePutAndLargerOnesGoInParts) {
  auto b = backend();
  auto store = *b.store();
  auto small = std::make_shared<const std::string>(probe_bytes(8 << 20));
  ASSERT_TRUE(rt.spawn(put_bytes(store, store_path("team/a"), small, 2)).wait());
  EXPECT_EQ(count("?uploads="), 0);
  auto big = std::make_shared<const std::string>(probe_bytes((8 << 20) + 1));
  ASSERT_TRUE(rt.spawn(put_bytes(store, store_path("team/b"), big, 0)).wait());
  EXPECT_EQ(count("?uploads="), 1);
  EXPECT_TRUE(dbl.objects().at("team/b") == *big);
}

TEST_F(Tune, AutotuneMeasuresEveryLevelAndRemovesItsProbe) {
  auto r = rt.spawn(autotune_parallelism(backend(), 9 << 20)).wait();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->curve.size(), 4u);
  EXPECT_EQ(r->curve[3].first, 8u);
  for (auto& [l, rate] : r->curve) EXPECT_GT(rate, 0) << l;
  EXPECT_EQ(r->chosen, choose_parallelism(r->curve));
  EXPECT_TRUE(dbl.objects().empty()) << "the probe is deleted";
  // Three ranges a level (4, 4 and 1 MiB), four levels.
  EXPECT_EQ(count("GET /kavri-tune/team/.kavri-autotune-"), 12);
}

TEST_F(Tune, SpeedTestReportsBothRates) {
  auto r = rt.spawn(storage_speed_test(backend())).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes, 16u << 20);
  EXPECT_GT(r->upload_rate, 0);
  EXPECT_GT(r->download_rate, 0);
  EXPECT_TRUE(dbl.objects().empty());
}

}  // namespace
}  // namespace kavri::s3
