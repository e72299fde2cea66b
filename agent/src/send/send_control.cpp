// Control stream of a send session: reader task, ticker and the shared event queue.
#include "kavri/agent/send_control.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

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
  switch (static_cast<transport::FrameType>(type)) {
    case transport::FrameType::ResumeState:
    case transport::FrameType::Select:
    case transport::FrameType::FecNack:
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

runtime::Task<void> control_ticker(runtime::Sender<ControlEvent> tx, std::shared_ptr<std::atomic<bool>> queued) {
  while (true) {
    co_await runtime::sleep(kControlTick);
    if (queued->exchange(true)) continue;  // a tick is still waiting: skip this one
    ControlEvent ev;
    ev.kind = ControlEvent::Kind::kTick;
    if (!tx.try_send(std::move(ev))) {
      if (tx.is_closed()) co_return;
      queued->store(false);  // the queue is full: this tick is skipped, the next one goes in
    }
  }
}

}  // namespace

SendControl::SendControl(const runtime::Executor& ex, transport::SendHalfPtr send, transport::RecvHalfPtr recv)
    : send_(std::move(send)),
      budget_(std::make_shared<Budget>()),
      ch_(runtime::bounded_channel<ControlEvent>(kControlQueueRoom)),
      tick_queued_(std::make_shared<std::atomic<bool>>(false)) {
  std::shared_ptr<transport::RecvHalf> r(std::move(recv));
  reader_ = runtime::spawn(ex, control_reader(std::move(r), ch_.first, budget_));
  ticker_ = runtime::spawn(ex, control_ticker(ch_.first, tick_queued_));
}

SendControl::~SendControl() { stop(); }

void SendControl::stop() {
  reader_.abort();
  ticker_.abort();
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
  auto r = co_await ch_.second.recv();
  if (!r) {  // cannot happen while this object holds a sender; treat as closed
    closed_ = r.error().message;
    ControlEvent ev;
    ev.kind = ControlEvent::Kind::kClosed;
    ev.error = *closed_;
    co_return ev;
  }
  if (r->kind == ControlEvent::Kind::kTick) tick_queued_->store(false);
  if (r->kind == ControlEvent::Kind::kFrame) budget_->queued_sub(r->frame.body.size());
  if (r->kind == ControlEvent::Kind::kClosed) closed_ = r->error;
  co_return std::move(*r);
}

}  // namespace kavri::agent
