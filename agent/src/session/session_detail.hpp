// Helpers shared by the session layer's sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/agent/session.hpp"

namespace kavri::agent::detail {

struct Waited {
  enum Kind { Event, Closed, Timeout } kind = Timeout;
  std::optional<signal::SignalEvent> event;
};
// The next event of `conn`, raced against `limit` on the session clock.
runtime::Task<Waited> next_event_within(signal::SignalConn& conn, SessionClock& clock,
                                        std::chrono::steady_clock::duration limit);
signal::SignalRole role_of(std::uint8_t role);

// A port number from a setting: decimal digits, an optional '+' and spaces around them; 0 when
// unset or not a port.
std::uint16_t port_from(std::optional<std::string_view> value);

inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace kavri::agent::detail
