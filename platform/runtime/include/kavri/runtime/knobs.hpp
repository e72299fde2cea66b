// Environment knobs: every KAVRI_ variable that library code reads, in one table with its
// meaning and default. Library code reads them only through knob(); nothing else calls
// getenv for a KAVRI_ name.
//
// A knob is set when its variable is present, is valid UTF-8 and holds something other
// than white space; knob() then gives the value as written (the reader of each knob trims
// or parses it). Anything else reads as unset, which means the default. A knob is read
// where it is used, when it is used: code that runs once per transfer reads it once per
// transfer, and a value read at start-up is kept by the code that reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavri::runtime {

enum class Knob {
  advertise_ip,
  auto_https_budget_ms,
  cc,
  chunk_timeout_secs,
  cipher_auto_hw,
  compress_autolevel,
  compress_gate,
  config_root,
  debug_compress,
  debug_mc,
  fec,
  fec_overhead,
  force_relay_fallback,
  gui_advanced,
  gui_page,
  https_full_redial,
  https_port,
  ice_disconnected_ms,
  ice_failed_ms,
  inflight_budget_mb,
  keychain_interactive,
  keychain_timeout_ms,
  lan_advertise,
  lane0_boost,
  log,
  mc_udp_port,
  mtu_ceil,
  no_gso,
  oidc_client_id,
  oidc_issuer,
  paid_plans,
  quic_direct_upgrade,
  relay_tcp,
  signal_trusted_hosts,
  speedtest_force_alt,
  speedtest_url,
  streams,
  stun_url,
  tag_pins_path,
  tag_url,
  test_fec_drop_every,
  test_firewall_enabled,
  test_items_file,
  test_kill_subflow_after,
  test_stop_after_chunks,
  test_update_roots,
  test_update_site,
  turn_pass,
  turn_secret,
  turn_url,
  turn_user,
  udp_sndbuf,
  webseed_allow_local,
  webseed_pull_secs,
};

struct KnobInfo {
  Knob knob;
  const char* name;      // the variable, "KAVRI_..."
  const char* meaning;   // what it changes
  const char* fallback;  // what holds while it is unset
};

// Every knob, in the order of the enum.
std::span<const KnobInfo> knob_table();
const KnobInfo& knob_info(Knob k);

// The KAVRI_TEST_ knobs are test hooks: only builds with the tests read them.
bool is_test_hook(Knob k);
// The knob's value when it is set (see above), else nullopt.
std::optional<std::string> knob(Knob k);
inline bool knob_set(Knob k) { return knob(k).has_value(); }
// The value without surrounding white space, when set.
std::optional<std::string> knob_trimmed(Knob k);
// Typed reads of a set knob, trimmed first (the parsers of env.hpp); nullopt when the knob is
// unset or its value does not parse.
std::optional<std::int64_t> knob_i64(Knob k);
std::optional<std::uint64_t> knob_u64(Knob k);
std::optional<bool> knob_bool(Knob k);  // "1", "true", "yes", "on" / "0", "false", "no", "off"

// An on/off switch written as text: off when, trimmed, it is empty, "0", "off" or "false"
// (letter case ignored); on for anything else.
bool switch_text_on(std::string_view text);
// The switch knob `k`: `fallback` while unset, else switch_text_on of its value.
bool knob_switch(Knob k, bool fallback);

// The rule above for a value from elsewhere (a variable the caller has read): nullopt
// unless present, valid UTF-8 and not blank.
std::optional<std::string> knob_value_from(const char* raw);

}  // namespace kavri::runtime
