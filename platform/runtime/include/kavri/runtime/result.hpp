// Failures are values: every fallible step returns Result<T>, whose Error carries a
// message prefixed by the step that failed ("send hello: connection reset").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavri {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // Prefixes the failing step: Error("timed out").context("connect") -> "connect: timed out".
  [[nodiscard]] Error context(std::string_view step) const& {
    return Error(fmt::format("{}: {}", step, message));
  }
  [[nodiscard]] Error context(std::string_view step) && {
    message = fmt::format("{}: {}", step, message);
    return std::move(*this);
  }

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
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Adds a step prefix to the error of a result, leaving a value untouched.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string_view step) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(step));
  return r;
}

}  // namespace kavri

// Propagates an error from an expression yielding Result<T>; evaluates to the value.
#define KAVRI_TRY(expr)                                                   \
  ({                                                                     \
    auto&& kavri_try_r_ = (expr);                                        \
    if (!kavri_try_r_) return ::std::unexpected(std::move(kavri_try_r_).error()); \
    std::move(kavri_try_r_).value();                                     \
  })
