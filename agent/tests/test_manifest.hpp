// A file's manifest as the agent tests build it (a name and a size cut into chunks of one
// size), and a Hello body that offers it.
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

// `size` bytes in 64 KiB chunks, the root hash's first byte the size's low byte (files of other
// sizes have other hashes): for tests that never read the file's bytes.
inline core::FileManifest sized_manifest(std::string name, std::int64_t size) {
  auto m = file_manifest(std::move(name), size, 65536);
  m.root_hash->at(0) = static_cast<std::uint8_t>(size);
  return m;
}

// A Hello of transfer "t" with two streams offering `m`, with `extra` members (such as
// "\"cv\":true") written before the closing brace: what a sender may send, or may not.
inline core::Bytes hello_json(const core::FileManifest& m, std::uint32_t version = 1, const std::string& extra = "") {
  core::Hello h;
  h.version = version;
  h.transfer_id = "t";
  h.manifest = m;
  h.streams = 2;
  auto b = core::serialize_hello(h);
  std::string s(b.begin(), b.end());
  if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
  return core::Bytes(s.begin(), s.end());
}

// A root hash of 32 bytes `b`.
inline core::Hash32 filled_hash(std::uint8_t b) {
  core::Hash32 h{};
  h.fill(b);
  return h;
}

}  // namespace kavri::test
