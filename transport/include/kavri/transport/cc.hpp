// Congestion control of peer QUIC connections: the interface a QUIC connection driver uses to
// talk to a pluggable controller, and the system's own model-based controller behind it.
//
// `BbrLikeController` keeps a two-cycle maximum filter of delivery-rate samples and the
// minimum round-trip time, and steers its window towards the bandwidth-delay product times
// a gain that follows a seven-state cycle. Losses do not shrink the window at once: a round
// with losses sets a loss cap that bounds the window from then on; only persistent
// congestion resets the controller. It is a pure state machine: no clock, no I/O, no
// allocation per event; the driver passes every instant in.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kavri::transport {

namespace cc {
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;
}  // namespace cc

// The connection's round-trip estimates at the moment of an acknowledgement.
struct RttEstimates {
  cc::Duration latest{0};
  cc::Duration smoothed{0};
  cc::Duration min{0};
};

struct CongestionMetrics {
  std::uint64_t congestion_window = 0;
  std::optional<std::uint64_t> ssthresh;
  std::optional<std::uint64_t> pacing_rate_bps;  // bits per second
};

// One controller per connection path, driven by that path's connection driver, one operation
// at a time. The operations follow the order of the driver's controller interface.
class CongestionController {
 public:
  virtual ~CongestionController() = default;
  virtual void on_packet_sent(cc::Instant now, std::uint64_t bytes, std::uint64_t packet_number) = 0;
  // Once per newly acknowledged packet.
  virtual void on_ack(cc::Instant now, cc::Instant sent, std::uint64_t bytes, bool app_limited,
                      const RttEstimates& rtt) = 0;
  // Once per processed ACK frame.
  virtual void on_end_acks(cc::Instant now, std::uint64_t in_flight, bool app_limited,
                           std::optional<std::uint64_t> largest_packet_num_acked) = 0;
  virtual void on_congestion_event(cc::Instant now, cc::Instant sent, bool is_persistent_congestion,
                                   std::uint64_t lost_bytes) = 0;
  virtual void on_mtu_update(std::uint16_t new_mtu) = 0;
  virtual std::uint64_t window() const = 0;
  virtual CongestionMetrics metrics() const = 0;
  virtual std::unique_ptr<CongestionController> clone_box() const = 0;
  virtual std::uint64_t initial_window() const = 0;
  // A pointer to the concrete controller inside a std::any, for the caller to downcast.
  virtual std::any into_any() = 0;
};

// Builds one controller per connection (and per path).
class CongestionControllerFactory {
 public:
  virtual ~CongestionControllerFactory() = default;
  virtual std::unique_ptr<CongestionController> build(cc::Instant now, std::uint16_t current_mtu) const = 0;
};

// The seven states of the probe cycle, by gain index.
enum class BbrState : std::uint8_t { kStartup, kDrain, kProbeDown, kCruise, kRefill, kProbeUp, kProbeRtt };

inline constexpr std::uint64_t kBbrInitialWindow = 38'400;
inline constexpr double kBbrStartupGrowth = 1.25;  // as integer: full_bw + full_bw / 4
inline constexpr std::uint32_t kBbrStartupPlateauRounds = 3;
inline constexpr double kBbrLossThreshold = 0.02;
inline constexpr cc::Duration kBbrCruiseLength = std::chrono::milliseconds(2500);
inline constexpr std::uint32_t kBbrProbeUpRounds = 4;
inline constexpr cc::Duration kBbrProbeRttInterval = std::chrono::seconds(5);  // strictly more than
inline constexpr cc::Duration kBbrProbeRttMin = std::chrono::milliseconds(200);
inline constexpr double kBbrLossCapFactor = 0.7;
inline constexpr double kBbrCapRaiseFactor = 1.25;

// The gain of each state: 2.77, 1.0, 0.9, 1.0, 1.0, 1.25, 0.5.
double bbr_gain(BbrState s);
const char* bbr_state_name(BbrState s);

// Everything the controller knows. Byte counts and rates (bytes per second) are unsigned 64-bit.
struct BbrModel {
  std::optional<std::uint64_t> loss_cap;
  std::optional<cc::Duration> min_rtt;
  std::optional<cc::Instant> min_rtt_stamp;
  std::optional<cc::Instant> probe_rtt_until;
  std::optional<cc::Instant> last_send_time, prev_send_time;
  std::optional<cc::Instant> last_ack_time, prev_ack_time;
  std::optional<cc::Instant> cruise_until;
  std::uint64_t mss = 1200;
  std::uint64_t bw_prev = 0;
  std::uint64_t bw_cur = 0;
  std::uint64_t round_end_pn = 0;
  std::uint64_t last_sent_pn = 0;
  std::uint64_t total_sent = 0, prev_total_sent = 0;
  std::uint64_t acked_in_round = 0, lost_in_round = 0;
  std::uint64_t full_bw = 0;
  std::uint64_t cwnd = kBbrInitialWindow;
  std::uint32_t full_bw_count = 0;
  std::uint32_t probe_rounds = 0;
  bool loss_in_round = false;
  BbrState state = BbrState::kStartup;
};

class BbrLikeController final : public CongestionController {
 public:
  explicit BbrLikeController(std::uint16_t mtu);
  // Resumes from a model (a copy of another controller's, or a prepared one in tests).
  explicit BbrLikeController(const BbrModel& m) : m_(m) {}

  void on_packet_sent(cc::Instant now, std::uint64_t bytes, std::uint64_t packet_number) override;
  void on_ack(cc::Instant now, cc::Instant sent, std::uint64_t bytes, bool app_limited,
              const RttEstimates& rtt) override;
  void on_end_acks(cc::Instant now, std::uint64_t in_flight, bool app_limited,
                   std::optional<std::uint64_t> largest_packet_num_acked) override;
  void on_congestion_event(cc::Instant now, cc::Instant sent, bool is_persistent_congestion,
                           std::uint64_t lost_bytes) override;
  void on_mtu_update(std::uint16_t new_mtu) override;
  std::uint64_t window() const override;
  CongestionMetrics metrics() const override;
  std::unique_ptr<CongestionController> clone_box() const override;
  std::uint64_t initial_window() const override { return kBbrInitialWindow; }
  std::any into_any() override { return this; }

  const BbrModel& model() const { return m_; }
  // max(bw_prev, bw_cur).
  std::uint64_t bandwidth() const;
  // bandwidth × min_rtt, when min_rtt is known and the bandwidth is above 0.
  std::optional<std::uint64_t> bdp() const;

 private:
  void enter_probe_down(cc::Instant now);
  BbrModel m_;
};

class BbrLikeFactory final : public CongestionControllerFactory {
 public:
  std::unique_ptr<CongestionController> build(cc::Instant now, std::uint16_t current_mtu) const override;
};

namespace cc {
// Float to unsigned 64-bit by truncation, saturating at 0 and at the largest value (NaN: 0).
std::uint64_t saturating_u64(double v);
// Seconds of a duration as 64-bit float, whole seconds plus the fraction.
double secs_f64(Duration d);
}  // namespace cc

}  // namespace kavri::transport
