// The TLS-over-TCP form of the peer connection. Every stream is a TCP connection of its own
// (a lane): the control connection (lane kind 0, index 0) made while the peers pair up,
// then one lane per further stream. The dialing side (the sender) dials every lane, spread
// over its local interfaces, and may connect lanes in advance (warm lanes); the listening
// side (the receiver) takes the lanes its listener sorted into queues.
//
// A lost peer or network does not complete `closed()` on this form: TCP keep-alive is off
// and nothing watches the lanes. Callers must carry read deadlines of their own on the
// streams they use, or a silently vanished peer leaves them waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/waiters.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/tcp_listener.hpp>
#include <kavri/transport/tcp_tls.hpp>

namespace kavri::transport {

inline constexpr std::size_t kWarmPoolMax = 32;
inline constexpr auto kWarmLaneFresh = std::chrono::seconds(10);

// ---- lane dialing ----

struct LaneDialRequest {
  tcp::endpoint target;
  TlsSettingsPtr tls;
  std::string server_name = std::string(kLaneServerName);
  PairingToken token{};
  std::optional<LaneInterface> iface;
  bool secondary_link = false;
  std::uint8_t kind = kLaneKindBidi;
  std::uint16_t index = 0;
};

// TCP connect (pinned when the interface's family matches), socket tuning, TLS client
// handshake. "https connect {target}: {error}", "https tls: {error}".
Task<Result<TlsStreamPtr>> connect_lane_socket(LaneDialRequest req);
// connect_lane_socket, then the lane preamble and a flush. "https preamble: …", "https flush: …".
Task<Result<TlsStreamPtr>> dial_lane(LaneDialRequest req);
// Writes the preamble on a connected lane and flushes it (the dial_lane texts).
Task<Result<void>> write_lane_preamble(TlsStreamPtr s, std::uint8_t kind, std::uint16_t index, PairingToken token);

// `KAVRI_LANE0_BOOST`, read once per process: 0 to 8, anything else 0.
unsigned lane0_boost();
// The parsing rule: optional '+', digits only, no spaces; 9 or more gives 0.
unsigned lane0_boost_from(std::optional<std::string_view> value);

struct LanePick {
  std::optional<LaneInterface> iface;
  std::size_t slot = 0;
  bool secondary_link = false;
};
// Round robin with B extra turns for the first interface: m = c mod (n + B), slot m - B or 0.
LanePick pick_lane_interface(const std::vector<LaneInterface>& ifaces, std::atomic<std::uint64_t>& counter,
                             unsigned boost);
LanePick pick_lane_interface(const std::vector<LaneInterface>& ifaces, std::atomic<std::uint64_t>& counter);

// ---- warm lanes ----

struct WarmLane {
  std::optional<std::string> label;
  runtime::Clock::time_point created;
  TlsStreamPtr stream;
};

// Lanes connected and secured in advance, no preamble written yet; at most 32, newest
// first out, fresh for 10 s (inclusive). The lock is held only for list operations.
class WarmPool {
 public:
  static bool fresh(runtime::Clock::time_point created, runtime::Clock::time_point now);
  // Appends when there is room; otherwise the lane is dropped (its connection closes).
  bool push(WarmLane lane);
  // The newest fresh lane, dropping stale ones met on the way.
  std::optional<WarmLane> take(runtime::Clock::time_point now = runtime::Clock::now());
  // Drops stale lanes, keeping the order of the rest; the number left.
  std::size_t prune(runtime::Clock::time_point now = runtime::Clock::now());
  std::size_t size();

 private:
  std::mutex m_;
  std::vector<WarmLane> lanes_;
};
using WarmPoolPtr = std::shared_ptr<WarmPool>;

// Connects one warm lane and parks it in the pool; failures are dropped silently.
Task<void> warm_lane_task(LaneDialRequest req, WarmPoolPtr pool);

// ---- the connection ----

class TcpLaneConn final : public PeerConn, public std::enable_shared_from_this<TcpLaneConn> {
 public:
  struct DialerParams {
    std::vector<LaneInterface> interfaces;
    tcp::endpoint target;
    std::string server_name;
    TlsSettingsPtr tls;
    PairingToken token{};
    bool relayed = false;
  };
  struct ListenerParams {
    runtime::Receiver<StreamPair> bidi;
    runtime::Receiver<RecvHalfPtr> uni;
    std::vector<runtime::JoinHandle<void>> tasks;
  };

