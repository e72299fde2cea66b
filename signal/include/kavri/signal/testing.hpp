// Seams for tests only: an extra trusted root for "wss" servers with test certificates and
// shorter keep-alive and limits waits (or a longer flush on drop). Production code never calls these.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kavri::signal::testing {

// PEM certificates trusted in addition to the built-in roots (none removes them).
void set_extra_root_certificates(std::optional<std::string> pem);
// Number of certificates in the built-in root set.
std::size_t builtin_root_count();

// Keep-alive ping period of the write loop (default 25 s).
void set_ping_period(std::chrono::milliseconds period);
// How long the tag inbox waits for the connect-time limits (default 10 s).
void set_tag_limits_wait(std::chrono::milliseconds wait);
// How long a dropped connection may go on writing what was queued before the drop (default 2 s).
void set_drop_flush_limit(std::chrono::milliseconds limit);
void reset();

}  // namespace kavri::signal::testing
