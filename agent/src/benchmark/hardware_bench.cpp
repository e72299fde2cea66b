// The hardware benchmark's stages and the task that runs them.
#include "kavri/agent/hardware_bench.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <kavri/blake3/blake3.hpp>
#include <kavri/core/userdirs.hpp>

#include <kavri/runtime/unix_time.hpp>

namespace kavri::agent {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The sealing key of the cipher stage. Its value does not affect the measurement; it is used
// for nothing but these throw-away records.
constexpr std::array<std::uint8_t, 32> kCipherStageKey = {
    0x6b, 0x61, 0x76, 0x72, 0x69, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x2d, 0x6b, 0x65, 0x79, 0x00,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

double secs_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::uint64_t clamp_mib(std::uint64_t mib) { return std::clamp<std::uint64_t>(mib, 64, 65536); }

std::string errno_text(int e) { return std::system_category().message(e); }

void fill_from_label(std::span<std::uint8_t> out, std::string_view label) {
  blake3::Hasher h;
  h.update(label);
  h.finalize_xof(out);
}

// A file descriptor closed when dropped.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes the temporary file when the disk stage returns, whatever happened.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// Writes the whole buffer: interrupted writes are retried, a partial write continues.
std::optional<std::string> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    if (w == 0) return std::string("failed to write whole buffer");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return std::nullopt;
}

// Creates the temporary file without following a link and without taking over a file that is
// already there: a name left from an earlier process (or planted) is unlinked and the create
// tried once more, so neither the name nor anything it points to is ever truncated.
int create_temp_file(const fs::path& path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_DIRECT | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), flags, 0666);
  }
  return fd;
}

BenchResult<std::uint64_t> random_io_worker(SteadyClock::time_point start, const fs::path& file,
                                            const std::atomic<bool>& cancel, std::uint64_t block_count,
                                            BenchDirection dir, std::uint64_t seed) {
  const int mode = dir == BenchDirection::Read ? O_RDONLY : O_WRONLY;
  Fd fd(::open(file.c_str(), mode | O_DIRECT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.fd < 0) return std::unexpected(fmt::format("open: {}", errno_text(errno)));
  AlignedBuffer buf(kBenchRandBlock, "kavri-bench-garbage");
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<std::uint64_t> pick(0, block_count - 1);
  std::uint64_t ops = 0;
  const auto phase = std::chrono::duration<double>(kBenchRandPhaseSecs);
  for (;;) {
    if (SteadyClock::now() - start >= phase || cancel.load(std::memory_order_relaxed)) return ops;
    const auto off = static_cast<off_t>(pick(gen) * kBenchRandBlock);
    ssize_t r = dir == BenchDirection::Read ? ::pread(fd.fd, buf.data(), kBenchRandBlock, off)
                                            : ::pwrite(fd.fd, buf.data(), kBenchRandBlock, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("{}: {}", dir == BenchDirection::Read ? "rand read" : "rand write", errno_text(errno)));
    }
    ++ops;
  }
}

}  // namespace

AlignedBuffer::AlignedBuffer(std::size_t n, std::string_view label) : n_(n) {
  storage_ = std::make_unique<std::uint8_t[]>(n + kBenchAlign);
  auto addr = reinterpret_cast<std::uintptr_t>(storage_.get());
  std::uintptr_t aligned = (addr + kBenchAlign - 1) / kBenchAlign * kBenchAlign;
  data_ = storage_.get() + (aligned - addr);
  fill_from_label({data_, n_}, label);
}

AlignedBuffer aligned_garbage_buffer(std::size_t n) { return AlignedBuffer(n, "kavri-bench-garbage"); }

std::string bench_temp_name() { return fmt::format("kavri-bench-{}.tmp", static_cast<long>(::getpid())); }

void remove_stale_bench_files(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 12 || !name.starts_with("kavri-bench-") || !name.ends_with(".tmp")) continue;
    std::error_code tec;
    // The entry itself: a link is judged (and removed) as a link, never through its target.
    auto st = fs::symlink_status(it->path(), tec);
    if (tec || fs::is_directory(st)) continue;
    struct stat sb {};
    if (::lstat(it->path().c_str(), &sb) != 0) continue;
    const auto mtime = std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec);
    const auto now_since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    const auto age = now_since_epoch - mtime;
    if (age > std::chrono::seconds(kBenchStaleSecs)) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

