// Fatal errors. Where the code needs a mutex-guarded value, an exception escaping the
// section that holds the lock leaves the value half-changed: the process ends there, with
// the exception's message on standard error, instead of going on with broken state. The
// rule lives here once: sections run through `locked`, and the process's terminate handler
// writes the message.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace kavri::runtime {

// Makes std::terminate write "[fatal] <what>" to standard error before it aborts. Called
// once at program start; later calls change nothing.
void install_fatal_handler();

// Runs `f` with `m` held. An exception leaving `f` ends the process (the section is
// noexcept, so std::terminate runs with the exception's message).
template <class M, class F>
decltype(auto) locked(M& m, F&& f) noexcept {
  std::lock_guard lk(m);
  return std::forward<F>(f)();
}

}  // namespace kavri::runtime
