// The speed test's sizes, its figures and its scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <kavri/cloud/speedtest.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::cloud {
namespace {

constexpr std::uint64_t kMiB = 1048576;

TEST(CloudSpeedSizes, FiveSecondsHeldWithinTheBounds) {
  // s bytes were moved in t seconds and n streams are planned; total and stream are the sizes
  // expected from that.
  struct Case {
    std::uint64_t s;
    double t;
    unsigned n;
    std::uint64_t total, stream;
  };
  // The total is 5 × s / t, rounded down and held between 2 and 32 MiB: 2 MiB in 3 s gives
  // 10,485,760 / 3 = 3,495,253. Each stream gets total / n, but at least 1 MiB. A time that is not
  // a number gives the lower bound.
  const Case cases[] = {
      {32 * kMiB, 0.5, 4, 32 * kMiB, 8 * kMiB},     // fast: capped
      {2 * kMiB, 4.0, 4, 2'621'440, kMiB},          // slow: 2.5 MiB, 640 KiB raised to 1 MiB
      {2 * kMiB, 3.0, 4, 3'495'253, kMiB},          // 3.3 MiB
      {2 * kMiB, 100.0, 4, 2 * kMiB, kMiB},         // never below 2 MiB
      {8 * kMiB, 1.5, 1, 27'962'026, 27'962'026},  // one stream takes it all
      {32 * kMiB, 1.0, 16, 32 * kMiB, 2 * kMiB},
      {2 * kMiB, std::nan(""), 4, 2 * kMiB, kMiB},
      {2 * kMiB, 0.000001, 4, 32 * kMiB, 8 * kMiB},
  };
  for (const auto& c : cases) {
    auto got = speed_test_sizes(c.s, c.t, c.n);
    EXPECT_EQ(got.total, c.total) << c.s << " in " << c.t;
    EXPECT_EQ(got.stream_bytes, c.stream) << c.s << " in " << c.t;
  }
}

TEST(CloudSpeedSizes, FiguresFromTheMeasurement) {
  SpeedMeasurement m;
  m.single_bytes = 3'495'253;
  m.single_up_secs = 2.5;
  m.stream_bytes = kMiB;
  m.parallel_up_secs = 2.0;
  m.single_down_secs = 0.5;
  m.parallel_down_secs = 4.0;
  m.protocol = "HTTPS \u00b7 HTTP/2";
  auto r = speed_result_of(m, 4);
  // 3,495,253 bytes are 3.33 MiB, and the fraction is dropped; the 1000 bytes tried further down
  // show that the figure does not fall below 1.
  EXPECT_EQ(r.mb, 3u);
  EXPECT_EQ(r.parallel, 4u);
  EXPECT_DOUBLE_EQ(r.single_up_bps, 3'495'253 / 2.5);
  // A parallel rate counts the bytes of all streams together: 4 × 1 MiB over 2 s.
  EXPECT_DOUBLE_EQ(r.parallel_up_bps, 4.0 * kMiB / 2.0);
  EXPECT_DOUBLE_EQ(r.single_down_bps, 3'495'253 / 0.5);
  EXPECT_DOUBLE_EQ(r.parallel_down_bps, 4.0 * kMiB / 4.0);
  EXPECT_EQ(r.protocol, m.protocol);
  EXPECT_FALSE(r.quic_up_bps);
  m.single_bytes = 1000;
  EXPECT_EQ(speed_result_of(m, 4).mb, 1u);
  auto rec = speed_record_of(r, 42);
  EXPECT_EQ(rec.at, 42);
  EXPECT_EQ(rec.mb, 3u);
  EXPECT_EQ(rec.parallel_down_bps, r.parallel_down_bps);
}

TEST(CloudSpeedScratch, PrivateFreshFolder) {
  test::TempDir dir{"cloud-st-scratch"};
  // With no mask in force, the mode checked below must come from the function itself. The mask
  // belongs to the whole process, so it is restored right after the call.
  mode_t old = ::umask(0);
  auto made = make_speedtest_scratch(dir.path, 77, 0x1f);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->filename(), "kavri-cloud-st-77-000000000000001f");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The same numbers give the same name, and a folder that already exists is refused, not reused.
  auto again = make_speedtest_scratch(dir.path, 77, 0x1f);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "File exists");
  EXPECT_FALSE(make_speedtest_scratch(dir.path / "missing", 77, 1));  // parents are not made
}

}  // namespace
}  // namespace kavri::cloud