BenchResult<RandomIoRates> bench_random_io(const fs::path& file, std::uint64_t file_len, BenchDirection dir,
                                           const std::atomic<bool>& cancel) {
  const auto start = SteadyClock::now();
  const std::uint64_t block_count = std::max<std::uint64_t>(1, file_len / kBenchRandBlock);
  std::array<BenchResult<std::uint64_t>, kBenchRandWorkers> results;
  std::array<bool, kBenchRandWorkers> threw{};
  std::random_device rd;
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < kBenchRandWorkers; ++i) {
      const std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ i;
      workers.emplace_back([&, i, seed] {
        try {
          results[i] = random_io_worker(start, file, cancel, block_count, dir, seed);
        } catch (...) {
          threw[i] = true;
        }
      });
    }
  }  // every worker joined here
  std::uint64_t total = 0;
  for (unsigned i = 0; i < kBenchRandWorkers; ++i) {
    if (threw[i]) return std::unexpected(std::string("worker panicked"));
    if (!results[i]) return std::unexpected(results[i].error());
    total += *results[i];
  }
  const double t = secs_since(start);
  return RandomIoRates{bench_rate(static_cast<double>(total) * kBenchRandBlock, t),
                       bench_rate(static_cast<double>(total), t)};
}

BenchResult<DiskBench> bench_disk(const fs::path& folder, std::uint64_t size_mib, const std::atomic<bool>& cancel,
                                  const BenchBlockObserver& on_block) {
  remove_stale_bench_files(folder, std::chrono::system_clock::now());
  const std::uint64_t size = clamp_mib(size_mib) << 20;
  const fs::path path = folder / bench_temp_name();
  AlignedBuffer buf = aligned_garbage_buffer(kBenchSeqBlock);

  int raw = create_temp_file(path);
  if (raw < 0) {
    const int e = errno;
    return std::unexpected(fmt::format(
        "create {}: {} (unbuffered I/O — a filesystem without O_DIRECT support, e.g. tmpfs, cannot give honest "
        "numbers; pick another download folder in the \"Save to\" setting)",
        path.string(), errno_text(e)));
  }
  RemoveOnExit remove{path};
  DiskBench d;
  std::uint64_t written = 0;
  {
    Fd fd(raw);
    const std::uint64_t blocks = (size - 1) / kBenchSeqBlock + 1;
    std::vector<double> t;
    t.reserve(blocks);
    const auto start = SteadyClock::now();
    for (std::uint64_t i = 0; i < blocks; ++i) {
      if (cancel.load(std::memory_order_relaxed)) return std::unexpected(std::string("cancelled"));
      if (auto err = write_all(fd.fd, buf.data(), kBenchSeqBlock)) return std::unexpected("write: " + *err);
      t.push_back(secs_since(start));
      if (on_block) on_block(i);
    }
    written = blocks * kBenchSeqBlock;
    while (::fsync(fd.fd) != 0) {
      if (errno != EINTR) return std::unexpected("sync: " + errno_text(errno));
    }
    const double total = secs_since(start);
    const std::uint64_t n = std::max<std::uint64_t>(1, blocks / 10);
    d.write_bps = bench_rate(static_cast<double>(written), total);
    d.write_head_bps = bench_rate(static_cast<double>(n * kBenchSeqBlock), t[n - 1]);
    d.write_tail_bps = blocks > 1 ? bench_rate(static_cast<double>(n * kBenchSeqBlock), t[blocks - 1] - t[blocks - 1 - n])
                                  : d.write_bps;
  }
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), errno_text(errno)));
    std::uint64_t got = 0;
    const auto start = SteadyClock::now();
    for (;;) {
      if (cancel.load(std::memory_order_relaxed)) return std::unexpected(std::string("cancelled"));
      ssize_t r = ::read(fd.fd, buf.data(), kBenchSeqBlock);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("read: " + errno_text(errno));
      }
      if (r == 0) break;
      got += static_cast<std::uint64_t>(r);
    }
    d.read_bps = bench_rate(static_cast<double>(got), secs_since(start));
  }
  auto rr = bench_random_io(path, written, BenchDirection::Read, cancel);
  if (!rr) return std::unexpected(rr.error());
  d.rand_read_bps = rr->bps;
  d.rand_read_iops = rr->iops;
  auto rw = bench_random_io(path, written, BenchDirection::Write, cancel);
  if (!rw) return std::unexpected(rw.error());
  d.rand_write_bps = rw->bps;
  d.rand_write_iops = rw->iops;
  return d;
}

