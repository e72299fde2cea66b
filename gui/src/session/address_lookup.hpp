// This machine's public address and the place names of both ends, for the peer speed-test
// window and the progress record. Every network step runs as a task with a 6 s time-out;
// every failure leaves its value empty. The bearer token of the location request goes only to
// a loopback host (http or https), or over https to a built-in service host or one listed in
// KAVRI_SIGNAL_TRUSTED_HOSTS; the address in the query is checked to be an IP address and
// percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/agent/progress.hpp>
#include <kavri/runtime/runtime.hpp>

#include "session/session_control.hpp"
#include "session/session_types.hpp"

namespace kavri::gui {

// The service's API base from the signalling URL ("ws://localhost:8080/ws" →
// "http://localhost:8080"), or none when the host may not receive the bearer token.
// `trusted` is the KAVRI_SIGNAL_TRUSTED_HOSTS list (trimmed, lower-cased).
std::optional<std::string> api_base_for(std::string_view signal_url, const std::vector<std::string>& trusted);
// The same with the environment's list.
std::optional<std::string> api_base_from_signal_url(std::string_view signal_url);

// The text when it parses completely as an IPv4 or IPv6 address, in its standard form.
std::optional<std::string> parse_ip_text(std::string_view text);
// The location URL for `ip` (none when `ip` is no IP address).
std::optional<std::string> geo_url(std::string_view api_base, std::string_view ip);
// The place text of a location answer: "city, country", or the country alone; none without a
// country string.
std::optional<std::string> place_from_geo_body(std::string_view body);

// Where the public-address request goes (plain-text echo of the caller's address).
inline constexpr const char* kPublicIpUrl = "https://api.ipify.org";
inline constexpr std::chrono::seconds kLookupTimeout{6};

// The lookups; `echo_url` and the token source are seams for tests.
runtime::Task<std::optional<std::string>> fetch_public_ip(std::string echo_url = kPublicIpUrl);
runtime::Task<std::optional<std::string>> geo_lookup(std::optional<std::string> api_base, std::string ip);
runtime::Task<void> address_lookup_task(std::optional<std::string> api_base, TextCell own_ip, TextCell own_place,
                                        TextCell peer_place, std::optional<std::string> peer_ip);
// Looks up this machine's address and stores it in the progress record.
runtime::Task<void> public_ip_task(agent::SharedProgress progress);

// Opens the peer speed-test window's record and starts the lookups (the receive page's speed-
// test control calls it after raising the progress record's request flag).
void start_ip_lookup(SessionHost& host);

}  // namespace kavri::gui
