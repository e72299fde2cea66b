// FecDatagram layout, the RaptorQ parameters of a chunk and the FEC environment settings.
#include "kavri/agent/fec.hpp"

namespace kavri::agent {

FecPacketView FecPackets::view(std::size_t i) const {
  auto p = packet(i);
  auto id = raptorq::PayloadId::parse(p);
  return FecPacketView{id ? *id : raptorq::PayloadId{}, p.subspan(raptorq::kPayloadIdSize)};
}

void write_fec_datagram(const FecFileId&, std::uint64_t, std::span<const std::uint8_t>,
                        std::span<std::uint8_t, kFecDatagramSize>) {}
std::vector<std::uint8_t> fec_datagram(const FecFileId&, std::uint64_t, const FecPacketView&) { return {}; }
std::optional<FecDatagramView> parse_fec_datagram(std::span<const std::uint8_t>) { return std::nullopt; }
Result<raptorq::Oti> fec_layout(std::uint64_t) { return fail("fec: not available yet"); }
bool fec_enabled() { return false; }
std::uint32_t fec_overhead_percent() { return kFecDefaultOverhead; }
std::uint32_t fec_repair_count(std::int64_t, std::uint32_t) { return kFecMinRepair; }
std::uint64_t fec_drop_every() { return 0; }

}  // namespace kavri::agent
