// The connection a session hands to its caller: the peer connection together with the
// session's helper tasks (the link watchdog), which end when the caller drops it. A helper
// holds the connection while it waits, so without this the connection would outlive every
// user until the peer went away.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent::detail {

// Tasks started for a session attempt: aborted when the attempt fails or is dropped, handed
// over to whatever owns them on success.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    for (auto& t : tasks_) t.abort();
  }
  void add(runtime::JoinHandle<void> h) { tasks_.push_back(std::move(h)); }
  const std::vector<runtime::JoinHandle<void>>& handles() const { return tasks_; }
  std::vector<runtime::JoinHandle<void>> release() { return std::exchange(tasks_, {}); }

 private:
  std::vector<runtime::JoinHandle<void>> tasks_;
};

// `peer`: the peer's address on the path under the connection, when the session knows it
// (the ICE pair's remote address; none behind a relay).
class GuardedConn final : public transport::PeerConn {
 public:
  GuardedConn(transport::PeerConnPtr inner, std::vector<runtime::JoinHandle<void>> tasks,
              std::optional<boost::asio::ip::address> peer = std::nullopt)
      : inner_(std::move(inner)), tasks_(std::move(tasks)), peer_(std::move(peer)) {
    // A dual-stack socket sees IPv4 peers as mapped IPv6 addresses.
    if (peer_ && peer_->is_v6() && peer_->to_v6().is_v4_mapped())
      peer_ = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer_->to_v6());
  }
  ~GuardedConn() override {
    for (auto& t : tasks_) t.abort();
  }
  GuardedConn(const GuardedConn&) = delete;
  GuardedConn& operator=(const GuardedConn&) = delete;

  runtime::Task<Result<transport::StreamPair>> open_bi() override { return inner_->open_bi(); }
  runtime::Task<Result<transport::StreamPair>> accept_bi() override { return inner_->accept_bi(); }
  runtime::Task<Result<transport::SendHalfPtr>> open_uni() override { return inner_->open_uni(); }
  runtime::Task<Result<transport::RecvHalfPtr>> accept_uni() override { return inner_->accept_uni(); }
  runtime::Task<void> closed() override { return inner_->closed(); }
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override { inner_->close(code, reason); }
  std::optional<std::string> peer_fingerprint() override { return inner_->peer_fingerprint(); }
  Result<core::Bytes32> export_sas_secret() override { return inner_->export_sas_secret(); }
  std::vector<transport::LinkBytes> link_bytes() override { return inner_->link_bytes(); }
  std::size_t subflow_count() override { return inner_->subflow_count(); }
  runtime::Task<void> subflow_change(std::size_t seen) override { return inner_->subflow_change(seen); }
  void prepare_lanes(std::size_t lanes) override { inner_->prepare_lanes(lanes); }
  std::optional<quic::Connection> quic_connection() override { return inner_->quic_connection(); }
  std::vector<quic::Connection> datagram_connections() override { return inner_->datagram_connections(); }
  runtime::Task<Result<transport::IndexedStream>> open_bi_indexed() override { return inner_->open_bi_indexed(); }
  runtime::Task<Result<transport::IndexedStream>> open_bi_on(std::size_t slot) override {
    return inner_->open_bi_on(slot);
  }
  transport::PathInfo path_info() override {
    auto p = inner_->path_info();
    if (peer_) p.peer = peer_;
    return p;
  }

  const transport::PeerConnPtr& inner() const { return inner_; }

 private:
  transport::PeerConnPtr inner_;
  std::vector<runtime::JoinHandle<void>> tasks_;
  std::optional<boost::asio::ip::address> peer_;
};

}  // namespace kavri::agent::detail
