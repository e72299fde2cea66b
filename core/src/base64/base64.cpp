// Standard base64 with canonical padding: the decoder refuses every alternative spelling of
// the same bytes.
#include <kavri/core/base64.hpp>

namespace kavri::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return fail("length {} is not a multiple of 4", text.size());
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    const std::size_t pad_here = last ? pad : 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[q + j];
      int s = 0;
      if (j >= 4 - pad_here) {
        s = 0;  // padding position, checked to be '=' above
      } else {
        s = sextet(c);
        if (s < 0) {
          if (c == '=') return fail("misplaced padding at offset {}", q + j);
          return fail("invalid character at offset {}", q + j);
        }
      }
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    if (pad_here == 2 && (v & 0xffff) != 0) return fail("non-zero trailing bits before padding");
    if (pad_here == 1 && (v & 0xff) != 0) return fail("non-zero trailing bits before padding");
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad_here < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad_here < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace kavri::core
