// Blocking steps that survive the abort of the task awaiting them. Aborting a task while it
// awaits spawn_blocking directly lets the cancellation reach the blocking pool's thread, where
// it ends the process; here the step runs in a task of its own that nobody aborts, and only
// the wait for its result is cancelled. A step already running completes and its result is
// dropped.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <type_traits>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"

namespace kavri::agent::detail {

template <class R>
runtime::Task<void> blocking_step(std::function<R()> f, runtime::OneShotSender<Result<R>> tx) {
  std::optional<Result<R>> out;
  try {
    out.emplace(std::in_place, co_await runtime::spawn_blocking(std::move(f)));
  } catch (const std::exception& e) {
    out.emplace(fail("{}", e.what()));
  } catch (...) {
    out.emplace(fail("unknown failure"));
  }
  (void)tx.send(std::move(*out));
}

// f's result, or why the step did not complete (its exception's text).
template <class F>
runtime::Task<Result<std::invoke_result_t<F>>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = runtime::oneshot<Result<R>>();
  runtime::spawn(ex, blocking_step<R>(std::function<R()>(std::move(f)), std::move(tx)));
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(*r);
}

}  // namespace kavri::agent::detail
