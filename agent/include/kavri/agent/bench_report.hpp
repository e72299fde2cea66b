// One hardware benchmark result: disk, hashing and cipher figures of one run, and the rule
// that turns its two cipher rates into the transport's automatic cipher preference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavri::agent {

// Disk figures of one run (bytes or operations per second).
struct DiskBench {
  double write_bps = 0;        // sequential unbuffered write of the whole file, fsync included
  double read_bps = 0;         // sequential unbuffered read of the whole file
  double write_head_bps = 0;   // first tenth of the 4 MiB blocks
  double write_tail_bps = 0;   // last tenth of the 4 MiB blocks
  double rand_read_bps = 0;    // random 64 KiB reads, 4 workers
  double rand_read_iops = 0;
  double rand_write_bps = 0;   // random 64 KiB writes, 4 workers
  double rand_write_iops = 0;

  bool operator==(const DiskBench&) const = default;
};

struct BenchReport {
  std::uint64_t when_ms = 0;  // wall clock at the end of the run, ms since the Unix epoch
  std::uint64_t mib = 0;      // run size
  std::string dir;            // display text of the measured folder
  DiskBench disk;
  double hash_bps = 0;                      // BLAKE3 on one thread
  double crypto_bps = 0;                    // AES-256-GCM sealing of 1350-byte records, one core
  std::optional<double> loopback_bps;       // carried along when a stored report has it
  std::optional<double> crypto_chacha_bps;  // ChaCha20-Poly1305 sealing, one core

  bool operator==(const BenchReport&) const = default;
};

// Publishes the report's cipher rates to the transport: unchanged when the report has no
// ChaCha20 figure; both rates when both are finite and above 0; otherwise (0, 0).
void publish_bench_cipher_rates(const BenchReport& report);

}  // namespace kavri::agent
