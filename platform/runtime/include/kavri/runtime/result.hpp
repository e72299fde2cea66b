// Failures are values: every fallible step returns Result<T>, whose Error carries a
// message prefixed by the step that failed ("send hello: connection reset") and a kind
// that code may act on. Code decides by the kind, never by the message: the message is
// for people and may change.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavri {

// What went wrong, as far as a caller may need to tell failures apart.
enum class ErrorKind : std::uint8_t {
  kOther,      // nothing a caller acts on
  kTimedOut,   // a deadline passed before the step finished
  kNotFound,   // the file or entry asked for does not exist
  kClosed,     // the link, stream or socket is closed
  kCancelled,  // stopped on request (a pause, a shutdown)
  kAborted,    // the task running the step was aborted (through its handle, or the runtime ended)
  kUnreachable,  // the server or peer could not be reached (name lookup, connect, TLS set-up)
  kNoAnswer,     // the server took the connection but did not answer, or stopped answering
  kDenied,       // credentials or rights were refused (by a server, or the local system)
  kNoSpace,      // the disk or the quota is full
  kReadOnly,     // the file system takes no writes
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

  // Prefixes the failing step: Error("timed out").context("connect") -> "connect: timed out".
  // The kind stays.
  [[nodiscard]] Error context(std::string_view step) const& {
    return Error(kind, fmt::format("{}: {}", step, message));
  }
  [[nodiscard]] Error context(std::string_view step) && {
    message = fmt::format("{}: {}", step, message);
    return std::move(*this);
  }

  bool is(ErrorKind k) const noexcept { return kind == k; }
  const std::string& what() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the error side of a Result: `return fail("bad frame type {}", t);`
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
// The same with a kind: `return fail(ErrorKind::kTimedOut, "timed out after {} ms", ms);`
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Whether `r` failed with an error of kind `k`.
template <class T>
[[nodiscard]] bool failed_with(const Result<T>& r, ErrorKind k) {
  return !r && r.error().kind == k;
}

// Adds a step prefix to the error of a result, leaving a value untouched.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string_view step) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(step));
  return r;
}

}  // namespace kavri

// Propagates an error from an expression yielding an std::expected; evaluates to the value.
#define KAVRI_TRY(expr)                                                   \
  ({                                                                     \
    auto&& kavri_try_r_ = (expr);                                        \
    if (!kavri_try_r_) return ::std::unexpected(std::move(kavri_try_r_).error()); \
    std::move(kavri_try_r_).value();                                     \
  })
// The same inside a coroutine (a Task returning a Result), as a statement: the error leaves by
// co_return, a value is dropped. A statement, not an expression: g++ 12 cannot compile a
// co_await inside a statement expression.
#define KAVRI_CO_TRY(expr)                                                    \
  do {                                                                        \
    if (auto&& kavri_co_try_r_ = (expr); !kavri_co_try_r_)                    \
      co_return ::std::unexpected(std::move(kavri_co_try_r_).error());        \
  } while (0)
