// The cloud speed test against the cloud service double (and its QUIC server), on a clock that
// moves with the bytes the double has received and sent at a set rate: so the probe choice, the
// sizes and the rates follow from the rate alone, whatever the machine's load. Also the phase
// order, the QUIC phase only with the lane on, the lowest stream's failure, the clean-up after
// success, failure and cancel, and the stored record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <thread>

#include <kavri/cloud/quic.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/speedtest.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/temp_dir.hpp>

#include "support/quic_server.hpp"

namespace kavri::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CloudQuicServer;
using test::CloudReply;
using test::CloudRule;
using test::CloudService;
constexpr std::uint64_t kMiB = 1048576;

// Time = bytes moved so far × seconds / bytes: uploads count when the double has read their
// body, downloads when it has been asked for them, QUIC uploads as its QUIC server reads them.
class RateClock final : public runtime::TaskClock {
 public:
  RateClock(CloudService& s, CloudQuicServer* q, std::uint64_t bytes, std::uint64_t secs)
      : s_(s), q_(q), bytes_(bytes), secs_(secs) {}
  TimePoint now() const override {
    std::uint64_t moved = q_ ? q_->bytes_received() : 0;
    std::map<std::string, std::uint64_t> stored;
    for (const auto& r : s_.requests()) {
      if (r.path != "/storage/file") continue;
      if (r.method == "PUT") {
        moved += r.body_size;
        stored[r.query] = r.body_size;
      } else if (r.method == "GET") {
        moved += stored[r.query];
      }
    }
    auto ns = static_cast<std::int64_t>(static_cast<__int128>(moved) * secs_ * 1'000'000'000 / bytes_);
    return TimePoint(std::chrono::nanoseconds(ns));
  }
  runtime::Task<void> sleep_until(TimePoint) override { co_return; }

 private:
  CloudService& s_;
  CloudQuicServer* q_;
  std::uint64_t bytes_, secs_;
};

class CloudSpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    CloudService::Options o;
    o.record_limit = 0;
    auto s = CloudService::start(o);
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    auto q = CloudQuicServer::start(service_.get());
    ASSERT_TRUE(q) << q.error().message;
    quic_ = std::move(*q);
    set_resume_store_folder_for_tests(dir_.path / "state");
    fs::create_directories(dir_.path / "state");
    fs::create_directories(dir_.path / "tmp");
  }
  void TearDown() override { set_resume_store_folder_for_tests(std::nullopt); }

  CloudClient client(bool quic) {
    CloudClient c;
    c.base_url = service_->base_url();
    c.http = build_cloud_http_client(HttpMode::kHttp1, service_->root_pem());
    c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
    c.quic_enabled = quic;
    c.quic_lane = cloud_quic_lane();
    return c;
  }
  void announce_quic() {
    nlohmann::json info = {{"addr", quic_->addr_text()}, {"certSha256", quic_->cert_sha256()}, {"enabled", true}};
    service_->script(CloudRule{.method = "GET", .path = "/quic-info", .times = 0, .reply = CloudReply::json(200, info)});
  }
  SpeedTestOptions options(std::uint64_t bytes, std::uint64_t secs) {
    SpeedTestOptions o;
    o.temp_folder = dir_.path / "tmp";
    o.clock = std::make_shared<RateClock>(*service_, quic_.get(), bytes, secs);
    o.observe_phase = [this](std::string_view p) {
      std::lock_guard lk(m_);
      phases_.emplace_back(p);
    };
    return o;
  }
  // Runs the task at `bytes` per `secs`, keeping every phase it reported.
  std::expected<CloudSpeedResult, std::string> run_test(const CloudClient& c, std::uint64_t bytes, std::uint64_t secs) {
    auto t = cloud_speed_test_task(c, phase_, options(bytes, secs));
    auto r = rt_.spawn(std::move(t)).wait();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(std::string("task failed"));
  }
  std::vector<std::string> phases() {
    std::lock_guard lk(m_);
    return phases_;
  }
  bool cleaned_up() {
    return !service_->stat(kSpeedtestFolder) && fs::is_empty(dir_.path / "tmp");
  }
  test::TempDir dir_{"cloud-speedtest"};
  runtime::Runtime rt_{3, 2};
  std::unique_ptr<CloudService> service_;
  std::unique_ptr<CloudQuicServer> quic_;
  std::mutex m_;
  std::vector<std::string> phases_;
  std::shared_ptr<SpeedtestPhaseCell> phase_ = std::make_shared<SpeedtestPhaseCell>();
};


