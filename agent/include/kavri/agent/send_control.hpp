// The host's control stream of one send session. A reader task turns every frame the
// receiver writes into an event, a ticker adds a 200 ms tick (never more than one queued),
// and the per-file send adds its lanes' exits: all on one bounded queue, so the session and
// the per-file send wait for whichever comes first without ever dropping a frame half read.
// What the receiver can make us hold is bounded: each frame type has a largest body (a frame
// past it ends the stream as a protocol error before its body is read), a body grows only
// as its bytes arrive, and the reader reads no further while the frames already queued
// would pass kControlQueueBytes with the next one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/frame.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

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

// The tick's period. It is the look at what rings no event here: a subflow joining a bonded
// connection, the page's speed-test request and the host's public address; the per-file
// send's deadlines (ResumeState, acknowledgements, Done) are checked on it too.
inline constexpr std::chrono::milliseconds kControlTick{200};

struct ControlEvent {
  enum class Kind : std::uint8_t {
    kFrame,     // a control frame from the receiver
    kClosed,    // the control stream ended or failed to read (`error`)
    kTick,      // kControlTick passed
    kLaneExit,  // a data lane of file `file` ended with `lane_result`
  };
  Kind kind = Kind::kTick;
  transport::Frame frame;
  std::string error;
  std::uint64_t file = 0;
  int lane_result = 0;
};

class SendControl {
 public:
  // Starts the reader and the ticker on `ex`.
  SendControl(const runtime::Executor& ex, transport::SendHalfPtr send, transport::RecvHalfPtr recv);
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
  // Stops the reader and the ticker (also done by the destructor).
  void stop();

  struct Budget;  // the reader's count of held bytes


 private:
  transport::SendHalfPtr send_;
  std::shared_ptr<Budget> budget_;
  std::pair<runtime::Sender<ControlEvent>, runtime::Receiver<ControlEvent>> ch_;
  std::shared_ptr<std::atomic<bool>> tick_queued_;
  runtime::JoinHandle<void> reader_;
  runtime::JoinHandle<void> ticker_;
  std::optional<std::string> closed_;
  std::uint64_t file_seq_ = 0;
};

}  // namespace kavri::agent
