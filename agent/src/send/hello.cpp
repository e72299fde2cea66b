// Hello and CvLayer bodies.
#include "kavri/agent/hello.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kavri::agent {

FileNonce make_file_nonce() {
  FileNonce n{};
  std::size_t got = 0;
  while (got < n.size()) {
    ssize_t r = ::getrandom(n.data() + got, n.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure random source: nothing safe to fall back on
    }
    got += static_cast<std::size_t>(r);
  }
  return n;
}

std::string file_nonce_hex(const FileNonce& nonce) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : nonce) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

core::Bytes hello_body(const HelloParams& p) {
  core::Hello h;
  h.version = 1;
  h.transfer_id = p.transfer_id;
  h.manifest = p.manifest;
  if (h.manifest.pending) h.manifest.root_hash.reset();  // not known yet: written as null
  h.streams = p.streams;
  if (p.nonce) h.file_nonce = file_nonce_hex(*p.nonce);
  h.codec = codec_name(p.codec);
  h.cv = p.cv;
  h.cv_layer = p.cv_layer;
  h.fec = p.fec;
  return core::serialize_hello(h);
}

core::Bytes cv_layer_body(std::uint32_t file_index, std::span<const core::ChainingValue> cvs) {
  core::Bytes out;
  out.reserve(8 + 32 * cvs.size());
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(file_index);
  be32(static_cast<std::uint32_t>(cvs.size()));
  for (const auto& cv : cvs) out.insert(out.end(), cv.begin(), cv.end());
  return out;
}

}  // namespace kavri::agent
