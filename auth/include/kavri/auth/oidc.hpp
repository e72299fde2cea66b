// The two requests made to the OpenID Connect provider: discovery of its configuration
// and posts to its token endpoint (code exchange and refresh), with their replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/http/http.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::auth {

struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> device_authorization_endpoint;  // read, not used
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
};

// Ordered (key, value) pairs; the order is the order on the wire.
using Form = std::vector<std::pair<std::string, std::string>>;

// The issuer with every trailing "/" removed.
std::string trim_issuer(std::string_view issuer);
// True for an https URL, or a plain http URL whose host is a loopback address: the only
// places tokens and codes may be sent.
bool endpoint_allowed(std::string_view url);
// "404 Not Found" for 404.
std::string status_text(long status);

// Strict decoders: required members present with their types; other members ignored.
Result<Discovery> decode_discovery(std::string_view body);
Result<TokenResponse> decode_token_response(std::string_view body);
// The failure text of a token reply with a status outside 200..299.
std::string token_error_text(long status, std::string_view body);

// Reads "{issuer}/.well-known/openid-configuration". The document's issuer must equal the
// given one and its endpoints must pass `endpoint_allowed`.
runtime::Task<Result<Discovery>> oidc_discovery(std::string issuer, http::Client client);
// Posts the form (application/x-www-form-urlencoded) and reads the token reply.
runtime::Task<Result<TokenResponse>> token_endpoint_request(http::Client client, std::string url, Form form);

}  // namespace kavri::auth
