// cloud_uploads.json and the rules it steers: format, decoding, the tuning gate, serialised
// changes, the lane and fan-out rules, the part-size request and the parts in flight.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <kavri/cloud/download.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/upload.hpp>
#include <kavri/test/env_cases.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::cloud {
namespace {

namespace fs = std::filesystem;

// Construct it before the first store call. The destructor body clears the override before the
// member dir is destroyed.
struct StoreFolder {
  test::TempDir dir{"cloud-store"};
  StoreFolder() { set_resume_store_folder_for_tests(dir.path); }
  ~StoreFolder() { set_resume_store_folder_for_tests(std::nullopt); }
  fs::path file() const { return dir.path / "cloud_uploads.json"; }
};

// mb and the download rates are filler for the rules below; at and protocol keep their defaults.
SpeedtestRecord record(double single, double parallel, std::uint64_t n = 4, std::optional<double> quic = std::nullopt) {
  SpeedtestRecord r;
  r.mb = 8;
  r.parallel = n;
  r.single_up_bps = single;
  r.parallel_up_bps = parallel;
  r.single_down_bps = 1;
  r.parallel_down_bps = 2;
  r.quic_up_bps = quic;
  return r;
}

TEST(CloudResumeStore, FormatGoldens) {
  EXPECT_EQ(encode_resume_store({}), "{\n  \"uploads\": {},\n  \"speedtests\": {}\n}");
  ResumeStore s;
  // 20 MiB in parts of 16 MiB makes two parts, of 16 MiB and 4 MiB.
  s.uploads["docs/big.bin"] = ResumeEntry{.upload_id = "u1",
                                          .size = 20971520,
                                          .mtime = 1700000000,
                                          .part_size = 16777216,
                                          .part_count = 2,
                                          .local_path = "/home/u/big.bin",
                                          .inode = 42,
                                          .mtime_ns = 1700000000123456789};
  auto r = record(1.5e6, 2e6);
  r.at = 1700000100;
  s.speedtests["https://h/storage"] = r;
  EXPECT_EQ(encode_resume_store(s), R"({
  "uploads": {
    "docs/big.bin": {
      "upload_id": "u1",
      "size": 20971520,
      "mtime": 1700000000,
      "part_size": 16777216,
      "part_count": 2,
      "local_path": "/home/u/big.bin",
      "inode": 42,
      "mtime_ns": 1700000000123456789
    }
  },
  "speedtests": {
    "https://h/storage": {
      "mb": 8,
      "parallel": 4,
      "single_up_bps": 1500000.0,
      "parallel_up_bps": 2000000.0,
      "single_down_bps": 1.0,
      "parallel_down_bps": 2.0,
      "protocol": null,
      "quic_up_bps": null,
      "at": 1700000100
    }
  }
})");
  // mtime_ns has 19 digits, more than a double can hold exactly, so the round trip also shows that
  // it stays an integer.
  EXPECT_EQ(decode_resume_store(encode_resume_store(s)), s);
}

TEST(CloudResumeStore, DecodingTable) {
  const std::string rec = R"("mb":1,"parallel":2,"single_up_bps":3,"parallel_up_bps":4.5,"single_down_bps":5,"parallel_down_bps":6)";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"uploads":{},"speedtests":{},"extra":[1]})", true},
      {"{\"speedtests\":{\"k\":{" + rec + "}}}", true},
      {"{\"speedtests\":{\"k\":{" + rec + R"(,"protocol":null,"quic_up_bps":null,"at":7}}})", true},
      {R"({"speedtests":{"k":{"mb":1,"parallel":2,"single_up_bps":3,"parallel_up_bps":4,"parallel_down_bps":6}}})", false},
      {R"({"uploads":{"a":{"upload_id":"u","size":1,"mtime":-1,"part_size":1,"part_count":1}}})", true},
      {R"({"uploads":{"a":{"upload_id":"u","size":1,"mtime":0,"part_size":1,"part_count":4294967296}}})", false},
      {R"({"uploads":{"a":{"upload_id":"u","upload_id":"v","size":1,"mtime":0,"part_size":1,"part_count":1}}})", false},
      {R"({"uploads":{},"uploads":{}})", false},
      {"[1]", false},
      {"", false},
      {"{} x", false},
  };
  // Unknown members are ignored and a negative mtime is valid. A missing rate, a part_count of
  // 4294967296 (one more than 32 bits hold), a repeated member at either level, a non-object,
  // empty text and text after the object each fail the whole decode.
  for (const auto& c : cases) EXPECT_EQ(decode_resume_store(c.text).has_value(), c.ok) << c.text;
  auto s = decode_resume_store("{\"speedtests\":{\"k\":{" + rec + "}}}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->speedtests.at("k").at, 0);
  EXPECT_FALSE(s->speedtests.at("k").protocol);
  EXPECT_FALSE(s->speedtests.at("k").quic_up_bps);
}

