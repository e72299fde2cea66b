#include "update/version.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <kavri/runtime/text.hpp>

namespace kavri::gui::update {

namespace {

std::uint64_t piece_number(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
  text = text.substr(0, text.find('-'));
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = text.find('.');
    out.push_back(piece_number(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool is_newer_version(std::string_view text, std::string_view base) {
  auto a = parse_version(base);
  auto b = parse_version(text);
  std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

bool is_valid_version(std::string_view t) {
  if (t.empty() || t.size() > 32) return false;
  if (!(t.front() >= '0' && t.front() <= '9')) return false;
  if (!is_alnum(t.back())) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

namespace {
std::string hex_of(const unsigned char* md, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 is not available");
  return hex_of(md, len);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::add(std::string_view b) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size()); }
std::string Sha256Stream::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hex_of(md, len);
}

bool is_sha256_text(std::string_view published) {
  auto t = runtime::trim(published);
  return t.size() == 64 && std::all_of(t.begin(), t.end(), is_hex);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) { return runtime::equals_ignoring_ascii_case(a, b); }

}  // namespace kavri::gui::update
