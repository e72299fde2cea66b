// Sending side of error-corrected datagrams.
#include "kavri/agent/fec.hpp"

namespace kavri::agent {

void FecSendQueue::fill(const std::vector<std::uint64_t>& missing) {
  std::lock_guard lk(mu);
  chunks.assign(missing.begin(), missing.end());
  remaining.store(static_cast<std::int64_t>(missing.size()));
}

Result<FecChunkPackets> encode_chunk_packets(const core::ChunkSource&, std::uint64_t, std::uint32_t) {
  return fail("fec: sending error-corrected datagrams is not available yet");
}
Result<FecPackets> encode_repair_packets(const core::ChunkSource&, std::uint64_t, std::uint32_t, std::uint32_t) {
  return fail("fec: sending error-corrected datagrams is not available yet");
}
runtime::Task<Result<void>> send_fec_datagram(const FecPackets&, quic::Connection, TransferProgress*,
                                              const FecFileId&, std::uint64_t, std::uint64_t) {
  co_return fail("fec send: not available yet");
}
runtime::Task<Result<void>> fec_send_task(FecFileId, std::size_t, quic::Connection, std::shared_ptr<FecSendQueue>,
                                          std::shared_ptr<const core::ChunkSource>, core::FileManifest,
                                          SharedProgress, transport::ByteReader&) {
  co_return fail("fec: sending error-corrected datagrams is not available yet");
}

}  // namespace kavri::agent