double bench_hash(std::uint64_t size_mib) {
  const std::uint64_t size = clamp_mib(size_mib) << 20;
  AlignedBuffer buf(kBenchHashBuffer, "kavri-bench-hash");
  std::uint64_t total = 0;
  volatile std::uint8_t sink = 0;
  const auto start = SteadyClock::now();
  while (total < size) {
    for (std::size_t off = 0; off < kBenchHashBuffer; off += kBenchHashSlice) {
      auto d = blake3::hash(blake3::Bytes(buf.data() + off, kBenchHashSlice));
      sink = sink ^ d[0];
    }
    total += kBenchHashBuffer;
  }
  return bench_rate(static_cast<double>(total), secs_since(start));
}

std::uint64_t bench_cipher_iterations(std::uint64_t size_mib) {
  return ((clamp_mib(size_mib) << 20) - 1) / kBenchCipherRecord + 1;
}

BenchResult<double> bench_cipher(BenchCipher alg, std::uint64_t size_mib) {
  const EVP_CIPHER* cipher = alg == BenchCipher::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kCipherStageKey.data(), nullptr) != 1)
    return std::unexpected(std::string("aead key"));
  std::array<std::uint8_t, kBenchCipherRecord> record{};
  fill_from_label(record, "kavri-bench-crypto");
  const std::uint64_t n = bench_cipher_iterations(size_mib);
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 16> tag{};
  const auto start = SteadyClock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    for (int b = 0; b < 8; ++b) nonce[b] = static_cast<std::uint8_t>(i >> (8 * b));
    int len = 0;
    int fin = 0;
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), record.data(), &len, record.data(), static_cast<int>(record.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), record.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
      return std::unexpected(std::string("aead seal"));
  }
  return bench_rate(static_cast<double>(n) * kBenchCipherRecord, secs_since(start));
}

namespace {

void set_stage(BenchStageCell& cell, std::string_view s) {
  std::lock_guard lk(cell.m);
  cell.stage = s;
}

// Runs one stage on the blocking pool; an exception out of it is a failed join.
template <class F>
runtime::Task<BenchResult<std::invoke_result_t<F>>> on_pool(F f) {
  try {
    auto job = std::move(f);
    co_return co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("benchmark task: {}", e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("benchmark task: the stage ended abnormally"));
  }
}

runtime::Task<BenchOutcome> run_stages(fs::path folder, BenchHandles h, std::uint64_t mib) {
  // Each stage is a named closure: g++ 12 destroys closure temporaries inside co_await twice.
  auto cancel = h.cancel;
  auto disk_stage = [folder, mib, cancel] { return bench_disk(folder, mib, *cancel); };
  auto hash_stage = [mib] { return bench_hash(mib); };
  auto aes_stage = [mib] { return bench_cipher(BenchCipher::Aes256Gcm, mib); };
  auto chacha_stage = [mib] { return bench_cipher(BenchCipher::ChaCha20Poly1305, mib); };
  set_stage(*h.stage, "disk");
  auto disk = co_await on_pool(std::move(disk_stage));
  if (!disk) co_return disk.error();
  if (!*disk) co_return disk->error();
  set_stage(*h.stage, "hash");
  auto hash = co_await on_pool(std::move(hash_stage));
  if (!hash) co_return hash.error();
  set_stage(*h.stage, "crypto");
  auto aes = co_await on_pool(std::move(aes_stage));
  if (!aes) co_return aes.error();
  if (!*aes) co_return aes->error();
  auto chacha = co_await on_pool(std::move(chacha_stage));
  if (!chacha) co_return chacha.error();
  if (!*chacha) co_return chacha->error();

  BenchReport r;
  r.when_ms = static_cast<std::uint64_t>(runtime::unix_millis());
  r.mib = clamp_mib(mib);
  r.dir = core::utf8_lossy(folder.string());
  r.disk = **disk;
  r.hash_bps = *hash;
  r.crypto_bps = **aes;
  r.crypto_chacha_bps = **chacha;
  co_return r;
}

}  // namespace

runtime::Task<void> hardware_benchmark_task(fs::path folder, BenchHandles handles, std::function<void()> repaint,
                                            std::uint64_t size_mib) {
  BenchOutcome out = co_await run_stages(std::move(folder), handles, size_mib);
  {
    std::lock_guard lk(handles.result->m);
    handles.result->value = std::move(out);
  }
  if (repaint) repaint();
}

}  // namespace kavri::agent
