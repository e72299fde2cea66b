// Strict UTF-8 decoding shared by the name, path and plan checks.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavri::core {

// Decodes one UTF-8 sequence at s[i] into cp; returns its length, or 0 for invalid UTF-8
// (overlong forms, surrogates, values past U+10FFFF, truncated sequences).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace kavri::core
