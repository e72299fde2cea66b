// The QUIC upload lane through the upload dispatch, against the cloud service double and its
// QUIC server on loopback: the stream's byte layout, the close, the progress calls, the
// transport label, every reply case, and the fall-back to HTTPS from the file's first byte
// whenever the lane is unavailable (pin refused, quic-info unusable, a reply too long), and a
// reply awaited past the stall limit once the whole file is out.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <kavri/cloud/quic.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/upload.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/step_clock.hpp>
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
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
constexpr std::uint64_t kMiB = 1048576;

std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct Recorder {
  std::mutex m;
  Calls calls;
  ProgressFn fn() {
    return make_progress([this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lk(m);
      calls.emplace_back(d, t);
    });
  }
  Calls get() {
    std::lock_guard lk(m);
    return calls;
  }
};

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string colon_pin(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

class CloudQuicLaneTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    auto q = CloudQuicServer::start(service_.get());
    ASSERT_TRUE(q) << q.error().message;
    quic_ = std::move(*q);
    set_resume_store_folder_for_tests(dir_.path / "state");
    fs::create_directories(dir_.path / "state");
  }
  void TearDown() override { set_resume_store_folder_for_tests(std::nullopt); }

  void announce(nlohmann::json info) {
    service_->script(CloudRule{.method = "GET", .path = "/quic-info", .times = 0, .reply = CloudReply::json(200, info)});
  }
  void announce_pin(const std::string& pin) {
    announce({{"addr", quic_->addr_text()}, {"certSha256", pin}, {"enabled", true}});
  }
  CloudClient client() {
    CloudClient c;
    c.base_url = service_->base_url();
    c.http = build_cloud_http_client(HttpMode::kHttp1, service_->root_pem());
    c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
    c.quic_enabled = true;
    c.quic_lane = cloud_quic_lane();
    c.fanout = 2;
    return c;
  }
  template <class T>
  T run(runtime::Task<T> t) {
    auto r = rt_.spawn(std::move(t)).wait();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  fs::path local(const std::string& name, const std::string& bytes) {
    auto p = dir_.path / name;
    test::put(p, bytes);
    return p;
  }
  // Requests that carried file bytes over HTTPS.
  std::vector<test::CloudRecord> https_uploads() {
    std::vector<test::CloudRecord> out;
    for (auto& r : service_->requests())
      if ((r.method == "PUT" && r.path == "/storage/file") || r.path.starts_with("/storage/upload/")) out.push_back(r);
    return out;
  }

  test::TempDir dir_{"cloud-quic-lane"};
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
  std::unique_ptr<CloudQuicServer> quic_;
};

