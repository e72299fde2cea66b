// Bytes written as lower-case hex text, for test vectors and readable comparisons.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::test {

// Each pair of hex digits as one byte; a trailing single digit is ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex);

// The first 32 bytes written in `hex`, zero-filled when it holds fewer.
std::array<std::uint8_t, 32> key_from_hex(std::string_view hex);

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kavri::test
