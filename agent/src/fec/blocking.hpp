// Blocking steps that survive the abort of the task awaiting them. Aborting a task while it
// awaits spawn_blocking directly lets the cancellation reach the blocking pool's thread, where
// it ends the process; here the step runs in a task of its own that nobody aborts, and only
// the wait for its result is cancelled. A step already running completes and its result is
// dropped.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <type_traits>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::agent::detail {

// Counts the steps still running for one owner, so that it can wait for them before it ends:
// a step left running when the runtime itself is dropped would meet the same cancellation.
class BlockingSteps {
  struct Count {
    std::mutex m;
    runtime::Waiters idle{m};  // rung when the last running step ends
    int running = 0;
  };

 public:
  struct Token {
    std::shared_ptr<Count> c;
    explicit Token(std::shared_ptr<Count> count) : c(std::move(count)) {
      std::lock_guard lk(c->m);
      ++c->running;
    }
    Token(Token&& o) noexcept : c(std::move(o.c)) {}
    Token(const Token&) = delete;
    ~Token() {
      if (!c) return;
      std::lock_guard lk(c->m);
      if (--c->running == 0) c->idle.notify_all_locked();
    }
  };
  Token token() const { return Token(count_); }
  // Returns once no step is running.
  runtime::Task<void> drain() const {
    auto c = count_;
    auto idle = [c] { return c->running == 0; };
    while (true) {
      {
        std::lock_guard lk(c->m);
        if (idle()) co_return;
      }
      co_await c->idle.async_wait(idle, boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

template <class R>
runtime::Task<void> blocking_step(std::function<R()> f, runtime::OneShotSender<Result<R>> tx,
                                  std::optional<BlockingSteps::Token> token) {
  std::optional<Result<R>> out;
  try {
    out.emplace(std::in_place, co_await runtime::spawn_blocking(std::move(f)));
  } catch (const std::exception& e) {
    out.emplace(fail("{}", e.what()));
  } catch (...) {
    out.emplace(fail("unknown failure"));
  }
  (void)tx.send(std::move(*out));
  token.reset();
}

// f's result, or why the step did not complete (its exception's text). `steps`, when given,
// counts the step until it has run.
template <class F>
runtime::Task<Result<std::invoke_result_t<F>>> run_blocking(F f, const BlockingSteps* steps = nullptr) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = runtime::oneshot<Result<R>>();
  std::optional<BlockingSteps::Token> token;
  if (steps != nullptr) token.emplace(steps->token());
  runtime::spawn(ex, blocking_step<R>(std::function<R()>(std::move(f)), std::move(tx), std::move(token)));
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

}  // namespace kavri::agent::detail
