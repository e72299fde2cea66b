// TURN servers from the environment, with time-limited credentials from a shared secret.
#include "session/turn_env.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>

#include <kavri/core/base64.hpp>
#include "kavri/runtime/knobs.hpp"
#include <kavri/runtime/unix_time.hpp>
#include "kavri/runtime/text.hpp"

namespace kavri::gui {

namespace {

using runtime::trim;
using runtime::valid_utf8;

// Builds the TURN server list from environment values, one entry per listed address, all carrying
// the same user name and credential. turn_servers_from_env reads the values and the clock and
// passes both to turn_servers_from, where a secret that is not blank takes precedence over the
// fixed user and password. Credentials made from the secret expire this many seconds after the
// given time.
constexpr std::int64_t kCredentialLife = 3600;



}  // namespace

std::string hmac_sha1_base64(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  // HMAC sets len to the digest size, 20 bytes for SHA-1, so the unused rest of the larger buffer
  // is not encoded.
  return core::base64_encode(std::span<const std::uint8_t>(out, len));
}

TurnCredentials turn_credentials_from_secret(std::string_view secret, std::int64_t unix_now) {
  // A negative clock counts as zero: -5 gives 3600, while 1000 gives 4600.
  const std::int64_t expiry = unix_now < 0 ? kCredentialLife : unix_now + kCredentialLife;
  TurnCredentials c;
  c.username = std::to_string(expiry);
  // The MAC covers the exact decimal text sent as the user name, so neither can change without the
  // other.
  c.credential = hmac_sha1_base64(trim(secret), c.username);
  return c;
}

TurnEnv read_turn_env() {
  using runtime::Knob;
  return TurnEnv{runtime::knob(Knob::turn_url), runtime::knob(Knob::turn_secret), runtime::knob(Knob::turn_user),
                 runtime::knob(Knob::turn_pass)};
}

std::vector<TurnServer> turn_servers_from(const TurnEnv& env, std::int64_t unix_now) {
  std::vector<TurnServer> out;
  if (!env.url || trim(*env.url).empty()) return out;
  std::string username;
  std::string credential;
  // A blank secret counts as unset and falls through to the fixed pair, where a missing half
  // becomes an empty string.
  if (env.secret && !trim(*env.secret).empty()) {
    auto c = turn_credentials_from_secret(*env.secret, unix_now);
    username = std::move(c.username);
    credential = std::move(c.credential);
  } else {
    username = env.user.value_or("");
    credential = env.pass.value_or("");
  }
  std::string_view rest = *env.url;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a further comma, substr(0, npos) takes the whole rest. "a, ,b" gives a and b, as the
    // blank piece is dropped.
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(TurnServer{std::string(piece), username, credential});
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<TurnServer> turn_servers_from_env() {
  return turn_servers_from(read_turn_env(), runtime::unix_seconds());
}

TurnServer clone_turn_server(const TurnServer& s) { return TurnServer{s.url, s.username, s.credential}; }

}  // namespace kavri::gui
