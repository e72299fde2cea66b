// Name, path, manifest and catalog checks on peer-chosen values.
#include "kavri/core/manifest.hpp"

#include "kavri/core/utf8.hpp"

namespace kavri::core {

namespace {


bool forbidden_code_point(char32_t c) {
  return c == U'/' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameBytes) return false;
  if (name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp;
    std::size_t len = decode_utf8(name, i, cp);
    // Names arrive as JSON text, which is always valid UTF-8; anything else is refused.
    if (len == 0 || forbidden_code_point(cp)) return false;
    i += len;
  }
  if (name.size() >= 2 && name[1] == ':' && is_ascii_letter(name[0])) return false;
  return true;
}

std::optional<std::vector<std::string_view>> split_rel_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelPathBytes) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_safe_file_name(part)) return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string_view> validate_manifest(const FileManifest& m) {
  if (!is_safe_file_name(m.name)) return kBadManifest;
  const auto size = static_cast<std::uint64_t>(m.size);
  const auto chunk = static_cast<std::uint64_t>(m.chunk_size);
  const auto count = static_cast<std::uint64_t>(m.chunk_count);
  // Negative values become huge as unsigned and fail the limits below.
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return kBadManifest;
  if (chunk < kMinChunkSize || chunk > kMaxChunkSize) return kBadManifest;
  // Chunk hashing needs whole BLAKE3 subtrees: a power-of-two chunk size.
  if ((chunk & (chunk - 1)) != 0) return kBadManifest;
  // Files beyond 16 TiB get larger chunks from the sender; the chunk-count cap keeps the
  // receiver's have-bitmap bounded.
  const std::uint64_t expected = size == 0 ? 0 : (size - 1) / chunk + 1;
  if (count > kMaxChunkCount || count != expected) return kBadManifest;
  if (m.rel_path.empty()) return std::nullopt;
  auto parts = split_rel_path(m.rel_path);
  if (!parts || parts->back() != m.name) return kBadManifest;
  return std::nullopt;
}

std::optional<std::string_view> validate_empty_dirs(const std::vector<std::string>& dirs) {
  if (dirs.size() > kMaxEmptyDirs) return kBadCatalog;
  for (const auto& d : dirs) {
    if (!split_rel_path(d)) return kBadCatalog;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> missing_chunks(ByteView bitmap, std::int64_t count) {
  std::vector<std::uint64_t> out;
  if (count <= 0) return out;
  const auto n = static_cast<std::uint64_t>(count);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t byte = i / 8;
    const bool have = byte < bitmap.size && (bitmap.data[byte] & (0x80u >> (i % 8))) != 0;
    if (!have) out.push_back(i);
  }
  return out;
}

}  // namespace kavri::core
