// Control stream of a send session: reader task, ticker and the shared event queue.
#include "kavri/agent/send_control.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <kavri/agent/progress.hpp>
#include <kavri/agent/send_stream.hpp>
#include <kavri/runtime/waiters.hpp>

namespace kavri::agent {

// Body bytes held for the receiver's frames: queued ones and the one being read.
struct SendControl::Budget {
  std::mutex m;
  runtime::Waiters room{m};
  std::size_t queued = 0;
  std::size_t reading = 0;
  std::size_t peak = 0;

  void note_locked() { peak = std::max(peak, queued + reading); }
  void reading_to(std::size_t n) {
    std::lock_guard lk(m);
    reading = n;
    note_locked();
  }
  void queued_add(std::size_t n) {
    std::lock_guard lk(m);
    queued += n;
    reading = 0;
    note_locked();
  }
  void queued_sub(std::size_t n) {
    std::lock_guard lk(m);
    queued -= std::min(queued, n);
    room.notify_all_locked();
  }
};

std::uint32_t control_frame_limit(std::uint8_t type) {
  switch (type) {
    case transport::type_of(transport::FrameType::ResumeState):
    case transport::type_of(transport::FrameType::Select):
    case transport::type_of(transport::FrameType::FecNack):
      return transport::kMaxFrameBody;
    default:
      return kSmallControlFrameBody;
  }
}

namespace {

constexpr std::size_t kReadPiece = 64u << 10;

// One frame, its body grown only as its bytes arrive, after room for it in the budget.
runtime::Task<Result<transport::Frame>> read_bounded_frame(transport::ByteReader& r, SendControl::Budget& budget) {
  std::array<std::uint8_t, transport::kFrameHeaderSize> header{};
  if (auto ok = co_await transport::read_exact(r, header); !ok) co_return std::unexpected(std::move(ok).error());
  auto len = transport::decode_frame_header(header);
  if (!len) co_return std::unexpected(std::move(len).error());
  if (*len > control_frame_limit(header[0]))
    co_return fail("{} frame of type {}: {} bytes, at most {}", kOversizedControlFrame, header[0], *len,
                   control_frame_limit(header[0]));
  const std::size_t want = *len;
  auto has_room = [&budget, want] {
    return budget.queued == 0 || budget.queued + want <= kControlQueueBytes;
  };
  co_await budget.room.async_wait(has_room, boost::asio::use_awaitable);
  transport::Frame f;
  f.type = header[0];
  while (f.body.size() < want) {
    const std::size_t at = f.body.size();
    const std::size_t n = std::min(kReadPiece, want - at);
    f.body.resize(at + n);
    budget.reading_to(f.body.size());
    if (auto ok = co_await transport::read_exact(r, std::span(f.body).subspan(at, n)); !ok)
      co_return std::unexpected(std::move(ok).error());
  }
  co_return f;
}

runtime::Task<void> control_reader(std::shared_ptr<transport::RecvHalf> recv, runtime::Sender<ControlEvent> tx,
                                   std::shared_ptr<SendControl::Budget> budget) {
  RecvHalfReader reader(*recv);
  while (true) {
    auto f = co_await read_bounded_frame(reader, *budget);
    ControlEvent ev;
    if (!f) {
      budget->reading_to(0);
      ev.kind = ControlEvent::Kind::kClosed;
      ev.error = f.error().message;
      (void)tx.try_send(std::move(ev));
      co_return;
    }
    ev.kind = ControlEvent::Kind::kFrame;
    budget->queued_add(f->body.size());
    ev.frame = std::move(*f);
    // Waits while the queue is full: the stream's flow control then holds the receiver back.
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

runtime::Task<void> control_timer(runtime::TaskClockPtr clock, runtime::Sender<ControlEvent> tx, ControlTimer reason,
                                  std::uint64_t seq, runtime::Clock::time_point at) {
  co_await clock->sleep_until(at);
  ControlEvent ev;
  ev.kind = ControlEvent::Kind::kTimer;
  ev.timer = reason;
  ev.timer_seq = seq;
  (void)co_await tx.send(std::move(ev));
}

runtime::Task<void> subflow_watch(transport::PeerConnPtr conn, runtime::Sender<ControlEvent> tx) {
  std::size_t seen = conn->subflow_count();
  while (true) {
    co_await conn->subflow_change(seen);
    const std::size_t n = conn->subflow_count();
    if (n == seen) co_return;  // the connection closed
    seen = n;
    ControlEvent ev;
    ev.kind = ControlEvent::Kind::kSubflows;
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

// The first event lets the session look at what was set before the watcher started.
runtime::Task<void> progress_watch(SharedProgress p, runtime::Sender<ControlEvent> tx) {
  while (true) {
    const std::uint64_t seen = p->changed.generation();
    ControlEvent ev;
    ev.kind = ControlEvent::Kind::kProgress;
    if (!co_await tx.send(std::move(ev))) co_return;
    co_await p->changed.wait_until(seen, std::nullopt);
  }
}

}  // namespace

SendControl::SendControl(const runtime::Executor& ex, transport::SendHalfPtr send, transport::RecvHalfPtr recv,
                         runtime::TaskClockPtr clock)
    : send_(std::move(send)),
      budget_(std::make_shared<Budget>()),
      ch_(runtime::bounded_channel<ControlEvent>(kControlQueueRoom)),
      ex_(ex),
      clock_(clock ? std::move(clock) : runtime::machine_clock()) {
  std::shared_ptr<transport::RecvHalf> r(std::move(recv));
  reader_ = runtime::spawn(ex, control_reader(std::move(r), ch_.first, budget_));
}

SendControl::~SendControl() { stop(); }

void SendControl::stop() {
  reader_.abort();
  timer_task_.abort();
  if (subflow_watch_) subflow_watch_->abort();
  if (progress_watch_) progress_watch_->abort();
}

void SendControl::wake_by(ControlTimer reason, runtime::Clock::time_point at) {
  if (timer_ && timer_->first == reason && timer_->second <= at) return;
  timer_task_.abort();
  timer_.emplace(reason, at);
  timer_task_ = runtime::spawn(ex_, control_timer(clock_, ch_.first, reason, ++timer_seq_, at));
}

void SendControl::clear_timer() {
  timer_task_.abort();
  timer_.reset();
  ++timer_seq_;  // an expiry already queued is stale now
}

void SendControl::watch_subflows(transport::PeerConnPtr conn) {
  if (subflow_watch_) return;
  subflow_watch_ = runtime::spawn(ex_, subflow_watch(std::move(conn), ch_.first));
}

void SendControl::watch_progress(SharedProgress progress) {
  if (progress_watch_) return;
  progress_watch_ = runtime::spawn(ex_, progress_watch(std::move(progress), ch_.first));
}

runtime::Task<Result<void>> SendControl::write_frame(transport::FrameType type, std::span<const std::uint8_t> body) {
  SendHalfWriter w(*send_);
  co_return co_await transport::write_frame(w, static_cast<std::uint8_t>(type), body);
}

runtime::Task<Result<void>> SendControl::finish() { co_return co_await send_->finish(); }

std::size_t SendControl::buffered_bytes() const {
  std::lock_guard lk(budget_->m);
  return budget_->queued + budget_->reading;
}

std::size_t SendControl::buffered_peak() const {
  std::lock_guard lk(budget_->m);
  return budget_->peak;
}

runtime::Task<ControlEvent> SendControl::next() {
  if (closed_) {
    ControlEvent ev;
    ev.kind = ControlEvent::Kind::kClosed;
    ev.error = *closed_;
    co_return ev;
  }
  while (true) {
    auto r = co_await ch_.second.recv();
    if (!r) {  // cannot happen while this object holds a sender; treat as closed
      closed_ = r.error().message;
      ControlEvent ev;
      ev.kind = ControlEvent::Kind::kClosed;
      ev.error = *closed_;
      co_return ev;
    }
    if (r->kind == ControlEvent::Kind::kTimer) {
      if (r->timer_seq != timer_seq_) continue;  // replaced or cleared after it went off
      timer_.reset();
    }
    if (r->kind == ControlEvent::Kind::kFrame) budget_->queued_sub(r->frame.body.size());
    if (r->kind == ControlEvent::Kind::kClosed) closed_ = r->error;
    co_return std::move(*r);
  }
}

}  // namespace kavri::agent
