#include "kavri/objstore/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace kavri::objstore::sigv4 {

namespace {

std::string_view as_view(const std::array<std::uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Trims a header value and folds each run of white space inside it to one space, as the
// canonical form asks.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (is_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string signature_of(const std::string& secret, const Dates& d, std::string_view region, std::string_view service,
                         std::string_view string_to_sign) {
  auto k = hmac_sha256("AWS4" + secret, d.date_stamp);
  k = hmac_sha256(as_view(k), region);
  k = hmac_sha256(as_view(k), service);
  k = hmac_sha256(as_view(k), "aws4_request");
  return hex_lower(as_view(hmac_sha256(as_view(k), string_to_sign)));
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string canonical_query(const Pairs& pairs) {
  Pairs enc;
  enc.reserve(pairs.size());
  for (const auto& [k, v] : pairs) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::stable_sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(as_view(sha256(data))); }

Dates dates_at(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char a[32], d[16];
  std::strftime(a, sizeof a, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(d, sizeof d, "%Y%m%d", &tm);
  return {a, d};
}

Dates dates_now() { return dates_at(std::chrono::system_clock::now()); }

Result<Signature> sign(const Request& r) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [n, v] : r.headers) {
    // A line break would end the header on the wire: what is sent would not be what is signed.
    if (v.find_first_of("\r\n") != std::string::npos) return fail("sign: header {} holds a line break", n);
    if (n.empty() || n.find_first_of("\r\n: \t") != std::string::npos) return fail("sign: bad header name \"{}\"", n);
    hs.emplace_back(lower(n), canonical_value(v));
  }
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A name given more than once is signed once, its values joined by "," in their order.
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& h : hs) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second += "," + h.second;
    } else {
      merged.push_back(std::move(h));
    }
  }
  std::string canon_headers, signed_headers;
  for (const auto& [n, v] : merged) {
    canon_headers += fmt::format("{}:{}\n", n, v);
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += n;
  }
  Signature s;
  s.signed_headers = signed_headers;
  s.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.canonical_uri, r.canonical_query, canon_headers,
                                    signed_headers, r.payload_hash);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", r.dates.date_stamp, r.region, r.service);
  s.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", r.dates.amz_date, scope, sha256_hex(s.canonical_request));
  s.signature = signature_of(r.secret_key, r.dates, r.region, r.service, s.string_to_sign);
  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", r.access_key, scope,
                                signed_headers, s.signature);
  return s;
}

std::int64_t clamp_expiry(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 1, 604800); }

std::string presign_query(std::string_view method, std::string_view host, std::string_view canonical_uri,
                          std::string_view access_key, std::string_view secret_key, std::string_view region,
                          const Dates& dates, std::int64_t expires, const Pairs& extra) {
  std::string scope = fmt::format("{}/{}/s3/aws4_request", dates.date_stamp, region);
  Pairs q = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
             {"X-Amz-Credential", fmt::format("{}/{}", access_key, scope)},
             {"X-Amz-Date", dates.amz_date},
             {"X-Amz-Expires", std::to_string(clamp_expiry(expires))},
             {"X-Amz-SignedHeaders", "host"}};
  q.insert(q.end(), extra.begin(), extra.end());
  std::string query = canonical_query(q);
  std::string canon = fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\n{}", method, canonical_uri, query, host, kUnsignedPayload);
  std::string sts = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", dates.amz_date, scope, sha256_hex(canon));
  return fmt::format("{}&X-Amz-Signature={}", query, signature_of(std::string(secret_key), dates, region, "s3", sts));
}

}  // namespace kavri::objstore::sigv4
