// The hardware benchmark's stages on a real folder of the build tree (ext4 or whatever the
// build disk is), its failure texts, the clean-up of files left by killed runs and cancelling.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <kavri/agent/hardware_bench.hpp>
#include <kavri/runtime/runtime.hpp>

#ifndef KAVRI_BENCH_TEST_DIR
#error "KAVRI_BENCH_TEST_DIR names a folder of the build tree"
#endif

namespace kavri::agent {
namespace {

namespace fs = std::filesystem;

// Runs the hardware benchmark's disk, random I/O, hash and cipher stages one at a time, then the
// whole task that chains them and stores one report or one error text. Tests that touch the disk
// mostly work in their own fresh folder below the build tree, which goes away with the object, so
// an entry count of zero shows that a stage cleaned up after itself. Measured speeds differ by
// machine, so they are checked only for being finite and positive; exact values are expected just
// for counts, ratios and texts. Cancelling goes through an atomic flag that the test owns and the
// stage reads.
struct Folder {
  fs::path path;
  Folder() {
    fs::create_directories(KAVRI_BENCH_TEST_DIR);
    std::string t = (fs::path(KAVRI_BENCH_TEST_DIR) / "hwbench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and the returned pointer is copied into the path before that string goes.
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

// The sign test alone would let infinity through, which a division by a zero duration gives.
bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// Creates a small file whose modification time lies `age` in the past; a negative age puts it in
// the future. The body uses ASSERT, which returns from this helper only, so it has to return void.
void touch_aged(const fs::path& p, std::chrono::seconds age) {
  std::ofstream(p) << "x";
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(HardwareBench, DiskStageMeasuresEveryFigureAndLeavesNoFile) {
  Folder f;
  std::atomic<bool> cancel{false};
  std::uint64_t blocks = 0;
  auto d = bench_disk(f.path, 1, cancel, [&](std::uint64_t) { ++blocks; });  // 1 MiB counts as 64
  ASSERT_TRUE(d.has_value()) << d.error();
  // The 64 MiB arrive in 16 calls, which makes 4 MiB per block.
  EXPECT_EQ(blocks, 16u);
  for (double v : {d->write_bps, d->read_bps, d->write_head_bps, d->write_tail_bps, d->rand_read_bps,
                   d->rand_read_iops, d->rand_write_bps, d->rand_write_iops})
    EXPECT_TRUE(finite_positive(v)) << v;
  // Each random operation moves one 64 KiB block.
  EXPECT_NEAR(d->rand_read_bps / d->rand_read_iops, 65536.0, 1e-6 * 65536);
  // The elapsed time cancels out of the quotient, so only the bytes per operation remain; the
  // tolerance of about 0.07 byte covers rounding.
  EXPECT_NEAR(d->rand_write_bps / d->rand_write_iops, 65536.0, 1e-6 * 65536);
  EXPECT_EQ(f.entries(), 0u);
}

TEST(HardwareBench, CreateFailureNamesTheFileAndTheFolderSetting) {
  Folder f;
  std::atomic<bool> cancel{false};
  const fs::path missing = f.path / "no-such-folder";
  auto d = bench_disk(missing, 64, cancel);
  ASSERT_FALSE(d.has_value());
  const std::string want_head = "create " + (missing / bench_temp_name()).string() + ": ";
  // Only the head is compared, because the system's own error text follows it.
  EXPECT_EQ(d.error().substr(0, want_head.size()), want_head) << d.error();
  EXPECT_NE(d.error().find("e.g. tmpfs, cannot give honest numbers; pick another download folder in the \"Save to\" "
                           "setting)"),
            std::string::npos)
      << d.error();
  EXPECT_EQ(d.error().find("--path"), std::string::npos);
}

// Where the tmpfs of this kernel refuses unbuffered I/O the stage stops at once with the create
// text and leaves nothing; newer kernels accept it, and then the stage simply runs.
TEST(HardwareBench, TmpfsEitherFailsAtCreateOrMeasures) {
  if (fs::path shm("/dev/shm"); !fs::is_directory(shm)) GTEST_SKIP() << "no /dev/shm";
  std::string t = "/dev/shm/kavri-hwbench-XXXXXX";
  fs::path dir = ::mkdtemp(t.data());
  std::atomic<bool> cancel{false};
  auto d = bench_disk(dir, 64, cancel);
  if (!d) {
    EXPECT_EQ(d.error().rfind("create " + (dir / bench_temp_name()).string() + ": ", 0), 0u) << d.error();
    EXPECT_NE(d.error().find("a filesystem without O_DIRECT support, e.g. tmpfs"), std::string::npos);
  }
  // Holds for both outcomes: a failed create must not leave an entry behind either.
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST(HardwareBench, PlantedLinkIsReplacedNotFollowed) {
  Folder f;
  const fs::path target = f.path / "precious";
  std::ofstream(target) << "keep me";
  fs::create_symlink(target, f.path / bench_temp_name());
  std::atomic<bool> cancel{false};
  auto d = bench_disk(f.path, 64, cancel);
  ASSERT_TRUE(d.has_value()) << d.error();
  std::ifstream in(target);
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "keep me");
  // symlink_status looks at the link itself; a plain exists would follow it and report the target
  // instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.path / bench_temp_name())));
}

TEST(HardwareBench, StaleFilesOfKilledRunsAreRemoved) {
  Folder f;
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  // Each row that stays breaks one condition: age, prefix, suffix or letter case. The shown ages
  // put the limit somewhere between ten minutes and two hours.
  const Case cases[] = {
      {"kavri-bench-99999991.tmp", std::chrono::hours(2), true},
      {"kavri-bench-.tmp", std::chrono::hours(2), true},  // 16 bytes, prefix and suffix
      {"kavri-bench-99999992.tmp", std::chrono::minutes(10), false},
      {"kavri-bench-99999993.tmp", -std::chrono::hours(2), false},  // modified in the future
      {"kavri-bench-99999994.tmp.old", std::chrono::hours(2), false},
      {"kavri-bench-99999995.dat", std::chrono::hours(2), false},
      {"other.tmp", std::chrono::hours(2), false},
      {"Kavri-bench-99999996.tmp", std::chrono::hours(2), false},
  };
  for (const auto& c : cases) touch_aged(f.path / c.name, c.age);
  // The current time is an argument, so a file's age is counted from the moment given here.
  remove_stale_bench_files(f.path, std::chrono::system_clock::now());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(f.path / c.name), c.removed) << c.name;
}

TEST(HardwareBench, StaleFileIsRemovedByTheDiskStage) {
  Folder f;
  touch_aged(f.path / "kavri-bench-99999997.tmp", std::chrono::hours(2));
  touch_aged(f.path / "kavri-bench-99999998.tmp", std::chrono::minutes(10));
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(bench_disk(f.path, 64, cancel).has_value());
  EXPECT_FALSE(fs::exists(f.path / "kavri-bench-99999997.tmp"));
  EXPECT_TRUE(fs::exists(f.path / "kavri-bench-99999998.tmp"));
}

TEST(HardwareBench, CancelDuringTheWriteEndsTheStageAndDeletesTheFile) {
  Folder f;
  std::atomic<bool> cancel{false};
  std::uint64_t last = 0;
  // Setting the flag from inside the progress call fixes the moment of cancelling without any
  // timing. `last` staying at 3 proves that no further block was reported.
  auto d = bench_disk(f.path, 64, cancel, [&](std::uint64_t i) {
    last = i;
    if (i == 3) {
      EXPECT_TRUE(fs::exists(f.path / bench_temp_name()));
      cancel = true;
    }
  });
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "cancelled");
  EXPECT_EQ(last, 3u);
  EXPECT_EQ(f.entries(), 0u);
}

TEST(HardwareBench, CancelEndsRandomPhasesEarlyWithoutError) {
  Folder f;
  const fs::path file = f.path / "data";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'a');
    // 64 blocks of 1 MiB fill exactly the size passed to the random phases below.
    for (int i = 0; i < 64; ++i) out << block;
  }
  // Set before the start, so no operation is counted and both rates must come out as plain zero,
  // not as an error or NaN.
  std::atomic<bool> cancel{true};
  for (auto dir : {BenchDirection::Read, BenchDirection::Write}) {
    auto r = bench_random_io(file, 64u << 20, dir, cancel);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->iops, 0.0);
    EXPECT_EQ(r->bps, 0.0);
  }
}

TEST(HardwareBench, RandomWorkerFailureIsTheStageText) {
  Folder f;
  std::atomic<bool> cancel{false};
  auto r = bench_random_io(f.path / "absent", 64u << 20, BenchDirection::Read, cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("open: ", 0), 0u) << r.error();
}

TEST(HardwareBench, SizesClampAndRatesStayFinite) {
  // The argument is in MiB and the counts match 1350-byte pieces, rounded up: 1024 MiB is
  // 1073741824 bytes, and divided by 1350 that is 795364.3, so 795365. Sizes below 64 MiB count as
  // 64, those above 65536 as 65536.
  EXPECT_EQ(bench_cipher_iterations(1024), 795365u);
  EXPECT_EQ(bench_cipher_iterations(1), 49711u);
  EXPECT_EQ(bench_cipher_iterations(64), 49711u);
  EXPECT_EQ(bench_cipher_iterations(1u << 20), bench_cipher_iterations(65536));
  // A zero duration is replaced by one millisecond, giving 100000 here instead of infinity.
  EXPECT_EQ(bench_rate(100, 0), 100 / 0.001);
  EXPECT_EQ(bench_rate(100, 2), 50);
}

TEST(HardwareBench, HashAndCipherStagesGiveRates) {
  EXPECT_TRUE(finite_positive(bench_hash(1)));
  for (auto alg : {BenchCipher::Aes256Gcm, BenchCipher::ChaCha20Poly1305}) {
    auto r = bench_cipher(alg, 64);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(finite_positive(*r));
  }
}

TEST(HardwareBench, AlignedBufferStartsOnABoundaryAndIsFilled) {
  // 1350 is no multiple of 4096: the start is aligned, but the length must not be rounded up.
  for (std::size_t n : {std::size_t{4096}, std::size_t{65536}, std::size_t{1350}}) {
    AlignedBuffer b = aligned_garbage_buffer(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u);
    ASSERT_EQ(b.size(), n);
    std::size_t zeros = 0;
    for (auto v : b.bytes()) zeros += v == 0;
    // Evenly spread bytes are zero once in 256, so 4096 bytes hold about 16 zeros against a limit
    // of 64; an unfilled buffer would fail.
    EXPECT_LT(zeros, n / 64);
  }
  // The same label gives the same stream.
  AlignedBuffer a(64, "kavri-bench-hash"), c(64, "kavri-bench-hash");
  EXPECT_TRUE(std::equal(a.bytes().begin(), a.bytes().end(), c.bytes().begin()));
}

TEST(HardwareBench, TaskStoresOneReportAndAsksForARepaint) {
  Folder f;
  runtime::Runtime rt(2, 2);
  BenchHandles h;
  std::atomic<int> repaints{0};
  // Waiting here matters twice: the callback refers to a local counter, and the results are read
  // only after the task has ended.
  rt.spawn(hardware_benchmark_task(f.path, h, [&] { ++repaints; }, 64)).wait();
  EXPECT_EQ(repaints.load(), 1);
  {
    std::lock_guard lk(h.stage->m);
    // The cipher stage's name is still in place after the end, as the last one set.
    EXPECT_EQ(h.stage->stage, "crypto");
  }
  std::lock_guard lk(h.result->m);
  ASSERT_TRUE(h.result->value.has_value());
  const auto* r = std::get_if<BenchReport>(&*h.result->value);
  ASSERT_NE(r, nullptr) << std::get<std::string>(*h.result->value);
  EXPECT_EQ(r->mib, 64u);
  EXPECT_EQ(r->dir, f.path.string());
  EXPECT_TRUE(finite_positive(r->hash_bps));
  EXPECT_TRUE(finite_positive(r->crypto_bps));
  ASSERT_TRUE(r->crypto_chacha_bps.has_value());
  EXPECT_TRUE(finite_positive(*r->crypto_chacha_bps));
  EXPECT_FALSE(r->loopback_bps.has_value());
  // A time stored in seconds would be a thousand times smaller and fail here.
  EXPECT_GT(r->when_ms, 1'600'000'000'000u);
  EXPECT_EQ(f.entries(), 0u);
}

TEST(HardwareBench, TaskFailureIsTheStageTextAlone) {
  Folder f;
  runtime::Runtime rt(2, 2);
  BenchHandles h;
  // The repaint callback is empty here, and the task must still finish and store its result.
  rt.spawn(hardware_benchmark_task(f.path / "missing", h, {}, 64)).wait();
  std::lock_guard lk(h.result->m);
  ASSERT_TRUE(h.result->value.has_value());
  const auto* e = std::get_if<std::string>(&*h.result->value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rfind("create ", 0), 0u) << *e;
}

}  // namespace
}  // namespace kavri::agent
