// Receiving side of error-corrected datagrams.
#include "kavri/agent/fec.hpp"

namespace kavri::agent {

std::expected<FecCommitTimes, core::ProtoError> commit_fec_chunk(core::PositionedFile&, ResumeJournal&,
                                                                 CommittedValues*, std::span<const std::uint8_t>,
                                                                 std::uint64_t, std::int64_t) {
  return std::unexpected(core::ProtoError{"unsupported", "fec receive is not available yet"});
}

runtime::Task<bool> fec_receive_task(std::shared_ptr<LaneContext> ctx, quic::Connection, FecFileId, std::uint64_t,
                                     runtime::Receiver<bool>*, DoneSender done) {
  ctx->error->store(core::ProtoError{"unsupported", "fec receive is not available yet"});
  (void)done.try_send(true);
  co_return false;
}

}  // namespace kavri::agent
