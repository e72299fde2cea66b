// Adapts the writer half of a peer stream to the byte-writer interface the frame codecs
// write on, so control frames and chunk records go straight onto peer streams.
#pragma once

#include <kavri/transport/frame.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

class SendHalfWriter final : public transport::ByteWriter {
 public:
  explicit SendHalfWriter(transport::SendHalf& half) : half_(half) {}
  transport::Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    return half_.write(buf);
  }

 private:
  transport::SendHalf& half_;
};

}  // namespace kavri::agent
