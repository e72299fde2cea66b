// The event queue's race-safe take: an item that arrives while the taker loses a race is
// left in the queue for the next take.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kavri/signal/queue.hpp"

using namespace kavri;
using namespace kavri::signal;

namespace {

struct Outcome {
  bool done = false;
  bool aborted = false;
  std::optional<int> value;
};

// The item arrives and, before the taker resumes, its caller gives up (as when a timer
// wins a race): the taker must leave the item queued.
runtime::Task<Result<int>> cancel_after_wake(int rounds) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = signal::detail::make_queue<int>();
  for (int i = 0; i < rounds; ++i) {
    asio::cancellation_signal sig;
    Outcome out;
    auto on_done = [&out](std::exception_ptr e, std::optional<int> v) {
      out.done = true;
      out.aborted = e != nullptr;
      out.value = v;
    };
    asio::co_spawn(ex, rx.next(), asio::bind_cancellation_slot(sig.slot(), on_done));
    co_await asio::post(ex, asio::use_awaitable);  // the taker parks
    tx.push(i);                                   // its wake-up is queued behind us
    sig.emit(asio::cancellation_type::terminal);  // and its caller gives up first
    while (!out.done) co_await asio::post(ex, asio::use_awaitable);
    if (!out.aborted) co_return fail("round {}: taker took an item after being cancelled", i);
    auto v = rx.try_pop();
    if (!v || *v != i) co_return fail("round {}: item lost", i);
  }
  co_return rounds;
}

runtime::Task<Result<void>> ends_after_senders_gone() {
  auto [tx, rx] = signal::detail::make_queue<int>();
  tx.push(1);
  { auto gone = std::move(tx); }
  auto a = co_await rx.next();
  auto b = co_await rx.next();
  if (a != 1 || b) co_return fail("queue did not drain then end");
  co_return Result<void>{};
}

// A sealed queue refuses pushes but hands out what it held, then ends, while a sender is
// still alive.
runtime::Task<Result<void>> sealed_drains_then_ends() {
  auto [tx, rx] = signal::detail::make_queue<int>();
  auto copy = tx;
  tx.push(1);
  copy.push(2);
  tx.seal();
  if (copy.push(3) || !copy.closed() || !rx.sealed()) co_return fail("push after seal was taken");
  auto a = co_await rx.next();
  auto b = co_await rx.next();
  auto c = co_await rx.next();
  if (a != 1 || b != 2 || c) co_return fail("sealed queue did not drain then end");
  co_return Result<void>{};
}

// A taker that is already waiting wakes when the queue is sealed.
runtime::Task<Result<void>> seal_wakes_a_waiting_taker() {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = signal::detail::make_queue<int>();
  Outcome out;
  asio::co_spawn(ex, rx.next(), [&out](std::exception_ptr e, std::optional<int> v) {
    out.done = true;
    out.aborted = e != nullptr;
    out.value = v;
  });
  co_await asio::post(ex, asio::use_awaitable);  // the taker parks
  tx.seal();
  while (!out.done) co_await asio::post(ex, asio::use_awaitable);
  if (out.aborted || out.value) co_return fail("the waiting taker did not end with none");
  co_return Result<void>{};
}

}  // namespace

TEST(Queue, SealedQueueDrainsThenEnds) {
  runtime::Runtime rt(1, 1);
  auto r = rt.spawn(sealed_drains_then_ends()).wait();
  EXPECT_TRUE(r) << r.error().message;
  r = rt.spawn(seal_wakes_a_waiting_taker()).wait();
  EXPECT_TRUE(r) << r.error().message;
}

TEST(Queue, TakeThatLosesARaceKeepsTheItem) {
  runtime::Runtime rt(2, 1);
  auto r = rt.spawn(cancel_after_wake(50)).wait();
  ASSERT_TRUE(r) << r.error().message;
}

TEST(Queue, DrainsThenEnds) {
  runtime::Runtime rt(1, 1);
  EXPECT_TRUE(rt.spawn(ends_after_senders_gone()).wait());
}

TEST(Queue, PushFailsOnceReceiverGone) {
  auto [tx, rx] = signal::detail::make_queue<int>();
  EXPECT_TRUE(tx.push(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.push(2));
  EXPECT_TRUE(tx.closed());
}
