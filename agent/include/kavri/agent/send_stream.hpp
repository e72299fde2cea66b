// Adapts the halves of a peer stream to the byte-reader and byte-writer interfaces the frame
// codecs use, so control frames and chunk records go straight onto peer streams.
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

class RecvHalfReader final : public transport::ByteReader {
 public:
  explicit RecvHalfReader(transport::RecvHalf& half) : half_(half) {}
  transport::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return half_.read(buf); }

 private:
  transport::RecvHalf& half_;
};

}  // namespace kavri::agent
