#include "unicode_space.hpp"

#include <cstdint>

namespace kavri::core {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at s[i] (length in len); invalid input decodes as
// U+FFFD of length 1, which is not white space, so trimming stops there.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  std::size_t n = (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : 0;
  if (n == 0 || i + n >= s.size()) return 0xfffd;
  char32_t c = b & (0x3f >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    const auto cb = static_cast<std::uint8_t>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return 0xfffd;
    c = (c << 6) | (cb & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[n]) return 0xfffd;  // overlong form
  len = n + 1;
  return c;
}

// Start of the UTF-8 sequence that ends just before position end.
std::size_t sequence_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xc0) == 0x80; ++k) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = sequence_start(s, end);
    if (start < begin) break;
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace kavri::core
