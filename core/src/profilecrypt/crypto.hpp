// Primitives shared by the profile code: HKDF-SHA256 (OpenSSL), random names and nonces, and
// whole-file reads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kavri::core::crypto {

void ensure_sodium();

// HKDF-SHA256 with the given salt (an empty salt means HashLen zero bytes), 32 bytes out.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t, 32> out);

// 2*n lowercase hex digits from the secure random source, for unique temporary names.
std::string random_hex(std::size_t n);

// A fresh 24-byte nonce from this thread's generator, reseeded after fork.
void random_nonce24(std::span<std::uint8_t, 24> out);

enum class ReadOutcome { Ok, Missing, Error, NotRegular, TooLarge };

// What a whole-file read accepts: at most `max_bytes`, and a final symbolic link only when
// `follow_final_link` (our own files are never read through one).
struct ReadLimits {
  std::size_t max_bytes = 0;
  bool follow_final_link = false;
};

// Reads the whole regular file into `out`, refusing anything else (a FIFO, a device, a
// folder, a final symbolic link unless allowed) without blocking on it, and a file longer
// than the limit without reading more than one byte past it. Missing and Error leave errno in
// `err`; on every failure whatever was read is wiped first, as the file may hold key material.
ReadOutcome read_whole(const std::filesystem::path& path, std::string& out, int& err, ReadLimits limits);

}  // namespace kavri::core::crypto
