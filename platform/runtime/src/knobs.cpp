/*
 * Looks up the program's environment settings through one compile-time table that gives each knob
 * its variable name, meaning and default text. The typed readers all start at knob(), which finds
 * the name by the enum value, reads the environment and drops unusable text before any parsing.
 * Nothing is cached, so each call sees the environment as it is then. The only default applied
 * here is the fallback passed to knob_switch; elsewhere nullopt leaves the choice to the caller.
 */
#include "kavri/runtime/knobs.hpp"

#include <array>
#include <cstdlib>

#include "kavri/runtime/env.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::runtime {
namespace {

using K = Knob;

// A row's position is its key: knob_info indexes this array with the enum value, so a new knob
// needs its row at the same place as its enumerator. The last string of a row only describes the
// default. Changing it alters no behaviour, so it has to be kept in step by hand with the code
// that applies that default.
constexpr std::array kTable = {
    KnobInfo{K::advertise_ip, "KAVRI_ADVERTISE_IP", "addresses this host offers its peer instead of its own",
             "the host's interface addresses"},
    KnobInfo{K::auto_https_budget_ms, "KAVRI_AUTO_HTTPS_BUDGET_MS",
             "how long the automatic route tries the direct ways before HTTPS", "the route's built-in budget"},
    KnobInfo{K::cc, "KAVRI_CC", "the QUIC congestion controller: cubic, bbr or bbr3", "cubic"},
    KnobInfo{K::chunk_timeout_secs, "KAVRI_CHUNK_TIMEOUT_SECS",
             "seconds without a chunk before a lane is given up", "90 (receiver), the sender's built-in value"},
    KnobInfo{K::cipher_auto_hw, "KAVRI_CIPHER_AUTO_HW", "\"0\": the automatic cipher ignores AES hardware",
             "AES hardware preferred"},
    KnobInfo{K::compress_autolevel, "KAVRI_COMPRESS_AUTOLEVEL", "the sender picks its compression level by speed",
             "off"},
    KnobInfo{K::compress_gate, "KAVRI_COMPRESS_GATE", "the ratio below which a chunk is sent compressed",
             "the encoder's built-in gate"},
    KnobInfo{K::config_root, "KAVRI_CONFIG_ROOT", "the folder of all settings and profiles",
             "$XDG_CONFIG_HOME/kavri, else ~/.config/kavri"},
    KnobInfo{K::debug_compress, "KAVRI_DEBUG_COMPRESS", "compression detail lines (as does KAVRI_LOG=debug)", "off"},
    KnobInfo{K::debug_mc, "KAVRI_DEBUG_MC", "multiconnect detail lines (as does KAVRI_LOG=debug)", "off"},
    KnobInfo{K::fec, "KAVRI_FEC", "forward error correction on datagram lanes", "the plan's choice"},
    KnobInfo{K::fec_overhead, "KAVRI_FEC_OVERHEAD", "the share of repair datagrams, in percent",
             "the coder's built-in share"},
    KnobInfo{K::force_relay_fallback, "KAVRI_FORCE_RELAY_FALLBACK", "skip the direct ICE path and fall back to the relay",
             "off"},
    KnobInfo{K::gui_advanced, "KAVRI_GUI_ADVANCED", "the window's Advanced sections are held open",
             "they open and close as the user clicks"},
    KnobInfo{K::gui_page, "KAVRI_GUI_PAGE", "the page the window opens on", "the transfer page"},
    KnobInfo{K::https_full_redial, "KAVRI_HTTPS_FULL_REDIAL", "\"1\": the HTTPS route redials from the start", "off"},
    KnobInfo{K::https_port, "KAVRI_HTTPS_PORT", "the HTTPS route's listening port", "any free port"},
    KnobInfo{K::ice_disconnected_ms, "KAVRI_ICE_DISCONNECTED_MS", "ICE: silence before a path counts as disconnected",
             "the agent's default"},
    KnobInfo{K::ice_failed_ms, "KAVRI_ICE_FAILED_MS", "ICE: silence before a path counts as failed",
             "the agent's default"},
    KnobInfo{K::inflight_budget_mb, "KAVRI_INFLIGHT_BUDGET_MB", "the memory the transfer keeps in flight, in MiB",
             "the plan's budget"},
    KnobInfo{K::keychain_interactive, "KAVRI_KEYCHAIN_INTERACTIVE", "reserved: keychain calls never prompt", "unused"},
    KnobInfo{K::keychain_timeout_ms, "KAVRI_KEYCHAIN_TIMEOUT_MS", "the deadline of one keychain call",
             "the keychain's built-in deadline"},
    KnobInfo{K::lan_advertise, "KAVRI_LAN_ADVERTISE", "the address the LAN beacon offers", "the host's own"},
    KnobInfo{K::lane0_boost, "KAVRI_LANE0_BOOST", "extra weight of the first TCP lane", "0"},
    KnobInfo{K::log, "KAVRI_LOG", "the most detailed log level written: error, warn, info or debug", "info"},
    KnobInfo{K::mc_udp_port, "KAVRI_MC_UDP_PORT", "the multiconnect UDP port", "any free port"},
    KnobInfo{K::mtu_ceil, "KAVRI_MTU_CEIL", "the largest QUIC datagram path-MTU discovery tries", "1452"},
    KnobInfo{K::no_gso, "KAVRI_NO_GSO", "anything but \"0\": no UDP segmentation offload", "offload on"},
    KnobInfo{K::oidc_client_id, "KAVRI_OIDC_CLIENT_ID", "the sign-in client id", "the built-in client"},
    KnobInfo{K::oidc_issuer, "KAVRI_OIDC_ISSUER", "the sign-in issuer", "the built-in issuer"},
    KnobInfo{K::paid_plans, "KAVRI_PAID_PLANS", "the plan names that count as paid", "the built-in names"},
    KnobInfo{K::quic_direct_upgrade, "KAVRI_QUIC_DIRECT_UPGRADE", "\"0\", \"false\", \"off\": no upgrade to a direct path",
             "on"},
    KnobInfo{K::relay_tcp, "KAVRI_RELAY_TCP", "the TCP relay to use", "none"},
    KnobInfo{K::signal_trusted_hosts, "KAVRI_SIGNAL_TRUSTED_HOSTS",
             "comma-separated signalling hosts trusted with the account token", "the built-in hosts only"},
    KnobInfo{K::speedtest_force_alt, "KAVRI_SPEEDTEST_FORCE_ALT", "the speed test uses its alternative server", "off"},
    KnobInfo{K::speedtest_url, "KAVRI_SPEEDTEST_URL", "the speed-test server", "the built-in server"},
    KnobInfo{K::streams, "KAVRI_STREAMS", "the number of send lanes", "the plan's count"},
    KnobInfo{K::stun_url, "KAVRI_STUN_URL", "the STUN server", "the built-in server"},
    KnobInfo{K::tag_pins_path, "KAVRI_TAG_PINS_PATH", "the file of pinned tag keys", "in the user's state folder"},
    KnobInfo{K::tag_url, "KAVRI_TAG_URL", "the tag service", "derived from the account's API base"},
    KnobInfo{K::test_fec_drop_every, "KAVRI_TEST_FEC_DROP_EVERY", "test runs: drop every Nth datagram sent", "none"},
    KnobInfo{K::test_firewall_enabled, "KAVRI_TEST_FIREWALL_ENABLED",
             "test runs: the start-up firewall check reports a firewall as on", "off"},
    KnobInfo{K::test_items_file, "KAVRI_TEST_ITEMS_FILE", "test runs: the window writes what it drew to this file",
             "nothing written"},
    KnobInfo{K::test_kill_subflow_after, "KAVRI_TEST_KILL_SUBFLOW_AFTER",
             "test runs: the sender drops a subflow after N chunks", "never"},
    KnobInfo{K::test_stop_after_chunks, "KAVRI_TEST_STOP_AFTER_CHUNKS",
             "test runs: the receiver stops after N chunks", "never"},
    KnobInfo{K::test_update_roots, "KAVRI_TEST_UPDATE_ROOTS",
             "test builds: PEM roots of the window tests' update site", "none"},
    KnobInfo{K::test_update_site, "KAVRI_TEST_UPDATE_SITE",
             "test builds: the window tests' update site on loopback", "the official site"},
    KnobInfo{K::turn_pass, "KAVRI_TURN_PASS", "the TURN password (with KAVRI_TURN_USER)", "none"},
    KnobInfo{K::turn_secret, "KAVRI_TURN_SECRET", "the TURN shared secret for time-limited credentials", "none"},
    KnobInfo{K::turn_url, "KAVRI_TURN_URL", "a TURN server of the user's own", "none"},
    KnobInfo{K::turn_user, "KAVRI_TURN_USER", "the TURN user name", "none"},
    KnobInfo{K::udp_sndbuf, "KAVRI_UDP_SNDBUF", "the UDP send buffer size, in bytes", "the socket's default"},
    KnobInfo{K::webseed_allow_local, "KAVRI_WEBSEED_ALLOW_LOCAL",
             "\"1\" or \"true\": web seeds on loopback and other local addresses are used", "refused"},
    KnobInfo{K::webseed_pull_secs, "KAVRI_WEBSEED_PULL_SECS", "seconds a receiver pulls one file from a web seed; 0: no limit",
             "between 30 and 300 s by the file's chunk count"},
};

// Compares each row's enum value with its index, so two swapped rows, a duplicate or a gap in the
// middle stops the build rather than making one knob read another's variable.
constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<std::size_t>(kTable[i].knob) != i) return false;
  return true;
}
static_assert(in_enum_order(), "the knob table lists every knob once, in the order of the enum");
// Covers what the order check can't see: a table that lacks its last rows is still in order. The
// enumerator named here has to be the last one, so a knob added at the end changes this line too.
static_assert(static_cast<std::size_t>(Knob::webseed_pull_secs) + 1 == kTable.size(), "the knob table lists every knob");

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const KnobInfo> knob_table() { return kTable; }

