// The request layer of the system's own S3 transfers: each request is built, signed and sent
// through the HTTP client of one lane (a local source address).
#include "kavri/s3/lanes.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::s3 {

Result<std::vector<std::shared_ptr<LaneClient>>> build_lane_clients(const std::vector<std::string>& addrs) {
  std::vector<std::shared_ptr<LaneClient>> out;
  if (addrs.empty()) {
    out.push_back(std::make_shared<LaneClient>(LaneClient{std::nullopt, http::Client()}));
    return out;
  }
  for (const auto& a : addrs) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1)
      return fail("build client bound to {}: not an IP address", a);
    out.push_back(std::make_shared<LaneClient>(LaneClient{a, http::Client(a)}));
  }
  return out;
}

namespace {

// The signed request of one lane, its body (if any) left to the caller.
Result<http::Request> signed_request(const LaneClient& lane, const Profile& profile, const std::string& secret,
                                     const std::string& method, const std::string& key, const QueryPairs& query,
                                     const std::string& payload_hash, std::optional<ByteRange> range) {
  auto region = region_or_default(profile.region);
  if (auto ok = check_profile_names(profile); !ok) return fail(ok.error());
  auto ep = resolve_endpoint(profile);
  if (!ep) return fail(ep.error());
  auto u = object_url(profile, *ep, key.empty() ? std::nullopt : std::optional<std::string_view>(key));
  auto cq = canonical_query(query);
  auto d = amz_dates();
  auto method_up = runtime::ascii_lower(method);
  for (auto& c : method_up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto auth = sigv4_authorization(runtime::trim(profile.access_key), secret, region, method_up, u.host, u.canonical_uri, cq,
                                  payload_hash, d.amz_date, d.date_stamp);
  http::Request req;
  req.method = method_up;
  req.url = cq.empty() ? u.url : fmt::format("{}?{}", u.url, cq);
  req.headers.emplace_back("x-amz-date", d.amz_date);
  req.headers.emplace_back("x-amz-content-sha256", payload_hash);
  req.headers.emplace_back("authorization", auth);
  if (range) req.headers.emplace_back("range", fmt::format("bytes={}-{}", range->first, range->last));
  // Part bodies of 16 MiB come back in one reply; leave room above them.
  req.max_body = 64 * 1024 * 1024;
  // No limit on the whole exchange, which a large part on a slow link would outlast; a link
  // that stops moving bytes ends it instead.
  req.timeout = std::chrono::milliseconds(0);
  req.stall_timeout = lane.stall_limit;
  return req;
}

// A body without a type of its own would go as a form (the HTTP library's default), which
// servers may parse and drop.
void set_body_type(http::Request& req) { req.headers.emplace_back("content-type", "application/octet-stream"); }

}  // namespace

runtime::Task<Result<http::Response>> send_signed_request(const LaneClient& lane, const Profile& profile, std::string secret,
                                                          std::string method, std::string key, QueryPairs query,
                                                          std::string payload_hash, std::optional<std::string> body,
                                                          std::optional<ByteRange> range) {
  auto req = signed_request(lane, profile, secret, method, key, query, payload_hash, range);
  if (!req) co_return fail(req.error());
  if (body) {
    req->body = std::move(*body);
    set_body_type(*req);
  }
  auto r = co_await lane.client.send(std::move(*req));
  if (!r) co_return fail("request {}: {}", key, r.error().message);
  co_return std::move(*r);
}

runtime::Task<Result<http::Response>> send_signed_streamed(const LaneClient& lane, const Profile& profile, std::string secret,
                                                           std::string method, std::string key, QueryPairs query,
                                                           std::string payload_hash, std::optional<ByteRange> range,
                                                           StreamedExchange exchange) {
  auto req = signed_request(lane, profile, secret, method, key, query, payload_hash, range);
  if (!req) co_return fail(req.error());
  req->flow = std::move(exchange.flow);
  if (exchange.body_source) {
    req->body_source = std::move(exchange.body_source);
    req->body_source_length = exchange.body_length;
    set_body_type(*req);
  }
  if (exchange.reply_sink) {
    req->flow_sink = std::move(exchange.reply_sink);
    req->max_body = SIZE_MAX;
  }
  auto r = co_await lane.client.send(std::move(*req));
  if (!r) co_return fail("request {}: {}", key, r.error().message);
  co_return std::move(*r);
}

Result<std::string> expect_success(const http::Response& r, std::string_view label) {
  if (r.status < 200 || r.status > 299)
    return fail("{} failed: {} {} {}", label, r.status, objstore::reason_phrase(r.status), runtime::trim(r.body));
  return r.body;
}

}  // namespace kavri::s3
