// The signalling messages' base64: the shared canonical codec, in this library's byte types.
#include <kavri/core/base64.hpp>

#include "kavri/signal/messages.hpp"

namespace kavri::signal {

std::string base64_encode(std::span<const std::uint8_t> bytes) { return core::base64_encode(bytes); }

std::optional<Bytes> base64_decode(std::string_view text) {
  auto bytes = core::base64_decode_canonical(text);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

std::optional<Key32> decode_key32(std::string_view text) {
  auto b = base64_decode(text);
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

}  // namespace kavri::signal
