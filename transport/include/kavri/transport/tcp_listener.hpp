// The listening side of TLS-over-TCP sessions: lanes accepted on our own TCP port or parked
// at the service's TCP relay until it joins them with a dialer's connection presenting the
// same token. Every lane runs the pinned TLS server handshake and has its 40-byte lane
// preamble checked; good lanes are handed over on three queues (control, bidirectional
// data, unidirectional data) that the listener-role TcpLaneConn drains.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/peer_conn.hpp>
#include <kavri/transport/preamble.hpp>
#include <kavri/transport/tcp_tls.hpp>

namespace kavri::transport {

inline constexpr std::size_t kControlQueueCap = 1;
inline constexpr std::size_t kDataQueueCap = 64;
inline constexpr std::size_t kLiveLaneCap = 64;
inline constexpr std::size_t kHandshakeSlots = 128;
inline constexpr unsigned kMaxAcceptErrors = 64;
inline constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);
inline constexpr auto kAcceptedDeadline = std::chrono::seconds(20);
inline constexpr auto kParkRetryPause = std::chrono::milliseconds(500);

// Counting permits taken without waiting; a permit returns when its handle is dropped.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  static std::shared_ptr<Permits> make(std::size_t n);
  explicit Permits(std::size_t n) : free_(n), total_(n) {}
  std::shared_ptr<void> try_acquire();
  std::size_t available() const { return free_.load(); }
  std::size_t total() const { return total_; }

 private:
  std::atomic<std::size_t> free_;
  std::size_t total_;
};

// The accepted control connection with what was read from its TLS session.
struct ControlHandoff {
  StreamPair stream;
  core::Bytes32 sas_secret{};
  std::optional<tcp::endpoint> peer_address;  // behind the relay: the relay's address
};

struct PairingSenders {
  runtime::Sender<ControlHandoff> control;
  runtime::Sender<StreamPair> bidi;
  runtime::Sender<RecvHalfPtr> uni;
  std::shared_ptr<Permits> live_lanes;
};

struct PairingReceivers {
  runtime::Receiver<ControlHandoff> control;
  runtime::Receiver<StreamPair> bidi;
  runtime::Receiver<RecvHalfPtr> uni;
};

struct PairingChannels {
  PairingSenders senders;
  PairingReceivers receivers;
};

// Queues of 1, 64 and 64 and a cap of 64 live bidirectional data lanes.
PairingChannels pairing_channels();

// Accepts until stopped or until 64 accept errors in a row; 128 handshake slots, a
// connection beyond them is closed at once.
Task<void> https_accept_task(tcp::acceptor listener, TlsSettingsPtr tls, PairingSenders senders, PairingToken token,
                             runtime::Duration deadline = kAcceptedDeadline);

// Keeps one connection parked at the relay, forever. Once the relay has paired it (bytes
// arrive), the handshake, preamble read and hand-over get the direct path's deadline.
Task<void> relay_park_task(tcp::endpoint relay, TlsSettingsPtr tls, PairingSenders senders, PairingToken token,
                           runtime::Duration deadline = kAcceptedDeadline,
                           runtime::Duration retry_pause = kParkRetryPause);

// One directly accepted connection: TLS server handshake and hand-over within `deadline`.
Task<void> accepted_connection_task(tcp::socket sock, std::shared_ptr<void> slot, TlsSettingsPtr tls,
                                    PairingSenders senders, PairingToken token, runtime::Duration deadline);

// Checks the lane preamble and routes the lane; every problem drops that one connection.
Task<void> handle_accepted_lane(TlsStreamPtr stream, PairingToken token, PairingSenders senders);

}  // namespace kavri::transport
