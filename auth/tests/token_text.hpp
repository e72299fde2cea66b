// Texts the sign-in tests build tokens from: base64url of text, and a JSON web token whose
// signature part is whatever the test says (nothing here checks or makes a signature).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kavri/auth/pkce.hpp>

namespace kavri::test {

// base64url of the text's bytes, without padding.
inline std::string b64(std::string_view s) {
  return auth::base64url(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// "header.payload.sig": header and payload base64url-encoded, `sig` as it stands.
inline std::string jwt_of(std::string_view header, const nlohmann::json& payload, std::string_view sig) {
  return b64(header) + "." + b64(payload.dump()) + "." + std::string(sig);
}

}  // namespace kavri::test
