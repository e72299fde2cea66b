// PKCE (RFC 7636, method S256), the state value and the authorization request URL.
#include "kavri/auth/pkce.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include <kavri/core/base64.hpp>
#include <kavri/http/http.hpp>

namespace kavri::auth {

std::string base64url(std::span<const unsigned char> bytes) { return core::base64url_encode(bytes); }

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

Result<Pkce> make_pkce() {
  std::array<unsigned char, 48> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail("csprng: {}", buf);
  }
  Pkce p;
  p.verifier = base64url(std::span(bytes).first(32));
  p.challenge = pkce_challenge(p.verifier);
  p.state = base64url(std::span(bytes).subspan(32, 16));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return p;
}

Result<std::string> authorization_url(std::string_view endpoint, std::string_view client_id,
                                      std::string_view redirect_uri, const Pkce& pkce,
                                      const std::optional<std::string>& action, bool google_hint) {
  auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return fail("bad authorization_endpoint: not an absolute URL");
  std::string_view host = endpoint.substr(scheme_end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return fail("bad authorization_endpoint: no host");
  if (endpoint.find('#') != std::string_view::npos) return fail("bad authorization_endpoint: it holds a fragment");
  if (endpoint.find_first_of(" \t\r\n") != std::string_view::npos)
    return fail("bad authorization_endpoint: it holds white space");

  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", kScope},
      {"state", pkce.state},
      {"code_challenge", pkce.challenge},
      {"code_challenge_method", "S256"},
  };
  if (!action) pairs.emplace_back("prompt", "select_account");
  if (google_hint) pairs.emplace_back("kc_idp_hint", "google");
  if (action) pairs.emplace_back("kc_action", *action);

  std::string url(endpoint);
  auto q = url.find('?');
  if (q == std::string::npos) {
    url += '?';
  } else if (q + 1 < url.size() && url.back() != '&') {
    url += '&';
  }
  url += http::form_encode(pairs);
  return url;
}

}  // namespace kavri::auth
