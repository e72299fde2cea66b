// Standard base64 (RFC 4648 section 4) with '=' padding, the one codec every record, key and
// signalling message uses (and, for the sign-in, its unpadded base64url form). Reading accepts only the canonical text of each byte string, so a
// key, signature or bitmap has exactly one spelling.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/result.hpp>

namespace kavri::core {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Length a multiple of 4, exactly the padding needed, zero trailing bits, no other
// characters. The error describes the fault ("invalid character at offset 3", …).
Result<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

// base64url (RFC 4648 section 5) without padding, as sign-in tokens and PKCE values carry it.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Unpadded base64url text; the bits after the last whole byte are dropped. Errors: "bad
// base64url length" (a length that leaves one character over), "bad base64url character".
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace kavri::core
