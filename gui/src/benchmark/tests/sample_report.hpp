// A hardware report for the hardware tab's tests: every figure set, the disk's write speed
// falling off towards its end (the droop warning shows), and both ciphers measured.
#pragma once

#include <kavri/agent/diagnostics.hpp>

namespace kavri::gui::test_bench {

inline agent::BenchReport sample_report() {
  agent::BenchReport r;
  r.when_ms = 1'700'000'000'000;
  r.mib = 1024;
  r.dir = "/data";
  r.disk = {1.5e9, 3.0e9, 2.0e9, 1.3e9, 8.0e8, 12207, 6.0e8, 9155};
  r.hash_bps = 2.0e9;
  r.crypto_bps = 2.5e9;
  r.crypto_chacha_bps = 1.8e9;
  return r;
}

}  // namespace kavri::gui::test_bench
