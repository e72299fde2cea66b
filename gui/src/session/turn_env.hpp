// TURN relays named in the environment, read at every session start: KAVRI_TURN_URL (a
// comma-separated list), with time-limited credentials derived from KAVRI_TURN_SECRET (user
// name = expiry in Unix seconds, password = Base64 of HMAC-SHA1 of the user name), or else the
// fixed KAVRI_TURN_USER and KAVRI_TURN_PASS. The secret is only ever used as the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/agent/session.hpp>

namespace kavri::gui {

using agent::TurnServer;

struct TurnCredentials {
  std::string username;
  std::string credential;
};

// Credentials valid until `unix_now` + 3600 (3600 when the clock is before the epoch).
TurnCredentials turn_credentials_from_secret(std::string_view secret, std::int64_t unix_now);
// Base64 (with padding) of HMAC-SHA1(key, message): always 28 characters.
std::string hmac_sha1_base64(std::string_view key, std::string_view message);

// The environment's values as read (unset or not UTF-8: nullopt).
struct TurnEnv {
  std::optional<std::string> url;
  std::optional<std::string> secret;
  std::optional<std::string> user;
  std::optional<std::string> pass;
};
TurnEnv read_turn_env();
// The list for one session start from these values at `unix_now`.
std::vector<TurnServer> turn_servers_from(const TurnEnv& env, std::int64_t unix_now);
// The list from the environment now.
std::vector<TurnServer> turn_servers_from_env();
TurnServer clone_turn_server(const TurnServer& s);

}  // namespace kavri::gui
