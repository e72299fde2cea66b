/*
 * Searches by bisection for the largest UDP payload the path passes. After `start`, the caller
 * takes a size from `due`, sends a probe under a fresh identifier, confirms it with `probe_sent`
 * and hands its fate to `report`, which narrows the interval or repeats the size. One probe is in
 * flight at a time, and repeated time-outs drop the size to the minimum.
 */
#include "path_mtu.hpp"

#include <algorithm>

namespace kavri::quic::detail {

PathMtuDiscovery::PathMtuDiscovery(bool on, std::size_t ceiling)
    : on_(on && ceiling > kMinMtu), ceiling_(std::max(ceiling, kMinMtu)) {}

void PathMtuDiscovery::start(Time now, std::uint64_t peer_max_datagram_frame, std::uint64_t peer_max_udp_payload) {
  started_ = true;
  if (peer_max_datagram_frame < 2000) {
    on_ = false;
    return;
  }
  ceiling_ = static_cast<std::size_t>(std::min<std::uint64_t>(ceiling_, peer_max_udp_payload));
  restart(now);
}

void PathMtuDiscovery::restart(Time now) {
  done_ = false;
  low_ = mtu_;
  high_ = ceiling_ + 1;
  target_ = 0;
  next(now);
}

// Chooses the next size: the ceiling first (most paths that pass more than the minimum pass
// it all), then halving the interval between what passed and what failed.
void PathMtuDiscovery::next(Time now) {
  fails_ = 0;
  if (low_ >= ceiling_ || high_ - low_ <= kMinStep) {
    done_ = true;
    next_ = low_ >= ceiling_ ? kNever : now + kReprobe;
    return;
  }
  // With 1200 passing and a ceiling of 1452, 1452 is tried first; once it fails, `high_` is 1452
  // and the next target is 1326.
  target_ = high_ == ceiling_ + 1 && target_ == 0 ? ceiling_ : (low_ + high_) / 2;
  next_ = now;
}

std::optional<std::size_t> PathMtuDiscovery::due(Time now) {
  if (!on_ || !started_) return std::nullopt;
  if (done_ && now >= next_) restart(now);  // paths change: look for a larger size now and then
  if (in_flight_ || done_ || now < next_) return std::nullopt;
  if (target_ <= mtu_) {
    done_ = true;
    return std::nullopt;
  }
  return target_;
}

std::uint64_t PathMtuDiscovery::next_probe_id() { return kProbeIdBit | ++seq_; }

void PathMtuDiscovery::probe_sent(std::size_t packet_size) {
  in_flight_ = true;
  sent_size_ = packet_size;
}

void PathMtuDiscovery::give_up(Time now) {
  high_ = target_;
  next(now);
}

bool PathMtuDiscovery::report(std::uint64_t id, bool acked, Time now) {
  if ((id & kProbeIdBit) == 0 || id != (kProbeIdBit | seq_) || !in_flight_) return false;
  in_flight_ = false;
  if (acked) {
    // The packet written may differ in size from the target, so `mtu_` follows the bytes really
    // sent.
    mtu_ = std::max(mtu_, sent_size_);
    low_ = std::max(low_, target_);
    next(now);
  } else if (++fails_ >= kMaxFails) {
    high_ = target_;
    next(now);
  } else {
    next_ = now;
  }
  return true;
}

void PathMtuDiscovery::on_timeouts(std::uint64_t pto_count, Time now) {
  if (!on_ || mtu_ <= kMinMtu || pto_count < kBlackHolePtos) return;
  mtu_ = kMinMtu;
  // A late report on the abandoned probe is now ignored, so it cannot raise `mtu_` again.
  in_flight_ = false;
  done_ = true;
  next_ = now + kBlackHoleCooldown;
}

std::size_t whole_batch_quantum(std::size_t quantum, std::size_t segments, std::size_t packet) {
  std::size_t call = segments * packet;
  if (segments <= 1 || quantum <= call) return quantum;
  // With 10 segments of 1200 bytes, a quantum of 30000 becomes 24000, two full calls.
  return quantum / call * call;
}

PathMtuDiscovery::Time PathMtuDiscovery::wakeup() const { return on_ && !in_flight_ ? next_ : kNever; }

}  // namespace kavri::quic::detail
