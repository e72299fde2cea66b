// The storage speed test on a Drive integration, against the double: the probe goes up, comes
// back in one stream and is deleted; a read that stalls before its answer or between chunks
// fails with the speed test's own texts once the watch clock passes two minutes, and leaves
// the probe; answers that are refused are repeated as every Drive request is.
#include <gtest/gtest.h>

#include "gdrive_fixture.hpp"
#include "kavri/s3/tuning.hpp"
#include "task_step_clock.hpp"

namespace kavri::s3::gdrive::testing {
namespace {

using kavri::testing::DriveFault;
using Kind = kavri::testing::DriveFault::Kind;

constexpr const char* kFileGet = "GET /drive/v3/files/";

class DriveSpeedTestTest : public DriveTest {
 protected:
  DriveSpeedTestTest() { opts_->watch_clock = watch_; }
  StorageBackend backend() {
    StorageBackend b;
    b.client = session();
    b.kind = BackendKind::GoogleDrive;
    b.prefix = "team";
    return b;
  }
  // The probes left in the integration's folder.
  std::size_t probes_left() const {
    auto team = drive_.at_path("team");
    if (!team) return 0;
    std::size_t n = 0;
    for (auto& c : drive_.children(team->id)) n += c.name.starts_with(".kavri-speedtest-") && c.name.ends_with(".tmp");
    return n;
  }
  std::vector<kavri::testing::SeenDriveRequest> media_reads() const {
    std::vector<kavri::testing::SeenDriveRequest> out;
    for (auto& r : drive_.requests())
      if (r.method == "GET" && r.target.ends_with("?alt=media")) out.push_back(r);
    return out;
  }
  std::shared_ptr<kavri::test::TaskStepClock> watch_ = std::make_shared<kavri::test::TaskStepClock>();
};

TEST_F(DriveSpeedTestTest, ReportsBothRatesAndDeletesTheProbe) {
  auto r = run(storage_speed_test(backend()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes, 16u << 20);
  EXPECT_GT(r->upload_rate, 0);
  EXPECT_GT(r->download_rate, 0);
  EXPECT_EQ(probes_left(), 0u);
  auto reads = media_reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].headers.count("range"), 0u) << "one stream of the whole probe";
}

// Before its answer or between two chunks, two minutes of silence end the test; up to the
// instant before, it still waits.
TEST_F(DriveSpeedTestTest, AStalledReadFailsAfterTwoMinutesAndLeavesTheProbe) {
  struct Case {
    const char* name;
    std::uint64_t bytes_before_stall;
    std::size_t waits_begun;  // on the watch clock until the stall's limit, the answer's included
    const char* error;
  };
  const Case cases[] = {
      {"no answer", 0, 1, "download stalled waiting for Drive's response"},
      {"no next chunk", 1000, 3, "download stalled (no bytes for 2 minutes)"},
  };
  std::size_t left = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.add_fault(fault(kFileGet, Kind::kStall, c.bytes_before_stall));
    const auto limit = watch_->now() + std::chrono::seconds(120);
    auto task = rt_.spawn(storage_speed_test(backend()));
    ASSERT_TRUE(watch_->await_started(limit, c.waits_begun));
    EXPECT_TRUE(watch_->step_over(task, limit)) << "ended before two minutes had passed";
    auto r = task.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(probes_left(), ++left);
  }
}

TEST_F(DriveSpeedTestTest, RefusedReadsAreRepeatedThenShownWithTheirStatus) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::size_t reads;
    bool ok;
  };
  std::size_t left = 0;
  const Case cases[] = {
      {"three times busy", {503, 503, 503}, 3, false},
      {"busy, too many, then the bytes", {500, 429}, 3, true},
      {"an expired token once", {401}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int st : c.statuses) drive_.add_fault(status_fault(kFileGet, st));
    drive_.clear_requests();
    auto r = run(storage_speed_test(backend()));
    EXPECT_EQ(media_reads().size(), c.reads);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, R"(download: HTTP 503 {"error":{"code":503,"message":"Service Unavailable"}})");
      ++left;
    }
    EXPECT_EQ(probes_left(), left);
    EXPECT_EQ(drive_.faults_left(), 0u);
  }
}

}  // namespace
}  // namespace kavri::s3::gdrive::testing
