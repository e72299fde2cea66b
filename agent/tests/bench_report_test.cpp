// The benchmark report's cipher rates as published to the transport's automatic choice.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <kavri/agent/bench_report.hpp>
#include <kavri/transport/cipher.hpp>

namespace kavri::agent {
namespace {

TEST(BenchCipherRates, FollowTheReport) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double aes;
    std::optional<double> chacha;
    double want_aes;
    double want_chacha;
  };
  // Each case starts from the rates (5, 6).
  const Case cases[] = {
      {1.0e9, 1.2e9, 1.0e9, 1.2e9},
      {1.0e9, std::nullopt, 5, 6},  // no ChaCha20 figure: the rates held stay
      {0, 1.2e9, 0, 0},
      {1.0e9, 0, 0, 0},
      {-1, 1.2e9, 0, 0},
      {inf, 1.2e9, 0, 0},
      {1.0e9, nan, 0, 0},
  };
  for (const auto& c : cases) {
    transport::set_cipher_bench(5, 6);
    BenchReport r;
    r.crypto_bps = c.aes;
    r.crypto_chacha_bps = c.chacha;
    publish_bench_cipher_rates(r);
    const auto got = transport::cipher_bench();
    EXPECT_EQ(got.aes_gcm_bps, c.want_aes) << c.aes;
    EXPECT_EQ(got.chacha_bps, c.want_chacha) << c.aes;
  }
  transport::set_cipher_bench(0, 0);
}

}  // namespace
}  // namespace kavri::agent
