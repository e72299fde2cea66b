#include "kavri/test/hex.hpp"

#include <algorithm>

namespace kavri::test {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::array<std::uint8_t, 32> key_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> k{};
  const auto v = from_hex(hex);
  std::copy_n(v.begin(), std::min(v.size(), k.size()), k.begin());
  return k;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * bytes.size());
  for (auto b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace kavri::test
