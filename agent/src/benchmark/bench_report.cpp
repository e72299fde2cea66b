// The benchmark report's cipher rates, as the transport's automatic cipher choice reads them.
#include "kavri/agent/bench_report.hpp"

#include <kavri/transport/cipher.hpp>

namespace kavri::agent {

void publish_bench_cipher_rates(const BenchReport& report) {
  if (!report.crypto_chacha_bps) return;
  // The transport keeps both figures only when both are finite and above 0, else (0, 0).
  transport::set_cipher_bench(report.crypto_bps, *report.crypto_chacha_bps);
}

}  // namespace kavri::agent
