// The hardware benchmark: on this machine only, the stages that bound a transfer. The download
// disk (unbuffered sequential write and read of a temporary file, random 64 KiB reads and
// writes with four workers), BLAKE3 hashing in memory, and one core sealing wire-sized records
// with AES-256-GCM and with ChaCha20-Poly1305. One run gives one BenchReport or a failure text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <kavri/runtime/runtime.hpp>

#include "kavri/agent/bench_report.hpp"

namespace kavri::agent {

inline constexpr std::uint64_t kBenchRunMib = 1024;
inline constexpr std::size_t kBenchSeqBlock = 4u << 20;
inline constexpr std::size_t kBenchRandBlock = 64u << 10;
inline constexpr unsigned kBenchRandWorkers = 4;
inline constexpr double kBenchRandPhaseSecs = 2.0;
inline constexpr std::size_t kBenchAlign = 4096;
inline constexpr std::size_t kBenchHashBuffer = 64u << 20;
inline constexpr std::size_t kBenchHashSlice = 4u << 20;
inline constexpr std::size_t kBenchCipherRecord = 1350;
inline constexpr std::int64_t kBenchStaleSecs = 3600;

// The stage a run is in: "disk", "hash" or "crypto"; empty before the first run.
struct BenchStageCell {
  std::mutex m;
  std::string_view stage;
};
// A finished run: its report or its failure text.
using BenchOutcome = std::variant<BenchReport, std::string>;
// The one-shot slot a run leaves its outcome in; a new outcome replaces one not taken yet.
struct BenchResultSlot {
  std::mutex m;
  std::optional<BenchOutcome> value;
};

struct BenchHandles {
  std::shared_ptr<BenchStageCell> stage = std::make_shared<BenchStageCell>();
  std::shared_ptr<BenchResultSlot> result = std::make_shared<BenchResultSlot>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

template <class T>
using BenchResult = std::expected<T, std::string>;

enum class BenchCipher { Aes256Gcm, ChaCha20Poly1305 };
enum class BenchDirection { Read, Write };

// n bytes starting on a 4096-byte boundary, filled with the BLAKE3 output stream of `label`.
class AlignedBuffer {
 public:
  AlignedBuffer(std::size_t n, std::string_view label);
  std::span<std::uint8_t> bytes() { return {data_, n_}; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return n_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t n_ = 0;
};
AlignedBuffer aligned_garbage_buffer(std::size_t n);

// The temporary file's name for this process: "kavri-bench-<pid>.tmp".
std::string bench_temp_name();
// Removes "kavri-bench-*.tmp" files of `folder` last changed more than an hour before `now`.
void remove_stale_bench_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// Called after each sequential block is written, with its index (tests use it to cancel at a
// chosen point).
using BenchBlockObserver = std::function<void(std::uint64_t block)>;

// Clamps the size to 64..65536 MiB. Blocking.
BenchResult<DiskBench> bench_disk(const std::filesystem::path& folder, std::uint64_t size_mib,
                                  const std::atomic<bool>& cancel, const BenchBlockObserver& on_block = {});
struct RandomIoRates {
  double bps = 0;
  double iops = 0;
};
BenchResult<RandomIoRates> bench_random_io(const std::filesystem::path& file, std::uint64_t file_len,
                                           BenchDirection dir, const std::atomic<bool>& cancel);
double bench_hash(std::uint64_t size_mib);
// Sealing iterations for a size: (bytes - 1) / 1350 + 1 after clamping.
std::uint64_t bench_cipher_iterations(std::uint64_t size_mib);
BenchResult<double> bench_cipher(BenchCipher alg, std::uint64_t size_mib);

// Runs disk, hash and the two ciphers one after another on the blocking pool, stores the
// outcome in the slot and calls `repaint`. `size_mib` is the run size (1024 for a real run).
runtime::Task<void> hardware_benchmark_task(std::filesystem::path folder, BenchHandles handles,
                                            std::function<void()> repaint, std::uint64_t size_mib = kBenchRunMib);

// Rates are divided by at least this many seconds.
inline double bench_rate(double amount, double secs) { return amount / (secs > 0.001 ? secs : 0.001); }

}  // namespace kavri::agent
