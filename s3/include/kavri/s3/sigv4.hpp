// The system's own S3 request signing: endpoints, object URLs, the signature of a request and
// presigned GET links. The signature itself is the object-store client's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/objstore/sigv4.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/s3/backend.hpp"

namespace kavri::s3 {

struct ResolvedEndpoint {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
};

struct ObjectUrl {
  std::string host;
  std::string canonical_uri;
  std::string url;
};

struct AmzDates {
  std::string amz_date;
  std::string date_stamp;
};
AmzDates amz_dates();
std::string payload_hash_hex(std::string_view bytes);

// Checks the bucket name and the region before anything is built from them.
Result<void> check_profile_names(const Profile& p);
Result<ResolvedEndpoint> resolve_endpoint(const Profile& p);
ObjectUrl object_url(const Profile& p, const ResolvedEndpoint& ep, std::optional<std::string_view> key);
std::string uri_encode(std::string_view text, bool keep_slash);
std::string sigv4_authorization(std::string_view access_key, std::string_view secret, std::string_view region,
                                std::string_view method, std::string_view host, std::string_view canonical_uri,
                                std::string_view canonical_query, std::string_view payload_hash, std::string_view amz_date,
                                std::string_view date_stamp);
Result<std::string> presign_get_url(const StorageBackend& b, std::string_view key, std::int64_t expires_secs);

}  // namespace kavri::s3
