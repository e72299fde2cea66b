// Transfer codes, handles and the process key.
#include "kavri/core/code.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace kavri::core {

namespace detail {
extern const unsigned char kBip39EnglishData[];
extern const std::size_t kBip39EnglishSize;
}  // namespace detail

namespace {

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no secure random source: nothing here may go on
}

// Fills `out` from the operating system's secure generator (getrandom underneath).
void secure_random(void* out, std::size_t n) {
  ensure_sodium();
  randombytes_buf(out, n);
}

std::vector<std::string_view> split_words() {
  std::vector<std::string_view> words;
  words.reserve(2048);
  std::string_view all(reinterpret_cast<const char*>(detail::kBip39EnglishData), detail::kBip39EnglishSize);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view w = all.substr(start, nl - start);
    if (!w.empty() && w.back() == '\r') w.remove_suffix(1);
    if (!w.empty()) words.push_back(w);
    start = nl + 1;
  }
  return words;
}

}  // namespace

std::span<const std::string_view> bip39_english() {
  static const std::vector<std::string_view> words = split_words();
  return words;
}

std::uint32_t uniform_index(std::uint32_t bound) {
  if (bound <= 1) return 0;
  // Accept only draws below the largest multiple of `bound`, so every index is equally
  // likely; at most one draw in two is rejected.
  const std::uint64_t span = std::uint64_t{1} << 32;
  const std::uint64_t limit = span - span % bound;
  while (true) {
    std::uint32_t r;
    secure_random(&r, sizeof r);
    if (r < limit) return r % bound;
  }
}

std::string random_transfer_code() {
  std::string code;
  code.reserve(kTransferCodeLength);
  for (std::size_t i = 0; i < kTransferCodeLength; ++i) {
    code.push_back(kTransferCodeAlphabet[uniform_index(static_cast<std::uint32_t>(kTransferCodeAlphabet.size()))]);
  }
  return code;
}

std::string random_word_code() {
  auto words = bip39_english();
  std::string code;
  for (std::size_t i = 0; i < kWordCodeWords; ++i) {
    if (i) code.push_back('-');
    code += words[uniform_index(static_cast<std::uint32_t>(words.size()))];
  }
  return code;
}

std::expected<std::string, std::string_view> normalize_handle(std::string_view typed) {
  if (typed.empty()) return std::unexpected("empty");
  if (typed.front() == '@') typed.remove_prefix(1);
  if (typed.empty()) return std::unexpected("empty");
  std::string out;
  for (char c : typed) {
    // Any non-ASCII byte belongs to a character outside the allowed set.
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
    } else {
      return std::unexpected("invalid character");
    }
  }
  if (out.size() < 3) return std::unexpected("too short");
  if (out.size() > 32) return std::unexpected("too long");
  if (out.front() < 'a' || out.front() > 'z') return std::unexpected("must start with a letter");
  return out;
}

const std::array<std::uint8_t, 32>& process_random_key() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    secure_random(k.data(), k.size());
    return k;
  }();  // a function-local static is filled exactly once, later callers wait for it
  return key;
}

}  // namespace kavri::core
