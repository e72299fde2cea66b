// Helpers shared by the session layer's sources.
#pragma once

#include <optional>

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

}  // namespace kavri::agent::detail
