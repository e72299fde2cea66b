// Environment variables: values are trimmed, an empty value counts as unset, and typed
// reads fall back to a default when the value does not parse. `EnvOnce` reads a variable
// the first time it is asked for and keeps that answer for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/runtime/text.hpp"

namespace kavri::runtime {

std::optional<std::string> env_string(const char* name);
std::optional<std::int64_t> env_i64(const char* name);
std::optional<std::uint64_t> env_u64(const char* name);
std::optional<double> env_f64(const char* name);
// "1", "true", "yes", "on" are true; "0", "false", "no", "off" are false (any case).
std::optional<bool> env_bool(const char* name);

inline std::int64_t env_i64_or(const char* name, std::int64_t fallback) { return env_i64(name).value_or(fallback); }
inline std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) { return env_u64(name).value_or(fallback); }
inline double env_f64_or(const char* name, double fallback) { return env_f64(name).value_or(fallback); }
inline bool env_bool_or(const char* name, bool fallback) { return env_bool(name).value_or(fallback); }
inline std::chrono::milliseconds env_ms_or(const char* name, std::chrono::milliseconds fallback) {
  auto v = env_u64(name);
  return v ? std::chrono::milliseconds(static_cast<std::int64_t>(*v)) : fallback;
}

// Parsers used above, exposed for values that come from elsewhere (settings files); they trim
// white space first (trim() is in text.hpp).
std::optional<std::int64_t> parse_i64(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<double> parse_f64(std::string_view s);
std::optional<bool> parse_bool(std::string_view s);

// A value read from the environment once, on first use, then kept.
template <class T>
class EnvOnce {
 public:
  using Reader = T (*)();
  constexpr explicit EnvOnce(Reader r) : reader_(r) {}
  const T& get() const {
    std::call_once(once_, [this] { value_ = reader_(); });
    return *value_;
  }

 private:
  Reader reader_;
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
};

}  // namespace kavri::runtime