// There is no range check: k has to be one of the enumerators, not a number cast from elsewhere.
const KnobInfo& knob_info(Knob k) { return kTable[static_cast<std::size_t>(k)]; }

// Null, blank and invalid UTF-8 all count as unset. Accepted text is copied with its outer white
// space intact, so " 8 " comes back as " 8 "; the trimming is left to knob_trimmed and the
// parsers.
std::optional<std::string> knob_value_from(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!valid_utf8(v) || trim(v).empty()) return std::nullopt;
  return std::string(v);
}

// The variable's name decides, not the enumerator's, so a new row whose name starts with this
// prefix is switched off in builds without KAVRI_TEST_HOOKS with no further change.
bool is_test_hook(Knob k) { return std::string_view(knob_info(k).name).starts_with("KAVRI_TEST_"); }

std::optional<std::string> knob(Knob k) {
#ifndef KAVRI_TEST_HOOKS
  // A program built without the tests (./scripts/run.sh) has no test hooks.
  if (is_test_hook(k)) return std::nullopt;
#endif
  return knob_value_from(std::getenv(knob_info(k).name));
}

// The result is never an empty string, because knob() has already turned blank text into nullopt.
std::optional<std::string> knob_trimmed(Knob k) {
  auto v = knob(k);
  return v ? std::optional<std::string>(std::string(trim(*v))) : std::nullopt;
}

