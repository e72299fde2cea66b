// The wall clock as Unix time: whole seconds or milliseconds since 1970-01-01 00:00 UTC.
// A clock set before 1970 reads as 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace kavri::runtime {

inline std::int64_t unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::int64_t>(s.count());
}

inline std::int64_t unix_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::int64_t>(ms.count());
}

}  // namespace kavri::runtime