bool near(double a, double b) { return std::abs(a - b) <= 1e-6 * std::max(std::abs(a), std::abs(b)); }

std::vector<std::uint64_t> put_sizes(CloudService& s, const std::string& name) {
  std::vector<std::uint64_t> out;
  for (const auto& r : s.requests())
    if (r.method == "PUT" && r.path == "/storage/file" && r.query == "path=.kavri-speedtest/" + name) out.push_back(r.body_size);
  return out;
}

// 2 MiB in 3 s: one probe, a final single-stream upload of 5 s worth (3,495,253 bytes), 1 MiB
// per stream (the minimum), and every rate the link's.
TEST_F(CloudSpeedTest, SlowLinkSizesFromTheProbe) {
  auto c = client(false);
  auto r = run_test(c, 2 * kMiB, 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(phases(), (std::vector<std::string>{"up1", "upn", "dn1", "dnn"}));
  EXPECT_EQ(phase_->second, "dnn");
  EXPECT_EQ(put_sizes(*service_, "single"), (std::vector<std::uint64_t>{2 * kMiB, 3'495'253}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(put_sizes(*service_, fmt::format("p{}", i)), (std::vector<std::uint64_t>{kMiB}));
  const double rate = 2.0 * kMiB / 3.0;
  EXPECT_EQ(r->mb, 3u);
  EXPECT_EQ(r->parallel, 4u);
  EXPECT_TRUE(near(r->single_up_bps, rate)) << r->single_up_bps;
  EXPECT_TRUE(near(r->parallel_up_bps, rate)) << r->parallel_up_bps;
  EXPECT_TRUE(near(r->single_down_bps, rate)) << r->single_down_bps;
  EXPECT_TRUE(near(r->parallel_down_bps, rate)) << r->parallel_down_bps;
  EXPECT_EQ(r->protocol, "HTTPS \u00b7 HTTP/1.1 [http1]");
  EXPECT_FALSE(r->quic_up_bps);
  EXPECT_EQ(quic_->handshakes(), 0u);

  auto stored = get_speedtest_record(c.base_url);
  ASSERT_TRUE(stored);
  EXPECT_GT(stored->at, 1'700'000'000);
  EXPECT_EQ(*stored, speed_record_of(*r, stored->at));
  EXPECT_TRUE(cleaned_up());
}

// 32 MiB a second: all three probes, 32 MiB (the cap), 8 MiB per stream, and the QUIC phase
// over the lane at the same rate, which is recorded.
TEST_F(CloudSpeedTest, FastLinkWithTheQuicLane) {
  announce_quic();
  auto c = client(true);
  auto r = run_test(c, 32 * kMiB, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(phases(), (std::vector<std::string>{"up1", "upn", "dn1", "dnn", "quic"}));
  EXPECT_EQ(put_sizes(*service_, "single"), (std::vector<std::uint64_t>{2 * kMiB, 8 * kMiB, 32 * kMiB}));
  EXPECT_EQ(put_sizes(*service_, "p0"), (std::vector<std::uint64_t>{8 * kMiB}));
  EXPECT_EQ(r->mb, 32u);
  ASSERT_TRUE(quic_->wait_uploads(1));
  auto up = quic_->uploads().at(0);
  EXPECT_EQ(up.path, ".kavri-speedtest/quic");
  EXPECT_EQ(up.size, 32 * kMiB);
  ASSERT_TRUE(r->quic_up_bps);
  EXPECT_TRUE(near(*r->quic_up_bps, 32.0 * kMiB)) << *r->quic_up_bps;
  EXPECT_TRUE(near(r->parallel_up_bps, 32.0 * kMiB));
  // The protocol is the HTTPS lane's, read before the QUIC phase.
  EXPECT_EQ(r->protocol, "HTTPS \u00b7 HTTP/1.1 [http1]");
  EXPECT_EQ(get_speedtest_record(c.base_url)->quic_up_bps, r->quic_up_bps);
  EXPECT_TRUE(cleaned_up());
}

// With the lane on but not offered, the QUIC phase's upload goes over HTTPS (as one request of
// 16 MiB, the payload rewritten): no QUIC rate, and the test still succeeds.
TEST_F(CloudSpeedTest, QuicPhaseCarriedByHttpsRecordsNoRate) {
  auto c = client(true);
  auto r = run_test(c, 2 * kMiB, 3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(phases().back(), "quic");
  EXPECT_EQ(put_sizes(*service_, "quic"), (std::vector<std::uint64_t>{16 * kMiB}));
  EXPECT_FALSE(r->quic_up_bps);
  auto stored = get_speedtest_record(c.base_url);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->quic_up_bps);
  EXPECT_TRUE(cleaned_up());
}

// Streams 1 and 3 are refused: all four run, the error is stream 1's, everything is removed and
// the record stored earlier stays.
TEST_F(CloudSpeedTest, LowestStreamFailureWinsAndNothingIsStored) {
  auto c = client(false);
  SpeedtestRecord old;
  old.mb = 7;
  old.at = 5;
  store_speedtest_record(c.base_url, old);
  service_->script(CloudRule{.method = "PUT", .path = "/file", .query = "speedtest/p3", .reply = CloudReply::json(500, {{"error", "three"}})});
  service_->script(CloudRule{.method = "PUT", .path = "/file", .query = "speedtest/p1", .reply = CloudReply::json(500, {{"error", "one"}})});
  auto r = run_test(c, 2 * kMiB, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "500: one");
  EXPECT_EQ(phases(), (std::vector<std::string>{"up1", "upn"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(put_sizes(*service_, fmt::format("p{}", i)).size(), 1u) << i;
  EXPECT_EQ(get_speedtest_record(c.base_url), old);
  EXPECT_TRUE(cleaned_up());
}

// A second run against the same service replaces its record; a run against another service
// (another base address) adds one beside it.
TEST_F(CloudSpeedTest, RecordsKeyedByService) {
  auto c = client(false);
  ASSERT_TRUE(run_test(c, 2 * kMiB, 3));
  ASSERT_TRUE(run_test(c, 2 * kMiB, 1));  // now 2 MiB a second
  auto other = CloudService::start(CloudService::Options{.record_limit = 0});
  ASSERT_TRUE(other) << other.error().message;
  CloudClient c2 = c;
  c2.base_url = (*other)->base_url();
  c2.http = build_cloud_http_client(HttpMode::kHttp1, (*other)->root_pem());
  SpeedTestOptions o;
  o.temp_folder = dir_.path / "tmp";
  o.clock = std::make_shared<RateClock>(**other, nullptr, 4 * kMiB, 1);
  auto t = cloud_speed_test_task(c2, phase_, o);
  auto r2 = rt_.spawn(std::move(t)).wait();
  ASSERT_TRUE(r2 && *r2);
  auto store = load_resume_store();
  ASSERT_EQ(store.speedtests.size(), 2u);
  EXPECT_TRUE(near(store.speedtests.at(c.base_url).single_up_bps, 2.0 * kMiB));
  EXPECT_TRUE(near(store.speedtests.at(c2.base_url).single_up_bps, 4.0 * kMiB));
}

TEST_F(CloudSpeedTest, ExistingScratchFolderFailsBeforeAnyRequest) {
  auto c = client(false);
  auto o = options(2 * kMiB, 3);
  o.random = [] { return std::uint64_t{0xabc}; };
  auto taken = dir_.path / "tmp" / fmt::format("kavri-cloud-st-{}-0000000000000abc", ::getpid());
  fs::create_directory(taken);
  auto t = cloud_speed_test_task(c, phase_, o);
  auto r = rt_.spawn(std::move(t)).wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "speedtest scratch dir: File exists");
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_FALSE(get_speedtest_record(c.base_url));
  EXPECT_TRUE(phases().empty());
}

// Cancelled while the single-stream download hangs: the remote folder and the scratch folder
// are removed all the same.
TEST_F(CloudSpeedTest, CancelRemovesTheTestFiles) {
  auto c = client(false);
  CloudReply slow;
  slow.body = std::string(4096, 'x');
  slow.rate = 1;
  service_->script(CloudRule{.method = "GET", .path = "/file", .query = "speedtest/single", .reply = slow});
  auto t = cloud_speed_test_task(c, phase_, options(2 * kMiB, 3));
  auto h = rt_.spawn(std::move(t));
  for (int i = 0; i < 3000 && phases().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(phases(), (std::vector<std::string>{"up1", "upn", "dn1"}));
  EXPECT_TRUE(service_->stat(kSpeedtestFolder));
  EXPECT_FALSE(fs::is_empty(dir_.path / "tmp"));
  h.abort();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kAborted);
  bool clean = false;
  for (int i = 0; i < 3000 && !(clean = cleaned_up()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(clean);
  EXPECT_FALSE(get_speedtest_record(c.base_url));
}

}  // namespace
}  // namespace kavri::cloud
