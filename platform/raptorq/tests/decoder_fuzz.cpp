// Fuzzes what a peer controls: the OTI bytes and the packets the decoder is fed. The decoder
// must reject or absorb any of it without a fault; the object it rebuilds is checked elsewhere.
#include <cstddef>
#include <cstdint>
#include <span>

#include <kavri/raptorq/raptorq.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::raptorq;
  if (size < kOtiSize + 2) return 0;
  std::span<const std::uint8_t> in(data, size);
  auto oti = Oti::parse(in.first(kOtiSize));
  in = in.subspan(kOtiSize);
  if (!oti) return 0;
  // Keep the object small enough for the fuzzer's memory limit.
  if (oti->transfer_length() > (1u << 20) || oti->source_symbols() > 4096) return 0;
  auto dec = Decoder::create(*oti);
  if (!dec) return 0;
  // Each record: a length byte pair, then that many bytes as a packet.
  while (in.size() >= 2) {
    const std::size_t len = (std::size_t{in[0]} << 8 | in[1]) % (kPayloadIdSize + oti->symbol_size() + 8);
    in = in.subspan(2);
    if (len > in.size()) break;
    auto r = dec->add_packet(in.first(len));
    in = in.subspan(len);
    if (r && *r) {
      if (dec->data().size() != oti->transfer_length()) __builtin_trap();
      break;
    }
  }
  return 0;
}
