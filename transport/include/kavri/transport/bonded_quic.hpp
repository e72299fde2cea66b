// One logical peer connection over several QUIC connections between the same two peers, each
// over its own path (a subflow). Slot 0 is the primary subflow and carries the control
// stream; the dialer spreads data streams round robin over the secondary subflows and counts
// the bytes it writes on each link; the listener accepts streams arriving on any subflow and
// hands them out in arrival order, the control stream first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kavri/quic/quic.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/waiters.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::transport {

inline constexpr std::string_view kBondNeedsSubflow = "BondedQuicConn needs >= 1 subflow";
inline constexpr std::string_view kBondAllClosedDialer = "all bonded QUIC subflows are closed";
inline constexpr std::string_view kBondAllClosedListener = "all bonded QUIC subflows closed";
inline constexpr std::string_view kBondControlLost = "control subflow closed before the control stream";
inline constexpr std::string_view kBondSessionEnding = "session ending";

enum class BondRole { kDialer, kListener };

namespace bond_detail {
template <class T>
struct StreamQueue;
class AsyncLock;
}  // namespace bond_detail

class BondedQuicConn final : public PeerConn, public std::enable_shared_from_this<BondedQuicConn> {
 public:
  // Built by the factories below.
  BondedQuicConn(BondRole role, runtime::Executor ex);
  ~BondedQuicConn() override;

  Task<Result<StreamPair>> open_bi() override;
  Task<Result<StreamPair>> accept_bi() override;
  Task<Result<SendHalfPtr>> open_uni() override;
  Task<Result<RecvHalfPtr>> accept_uni() override;
  Task<void> closed() override;
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;
  std::optional<std::string> peer_fingerprint() override;
  Result<core::Bytes32> export_sas_secret() override;
  std::vector<LinkBytes> link_bytes() override;
  std::size_t subflow_count() override;
  Task<void> subflow_change(std::size_t seen) override;
  void prepare_lanes(std::size_t) override {}
  std::optional<quic::Connection> quic_connection() override { return primary_; }
  std::vector<quic::Connection> datagram_connections() override;
  Task<Result<IndexedStream>> open_bi_indexed() override;
  Task<Result<IndexedStream>> open_bi_on(std::size_t slot) override;

  // Attaches one more subflow in the next slot. Once the primary has closed, the new
  // connection is closed at once with code 0 and "session ending" and nothing is attached.
  void add_subflow(quic::Connection conn, quic::Endpoint endpoint, std::string label);
  BondRole role() const { return role_; }

  friend Result<std::shared_ptr<BondedQuicConn>> bonded_quic_conn_new(std::vector<quic::Connection>,
                                                                      std::vector<quic::Endpoint>,
                                                                      std::vector<std::string>);
  friend Result<std::shared_ptr<BondedQuicConn>> bonded_quic_conn_new_listener(runtime::Executor,
                                                                               std::vector<quic::Connection>,
                                                                               std::vector<quic::Endpoint>);

 private:
  struct Link {
    std::string label;
    LinkCounter counter;
  };
  struct Choice {
    quic::Connection conn;
    LinkCounter counter;  // null when the slot has no link entry
    std::size_t slot = 0;
  };
  std::optional<Choice> pick_subflow();
  void start_pumps_locked(const quic::Connection& conn, bool fills_control);

  const BondRole role_;
  runtime::Executor ex_;
  // Endpoints are declared before the connections so connections are released first.
  std::vector<quic::Endpoint> endpoints_;
  quic::Connection primary_;
  std::mutex mu_;  // never held across a wait
  runtime::Waiters joined_{mu_};  // rung when a subflow is attached
  std::vector<quic::Connection> conns_;
  std::vector<Link> links_;
  std::vector<runtime::JoinHandle<void>> pumps_;
  std::atomic<std::uint64_t> rr_{0};
  std::atomic<bool> control_opened_{false};
  // Listener only.
  std::shared_ptr<bond_detail::StreamQueue<quic::BiStream>> bi_q_;
  std::shared_ptr<bond_detail::StreamQueue<quic::RecvStream>> uni_q_;
  std::shared_ptr<bond_detail::AsyncLock> bi_lock_, uni_lock_, control_lock_;
  std::optional<runtime::OneShotReceiver<quic::BiStream>> control_;  // guarded by control_lock_
};

using BondedQuicConnPtr = std::shared_ptr<BondedQuicConn>;

// A dialer over the given subflows (the first is the primary), one link entry per label.
Result<BondedQuicConnPtr> bonded_quic_conn_new(std::vector<quic::Connection> conns,
                                               std::vector<quic::Endpoint> endpoints,
                                               std::vector<std::string> labels);
// A listener over the given subflows; starts two accept pumps per subflow on `ex`.
Result<BondedQuicConnPtr> bonded_quic_conn_new_listener(runtime::Executor ex, std::vector<quic::Connection> conns,
                                                        std::vector<quic::Endpoint> endpoints);
void bonded_add_subflow(BondedQuicConn& bonded, quic::Connection conn, quic::Endpoint endpoint, std::string label);

}  // namespace kavri::transport
