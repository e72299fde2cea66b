// Model-based congestion controller: delivery-rate maximum filter over two probe cycles,
// minimum RTT, a seven-state gain cycle, a loss cap set at the end of lossy rounds and a
// reset on persistent congestion.
#include "kavri/transport/cc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavri::transport {

namespace cc {

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  // 2^64 is the first double above the largest u64.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);  // truncates towards zero
}

double secs_f64(Duration d) {
  auto ns = d.count();
  auto whole = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

}  // namespace cc

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kUnlimited : r;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kUnlimited : r;
}

std::uint64_t scale(std::uint64_t v, double f) { return cc::saturating_u64(static_cast<double>(v) * f); }

}  // namespace

double bbr_gain(BbrState s) {
  switch (s) {
    case BbrState::kStartup: return 2.77;
    case BbrState::kDrain: return 1.0;
    case BbrState::kProbeDown: return 0.9;
    case BbrState::kCruise: return 1.0;
    case BbrState::kRefill: return 1.0;
    case BbrState::kProbeUp: return 1.25;
    case BbrState::kProbeRtt: return 0.5;
  }
  return 1.0;
}

const char* bbr_state_name(BbrState s) {
  switch (s) {
    case BbrState::kStartup: return "Startup";
    case BbrState::kDrain: return "Drain";
    case BbrState::kProbeDown: return "ProbeDown";
    case BbrState::kCruise: return "Cruise";
    case BbrState::kRefill: return "Refill";
    case BbrState::kProbeUp: return "ProbeUp";
    case BbrState::kProbeRtt: return "ProbeRtt";
  }
  return "?";
}

BbrLikeController::BbrLikeController(std::uint16_t mtu) { m_.mss = mtu; }

std::uint64_t BbrLikeController::bandwidth() const { return std::max(m_.bw_prev, m_.bw_cur); }

std::optional<std::uint64_t> BbrLikeController::bdp() const {
  std::uint64_t bw = bandwidth();
  if (!m_.min_rtt || bw == 0) return std::nullopt;
  return cc::saturating_u64(static_cast<double>(bw) * cc::secs_f64(*m_.min_rtt));
}

void BbrLikeController::on_packet_sent(cc::Instant now, std::uint64_t bytes, std::uint64_t packet_number) {
  m_.last_sent_pn = packet_number;
  m_.prev_total_sent = m_.total_sent;
  m_.total_sent = sat_add(m_.total_sent, bytes);
  m_.prev_send_time = m_.last_send_time;
  m_.last_send_time = now;
}

void BbrLikeController::on_ack(cc::Instant now, cc::Instant, std::uint64_t bytes, bool app_limited,
                               const RttEstimates& rtt) {
  m_.acked_in_round = sat_add(m_.acked_in_round, bytes);
  m_.prev_ack_time = m_.last_ack_time;
  m_.last_ack_time = now;

  // Delivery-rate sample: the slower of how fast the last bytes left and how fast acks come.
  if (m_.prev_send_time) {
    std::uint64_t send_rate = kUnlimited;
    if (m_.last_send_time && *m_.last_send_time > *m_.prev_send_time) {
      double dt = cc::secs_f64(*m_.last_send_time - *m_.prev_send_time);
      send_rate = cc::saturating_u64(static_cast<double>(m_.total_sent - m_.prev_total_sent) / dt);
    }
    if (m_.prev_ack_time && now > *m_.prev_ack_time) {
      double dt = cc::secs_f64(now - *m_.prev_ack_time);
      std::uint64_t ack_rate = cc::saturating_u64(static_cast<double>(bytes) / dt);
      std::uint64_t sample = std::min(ack_rate, send_rate);
      if (!app_limited && sample != 0 && sample != kUnlimited && sample > m_.bw_cur) m_.bw_cur = sample;
    }
  }

  // The window falls to the target at once and grows towards it by at most the acked bytes.
  std::uint64_t base = bdp().value_or(kBbrInitialWindow);
  std::uint64_t target = std::max(scale(base, bbr_gain(m_.state)), sat_mul(4, m_.mss));
  if (target < m_.cwnd) {
    m_.cwnd = target;
  } else {
    m_.cwnd = std::min(sat_add(m_.cwnd, bytes), target);
  }

  if (!m_.min_rtt || rtt.min < *m_.min_rtt) {
    m_.min_rtt = rtt.min;
    m_.min_rtt_stamp = now;
  }

  // A clock that runs backwards never qualifies; exactly the interval is not enough.
  if (m_.state != BbrState::kProbeRtt && m_.min_rtt_stamp && now > *m_.min_rtt_stamp &&
      now - *m_.min_rtt_stamp > kBbrProbeRttInterval) {
    m_.state = BbrState::kProbeRtt;
    m_.probe_rtt_until = now + std::max(*m_.min_rtt, kBbrProbeRttMin);
  }
}

