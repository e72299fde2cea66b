// A file's manifest as the agent tests build it: a name and a size cut into chunks of one size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kavri/core/proto.hpp"

namespace kavri::test {

// `size` bytes in chunks of `chunk_size` (the last one shorter), with root hash `root`: by
// default 32 zero bytes, for the tests that set the bytes they need.
inline core::FileManifest file_manifest(std::string name, std::int64_t size, std::int64_t chunk_size,
                                        std::optional<core::Hash32> root = core::Hash32{}) {
  core::FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = chunk_size;
  m.chunk_count = (size + chunk_size - 1) / chunk_size;
  m.root_hash = root;
  return m;
}

// A root hash of 32 bytes `b`.
inline core::Hash32 filled_hash(std::uint8_t b) {
  core::Hash32 h{};
  h.fill(b);
  return h;
}

}  // namespace kavri::test
