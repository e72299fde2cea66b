// A fake multi-link peer connection for the sending tests: streams are in-memory byte
// buffers, each opened on a link (round robin, or the one asked for); a link can be made
// dead (opens and writes fail) or stalled (writes wait until it is released), from the
// start or once a stream holds a given number of bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent::fake {

struct FakeLink {
  std::atomic<bool> dead{false};
  std::atomic<bool> stalled{false};
  // Writes also wait once a stream of this link holds this many bytes (a stall mid-stream).
  std::atomic<std::size_t> stall_from{SIZE_MAX};
  // Streams of this link hold lent bytes until released (see FakeStream::keep_lent), and
  // call `on_lent` after each lent write. Set before the first stream is opened.
  bool keep_lent = false;
  std::function<void()> on_lent;
};

struct FakeStream {
  std::size_t link = 0;
  bool uni = false;
  std::mutex m;
  std::vector<std::uint8_t> bytes;
  std::atomic<bool> finished{false};
  // With `keep_lent`, what a lent write handed over stays held, as a QUIC stream holds it
  // until the peer acknowledged it: each owner with the stream offset its bytes end at, until
  // `release_lent` lets go of those before an offset.
  bool keep_lent = false;
  std::vector<std::pair<std::size_t, std::shared_ptr<const void>>> lent;
  std::vector<std::uint8_t> copy() {
    std::lock_guard lk(m);
    return bytes;
  }
  void release_lent(std::size_t upto) {
    std::vector<std::shared_ptr<const void>> gone;  // dropped after the lock
    std::lock_guard lk(m);
    std::erase_if(lent, [&](auto& l) {
      if (l.first > upto) return false;
      gone.push_back(std::move(l.second));
      return true;
    });
  }
};

class FakeSend final : public transport::SendHalf {
 public:
  FakeSend(std::shared_ptr<FakeStream> s, std::shared_ptr<FakeLink> l) : s_(std::move(s)), l_(std::move(l)) {}
  transport::Task<Result<std::size_t>> write(std::span<const std::uint8_t> data) override {
    // Bounded: a stalled link holds writes for at most 60 s.
    auto held = [this] {
      std::lock_guard lk(s_->m);
      return s_->bytes.size();
    };
    for (int i = 0; i < 12000 && (l_->stalled.load() || held() >= l_->stall_from.load()) && !l_->dead.load(); ++i) {
      co_await runtime::sleep(std::chrono::milliseconds(5));
    }
    if (l_->dead.load()) co_return fail("link dead");
    std::lock_guard lk(s_->m);
    s_->bytes.insert(s_->bytes.end(), data.begin(), data.end());
    co_return data.size();
  }
  transport::Task<Result<void>> flush() override { co_return Result<void>{}; }
  transport::Task<Result<void>> shutdown() override { co_return Result<void>{}; }
  transport::Task<Result<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) override {
    for (auto b : bufs) {
      if (!b.empty()) co_return co_await write(b);
    }
    co_return std::size_t{0};
  }
  bool is_write_vectored() const override { return false; }
  transport::Task<Result<void>> finish() override {
    s_->finished.store(true);
    co_return Result<void>{};
  }
  transport::Task<Result<void>> write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) override {
    if (!s_->keep_lent) co_return co_await SendHalf::write_lent(data, std::move(owner));
    auto w = co_await write(data);
    if (!w) co_return std::unexpected(w.error());
    {
      std::lock_guard lk(s_->m);
      s_->lent.emplace_back(s_->bytes.size(), std::move(owner));
    }
    if (l_->on_lent) l_->on_lent();
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<FakeStream> s_;
  std::shared_ptr<FakeLink> l_;
};

class FakeRecv final : public transport::RecvHalf {
 public:
  transport::Task<Result<std::size_t>> read(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
};

class FakeConn final : public transport::PeerConn {
 public:
  explicit FakeConn(std::size_t links) {
    for (std::size_t i = 0; i < links; ++i) links_.push_back(std::make_shared<FakeLink>());
  }
  FakeLink& link(std::size_t i) { return *links_.at(i); }
  std::vector<std::shared_ptr<FakeStream>> streams() {
    std::lock_guard lk(m_);
    return streams_;
  }
  void set_closed() { closed_.store(true); }
  // How many times a task has begun to wait for the close (a step a test can wait for).
  int close_waits() const { return close_waits_.load(); }

  transport::Task<Result<transport::StreamPair>> open_bi() override {
    auto r = co_await open_bi_indexed();
    if (!r) co_return fail(r.error());
    co_return transport::StreamPair{std::move(r->send), std::move(r->recv)};
  }
  transport::Task<Result<transport::StreamPair>> accept_bi() override { co_return fail("not supported"); }
  transport::Task<Result<transport::SendHalfPtr>> open_uni() override {
    auto s = make_stream(0, true);
    co_return transport::SendHalfPtr(std::make_unique<FakeSend>(s, links_[0]));
  }
  transport::Task<Result<transport::RecvHalfPtr>> accept_uni() override { co_return fail("not supported"); }
  transport::Task<void> closed() override {
    close_waits_.fetch_add(1);
    while (!closed_.load()) co_await runtime::sleep(std::chrono::milliseconds(5));
  }
  void close(std::uint32_t, std::span<const std::uint8_t>) override { closed_.store(true); }
  std::optional<std::string> peer_fingerprint() override { return std::nullopt; }
  Result<core::Bytes32> export_sas_secret() override { return fail("not supported"); }
  std::vector<transport::LinkBytes> link_bytes() override { return {}; }
  std::size_t subflow_count() override { return links_.size(); }
  void prepare_lanes(std::size_t) override {}
  std::optional<quic::Connection> quic_connection() override { return std::nullopt; }
  transport::Task<Result<transport::IndexedStream>> open_bi_indexed() override {
    std::size_t slot = rr_.fetch_add(1) % links_.size();
    co_return co_await open_bi_on(slot);
  }
  transport::Task<Result<transport::IndexedStream>> open_bi_on(std::size_t slot) override {
    if (slot >= links_.size() || links_[slot]->dead.load()) co_return fail("link {} unavailable", slot);
    auto s = make_stream(slot, false);
    co_return transport::IndexedStream{std::make_unique<FakeSend>(s, links_[slot]), std::make_unique<FakeRecv>(),
                                       slot};
  }

 private:
  std::shared_ptr<FakeStream> make_stream(std::size_t link, bool uni) {
    auto s = std::make_shared<FakeStream>();
    s->link = link;
    s->keep_lent = links_[link]->keep_lent;
    s->uni = uni;
    std::lock_guard lk(m_);
    streams_.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<FakeLink>> links_;
  std::atomic<std::size_t> rr_{0};
  std::mutex m_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::atomic<bool> closed_{false};
  std::atomic<int> close_waits_{0};
};

}  // namespace kavri::agent::fake
