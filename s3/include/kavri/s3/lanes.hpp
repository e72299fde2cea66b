// Signed S3 requests sent through HTTP clients bound to chosen local addresses (the lanes of
// a multiconnect download; uploads go through the object-store S3 store bound to each lane's
// address instead).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/http/http.hpp"
#include "kavri/s3/sigv4.hpp"

namespace kavri::s3 {

// How long a lane request may move no byte in either direction before it ends as stalled.
// A request has no overall limit: a large part on a slow link takes as long as it needs.
inline constexpr std::chrono::seconds kLaneStallLimit{60};

struct LaneClient {
  std::optional<std::string> addr;  // none: the client's default
  http::Client client;
  std::chrono::seconds stall_limit = kLaneStallLimit;  // tests shorten it
};

Result<std::vector<std::shared_ptr<LaneClient>>> build_lane_clients(const std::vector<std::string>& addrs);

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

runtime::Task<Result<http::Response>> send_signed_request(const LaneClient& lane, const Profile& profile, std::string secret,
                                                          std::string method, std::string key, QueryPairs query,
                                                          std::string payload_hash, std::optional<std::string> body,
                                                          std::optional<ByteRange> range);

// A request whose body is read while it is sent, or whose reply body goes to a sink as it
// arrives (both on the HTTP client's thread, paced through `flow`), so neither is held whole.
struct StreamedExchange {
  std::shared_ptr<http::Flow> flow;
  std::function<long(char* out, std::size_t cap)> body_source;
  std::uint64_t body_length = 0;
  std::function<http::SinkAnswer(long status, std::string_view piece)> reply_sink;
};

runtime::Task<Result<http::Response>> send_signed_streamed(const LaneClient& lane, const Profile& profile, std::string secret,
                                                           std::string method, std::string key, QueryPairs query,
                                                           std::string payload_hash, std::optional<ByteRange> range,
                                                           StreamedExchange exchange);

Result<std::string> expect_success(const http::Response& r, std::string_view label);

}  // namespace kavri::s3
