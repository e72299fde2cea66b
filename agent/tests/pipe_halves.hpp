// Stream halves over in-memory pipes, for the receive tests: a scripted sender writes into a
// pipe whose reader is the receiver's stream, and the receiver's control frames land in a
// pipe the test reads back.
#pragma once

#include <memory>
#include <span>

#include "kavri/transport/frame_pipe.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::test {

class PipeRecv final : public transport::RecvHalf {
 public:
  explicit PipeRecv(std::shared_ptr<transport::PipeReader> r) : r_(std::move(r)) {}
  transport::Task<Result<std::size_t>> read(std::span<std::uint8_t> buf) override { return r_->read_some(buf); }

 private:
  std::shared_ptr<transport::PipeReader> r_;
};

class PipeSend final : public transport::SendHalf {
 public:
  explicit PipeSend(std::shared_ptr<transport::PipeWriter> w) : w_(std::move(w)) {}
  transport::Task<Result<std::size_t>> write(std::span<const std::uint8_t> d) override { return w_->write_some(d); }
  transport::Task<Result<void>> flush() override { co_return Result<void>{}; }
  transport::Task<Result<void>> shutdown() override {
    w_->close();
    co_return Result<void>{};
  }
  transport::Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> b) override {
    return w_->write_some(b.empty() ? std::span<const std::uint8_t>{} : b[0]);
  }
  bool is_write_vectored() const override { return false; }
  transport::Task<Result<void>> finish() override {
    w_->close();
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<transport::PipeWriter> w_;
};

}  // namespace kavri::test
