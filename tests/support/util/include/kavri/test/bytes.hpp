// Test inputs of a given length: the pattern byte i = i % 251 (the input of the BLAKE3 test
// vectors, and of the hashes the tests check against b3sum), and bytes from a generator seeded
// by the test, the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kavri::test {

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Each byte the low 8 bits of one std::mt19937 draw.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The same bytes as random_bytes, as a string (file contents).
inline std::string random_string(std::size_t n, std::uint32_t seed) {
  auto v = random_bytes(n, seed);
  return std::string(v.begin(), v.end());
}

}  // namespace kavri::test