TEST_F(CloudQuicLaneTest, UploadOverTheLane) {
  announce_pin(quic_->cert_sha256());
  auto c = client();
  const std::string bytes = pattern(16 * kMiB);
  Recorder rec;
  auto r = run(cloud_upload_file(c, local("big.bin", bytes), "docs/big file.bin", rec.fn()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, UploadLane::kQuic);
  ASSERT_TRUE(quic_->wait_uploads(1));
  auto up = quic_->uploads().at(0);
  EXPECT_TRUE(up.layout_ok) << up.layout_error;
  EXPECT_EQ(up.alpn, "kavri-cloud/1");
  const std::string header = R"({"path":"docs/big file.bin","size":16777216,"token":"test-token"})";
  EXPECT_EQ(up.header, header);
  EXPECT_EQ(up.header_len, header.size());
  EXPECT_EQ(up.received, bytes.size());
  auto node = service_->stat("docs/big file.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->bytes, bytes);
  ASSERT_TRUE(up.close);
  EXPECT_EQ(up.close->kind, quic::CloseInfo::Kind::kPeerApplication);
  EXPECT_EQ(up.close->code, 0u);
  EXPECT_EQ(std::string(up.close->reason.begin(), up.close->reason.end()), "done");

  Calls want;
  for (std::uint64_t k = 1; k <= 128; ++k) want.emplace_back(k * 131072, 16 * kMiB);
  want.emplace_back(16 * kMiB, 16 * kMiB);
  EXPECT_EQ(rec.get(), want);
  EXPECT_EQ(transport_label(c), "QUIC (UDP, BBR)");
  EXPECT_TRUE(https_uploads().empty());
}

TEST_F(CloudQuicLaneTest, LastPieceIsShort) {
  announce_pin(upper(quic_->cert_sha256()));
  auto c = client();
  Recorder rec;
  auto r = run(cloud_upload_file(c, local("odd.bin", pattern(20'000'000, 2)), "odd.bin", rec.fn()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, UploadLane::kQuic);
  auto calls = rec.get();
  ASSERT_EQ(calls.size(), 154u);
  EXPECT_EQ(calls[151].first, 152u * 131072);
  EXPECT_EQ(calls[152].first - calls[151].first, 77'056u);
  EXPECT_EQ(service_->stat("odd.bin")->bytes, pattern(20'000'000, 2));
}

// Each of these makes the lane unavailable: the file then goes over HTTPS, from offset 0.
struct Unavailable {
  const char* name;
  std::function<void(CloudQuicLaneTest&)> setup;
  bool handshake;  // whether the QUIC server completed a handshake
};

TEST_F(CloudQuicLaneTest, UnavailableLaneFallsBackToHttps) {
  const std::vector<Unavailable> cases = {
      {"colon pin", [](auto& t) { t.announce_pin(colon_pin(t.quic_->cert_sha256())); }, false},
      {"other certificate", [](auto& t) { t.announce_pin(sha256_hex(test::make_quic_test_cert().cert)); }, false},
      {"empty pin", [](auto& t) { t.announce({{"addr", t.quic_->addr_text()}, {"certSha256", ""}, {"enabled", true}}); }, false},
      {"not enabled", [](auto& t) { t.announce({{"addr", t.quic_->addr_text()}, {"certSha256", t.quic_->cert_sha256()}, {"enabled", false}}); }, false},
      {"no enabled member", [](auto& t) { t.announce({{"addr", t.quic_->addr_text()}, {"certSha256", t.quic_->cert_sha256()}}); }, false},
      {"enabled as text", [](auto& t) { t.announce({{"addr", t.quic_->addr_text()}, {"certSha256", t.quic_->cert_sha256()}, {"enabled", "true"}}); }, false},
      {"bad address", [](auto& t) { t.announce({{"addr", "127.0.0.1"}, {"certSha256", t.quic_->cert_sha256()}, {"enabled", true}}); }, false},
      {"quic-info refused", [](auto& t) { t.service_->script(CloudRule{.method = "GET", .path = "/quic-info", .times = 0, .reply = CloudReply::json(404, {{"error", "no"}})}); }, false},
      {"reply of 65537 bytes", [](auto& t) { t.announce_pin(t.quic_->cert_sha256()); t.quic_->set_reply(std::string(65'537, ' ')); }, true},
  };
  int i = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    service_->clear_scripts();
    service_->clear_requests();
    quic_->set_reply(std::nullopt);
    k.setup(*this);
    auto before = quic_->handshakes();
    auto c = client();
    const std::string bytes = pattern(16 * kMiB + 1, static_cast<unsigned>(++i));
    std::string remote = fmt::format("f{}.bin", i);
    auto r = run(cloud_upload_file(c, local(remote, bytes), remote, nullptr));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, UploadLane::kHttps);
    EXPECT_EQ(quic_->handshakes() - before, k.handshake ? 1u : 0u);
    EXPECT_EQ(service_->stat(remote)->bytes, bytes);
    auto ups = https_uploads();
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.front().path, "/storage/upload/init");
    EXPECT_NE(transport_label(c), "QUIC (UDP, BBR)");
  }
}

// Every byte is out and the service takes long to answer: the reply is awaited past the stall
// limit for as long as the completion wait lasts (on the test's clock), and the file is never
// sent a second time over HTTPS.
TEST_F(CloudQuicLaneTest, ReplyAwaitedPastTheStallLimitThenTheCompletionWait) {
  announce_pin(quic_->cert_sha256());
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered after 90 s" : "never answered");
    service_->clear_requests();
    const auto before = quic_->bytes_received();
    answered ? quic_->set_hold(true) : quic_->set_stall(true);
    auto clock = std::make_shared<test::StepClock>();
    auto c = client();
    c.quic_stall_limit = 500ms;
    c.clock = clock;
    const std::string bytes = pattern(16 * kMiB, answered ? 9 : 10);
    const std::string remote = answered ? "held.bin" : "silent.bin";
    Recorder rec;
    auto up = rt_.spawn(cloud_upload_file(c, local(remote, bytes), remote, rec.fn()));
    // The lane waits for the reply on the clock once every byte is out.
    auto until = clock->await_sleep(1);
    ASSERT_TRUE(until);
    EXPECT_EQ(*until, clock->start + kCompletionWait);
    EXPECT_EQ(rec.get().back(), (std::pair<std::uint64_t, std::uint64_t>{bytes.size(), bytes.size()}));
    if (answered) {
      ASSERT_TRUE(quic_->wait_held(1));
      // 90 s of silence: longer than any stall limit, shorter than the completion wait.
      clock->set(clock->start + 90s);
      quic_->release_hold();
    } else {
      // The whole file is at the server (read to its end), which does not answer.
      for (int i = 0; i < 30000 && quic_->bytes_received() - before < bytes.size(); ++i) std::this_thread::sleep_for(1ms);
      clock->set(clock->start + kCompletionWait);
    }
    auto r = up.wait();
    ASSERT_TRUE(r.has_value());
    if (answered) {
      ASSERT_TRUE(*r) << r->error().text();
      EXPECT_EQ(**r, UploadLane::kQuic);
      EXPECT_EQ(service_->stat(remote)->bytes, bytes);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), CloudError::other("upload: no answer within 600 s after the whole file was sent"));
    }
    // Each byte went once, over the lane.
    EXPECT_EQ(quic_->bytes_received() - before, bytes.size());
    EXPECT_TRUE(https_uploads().empty());
    quic_->set_hold(false);
    quic_->set_stall(false);
  }
}

// What the upload holds of the file stays within the client's in-flight budget: once the
// service's side goes deaf right after the first piece (the test's own step, in the progress
// callback), nothing more is acknowledged, and the lane hands the stream no more than the
// budget allows before its stall limit gives the file to HTTPS.
TEST_F(CloudQuicLaneTest, UploadInFlightStaysWithinTheBudget) {
  announce_pin(quic_->cert_sha256());
  for (std::uint64_t budget : {4 * kMiB, 12 * kMiB}) {
    SCOPED_TRACE(budget);
    quic_->set_deaf(false);
    service_->clear_requests();
    auto c = client();
    c.quic_forced = true;
    c.inflight_budget = budget;
    c.quic_stall_limit = 300ms;
    std::mutex m;
    Calls calls;
    auto progress = make_progress([&](std::uint64_t d, std::uint64_t t) {
      quic_->set_deaf(true);
      std::lock_guard lk(m);
      calls.emplace_back(d, t);
    });
    const std::string bytes = pattern(32 * kMiB, static_cast<unsigned>(budget >> 20));
    const std::string remote = fmt::format("budget{}.bin", budget >> 20);
    auto r = run(cloud_upload_file(c, local(remote, bytes), remote, progress));
    quic_->set_deaf(false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, UploadLane::kHttps);
    EXPECT_EQ(service_->stat(remote)->bytes, bytes);
    // The lane's calls: one per piece handed to the stream, from the first piece on.
    std::uint64_t handed = 0;
    {
      std::lock_guard lk(m);
      for (std::size_t i = 0; i < calls.size() && calls[i].first == (i + 1) * kQuicPiece; ++i) handed = calls[i].first;
    }
    // At most one piece was acknowledged before the service went deaf.
    EXPECT_LE(handed, budget + kQuicPiece);
    EXPECT_GE(handed, budget / 2);
  }
}

TEST_F(CloudQuicLaneTest, RefusalsInTheReply) {
  announce_pin(quic_->cert_sha256());
  const std::vector<std::pair<std::string, CloudError>> cases = {
      {R"({"ok":false})", CloudError::other("upload failed")},
      {R"({"ok":false,"status":401})", CloudError::not_signed_in("upload failed")},
      {R"({"status":429,"error":"slow down"})", CloudError::monthly_limit("traffic", 0, 0)},
      {R"({"status":507,"error":"full"})", CloudError::storage_quota(0, 0)},
      {R"({"status":66043,"error":"wrapped"})", CloudError::storage_quota(0, 0)},
      {R"({"status":"409","error":"exists"})", CloudError::other("exists")},
      {R"({"ok":"true","status":409,"error":"exists"})", CloudError::other("exists")},
      {"not json", CloudError::other("upload failed")},
      {"", CloudError::other("upload failed")},
  };
  int i = 0;
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    service_->clear_requests();
    quic_->set_reply(body);
    auto c = client();
    std::string remote = fmt::format("r{}.bin", ++i);
    auto r = run(cloud_upload_file(c, local(remote, pattern(16 * kMiB, 20 + i)), remote, nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
    EXPECT_TRUE(https_uploads().empty());
  }
}

TEST_F(CloudQuicLaneTest, NotUsedBelowTheThreshold) {
  announce_pin(quic_->cert_sha256());
  auto c = client();
  auto r = run(cloud_upload_file(c, local("small.bin", pattern(16 * kMiB - 1)), "small.bin", nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, UploadLane::kHttps);
  for (const auto& rec : service_->requests()) EXPECT_NE(rec.path, "/storage/quic-info");
  EXPECT_EQ(quic_->handshakes(), 0u);
}

TEST_F(CloudQuicLaneTest, NoTokenEndsTheUpload) {
  announce_pin(quic_->cert_sha256());
  auto c = client();
  c.token_source = []() -> runtime::Task<Result<std::string>> { co_return fail("signed out"); };
  auto r = run(cloud_upload_file(c, local("t.bin", pattern(16 * kMiB)), "t.bin", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CloudError::not_signed_in("signed out"));
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
}  // namespace kavri::cloud
