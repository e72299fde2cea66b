// The per-file announcement on the control stream: the Hello body (compact JSON, fixed
// member order, rootHash null while the file is still hashed) and the binary CvLayer body
// that may follow it (file index, count, then one 32-byte chaining value per chunk).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <kavri/agent/chunk_encode.hpp>
#include <kavri/core/proto.hpp>

namespace kavri::agent {

using FileNonce = std::array<std::uint8_t, 16>;

struct HelloParams {
  std::string transfer_id;
  core::FileManifest manifest;
  std::uint64_t streams = 0;
  std::optional<FileNonce> nonce;
  Codec codec = Codec::kNone;
  bool cv = false;
  bool cv_layer = false;
  bool fec = false;
};

// 16 bytes from the system's secure random source.
FileNonce make_file_nonce();
// 32 lowercase hex digits, first byte first.
std::string file_nonce_hex(const FileNonce& nonce);

core::Bytes hello_body(const HelloParams& p);
core::Bytes cv_layer_body(std::uint32_t file_index, std::span<const core::ChainingValue> cvs);

}  // namespace kavri::agent
