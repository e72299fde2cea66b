// FecDatagram layout, the RaptorQ parameters of a chunk and the FEC environment settings.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "kavri/agent/fec.hpp"
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::agent {

namespace {

using runtime::valid_utf8;

// The knob's value, trimmed, when it is set.
std::optional<std::string> env_text(runtime::Knob k) {
  auto v = runtime::knob(k);
  if (!v) return std::nullopt;
  return std::string(runtime::trim(*v));
}

// An unsigned decimal number no larger than `max`, with an optional leading '+'.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  // A single plus sign is dropped, so "+5" reads as 5, while "+" alone and "++5" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d can neither wrap nor pass max. With max 4294967295
    // and v 429496729, a next digit of 5 is accepted and 6 is refused. The test needs a max of at
    // least 9, or max - d would wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

FecPacketView FecPackets::view(std::size_t i) const {
  auto p = packet(i);
  auto id = raptorq::PayloadId::parse(p);
  // An ID that does not parse becomes a default PayloadId instead of an error. The symbol is a
  // subspan of the packet, so the view must not outlive the storage behind it.
  return FecPacketView{id ? *id : raptorq::PayloadId{}, p.subspan(raptorq::kPayloadIdSize)};
}

// The index sits big-endian in bytes 17 to 24 and the packet, payload ID first, starts at byte 25.
// A packet shorter than kFecPacketSize leaves the tail of out as it was, so callers that reuse a
// buffer must pad the packet themselves.
void write_fec_datagram(const FecFileId& file, std::uint64_t index, std::span<const std::uint8_t> packet,
                        std::span<std::uint8_t, kFecDatagramSize> out) {
  out[0] = kFecMarker;
  std::memcpy(out.data() + 1, file.data(), file.size());
  for (int i = 0; i < 8; ++i) out[17 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  std::memcpy(out.data() + 25, packet.data(), std::min(packet.size(), kFecPacketSize));
}

// Builds a full-size packet first: a short symbol is padded with zeros and a long one is cut at
// kFecSymbolSize.
std::vector<std::uint8_t> fec_datagram(const FecFileId& file, std::uint64_t index, const FecPacketView& packet) {
  std::vector<std::uint8_t> p(kFecPacketSize, 0);
  const auto id = packet.id.serialize();
  std::memcpy(p.data(), id.data(), id.size());
  std::memcpy(p.data() + id.size(), packet.symbol.data(), std::min<std::size_t>(packet.symbol.size(), kFecSymbolSize));
  std::vector<std::uint8_t> out(kFecDatagramSize);
  write_fec_datagram(file, index, p, std::span<std::uint8_t, kFecDatagramSize>(out.data(), kFecDatagramSize));
  return out;
}

// Checks the marker and that the header is complete, but not the symbol's length; on_datagram
// compares the whole size. The returned symbol points into d.
std::optional<FecDatagramView> parse_fec_datagram(std::span<const std::uint8_t> d) {
  if (d.size() < kFecHeaderSize || d[0] != kFecMarker) return std::nullopt;
  FecDatagramView v;
  std::memcpy(v.file.data(), d.data() + 1, v.file.size());
  for (std::size_t i = 0; i < 8; ++i) v.index = (v.index << 8) | d[17 + i];
  v.id.sbn = d[25];
  // The symbol number is 24 bits, big-endian: bytes 1, 0, 2 give 65538.
  v.id.esi = (static_cast<std::uint32_t>(d[26]) << 16) | (static_cast<std::uint32_t>(d[27]) << 8) | d[28];
  v.symbol = d.subspan(kFecHeaderSize);
  return v;
}

Result<raptorq::Oti> fec_layout(std::uint64_t len) {
  const std::uint64_t kt = (len + kFecSymbolSize - 1) / kFecSymbolSize;
  // Both divisions round up. An empty chunk has kt 0 and is raised to 1 here, so that it still
  // gets one block.
  const std::uint64_t blocks = (std::max<std::uint64_t>(kt, 1) + kFecMaxBlockSymbols - 1) / kFecMaxBlockSymbols;
  const auto z = static_cast<std::uint32_t>(std::min<std::uint64_t>(255, blocks));
  return raptorq::Oti::make(len, kFecSymbolSize, z, 1, 8);
}

bool fec_enabled() { return runtime::knob_switch(runtime::Knob::fec, false); }

std::uint32_t fec_overhead_percent() {
  auto v = env_text(runtime::Knob::fec_overhead);
  if (!v) return kFecDefaultOverhead;
  auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max());
  // A value that does not parse, or exceeds 32 bits, falls back to the default just as an unset
  // one does. Zero is accepted as zero.
  return n ? static_cast<std::uint32_t>(*n) : kFecDefaultOverhead;
}

std::uint32_t fec_repair_count(std::int64_t chunk_size, std::uint32_t overhead_percent) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(chunk_size, 1));
  const std::uint64_t c = (size + kFecSymbolSize - 1) / kFecSymbolSize;
  // The product is taken in 128 bits; a count beyond 32 bits stays at the largest 32-bit count.
  const unsigned __int128 r = (static_cast<unsigned __int128>(overhead_percent) * c) / 100;
  const auto r32 = r > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                  : static_cast<std::uint32_t>(r);
  // The percentage rounds down, so 15 percent of 10 symbols is 1; the minimum then applies, also
  // when the overhead is 0.
  return std::max(kFecMinRepair, r32);
}

// Zero, also the result for an unset or unreadable value, drops nothing. With 3, the sender skips
// the 3rd, 6th, 9th datagram of each chunk's first sending; repair passes are sent whole.
std::uint64_t fec_drop_every() {
  auto v = env_text(runtime::Knob::test_fec_drop_every);
  if (!v) return 0;
  return parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max()).value_or(0);
}

}  // namespace kavri::agent
