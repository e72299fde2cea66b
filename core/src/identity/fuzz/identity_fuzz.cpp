// Peer input of the identity code: the offer's idk and idsig texts, fingerprints as received,
// and stored seed texts, through the canonical base64 decoder.
#include <kavri/core/identity.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::core;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parse_fingerprint(in);
  if (auto bytes = base64_decode_canonical(in)) {
    if (base64_encode(*bytes) != in) std::abort();  // canonical: one spelling per byte string
  }
  const std::size_t split = size / 2;
  Bytes32 epk{};
  (void)verify_tag_binding(in.substr(0, split), in.substr(split), "t#a:b", std::string(64, 'a'), epk);
  return 0;
}
