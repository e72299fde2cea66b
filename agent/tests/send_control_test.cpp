// The host's control-stream reader over a real QUIC connection on loopback, against a
// receiver that writes more than it should: a frame past its type's limit ends the stream as
// a protocol error before its body is taken, a body is held only as far as its bytes have
// arrived, and frames nobody takes yet stop the reader at the byte budget instead of piling
// up. What the reader holds is read from its own count of buffered bytes.
#include "kavri/agent/send_control.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <kavri/agent/progress.hpp>
#include <kavri/agent/send_stream.hpp>
#include <kavri/runtime/task_clock.hpp>

#include "quic_pair.hpp"
#include "step_clock.hpp"

using namespace kavri;
using namespace kavri::agent;
using runtime::Task;
using transport::FrameType;
using namespace std::chrono_literals;

namespace {

// The host's control stream and the receiver's raw end of it.
struct Link {
  runtime::Runtime rt{4, 4};
  Result<test::QuicPair> pair = test::make_quic_pair(rt);
  runtime::TaskClockPtr clock;
  std::unique_ptr<SendControl> host;
  transport::SendHalfPtr peer_send;
  transport::RecvHalfPtr peer_recv;

  explicit Link(runtime::TaskClockPtr c = nullptr) : clock(std::move(c)) {
    EXPECT_TRUE(pair) << pair.error().message;
    if (!pair) return;
    auto opened = rt.spawn(open(this)).wait();
    EXPECT_TRUE(opened) << opened.error().message;
  }
  ~Link() {
    if (host) host->stop();
    host.reset();
    peer_send.reset();
    peer_recv.reset();
    if (pair) {
      pair->sender.reset();
      pair->receiver.reset();
    }
  }

  static Task<Result<void>> open(Link* l) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto s = co_await l->pair->sender->open_bi();
    if (!s) co_return std::unexpected(s.error());
    l->host = std::make_unique<SendControl>(ex, std::move(s->send), std::move(s->recv), l->clock);
    // A stream is seen by the peer once something was written on it.
    static constexpr std::uint8_t kEmpty[] = {'{', '}'};
    if (auto w = co_await l->host->write_frame(FrameType::Catalog, kEmpty); !w) co_return w;
    auto p = co_await l->pair->receiver->accept_bi();
    if (!p) co_return std::unexpected(p.error());
    l->peer_send = std::move(p->send);
    l->peer_recv = std::move(p->recv);
    co_return Result<void>{};
  }

  // Writes raw bytes as the receiver.
  Result<void> write(std::vector<std::uint8_t> bytes) {
    auto half = peer_send.get();
    return rt.spawn([](transport::SendHalf* h, std::vector<std::uint8_t> b) -> Task<Result<void>> {
                SendHalfWriter w(*h);
                co_return co_await transport::write_all(w, b);
              }(half, std::move(bytes)))
        .wait();
  }

  // The host's next event, within a guard.
  Result<ControlEvent> next_event(std::chrono::seconds guard = 20s) {
    auto* h = host.get();
    return rt.spawn(runtime::with_deadline(guard, [](SendControl* c) -> Task<Result<ControlEvent>> {
                      co_return co_await c->next();
                    }(h)))
        .wait();
  }
};