TEST(CloudResumeStore, LoadSaveAndForget) {
  StoreFolder f;
  EXPECT_EQ(load_resume_store(), ResumeStore{});
  test::put(f.file(), "[1]");
  EXPECT_EQ(load_resume_store(), ResumeStore{});
  test::put(f.file(), "");
  EXPECT_EQ(load_resume_store(), ResumeStore{});
  // The file is empty at this point, so the change starts from an empty store and leaves a valid
  // file.
  remember_resume_entry("a", ResumeEntry{.upload_id = "u", .size = 1, .mtime = 0, .part_size = 1, .part_count = 1});
  EXPECT_EQ(load_resume_store().uploads.size(), 1u);
  store_speedtest_record("https://h/storage", record(1, 2));
  EXPECT_EQ(get_speedtest_record("https://h/storage"), record(1, 2));
  // Forgetting what is not there writes nothing.
  auto before = fs::last_write_time(f.file());
  // Equal text alone would miss a rewrite with the same bytes, so the write time is compared as
  // well.
  auto text = test::slurp(f.file());
  forget_resume_entry("nothing");
  forget_speedtest_record("nothing");
  EXPECT_EQ(test::slurp(f.file()), text);
  EXPECT_EQ(fs::last_write_time(f.file()), before);
  forget_resume_entry("a");
  forget_speedtest_record("https://h/storage");
  EXPECT_EQ(test::slurp(f.file()), "{\n  \"uploads\": {},\n  \"speedtests\": {}\n}");
}

TEST(CloudResumeStore, SideBySideChangesKeepEachOther) {
  StoreFolder f;
  std::vector<std::thread> threads;
  // The 80 keys are distinct, such as t3/7, but share one file. Without serialised changes two
  // threads could start from the same text, and the later write would drop the earlier entry.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        remember_resume_entry(fmt::format("t{}/{}", t, i),
                              ResumeEntry{.upload_id = "u", .size = 1, .mtime = 0, .part_size = 1, .part_count = 1});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_resume_store().uploads.size(), 80u);
}

TEST(CloudResumeStore, TuningGate) {
  StoreFolder f;
  store_speedtest_record("k", record(1, 2));
  // Case and surrounding blanks do not matter for the off words. An unknown word such as disabled,
  // or an empty value, leaves tuning on. The record is stored beforehand, so a missing result
  // comes from the gate.
  test::expect_env_cases<bool>("KAVRI_CLOUD_SPEEDTEST_TUNE",
                               {{nullptr, true}, {"OFF", false}, {" no ", false}, {"0", false}, {"false", false},
                                {"1", true}, {"disabled", true}, {"", true}},
                               [] { return tuning_speedtest("k").has_value(); });
  EXPECT_FALSE(tuning_speedtest("other"));
}

TEST(CloudLaneRule, QuicOrHttps) {
  constexpr std::uint64_t kBig = 20 * 1048576;
  const double nan = std::nan("");
  // The limit is 16 MiB inclusive: one byte less is refused even with both flags set.
  EXPECT_FALSE(quic_lane_chosen(16'777'215, true, true, std::nullopt));
  EXPECT_TRUE(quic_lane_chosen(16'777'216, true, false, std::nullopt));
  // A false second argument refuses although the third is true. With both true the rates do not
  // count: QUIC wins at 1 against 50e6.
  EXPECT_FALSE(quic_lane_chosen(kBig, false, true, std::nullopt));
  EXPECT_TRUE(quic_lane_chosen(kBig, true, true, record(1, 50e6, 4, 1)));
  // With the third argument false, the QUIC rate must at least equal the parallel upload rate. A
  // record without a QUIC rate refuses, unlike no record at all. NaN on either side refuses, since
  // an ordered comparison with NaN is false.
  EXPECT_TRUE(quic_lane_chosen(kBig, true, false, record(1, 50e6, 4, 50e6)));
  EXPECT_FALSE(quic_lane_chosen(kBig, true, false, record(1, 50e6, 4, 49'999'999)));
  EXPECT_FALSE(quic_lane_chosen(kBig, true, false, record(1, 50e6)));
  EXPECT_FALSE(quic_lane_chosen(kBig, true, false, record(1, 50e6, 4, nan)));
  EXPECT_FALSE(quic_lane_chosen(kBig, true, false, record(1, nan, 4, 50e6)));
}

