// The progress block's numbers: fraction, rate, time left and its text, lane lines.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "s3_tab/transfer_view.hpp"

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;

TEST(TransferView, EtaText) {
  EXPECT_EQ(eta_text(7384), "2:03:04");
  EXPECT_EQ(eta_text(3600), "1:00:00");
  EXPECT_EQ(eta_text(3599.9), "59:59");
  EXPECT_EQ(eta_text(65), "1:05");
  EXPECT_EQ(eta_text(-3), "0:00");
  EXPECT_EQ(eta_text(std::nullopt), "—");
}

S3Transfer transfer(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::time_point started) {
  S3Transfer t;
  t.label = "Uploading a.bin";
  t.integration = "Backups";
  t.upload = true;
  t.started = started;
  t.progress = std::make_shared<ProgressCell>();
  t.progress->set(done, total);
  return t;
}

TEST(TransferView, FractionRateAndTimeLeft) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  TransferView v = transfer_view(transfer(50'000'000, 100'000'000, t0), t0 + 10s);
  EXPECT_FLOAT_EQ(v.fraction, 0.5f);
  EXPECT_DOUBLE_EQ(v.rate, 5'000'000.0);
  ASSERT_TRUE(v.time_left);
  EXPECT_DOUBLE_EQ(*v.time_left, 10.0);
  EXPECT_TRUE(v.rate_line.ends_with(" · ETA 0:10")) << v.rate_line;
  EXPECT_EQ(v.title, "⬆ Uploading a.bin · Backups");

  v = transfer_view(transfer(0, 0, t0), t0 + 1s);
  EXPECT_EQ(v.fraction, 0.f);
  EXPECT_FALSE(v.time_left);
  EXPECT_EQ(v.progress_text, "0 B / 0 B");
  EXPECT_TRUE(v.rate_line.ends_with("ETA —")) << v.rate_line;

  v = transfer_view(transfer(10, 5, t0), t0 + 1s);  // more done than the total
  EXPECT_EQ(v.fraction, 1.f);
  EXPECT_FALSE(v.time_left);

  v = transfer_view(transfer(1, 100, t0), t0 + 1s);  // one byte per second: unknown
  EXPECT_FALSE(v.time_left);

  v = transfer_view(transfer(5, 100, t0), t0 - 1s);  // a clock before the start
  EXPECT_GT(v.rate, 0);
}

// The rate is the last seconds' and a stop is said within seconds: a transfer that ran at
// 10 MB/s for a minute and then stopped no longer shows 10 MB/s and an ETA, and a slow start
// shows its rate as soon as bytes flow.
TEST(TransferView, TheRateIsRecentAndAStallIsSaid) {
  resolve_ui_language("en");
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  S3Transfer t;
  t.label = "Uploading a.bin";
  t.started = t0;
  t.progress = std::make_shared<ProgressCell>();
  for (int ms = 0; ms <= 60'000; ms += 100) t.progress->set(std::uint64_t(ms) * 10'000, 1'000'000'000, t0 + std::chrono::milliseconds(ms));
  TransferView v = transfer_view(t, t0 + 60s);
  EXPECT_NEAR(v.rate, 10'000'000.0, 10'000.0);
  EXPECT_FALSE(v.stalled_for);
  // The server stops: the bytes stand still, the rate falls, then the row says it.
  v = transfer_view(t, t0 + 63s);
  EXPECT_LT(v.rate, 5'000'000.0);
  EXPECT_FALSE(v.stalled_for);
  v = transfer_view(t, t0 + 74s);
  ASSERT_TRUE(v.stalled_for);
  EXPECT_EQ(v.rate, 0);
  EXPECT_FALSE(v.time_left);
  EXPECT_EQ(v.rate_line, "No data for 14 s — waiting for the server");
  // A part that failed takes its bytes back: progress may go down, and that is a change.
  t.progress->set(400'000'000, 1'000'000'000, t0 + 75s);
  v = transfer_view(t, t0 + 76s);
  EXPECT_FALSE(v.stalled_for);
  EXPECT_FLOAT_EQ(v.fraction, 0.4f);
}

TEST(TransferView, LaneLinesShowTheCommonCount) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  S3Transfer t = transfer(0, 10, t0);
  t.lanes = std::make_shared<s3::LaneStats>();
  EXPECT_TRUE(transfer_view(t, t0 + 1s).lane_lines.empty());
  auto c1 = std::make_shared<std::atomic<std::uint64_t>>(2000);
  auto c2 = std::make_shared<std::atomic<std::uint64_t>>(500);
  t.lanes->record = s3::LaneRecord{{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {c1, c2}, t0};
  TransferView v = transfer_view(t, t0 + 2s);
  ASSERT_EQ(v.lane_lines.size(), 2u);
  EXPECT_TRUE(v.lane_lines[0].starts_with("    \u21c4 10.0.0.1: ")) << v.lane_lines[0];
  EXPECT_NE(v.lane_lines[0].find("/s ("), std::string::npos) << v.lane_lines[0];
  EXPECT_TRUE(v.lane_lines[1].starts_with("    \u21c4 10.0.0.2: 250 B/s (500 B)")) << v.lane_lines[1];
}

}  // namespace
}  // namespace kavri::gui
