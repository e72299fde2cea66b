// Transfer codes and tag handles: the secrets users pass to each other (a 30-character
// base32 code or a 12-word phrase, drawn from a secure generator without modulo bias),
// the strict canonical form of a typed @handle, and one random key per process.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <expected>

namespace kavri::core {

inline constexpr std::string_view kTransferCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::size_t kTransferCodeLength = 30;
inline constexpr std::size_t kWordCodeWords = 12;

// 30 characters from the upper-case RFC 4648 base32 alphabet (150 bits).
std::string random_transfer_code();
// 12 words of the BIP-39 English list joined by "-" (132 bits).
std::string random_word_code();

// The BIP-39 English list: 2048 words in the standard's order.
std::span<const std::string_view> bip39_english();

// A uniform draw from 0 to bound-1 by rejection sampling on a secure generator.
std::uint32_t uniform_index(std::uint32_t bound);

// The canonical handle, or the error word: "empty", "invalid character", "too short",
// "too long" or "must start with a letter".
std::expected<std::string, std::string_view> normalize_handle(std::string_view typed);

// 32 random bytes made on first use and the same for the rest of the process.
const std::array<std::uint8_t, 32>& process_random_key();

}  // namespace kavri::core