TEST(CloudFanoutRule, FromTheStoredSpeedTest) {
  const double nan = std::nan(""), inf = INFINITY;
  const struct {
    std::optional<SpeedtestRecord> r;
    unsigned want;
  } cases[] = {
      {std::nullopt, 4},
      {record(9'000'000, 10'000'000), 1},
      {record(8'999'999, 10'000'000, 32), 16},
      {record(100, 120, 6), 6},
      {record(100, 105), 1},
      {record(100, 120, 0), 1},
      {record(0, 0), 4},
      {record(nan, nan), 4},
      {record(-5, 10, 3), 3},
      {record(inf, 1), 4},
  };
  // The 4 is the fallback. A single stream at 90 % of the parallel rate gives 1: 9'000'000 of
  // 10'000'000 gets there, while 8'999'999 does not and takes the recorded count, cut from 32 to
  // 16. A count of 0 becomes 1. Rates that are both zero, NaN or infinite keep the fallback.
  for (const auto& c : cases) EXPECT_EQ(upload_fanout(4, c.r), c.want);
  // The fallback is raised to at least 1, but the cap of 16 does not apply to it.
  EXPECT_EQ(upload_fanout(0, std::nullopt), 1u);
  EXPECT_EQ(upload_fanout(40, std::nullopt), 40u);
}

TEST(CloudMultipartRules, PartSizeRequestAndWays) {
  constexpr std::uint64_t kMiB = 1048576;
  // Budget first, then parts in flight. 8 MiB over 4 asks for 2 MiB; 2 MiB over 4 would be 512 KiB
  // and is raised to 1 MiB. A share of 16 MiB makes no request, and neither does a zero on either
  // side.
  EXPECT_EQ(max_part_size(64 * kMiB, 4), std::nullopt);
  EXPECT_EQ(max_part_size(8 * kMiB, 4), 2 * kMiB);
  EXPECT_EQ(max_part_size(2 * kMiB, 4), kMiB);
  EXPECT_EQ(max_part_size(0, 4), std::nullopt);
  EXPECT_EQ(max_part_size(20 * kMiB, 0), std::nullopt);
  CloudClient c;
  c.inflight_budget = 8 * kMiB;
  // No 16 MiB part fits the 8 MiB budget, yet one must run or the upload could not advance. Parts
  // of 2 MiB fit four times.
  EXPECT_EQ(multipart_ways(c, 16 * kMiB, std::nullopt), 1u);
  EXPECT_EQ(multipart_ways(c, 2 * kMiB, std::nullopt), 4u);
  c.inflight_budget = 0;
  c.fanout = 9;
  EXPECT_EQ(multipart_ways(c, 64 * kMiB, std::nullopt), 9u);
  // The budget allows 16 parts of 4 MiB, so the record's 6 replaces the client's 4 unhindered.
  c.inflight_budget = 64 * kMiB;
  c.fanout = 4;
  EXPECT_EQ(multipart_ways(c, 4 * kMiB, record(100, 120, 6)), 6u);
  c.measuring = true;  // the speed test's own clients keep their fan-out
  c.fanout = 1;
  EXPECT_EQ(multipart_ways(c, 4 * kMiB, std::nullopt), 1u);
}

TEST(CloudDownloadNames, StagingAndBackup) {
  // Attempt 0 adds no number, attempt 3 adds -3 and 10000 adds -new. A bare name gets the folder
  // ./ and a path ending in .. takes the name download.
  EXPECT_EQ(staging_name("/d/report.pdf", 7, 0, ".partial"), "/d/.report.pdf.kavri-7.partial");
  EXPECT_EQ(staging_name("/d/report.pdf", 7, 3, ".partial"), "/d/.report.pdf.kavri-7-3.partial");
  EXPECT_EQ(staging_name("/d/report.pdf", 7, 10000, ".backup"), "/d/.report.pdf.kavri-7-new.backup");
  EXPECT_EQ(staging_name("x", 1, 0, ".partial"), "./.x.kavri-1.partial");
  EXPECT_EQ(staging_name("/d/..", 1, 0, ".partial"), "/d/.download.kavri-1.partial");
  test::TempDir dir("cloud-names");
  auto fin = dir.path / "photos";
  test::put(dir.path / ".photos.kavri-9.backup", "");
  for (int k = 1; k <= 4; ++k) fs::create_directory(dir.path / fmt::format(".photos.kavri-9-{}.backup", k));
  test::put(dir.path / ".photos.kavri-9-7.backup", "");
  // Attempts 0 to 4 are taken, by a file and four folders, so 5 is the first free one; the taken 7
  // lies past the gap.
  EXPECT_EQ(choose_backup_path(fin, 9), dir.path / ".photos.kavri-9-5.backup");
  // A dangling link occupies its name.
  fs::create_symlink(dir.path / "nowhere", dir.path / ".photos.kavri-9-5.backup");
  // A check that follows links would see no target and offer 5 again.
  EXPECT_EQ(choose_backup_path(fin, 9), dir.path / ".photos.kavri-9-6.backup");
}

}  // namespace
}  // namespace kavri::cloud