std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t len) {
  return {type, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

std::vector<std::uint8_t> frame(FrameType type, std::size_t body_len, std::uint8_t fill = ' ') {
  auto out = header(static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(body_len));
  out.resize(out.size() + body_len, fill);
  return out;
}

using transport::type_of;

TEST(SendControl, FramePastItsTypesLimitEndsTheStreamBeforeItsBody) {
  struct Case {
    const char* name;
    FrameType type;
    std::uint32_t len;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"an Ack of 16 MiB", FrameType::Ack, transport::kMaxFrameBody, true},
      {"an Ack one byte past the small limit", FrameType::Ack, kSmallControlFrameBody + 1, true},
      {"a Done of 1 MiB", FrameType::Done, 1u << 20, true},
      {"a ProtoError of 16 MiB", FrameType::ProtoError, transport::kMaxFrameBody, true},
      {"a Hello no receiver writes", FrameType::Hello, transport::kMaxFrameBody, true},
      {"a Catalog no receiver writes", FrameType::Catalog, 1u << 20, true},
      {"an Ack at the small limit", FrameType::Ack, kSmallControlFrameBody, false},
      {"a Select of 1 MiB", FrameType::Select, 1u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    ASSERT_TRUE(l.host);
    // A refused frame's body never comes whole: a reader that waited for it would hang.
    auto bytes = header(type_of(c.type), c.len);
    const std::size_t sent = c.refused ? 4096 : c.len;
    bytes.resize(bytes.size() + sent, ' ');
    ASSERT_TRUE(l.write(bytes));
    auto ev = l.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    if (c.refused) {
      ASSERT_EQ(ev->kind, ControlEvent::Kind::kClosed);
      EXPECT_EQ(ev->error.rfind(kOversizedControlFrame, 0), 0u) << ev->error;
      EXPECT_TRUE(l.host->closed_by_protocol_error());
      EXPECT_EQ(l.host->buffered_peak(), 0u);
    } else {
      ASSERT_EQ(ev->kind, ControlEvent::Kind::kFrame);
      EXPECT_EQ(ev->frame.type, type_of(c.type));
      EXPECT_EQ(ev->frame.body.size(), c.len);
      EXPECT_FALSE(l.host->closed_by_protocol_error());
    }
  }
}

// A header that announces 16 MiB and then 100 KiB of it: the reader holds what came, not
// what was announced.
TEST(SendControl, BodyIsHeldOnlyAsFarAsItsBytesArrived) {
  Link l;
  ASSERT_TRUE(l.host);
  constexpr std::size_t kCame = 100u << 10;
  auto bytes = header(type_of(FrameType::Select), transport::kMaxFrameBody);
  bytes.resize(bytes.size() + kCame, ' ');
  ASSERT_TRUE(l.write(bytes));
  for (int i = 0; i < 2000 && l.host->buffered_bytes() < kCame; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(l.host->buffered_bytes(), kCame);
  EXPECT_LE(l.host->buffered_peak(), kCame + (64u << 10));
}

// 40 MiB of frames the host does not take yet: the reader stops at the budget (the rest waits
// in the connection's flow control, on the receiver's side), and every frame still arrives,
// in order, once the host takes them.
TEST(SendControl, FramesNotYetTakenStopTheReaderAtItsBudget) {
  Link l;
  ASSERT_TRUE(l.host);
  constexpr std::size_t kBody = 256u << 10, kFrames = 160;
  auto half = l.peer_send.get();
  auto writer = l.rt.spawn([](transport::SendHalf* h) -> Task<Result<void>> {
    SendHalfWriter w(*h);
    for (std::size_t i = 0; i < kFrames; ++i) {
      auto f = frame(FrameType::Select, kBody, static_cast<std::uint8_t>('a' + i % 26));
      if (auto r = co_await transport::write_all(w, f); !r) co_return r;
    }
    co_return Result<void>{};
  }(half));
  // Until the reader is full or, without a budget, everything is in.
  for (int i = 0; i < 6000 && l.host->buffered_bytes() < kControlQueueBytes && !writer.is_finished(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_LE(l.host->buffered_peak(), kControlQueueBytes);
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto ev = l.next_event();
    ASSERT_TRUE(ev) << i << ": " << ev.error().message;
    ASSERT_EQ(ev->kind, ControlEvent::Kind::kFrame) << i << ": " << ev->error;
    ASSERT_EQ(ev->frame.body.size(), kBody);
    EXPECT_EQ(ev->frame.body.front(), static_cast<std::uint8_t>('a' + i % 26));
  }
  auto w = writer.wait();
  EXPECT_TRUE(w) << w.error().message;
  EXPECT_LE(l.host->buffered_peak(), kControlQueueBytes);
  EXPECT_LE(l.host->buffered_peak(), 2u << 20);  // of the 40 MiB written
  EXPECT_EQ(l.host->buffered_bytes(), 0u);
}

// The timer goes off when the control's clock reaches it, not before, and as the reason it
// was set with; a frame that comes first is handed out first. A timer of the same reason set
// for later keeps the earlier one; another reason replaces it, as does clearing, and an
// expiry already queued for a replaced timer is never handed out.
TEST(SendControl, TimerGoesOffAtItsTimeWithItsReason) {
  auto clock = std::make_shared<test::StepClock>();
  Link l(clock);
  ASSERT_TRUE(l.host);
  const auto t0 = clock->now();
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  auto expect_frame_next = [&] {
    ASSERT_TRUE(l.write(frame(FrameType::Ack, 8)));
    auto ev = l.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    EXPECT_EQ(ev->kind, ControlEvent::Kind::kFrame) << static_cast<int>(ev->timer);
  };
  auto expect_timer_next = [&](ControlTimer reason) {
    auto ev = l.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    ASSERT_EQ(ev->kind, ControlEvent::Kind::kTimer);
    EXPECT_EQ(ev->timer, reason);
  };

  l.host->wake_by(ControlTimer::kAckWait, at(5));
  clock->set(at(4));
  expect_frame_next();
  clock->set(at(5));
  expect_timer_next(ControlTimer::kAckWait);

  l.host->wake_by(ControlTimer::kAckWait, at(10));
  l.host->wake_by(ControlTimer::kAckWait, at(20));  // kept: the one at 10 s goes off first
  clock->set(at(10));
  expect_timer_next(ControlTimer::kAckWait);
  clock->set(at(20));
  expect_frame_next();  // it went off once, at 10 s

  l.host->wake_by(ControlTimer::kAckWait, at(30));
  l.host->wake_by(ControlTimer::kDoneWait, at(40));  // replaces the one at 30 s
  clock->set(at(35));
  expect_frame_next();
  clock->set(at(40));
  expect_timer_next(ControlTimer::kDoneWait);

  l.host->wake_by(ControlTimer::kResumeWait, at(50));
  l.host->clear_timer();
  clock->set(at(60));
  expect_frame_next();

  // Gone off and perhaps queued already when it is replaced: the expiry is stale.
  l.host->wake_by(ControlTimer::kAckWait, at(70));
  clock->set(at(70));
  l.host->wake_by(ControlTimer::kDoneWait, at(80));
  expect_frame_next();
  clock->set(at(80));
  expect_timer_next(ControlTimer::kDoneWait);
}

// The progress watcher queues one event at once (for what was set before it started) and one
// for each request or address set later.
TEST(SendControl, ProgressRequestsWakeTheControl) {
  Link l;
  ASSERT_TRUE(l.host);
  auto p = make_progress();
  l.host->watch_progress(p);
  auto expect_progress_next = [&] {
    auto ev = l.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    EXPECT_EQ(ev->kind, ControlEvent::Kind::kProgress);
  };
  expect_progress_next();
  progress_request_speedtest(*p);
  expect_progress_next();
  EXPECT_TRUE(p->speedtest_requested.load());
  progress_set_public_ip(*p, "198.51.100.7");
  expect_progress_next();
}

}  // namespace