// Nullopt covers both an unset variable and text that is not a whole integer, such as "12ms"; a
// caller that must tell them apart has to look at knob() itself.
std::optional<std::int64_t> knob_i64(Knob k) {
  auto v = knob(k);
  return v ? parse_i64(*v) : std::nullopt;
}
std::optional<std::uint64_t> knob_u64(Knob k) {
  auto v = knob(k);
  return v ? parse_u64(*v) : std::nullopt;
}
// Accepts only the fixed words of parse_bool, so "2" gives nullopt here, while knob_switch counts
// it as on.
std::optional<bool> knob_bool(Knob k) {
  auto v = knob(k);
  return v ? parse_bool(*v) : std::nullopt;
}

// Works by exclusion: blank text, "0", "off" and "false" in any letter case are off, and
// everything else is on, so "1", "yes" and "2" all switch it on. The blank case matters only to
// direct callers, as knob() does not return such text.
bool switch_text_on(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t == "0") return false;
  return !equals_ignoring_ascii_case(t, "off") && !equals_ignoring_ascii_case(t, "false");
}

// The fallback applies only when knob() has no value: the variable is unset, blank or not valid
// UTF-8, or is a test hook this build leaves out. Any other text decides by itself, so "0" gives
// false even when the fallback is true.
bool knob_switch(Knob k, bool fallback) {
  auto v = knob(k);
  return v ? switch_text_on(*v) : fallback;
}

}  // namespace kavri::runtime
