/*
 * Turns a stored profile into signed S3 requests and presigned download links. A caller first has
 * the bucket and region checked, then resolves the endpoint into scheme, host and optional port,
 * builds the object's URL from that, and signs the URL's host and canonical path; presign_get_url
 * runs the whole chain itself. The signed host and the URL are built in one place, so they cannot
 * drift apart. Hashing, encoding and the signature itself are left to objstore::sigv4, and nothing
 * here keeps state between calls.
 */
#include "kavri/s3/sigv4.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kavri/runtime/text.hpp"

namespace kavri::s3 {

namespace sv = objstore::sigv4;

AmzDates amz_dates() {
  auto d = sv::dates_now();
  return {d.amz_date, d.date_stamp};
}

std::string payload_hash_hex(std::string_view bytes) { return sv::sha256_hex(bytes); }
std::string uri_encode(std::string_view text, bool keep_slash) { return sv::uri_encode(text, keep_slash); }

Result<void> check_profile_names(const Profile& p) {
  // The bucket and the region become part of a host name or path: only names of the
  // provider's rule may, or a stored profile could point signed requests elsewhere.
  KAVRI_TRY(objstore::check_s3_bucket(p.bucket));
  // A blank region is checked as the us-east-1 it stands for, so leaving it out passes.
  KAVRI_TRY(objstore::check_s3_region(region_or_default(p.region)));
  return {};
}

Result<ResolvedEndpoint> resolve_endpoint(const Profile& p) {
  auto ep = runtime::trim(p.endpoint);
  if (ep.empty()) return ResolvedEndpoint{"https", fmt::format("s3.{}.amazonaws.com", region_or_default(p.region)), std::nullopt};
  auto sep = ep.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("bad endpoint URL: relative URL without a base");
  ResolvedEndpoint r;
  r.scheme = runtime::ascii_lower(ep.substr(0, sep));
  for (char c : r.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail("bad endpoint URL: invalid scheme");
  if (r.scheme == "http" && !p.allow_http) return fail("endpoint uses http:// but allow_http is not enabled for this profile");
  auto rest = ep.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  // An IPv6 host keeps its brackets, so its own colons are not taken for the port's: "[::1]:9000"
  // gives "[::1]" and 9000.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad endpoint URL: invalid IPv6 address");
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("bad endpoint URL: invalid port number");
      port = authority.substr(close + 2);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return fail("endpoint has no host");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%') return fail("bad endpoint URL: invalid domain character");
  r.host = runtime::ascii_lower(host);
  if (!port.empty()) {
    unsigned v = 0;
    auto [pp, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole text must be a number: "80x" and 65536 are refused, while a bare trailing colon
    // counts as no port.
    if (ec != std::errc() || pp != port.data() + port.size() || v > 65535) return fail("bad endpoint URL: invalid port number");
    // The scheme's usual port is left out, as HTTP clients leave it out of the Host header; a
    // signature over "host:443" would not match what is sent.
    bool dflt = (r.scheme == "https" && v == 443) || (r.scheme == "http" && v == 80);
    if (!dflt) r.port = static_cast<std::uint16_t>(v);
  }
  return r;
}

ObjectUrl object_url(const Profile& p, const ResolvedEndpoint& ep, std::optional<std::string_view> key) {
  std::string port = ep.port ? fmt::format(":{}", *ep.port) : "";
  ObjectUrl u;
  std::string enc = key ? uri_encode(*key, true) : "";
  // For bucket "box", key "x y" and host "h", path style gives host h and path /box/x%20y; the
  // other style gives host box.h and path /x%20y.
  if (p.path_style) {
    u.host = ep.host + port;
    u.canonical_uri = key ? fmt::format("/{}/{}", p.bucket, enc) : fmt::format("/{}", p.bucket);
  } else {
    u.host = fmt::format("{}.{}{}", p.bucket, ep.host, port);
    u.canonical_uri = key ? "/" + enc : "/";
  }
  u.url = fmt::format("{}://{}{}", ep.scheme, u.host, u.canonical_uri);
  return u;
}

std::string sigv4_authorization(std::string_view access_key, std::string_view secret, std::string_view region,
                                std::string_view method, std::string_view host, std::string_view canonical_uri,
                                std::string_view canonical_query, std::string_view payload_hash, std::string_view amz_date,
                                std::string_view date_stamp) {
  sv::Request r;
  r.method = std::string(method);
  r.canonical_uri = std::string(canonical_uri);
  r.canonical_query = std::string(canonical_query);
  // The caller must send these same three values; a date or hash that differs from the signed one
  // makes the store refuse the request.
  r.headers = {{"host", std::string(host)}, {"x-amz-content-sha256", std::string(payload_hash)}, {"x-amz-date", std::string(amz_date)}};
  r.payload_hash = std::string(payload_hash);
  r.access_key = std::string(access_key);
  r.secret_key = std::string(secret);
  r.region = std::string(region);
  r.dates = {std::string(amz_date), std::string(date_stamp)};
  // Its three headers are the signer's own and hold no line break, so signing cannot fail.
  auto sig = sv::sign(r);
  return sig ? sig->authorization : std::string();
}

// No request is sent: the link is computed locally, so a missing object shows only when the link
// is used.
Result<std::string> presign_get_url(const StorageBackend& b, std::string_view key, std::int64_t expires_secs) {
  auto d = amz_dates();
  auto ak = runtime::trim(b.profile.access_key);
  if (ak.empty()) return fail("presign needs an access key");
  KAVRI_TRY(check_profile_names(b.profile));
  auto region = region_or_default(b.profile.region);
  auto ep = KAVRI_TRY(resolve_endpoint(b.profile));
  auto u = object_url(b.profile, ep, key);
  auto q = sv::presign_query("GET", u.host, u.canonical_uri, ak, b.secret, region, {d.amz_date, d.date_stamp}, expires_secs);
  return fmt::format("{}?{}", u.url, q);
}

}  // namespace kavri::s3
