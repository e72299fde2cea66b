// The tag service client: its base URL, the encoding of values into request paths and
// queries, the error type of every call and the authorised request that carries the
// signed-in user's bearer token. Speaks HTTP/JSON to the tag service under "{base}/...".
#pragma once

#include <chrono>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/core/strict_json.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::tag {

// Each attempt to open a connection to the tag service.
inline constexpr std::chrono::milliseconds kTagConnectTimeout{10'000};

using core::Json;

struct TagClient {
  std::string base;  // ends in "/tag" unless KAVRI_TAG_URL gave it; no trailing "/"
  http::Client http;
};

// The base URL: KAVRI_TAG_URL (trimmed, trailing "/" removed) when set and not empty, else
// the given API base trimmed, trailing "/" removed, one final "/ws" dropped, "wss://" as
// "https://", "ws://" as "http://", followed by "/tag".
std::string tag_api_base(std::string_view api_base);
TagClient tag_client_new(std::string_view api_base);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~" as "%XX" (upper-case hex),
// "/" included, so a value never adds path segments.
std::string tag_url_encode(std::string_view value);
// "/" and the encoded value, for one path segment; "." and ".." are refused since they
// would move the request to another path.
Result<std::string> tag_path_segment(std::string_view value);

// True when a bearer token may go to this URL: https to a host the signalling trust rule
// trusts (a built-in host or one in KAVRI_SIGNAL_TRUSTED_HOSTS), or http/https to loopback.
bool token_allowed_for(std::string_view url);

struct TagError {
  enum class Kind : std::uint8_t { NotSignedIn, NotFound, Taken, Conflict, RateLimited, Unsupported, BadRequest, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> suggestions;  // Taken
  std::string message;                   // Conflict, BadRequest, Other

  static TagError not_signed_in() { return {Kind::NotSignedIn, {}, {}}; }
  static TagError not_found() { return {Kind::NotFound, {}, {}}; }
  static TagError taken(std::vector<std::string> s) { return {Kind::Taken, std::move(s), {}}; }
  static TagError conflict(std::string m) { return {Kind::Conflict, {}, std::move(m)}; }
  static TagError rate_limited() { return {Kind::RateLimited, {}, {}}; }
  static TagError unsupported() { return {Kind::Unsupported, {}, {}}; }
  static TagError bad_request(std::string m) { return {Kind::BadRequest, {}, std::move(m)}; }
  static TagError other(std::string m) { return {Kind::Other, {}, std::move(m)}; }
  bool operator==(const TagError&) const = default;
};

template <class T = void>
using TagResult = std::expected<T, TagError>;

// The text users see for an error.
std::string tag_error_text(const TagError& e);

// The error of a reply whose status lies outside 200..299, from its status and body.
TagError tag_error_from_reply(long status, std::string_view body);

// A request of the tag service: method, path below the base (already encoded) and an
// optional JSON body, written with its members in ascending key order.
struct TagCall {
  std::string method = "GET";
  std::string path;
  std::optional<Json> body;
};

// Obtains the bearer token (none to be had: NotSignedIn, nothing sent), sends the request
// and maps every status outside 200..299 to its TagError.
runtime::Task<TagResult<http::Response>> tag_request(const TagClient& client, TagCall call);
// The same, for calls whose success carries no body.
runtime::Task<TagResult<void>> expect_empty_ok(const TagClient& client, TagCall call);
// The same, then the body decoded as a record ("bad response: {}" when it does not decode).
runtime::Task<TagResult<Json>> request_json_value(const TagClient& client, TagCall call, int replace_depth = -1);

template <class T>
using Decoder = Result<T> (*)(const Json&);

template <class T>
runtime::Task<TagResult<T>> request_json(const TagClient& client, TagCall call, Decoder<T> decode) {
  auto v = co_await request_json_value(client, std::move(call));
  if (!v) co_return std::unexpected(std::move(v.error()));
  auto r = decode(*v);
  if (!r) co_return std::unexpected(TagError::other("bad response: " + r.error().message));
  co_return std::move(*r);
}

}  // namespace kavri::tag
