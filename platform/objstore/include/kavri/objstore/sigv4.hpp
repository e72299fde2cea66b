// AWS Signature Version 4 as the S3 service publishes it: the header form for requests and
// the query form for presigned URLs. Pure functions; the caller supplies the clock reading.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/runtime/result.hpp"

namespace kavri::objstore::sigv4 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every byte but A-Z a-z 0-9 - . _ ~ (and "/" when kept) as "%XX" with uppercase digits.
std::string uri_encode(std::string_view text, bool keep_slash);
// Keys and values encoded ("/" too), sorted by key then value, joined "k=v&k=v".
std::string canonical_query(const Pairs& pairs);

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view data);

struct Dates {
  std::string amz_date;    // %Y%m%dT%H%M%SZ
  std::string date_stamp;  // %Y%m%d
};
Dates dates_at(std::chrono::system_clock::time_point t);
Dates dates_now();

struct Request {
  std::string method;
  std::string canonical_uri;    // already encoded
  std::string canonical_query;  // already canonical
  // The headers to sign: names in any case, a name given twice signed once with its values
  // joined by "," in order; values trimmed and each run of white space folded to one space.
  Pairs headers;
  std::string payload_hash;
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
  Dates dates;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;  // the Authorization header's value
};

// Refuses a header value holding CR or LF (and a name that is empty or holds white space or
// ":"), which would send other headers than those signed.
Result<Signature> sign(const Request& r);

// The query of a presigned URL (without "?"), its X-Amz-Signature last. Signs "host" only,
// with an unsigned payload; `expires` is clamped to 1..604800 s. `extra` adds query pairs.
std::string presign_query(std::string_view method, std::string_view host, std::string_view canonical_uri,
                          std::string_view access_key, std::string_view secret_key, std::string_view region,
                          const Dates& dates, std::int64_t expires, const Pairs& extra = {});
std::int64_t clamp_expiry(std::int64_t seconds);

}  // namespace kavri::objstore::sigv4
