// OpenID Connect discovery and token endpoint requests (OAuth 2.0 token and error replies).
#include "kavri/auth/oidc.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace kavri::auth {

namespace {

using nlohmann::json;

Result<json> parse_object(std::string_view body) {
  try {
    auto j = json::parse(body);
    if (!j.is_object()) return fail("not a JSON object");
    return j;
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

Result<std::string> required_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return fail("missing field `{}`", key);
  if (!it->is_string()) return fail("field `{}` is not a string", key);
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("field `{}` is not a string", key);
  return std::optional<std::string>(it->get<std::string>());
}

// The host of an absolute URL, without brackets, user info or port; empty when none.
std::string url_host(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::string trim_issuer(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return std::string(issuer);
}

bool endpoint_allowed(std::string_view url) {
  std::string host = url_host(url);
  if (host.empty()) return false;
  if (starts_with_nocase(url, "https://")) return true;
  if (!starts_with_nocase(url, "http://")) return false;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"},          {201, "Created"},           {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"},       {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},
      {404, "Not Found"},   {405, "Method Not Allowed"}, {409, "Conflict"},
      {410, "Gone"},        {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"},   {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{}", status);
}

Result<Discovery> decode_discovery(std::string_view body) {
  auto j = KAVRI_TRY(parse_object(body));
  Discovery d;
  d.issuer = KAVRI_TRY(required_text(j, "issuer"));
  d.authorization_endpoint = KAVRI_TRY(required_text(j, "authorization_endpoint"));
  d.token_endpoint = KAVRI_TRY(required_text(j, "token_endpoint"));
  d.device_authorization_endpoint = KAVRI_TRY(optional_text(j, "device_authorization_endpoint"));
  return d;
}

Result<TokenResponse> decode_token_response(std::string_view body) {
  auto j = KAVRI_TRY(parse_object(body));
  TokenResponse t;
  t.access_token = KAVRI_TRY(required_text(j, "access_token"));
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return fail("field `expires_in` is not an unsigned integer");
    t.expires_in = it->get<std::uint64_t>();
  }
  t.id_token = KAVRI_TRY(optional_text(j, "id_token"));
  t.refresh_token = KAVRI_TRY(optional_text(j, "refresh_token"));
  return t;
}

std::string token_error_text(long status, std::string_view body) {
  auto j = parse_object(body);
  if (j) {
    auto err = required_text(*j, "error");
    auto desc = optional_text(*j, "error_description");
    if (err) {
      std::string msg = *err;
      if (desc && *desc && !(*desc)->empty()) msg = fmt::format("{}: {}", *err, **desc);
      return fmt::format("token endpoint: {} (HTTP {})", msg, status_text(status));
    }
  }
  return fmt::format("token endpoint: HTTP {}", status_text(status));
}

namespace {
// A provider that answers 5xx is down for the caller; any other refusal is kOther.
ErrorKind provider_down(long status) { return status >= 500 ? ErrorKind::kUnreachable : ErrorKind::kOther; }
}  // namespace

runtime::Task<Result<Discovery>> oidc_discovery(std::string issuer, http::Client client) {
  issuer = trim_issuer(issuer);
  std::string url = issuer + "/.well-known/openid-configuration";
  if (!endpoint_allowed(url)) co_return fail("OIDC discovery ({}): the issuer must be an https URL", url);
  auto r = co_await client.get(url);
  if (!r) co_return fail(r.error().kind, "OIDC discovery ({}): {}", url, r.error().message);
  if (r->status < 200 || r->status > 299)
    co_return fail(provider_down(r->status), "OIDC discovery ({}): HTTP {}", url, status_text(r->status));
  auto d = decode_discovery(r->body);
  if (!d) co_return fail("OIDC discovery parse: {}", d.error().message);
  // A document naming another issuer, or endpoints that would carry codes and tokens in
  // the clear, is not this provider's.
  if (trim_issuer(d->issuer) != issuer)
    co_return fail("OIDC discovery ({}): the document names the issuer \"{}\", expected \"{}\"", url, d->issuer, issuer);
  for (const auto* ep : {&d->authorization_endpoint, &d->token_endpoint}) {
    if (!endpoint_allowed(*ep)) co_return fail("OIDC discovery ({}): endpoint {} is not an https URL", url, *ep);
  }
  co_return d;
}

runtime::Task<Result<TokenResponse>> token_endpoint_request(http::Client client, std::string url, Form form) {
  if (!endpoint_allowed(url)) co_return fail("token endpoint: {} is not an https URL", url);
  auto r = co_await client.post_form(url, http::form_encode(form));
  if (!r) co_return fail(r.error().kind, "token endpoint: {}", r.error().message);
  // The provider's refusal (invalid_grant and the other OAuth errors) is a denial; a provider
  // that answers 5xx could not do its work, as though it were not there.
  if (r->status < 200 || r->status > 299)
    co_return fail(r->status >= 500 ? ErrorKind::kUnreachable : ErrorKind::kDenied, "{}",
                   token_error_text(r->status, r->body));
  auto t = decode_token_response(r->body);
  if (!t) co_return fail("token parse: {}", t.error().message);
  co_return t;
}

}  // namespace kavri::auth