void BbrLikeController::enter_probe_down(cc::Instant now) {
  m_.state = BbrState::kProbeDown;
  m_.cruise_until = now + kBbrCruiseLength;
  m_.bw_prev = m_.bw_cur;
  m_.bw_cur = 0;
}

void BbrLikeController::on_end_acks(cc::Instant now, std::uint64_t in_flight, bool,
                                    std::optional<std::uint64_t> largest_packet_num_acked) {
  if (!largest_packet_num_acked || *largest_packet_num_acked < m_.round_end_pn) return;

  const std::uint64_t min_window = sat_mul(4, m_.mss);
  const auto bdp_now = bdp();
  if (m_.loss_in_round) {
    std::uint64_t floor = bdp_now.value_or(min_window);
    std::uint64_t base = m_.loss_cap ? *m_.loss_cap : (bdp_now ? sat_mul(2, *bdp_now) : sat_mul(8, m_.mss));
    m_.loss_cap = std::max({scale(base, kBbrLossCapFactor), floor, min_window});
  }

  bool high_loss = false;
  if (m_.acked_in_round > 0) {
    double total = static_cast<double>(m_.acked_in_round) + static_cast<double>(m_.lost_in_round);
    high_loss = static_cast<double>(m_.lost_in_round) / total > kBbrLossThreshold;
  }

  const std::uint64_t bw = bandwidth();
  switch (m_.state) {
    case BbrState::kStartup:
      if (bw > sat_add(m_.full_bw, m_.full_bw / 4)) {
        m_.full_bw = bw;
        m_.full_bw_count = 0;
      } else {
        m_.full_bw_count += 1;
        if (m_.full_bw_count >= kBbrStartupPlateauRounds) m_.state = BbrState::kDrain;
      }
      if (m_.state == BbrState::kStartup && high_loss && bw > 0 && m_.min_rtt) m_.state = BbrState::kDrain;
      break;
    case BbrState::kDrain:
      if (bdp_now && in_flight <= *bdp_now) enter_probe_down(now);
      break;
    case BbrState::kProbeDown:
      if (bdp_now && in_flight <= scale(*bdp_now, 0.9)) m_.state = BbrState::kCruise;
      break;
    case BbrState::kCruise:
      if (m_.cruise_until && now >= *m_.cruise_until) {
        m_.state = BbrState::kRefill;
        m_.probe_rounds = 0;
      }
      break;
    case BbrState::kRefill:
      m_.state = BbrState::kProbeUp;
      m_.probe_rounds = 0;
      break;
    case BbrState::kProbeUp:
      m_.probe_rounds += 1;
      if (m_.probe_rounds >= kBbrProbeUpRounds || high_loss) {
        if (!high_loss && bdp_now && m_.loss_cap) {
          m_.loss_cap = std::max(*m_.loss_cap, scale(*bdp_now, kBbrCapRaiseFactor));
        }
        enter_probe_down(now);
      }
      break;
    case BbrState::kProbeRtt:
      if (m_.probe_rtt_until && now >= *m_.probe_rtt_until) {
        m_.probe_rtt_until.reset();
        m_.min_rtt_stamp = now;
        enter_probe_down(now);
      }
      break;
  }

  m_.loss_in_round = false;
  m_.acked_in_round = 0;
  m_.lost_in_round = 0;
  m_.round_end_pn = m_.last_sent_pn;
}

void BbrLikeController::on_congestion_event(cc::Instant, cc::Instant, bool is_persistent_congestion,
                                            std::uint64_t lost_bytes) {
  m_.lost_in_round = sat_add(m_.lost_in_round, lost_bytes);
  m_.loss_in_round = true;
  if (is_persistent_congestion) {
    // Bandwidth filter, min RTT and the times survive: the path is the same path.
    m_.cwnd = sat_mul(4, m_.mss);
    m_.loss_cap.reset();
    m_.full_bw = 0;
    m_.full_bw_count = 0;
    m_.state = BbrState::kStartup;
  }
}

void BbrLikeController::on_mtu_update(std::uint16_t new_mtu) { m_.mss = new_mtu; }

std::uint64_t BbrLikeController::window() const {
  std::uint64_t w = m_.cwnd;
  if (m_.loss_cap && *m_.loss_cap < w) w = *m_.loss_cap;
  return std::max(w, sat_mul(4, m_.mss));
}

CongestionMetrics BbrLikeController::metrics() const {
  CongestionMetrics out;
  out.congestion_window = window();
  out.ssthresh = m_.loss_cap;
  out.pacing_rate_bps = sat_mul(8, bandwidth());
  return out;
}

std::unique_ptr<CongestionController> BbrLikeController::clone_box() const {
  return std::make_unique<BbrLikeController>(m_);
}

std::unique_ptr<CongestionController> BbrLikeFactory::build(cc::Instant, std::uint16_t current_mtu) const {
  return std::make_unique<BbrLikeController>(current_mtu);
}

}  // namespace kavri::transport
