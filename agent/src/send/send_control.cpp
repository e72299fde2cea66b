// Control stream of a send session: reader task, ticker and the shared event queue.
#include "kavri/agent/send_control.hpp"

#include <chrono>

#include <kavri/agent/send_stream.hpp>

namespace kavri::agent {

namespace {

runtime::Task<void> control_reader(std::shared_ptr<transport::RecvHalf> recv, runtime::Sender<ControlEvent> tx) {
  RecvHalfReader reader(*recv);
  while (true) {
    auto f = co_await transport::read_frame(reader);
    ControlEvent ev;
    if (!f) {
      ev.kind = ControlEvent::Kind::kClosed;
      ev.error = f.error().message;
      (void)tx.try_send(std::move(ev));
      co_return;
    }
    ev.kind = ControlEvent::Kind::kFrame;
    ev.frame = std::move(*f);
    // Waits while the queue is full: the stream's flow control then holds the receiver back.
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

runtime::Task<void> control_ticker(runtime::Sender<ControlEvent> tx, std::shared_ptr<std::atomic<bool>> queued) {
  while (true) {
    co_await runtime::sleep(std::chrono::milliseconds(200));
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
      ch_(runtime::bounded_channel<ControlEvent>(kControlQueueRoom)),
      tick_queued_(std::make_shared<std::atomic<bool>>(false)) {
  std::shared_ptr<transport::RecvHalf> r(std::move(recv));
  reader_ = runtime::spawn(ex, control_reader(std::move(r), ch_.first));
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
  if (r->kind == ControlEvent::Kind::kClosed) closed_ = r->error;
  co_return std::move(*r);
}

}  // namespace kavri::agent