  static std::shared_ptr<TcpLaneConn> make_dialer(DialerParams p, StreamPair control, std::string peer_fp,
                                                  core::Bytes32 secret, std::optional<tcp::endpoint> peer_address);
  static std::shared_ptr<TcpLaneConn> make_listener(ListenerParams p, StreamPair control, std::string peer_fp,
                                                    core::Bytes32 secret, std::optional<tcp::endpoint> peer_address);
  ~TcpLaneConn() override;

  Task<Result<StreamPair>> open_bi() override;
  Task<Result<StreamPair>> accept_bi() override;
  Task<Result<SendHalfPtr>> open_uni() override;
  Task<Result<RecvHalfPtr>> accept_uni() override;
  // Completes once close() was called; never for a lost peer (see the file comment).
  Task<void> closed() override;
  // Sets the closed mark only: nothing is sent and no lane is shut.
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;
  std::optional<std::string> peer_fingerprint() override { return peer_fp_; }
  Result<core::Bytes32> export_sas_secret() override { return secret_; }
  std::vector<LinkBytes> link_bytes() override;
  std::size_t subflow_count() override;
  void prepare_lanes(std::size_t lanes) override;
  std::optional<quic::Connection> quic_connection() override { return std::nullopt; }
  Task<Result<IndexedStream>> open_bi_indexed() override;
  Task<Result<IndexedStream>> open_bi_on(std::size_t slot) override;
  // On a direct connection: the peer's address and the control lane's TCP round-trip time.
  // Through the relay neither is the peer's, so nothing is reported.
  PathInfo path_info() override;

  bool is_dialer() const { return dialer_.has_value(); }
  const std::optional<tcp::endpoint>& peer_address() const { return peer_address_; }
  std::size_t warm_lanes() { return pool_ ? pool_->size() : 0; }
  // For tests of index wrapping.
  void set_next_lane_indices(std::uint16_t bidi, std::uint16_t uni) {
    next_bidi_.store(bidi);
    next_uni_.store(uni);
  }

 private:
  TcpLaneConn(StreamPair control, std::string peer_fp, core::Bytes32 secret,
              std::optional<tcp::endpoint> peer_address);
  std::optional<StreamPair> take_control();
  std::uint16_t next_bidi_index();
  LinkCounter counter_for(const std::optional<std::string>& label) const;
  LaneDialRequest request(std::optional<LaneInterface> iface, bool secondary, std::uint8_t kind,
                          std::uint16_t index) const;

  std::string peer_fp_;
  core::Bytes32 secret_{};
  std::optional<tcp::endpoint> peer_address_;
  std::vector<runtime::JoinHandle<void>> tasks_;
  std::vector<std::pair<std::string, LinkCounter>> counters_;

  std::mutex control_m_;
  std::optional<StreamPair> control_;
  // The control lane's stream, for its round-trip time; its user holds it after take_control.
  std::weak_ptr<TlsStream> control_stream_;

  std::mutex closed_m_;
  runtime::Waiters closed_waiters_{closed_m_};
  bool closed_ = false;

  // Dialer role.
  std::optional<DialerParams> dialer_;
  WarmPoolPtr pool_;
  std::atomic<std::uint64_t> rr_{0};
  std::atomic<std::uint16_t> next_bidi_{1};
  std::atomic<std::uint16_t> next_uni_{0};
  runtime::Executor ex_;
  bool has_ex_ = false;

  // Listener role (receivers are safe for concurrent awaiting callers, who take turns).
  std::optional<runtime::Receiver<StreamPair>> bidi_rx_;
  std::optional<runtime::Receiver<RecvHalfPtr>> uni_rx_;

  friend Task<Result<std::shared_ptr<TcpLaneConn>>> https_connect(std::vector<LaneInterface>, tcp::endpoint,
                                                                  SessionCert, std::string, PairingToken, bool);
};

inline constexpr const char* kControlNeverArrived = "https: control connection never arrived";

// Dials the control connection (direct, or through the relay when `via_relay`), exports the
// security-code secret and builds the dialer-role connection.
Task<Result<std::shared_ptr<TcpLaneConn>>> https_connect(std::vector<LaneInterface> interfaces, tcp::endpoint target,
                                                         SessionCert cert, std::string peer_fp, PairingToken token,
                                                         bool via_relay);

// Waits for the control connection from the listener and builds the listener-role
// connection; drops the control receiver afterwards, ending the pairing phase.
Task<Result<std::shared_ptr<TcpLaneConn>>> await_control_connection(std::vector<runtime::JoinHandle<void>> tasks,
                                                                    std::string peer_fp, PairingReceivers receivers,
                                                                    bool keep_peer_address);

}  // namespace kavri::transport
