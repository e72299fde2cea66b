// Checks a receiver applies to everything a remote peer names before it touches the disk:
// file names, relative paths, manifests with their size and chunk limits, a catalog's
// empty-folder list, and the chunks still missing from a have-bitmap.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kavri/core/proto.hpp"

namespace kavri::core {

inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxRelPathBytes = 4096;
inline constexpr std::uint64_t kMinChunkSize = 65536;
inline constexpr std::uint64_t kMaxChunkSize = 67108864;
inline constexpr std::uint64_t kMaxChunkCount = 268435456;  // 2^28
inline constexpr std::size_t kMaxEmptyDirs = 4096;

inline constexpr std::string_view kBadManifest = "bad_manifest";
inline constexpr std::string_view kBadCatalog = "bad_catalog";

// True when `name` is acceptable as one path component on the receiving disk.
bool is_safe_file_name(std::string_view name);

// The components of a relative path ("/"-separated), views into `path`, or none.
std::optional<std::vector<std::string_view>> split_rel_path(std::string_view path);

// Empty on success, else the error code "bad_manifest" to send back to the peer.
std::optional<std::string_view> validate_manifest(const FileManifest& m);

// Empty on success, else the error code "bad_catalog".
std::optional<std::string_view> validate_empty_dirs(const std::vector<std::string>& dirs);

// Ascending indices below `count` whose bit in the have-bitmap is clear (bit i is byte
// i/8, mask 0x80 >> i%8); bits past the bitmap's end count as clear.
std::vector<std::uint64_t> missing_chunks(ByteView have_bitmap, std::int64_t count);

}  // namespace kavri::core
