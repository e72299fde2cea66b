// The chaining values of the sender's mirrored files, handed to receivers so that chunks
// pulled from a web seed are verified against what the sender itself offers.
#include <fcntl.h>

#include <mutex>
#include <shared_mutex>

#include "kavri/agent/catalog.hpp"
#include "kavri/agent/catalog_path.hpp"
#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/webseed.hpp"
#include "kavri/blake3/blake3.hpp"

namespace kavri::agent {

namespace {

// Held exclusively while the map is replaced and shared while it is searched, so lookups don't
// block each other.
std::shared_mutex g_values_mu;
// Keyed by catalog path. With nullopt, every lookup ends in null.
std::optional<std::map<std::string, std::shared_ptr<const SeedValues>>> g_values;

bool same_hash(const core::Hash32& a, const core::Hash32& b) { return a == b; }

}  // namespace

// Reads the file chunk by chunk, keeps one chaining value per chunk and joins them into the root.
// Any failed step returns an error instead of a partial record.
Result<SeedValues> compute_seed_values(const std::filesystem::path& path) {
  auto f = core::FdPositionedFile::open(path, O_RDONLY);
  if (!f) return fail("open {}: {}", path.string(), f.error().message);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("size of {}: {}", path.string(), ec.message());
  SeedValues v;
  v.size = size;
  v.chunk_size = chunk_size_for(size);
  const std::uint64_t count = chunk_count_for(size, v.chunk_size);
  if (count < 2) return fail("{} has fewer than two chunks", path.string());
  v.cvs.resize(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> buf;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t off = i * v.chunk_size;
    // The last chunk may be short: 4 MiB + 1 byte in 4 MiB chunks gives a second buffer of 1 byte.
    buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(v.chunk_size, size - off)));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the chunk is full.
    while (got < buf.size()) {
      auto n = (*f)->read_at(std::span(buf).subspan(got), off + got);
      if (!n) return fail("read {}: {}", path.string(), n.error().message);
      if (*n == 0) return fail("read {}: the file shrank", path.string());
      got += *n;
    }
    // The offset goes in because a BLAKE3 chaining value depends on where the bytes lie in the
    // file.
    v.cvs[static_cast<std::size_t>(i)] = blake3::subtree_cv(blake3::Bytes(buf), off);
  }
  // The count and the last chunk's length rest on the first size reading, so a different size now
  // voids the values.
  if (std::filesystem::file_size(path, ec) != size || ec) return fail("{} changed while it was hashed", path.string());
  auto root = core::root_from_cvs(v.cvs, static_cast<std::int64_t>(v.chunk_size));
  if (!root) return std::unexpected(root.error());
  v.root = *root;
  return v;
}

void set_seed_values(std::optional<std::map<std::string, std::shared_ptr<const SeedValues>>> values) {
  std::unique_lock lk(g_values_mu);
  g_values = std::move(values);
}

// Gives the list only if the path has a web seed and the stored record agrees with the manifest on
// size, chunking and root hash; otherwise null.
SeedValuesPtr seed_values_for(const core::FileManifest& m) {
  const std::string path = catalog_path(m);
  if (!m.root_hash || m.size < 0 || !webseed_url_for(path)) return nullptr;
  std::shared_ptr<const SeedValues> v;
  {
    std::shared_lock lk(g_values_mu);
    if (!g_values) return nullptr;
    auto it = g_values->find(path);
    if (it == g_values->end()) return nullptr;
    // Copying the pointer keeps the record alive after the lock is released, even if
    // set_seed_values replaces the map.
    v = it->second;
  }
  if (!v || v->size != static_cast<std::uint64_t>(m.size) || v->chunk_size != static_cast<std::uint64_t>(m.chunk_size) ||
      v->cvs.size() != static_cast<std::size_t>(std::max<std::int64_t>(m.chunk_count, 0)) || !same_hash(v->root, *m.root_hash))
    return nullptr;
  // Shares the record: the list lives as long as the record does.
  return SeedValuesPtr(v, &v->cvs);
}

}  // namespace kavri::agent
