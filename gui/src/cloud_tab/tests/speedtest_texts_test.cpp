// The texts of the speed-test panel and the lane settings: the phase lines, the gauges' shared
// scale top, the stored measurement's age and line, the lane the list shows, the transport line.
#include <gtest/gtest.h>

#include "cloud_tab/lane_settings.hpp"
#include "cloud_tab/speedtest_panel.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

TEST(SpeedTestTexts, PhaseLines) {
  // The expected texts are English, so the language is fixed first rather than left as another
  // test set it.
  resolve_ui_language("en");
  const std::pair<const char*, const char*> cases[] = {
      {"up1", "Measuring upload \u2014 1 stream\u2026"},
      {"upn", "Measuring upload \u2014 4 parallel streams\u2026"},
      {"dn1", "Measuring download \u2014 1 stream\u2026"},
      {"dnn", "Measuring download \u2014 4 parallel streams\u2026"},
      {"quic", "Measuring QUIC upload\u2026"},
      {"", "testing\u2026"},
      {"warp", "testing\u2026"},
  };
  for (const auto& [phase, text] : cases) EXPECT_EQ(speedtest_phase_text(phase), text) << phase;
}

// The top is a power of ten in the display unit, MB/s or Mbit/s, and the cases pin the step to the
// next power just above 98% of it: 980 stays at 1000, 990 goes to 10000, and 9801 goes to 100000.
// In bits, 122.5e6 bytes/s is 980 Mbit/s and stays, while 123e6 is 984 and steps up.
TEST(SpeedTestTexts, ScaleTopFollowsTheLargestRate) {
  struct Case {
    double up, down;
    std::optional<double> quic;
    SpeedUnit unit;
    double top;
  };
  const Case cases[] = {
      {980e6, 1e6, std::nullopt, SpeedUnit::BytesPerSecond, 1000},
      {1e6, 990e6, std::nullopt, SpeedUnit::BytesPerSecond, 10000},   // a 990 MB/s download
      {-5e9, 10e6, std::nullopt, SpeedUnit::BytesPerSecond, 1000},    // negative counts as 0
      {1e6, 1e6, 9801e6, SpeedUnit::BytesPerSecond, 100000},          // QUIC when measured
      {1e6, 1e6, 98001e6, SpeedUnit::BytesPerSecond, 1000000},
      {122.5e6, 1e6, std::nullopt, SpeedUnit::BitsPerSecond, 1000},   // 980 Mbit/s
      {123e6, 1e6, std::nullopt, SpeedUnit::BitsPerSecond, 10000},
  };
  for (const auto& c : cases) {
    cloud::CloudSpeedResult r;
    r.parallel_up_bps = c.up;
    r.parallel_down_bps = c.down;
    r.quic_up_bps = c.quic;
    EXPECT_EQ(speedtest_scale_top(r, c.unit), c.top) << c.up << " " << c.down;
  }
}

TEST(SpeedTestTexts, StoredMeasurementLine) {
  resolve_ui_language("en");
  // A fixed present keeps the ages independent of the clock.
  const std::int64_t now = 1'700'000'000;
  // 59 minutes is still under the hour that the next case reaches exactly.
  EXPECT_EQ(speed_record_ago(now - 59 * 60, now), "just now");
  EXPECT_EQ(speed_record_ago(now - 3600, now), "1 h ago");
  EXPECT_EQ(speed_record_ago(now - 86400, now), "1 days ago");
  // A time ahead of now, as after a clock change, gives no negative age.
  EXPECT_EQ(speed_record_ago(now + 500, now), "just now");
  // Zero stands for an unknown time and not for an age of some 19,675 days.
  EXPECT_EQ(speed_record_ago(0, now), "earlier");
  EXPECT_EQ(speed_record_line(std::nullopt, now),
            "No measurement yet \u2014 run a speed test to tune transfers to your connection.");
  cloud::SpeedtestRecord r;
  r.at = now - 7200;
  // A stream count of 0 is shown as 1×, and a record without a protocol reads "over HTTPS".
  r.parallel = 0;
  r.single_up_bps = 1e6;
  r.parallel_up_bps = 4e6;
  // The unit is shared state that format_rate also reads, so it is set before either side of the
  // comparison is built.
  set_speed_unit(SpeedUnit::BytesPerSecond);
  const std::string line = speed_record_line(r, now);
  EXPECT_EQ(line, "Measured 2 h ago over HTTPS: 1\u00D7 " + format_rate(1e6) + ", 1\u00D7 " + format_rate(4e6) +
                      ", QUIC not measured");
  r.protocol = "HTTP/2";
  r.quic_up_bps = 8e6;
  r.parallel = 4;
  EXPECT_EQ(speed_record_line(r, now), "Measured 2 h ago over HTTP/2: 1\u00D7 " + format_rate(1e6) + ", 4\u00D7 " +
                                           format_rate(4e6) + ", QUIC " + format_rate(8e6));
}

TEST(LaneSettings, TheListShowsNoChoiceAsHttp1AndTheTransportLine) {
  resolve_ui_language("en");
  // No choice maps to 2, the same entry as an explicit 2; the other modes pass through unchanged.
  EXPECT_EQ(shown_http_mode(kNoHttpMode), 2);
  EXPECT_EQ(shown_http_mode(0), 0);
  EXPECT_EQ(shown_http_mode(1), 1);
  EXPECT_EQ(shown_http_mode(2), 2);
  CloudTab tab = cloud_tab_new("/tmp");
  EXPECT_FALSE(cloud_protocol_line(tab));  // no client
  tab.make_client = [](std::string_view) {
    CloudClient c;
    c.base_url = "https://127.0.0.1:1/storage";
    c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1);
    return c;
  };
  (void)cloud_tab_client(tab, "wss://s/ws");
  EXPECT_FALSE(cloud_protocol_line(tab));  // no request carried yet
  // Recorded by hand, since no request is sent here. The line has no text until the client knows
  // its transport.
  cloud::record_http_transport(*tab.client, "2");
  ASSERT_TRUE(cloud_protocol_line(tab));
  // The label is read from the client, so the test pins the wording around it and not the label
  // itself.
  const std::string label = *cloud::transport_label(*tab.client);
  EXPECT_EQ(*cloud_protocol_line(tab), "Transport: " + label);
  tab.quic_uploads = true;
  EXPECT_EQ(*cloud_protocol_line(tab), "Transport: " + label + "  \u26A1 uploads: QUIC");
}

}  // namespace
}  // namespace kavri::gui
