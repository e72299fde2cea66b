// The host's control stream of one send session. A reader task turns every frame the
// receiver writes into an event; the per-file send adds its lanes' exits, the control's one
// timer (set with a reason) adds its expiry, and watchers add a subflow joining the
// connection and a request or address the shared progress has for the receiver: all on one
// bounded queue, so the session and the per-file send wait for whichever comes first without
// ever dropping a frame half read.
// What the receiver can make us hold is bounded: each frame type has a largest body (a frame
// past it ends the stream as a protocol error before its body is read), a body grows only
// as its bytes arrive, and the reader reads no further while the frames already queued
// would pass kControlQueueBytes with the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <kavri/agent/lane_result.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/transport/frame.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

struct TransferProgress;

// Events waiting to be handled at most; the reader stops reading the stream while it is full.
inline constexpr std::size_t kControlQueueRoom = 1024;
// Frame body bytes the queue holds at most before the reader waits (one frame larger than
// this is still taken in alone).
inline constexpr std::size_t kControlQueueBytes = 1u << 20;
// Largest body of the small frames a receiver writes (Ack, Done, ProtoError, PeerInfo,
// SpeedTest) and of the frames it has no business writing to a sender at all. ResumeState,
// Select and FecNack may use the whole 16 MiB a frame can carry.
inline constexpr std::uint32_t kSmallControlFrameBody = 64u << 10;
// The largest body accepted from a receiver for a frame `type`.
std::uint32_t control_frame_limit(std::uint8_t type);
// The error that ends the stream on a frame past its limit starts with this.
inline constexpr const char* kOversizedControlFrame = "invalid frame: oversized";

// What the per-file send waits for when its timer goes off.
enum class ControlTimer : std::uint8_t {
  kResumeWait,  // the receiver's ResumeState
  kAckWait,     // an acknowledgement of the chunks written
  kDoneWait,    // the receiver's Done once every chunk was acknowledged
};

struct ControlEvent {
  enum class Kind : std::uint8_t {
    kFrame,     // a control frame from the receiver
    kClosed,    // the control stream ended or failed to read (`error`)
    kTimer,     // the timer set with wake_by() went off (`timer` says why)
    kLaneExit,  // a data lane of file `file` ended with `lane_result`
    kSubflows,  // the connection's subflow count changed
    kProgress,  // the shared progress may hold a speed-test request or our address
  };
  Kind kind = Kind::kFrame;
  transport::Frame frame;
  std::string error;
  std::uint64_t file = 0;
  LaneResult lane_result = LaneResult::kDone;
  ControlTimer timer = ControlTimer::kResumeWait;
  std::uint64_t timer_seq = 0;  // which setting of the timer went off
};

class SendControl {
 public:
  // Starts the reader on `ex`; the timer runs on `clock` (the machine's when null).
  SendControl(const runtime::Executor& ex, transport::SendHalfPtr send, transport::RecvHalfPtr recv,
              runtime::TaskClockPtr clock = nullptr);
  ~SendControl();
  SendControl(const SendControl&) = delete;
  SendControl& operator=(const SendControl&) = delete;

  runtime::Task<Result<void>> write_frame(transport::FrameType type, std::span<const std::uint8_t> body);
  runtime::Task<Result<void>> finish();
  // The next event. Once the stream has closed, every later call yields kClosed at once.
  runtime::Task<ControlEvent> next();
  // The closing error once seen.
  const std::optional<std::string>& closed_error() const { return closed_; }
  // True when the stream was ended because the receiver broke the framing (a frame past its
  // type's limit): a protocol error rather than the receiver going away.
  bool closed_by_protocol_error() const {
    return closed_ && closed_->rfind(kOversizedControlFrame, 0) == 0;
  }
  // Frame body bytes read from the receiver and not yet handed out by next(), the frame
  // being read included; and the most that was ever held at once.
  std::size_t buffered_bytes() const;
  std::size_t buffered_peak() const;
  // A sender of events (for the lanes' exits of one file).
  runtime::Sender<ControlEvent> sender() const { return ch_.first; }
  // A fresh number for the next file, so exits of an earlier file's lanes are told apart.
  std::uint64_t next_file_seq() { return ++file_seq_; }

  // The one timer: at `at` on the timer's clock, next() yields a kTimer event of `reason`.
  // A timer of the same reason already set to go off no later is kept; any other is
  // replaced. A timer that went off, or was cleared, is unset.
  void wake_by(ControlTimer reason, runtime::Clock::time_point at);
  void clear_timer();
  const runtime::TaskClockPtr& clock() const { return clock_; }

  // Starts (once) a watcher that queues kSubflows each time `conn`'s subflow count changes.
  void watch_subflows(transport::PeerConnPtr conn);
  // Starts (once) a watcher that queues kProgress at once and each time `progress` rings
  // its change wake-up.
  void watch_progress(std::shared_ptr<TransferProgress> progress);

  // Stops the reader, the timer and the watchers (also done by the destructor).
  void stop();

  struct Budget;  // the reader's count of held bytes


 private:
  transport::SendHalfPtr send_;
  std::shared_ptr<Budget> budget_;
  std::pair<runtime::Sender<ControlEvent>, runtime::Receiver<ControlEvent>> ch_;
  runtime::Executor ex_;
  runtime::TaskClockPtr clock_;
  runtime::JoinHandle<void> reader_;
  runtime::JoinHandle<void> timer_task_;
  std::optional<std::pair<ControlTimer, runtime::Clock::time_point>> timer_;
  std::uint64_t timer_seq_ = 0;
  std::optional<runtime::JoinHandle<void>> subflow_watch_;
  std::optional<runtime::JoinHandle<void>> progress_watch_;
  std::optional<std::string> closed_;
  std::uint64_t file_seq_ = 0;
};

}  // namespace kavri::agent
