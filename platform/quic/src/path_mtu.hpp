// Path-MTU discovery (packetization-layer style: probes are ack-eliciting packets whose
// acknowledgement or loss the connection reports) as a state machine. It owns no clock and
// no socket: the caller passes the time in, asks which size to probe, sends the probe itself
// and reports what became of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavri::quic::detail {

class PathMtuDiscovery {
 public:
  using Time = std::uint64_t;  // nanoseconds on the caller's monotonic clock
  static constexpr Time kNever = UINT64_MAX;

  static constexpr std::size_t kMinMtu = 1200;       // every QUIC path carries this much
  static constexpr std::size_t kMinStep = 20;        // the search stops within this of the limit
  static constexpr int kMaxFails = 3;                // losses of one size before it counts as too large
  static constexpr Time kReprobe = 600ull * 1'000'000'000;         // search again after a finished search
  static constexpr Time kBlackHoleCooldown = 60ull * 1'000'000'000;  // after falling back to the minimum
  static constexpr std::uint64_t kBlackHolePtos = 3;  // probe time-outs in a row that mean a black hole
  // Probe identifiers carry this bit, so reports of other datagrams are told apart.
  static constexpr std::uint64_t kProbeIdBit = 1ull << 63;

  PathMtuDiscovery() = default;
  // `on`: whether to search at all; `ceiling`: the largest UDP payload to try.
  PathMtuDiscovery(bool on, std::size_t ceiling);

  bool on() const { return on_; }
  bool started() const { return started_; }
  bool in_flight() const { return in_flight_; }
  // The largest UDP payload known to pass (never below the minimum).
  std::size_t mtu() const { return mtu_; }
  // The largest size the search may reach (the packets the library is set up to write).
  std::size_t ceiling() const { return ceiling_; }

  // Begins once the peer's transport parameters are known: a peer that takes no datagram
  // frames of at least 2000 bytes cannot be probed, and none larger than its own UDP limit.
  void start(Time now, std::uint64_t peer_max_datagram_frame, std::uint64_t peer_max_udp_payload);

  // The size of the probe to send now, if one is due; a finished search begins again once
  // its re-probe time has come.
  std::optional<std::size_t> due(Time now);

  // A fresh identifier for the next probe; reports about earlier ones are ignored.
  std::uint64_t next_probe_id();
  // The probe packet (of `packet_size` bytes) was accepted by the library.
  void probe_sent(std::size_t packet_size);
  // The probe cannot be written at this size (the buffer is smaller): it counts as too large.
  void give_up(Time now);
  // The library refuses probe frames on this connection: no discovery at all.
  void disable() { on_ = false; }

  // An acknowledgement or loss report for datagram `id`; true when it was the probe in flight.
  bool report(std::uint64_t id, bool acked, Time now);
  // The connection saw `pto_count` probe time-outs in a row: with a grown size that means the
  // path may have shrunk, so fall back to the minimum and search again after a cool-down.
  void on_timeouts(std::uint64_t pto_count, Time now);

  // When the caller should next ask `due` (kNever: only on a report).
  Time wakeup() const;

 private:
  void next(Time now);
  void restart(Time now);

  bool on_ = false;
  bool started_ = false;
  bool done_ = false;
  bool in_flight_ = false;
  std::size_t mtu_ = kMinMtu;
  std::size_t ceiling_ = kMinMtu;
  std::size_t low_ = kMinMtu;  // largest size known to pass
  std::size_t high_ = 0;       // smallest size known to fail (ceiling + 1 before any)
  std::size_t target_ = 0;     // size being probed
  std::size_t sent_size_ = 0;  // bytes of the probe packet in flight
  int fails_ = 0;
  std::uint64_t seq_ = 0;
  Time next_ = 0;
};

// The bytes a flush sends of a pacing quantum when each system call carries up to `segments`
// packets of `packet` bytes: a quantum larger than one full call is rounded down to whole
// calls, so the last few packets of a quantum do not cost a call of their own (pacing counts
// the bytes actually sent, so the next quantum comes that much sooner).
std::size_t whole_batch_quantum(std::size_t quantum, std::size_t segments, std::size_t packet);

}  // namespace kavri::quic::detail
