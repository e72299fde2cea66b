// Per-attempt secrets of the browser sign-in (PKCE S256 verifier and challenge, state)
// and the authorization URL that starts it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kavri/runtime/result.hpp>

namespace kavri::auth {

struct Pkce {
  std::string verifier;   // 32 random bytes, base64url without padding (43 characters)
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
  std::string state;      // 16 random bytes, base64url without padding (22 characters)
};

std::string base64url(std::span<const unsigned char> bytes);
std::string pkce_challenge(std::string_view verifier);
// Fresh secrets from the system's secure random source ("csprng: …" on failure).
Result<Pkce> make_pkce();

inline constexpr const char* kScope = "openid profile email offline_access";

// The authorization endpoint with the sign-in pairs appended to its query.
Result<std::string> authorization_url(std::string_view endpoint, std::string_view client_id,
                                      std::string_view redirect_uri, const Pkce& pkce,
                                      const std::optional<std::string>& action, bool google_hint);

}  // namespace kavri::auth
