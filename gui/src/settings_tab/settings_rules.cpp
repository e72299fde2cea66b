/*
 * Decides what the settings page and its small windows show, as functions of their arguments
 * without drawing or locking. Table functions hand out static arrays whose order must match the
 * enums, because callers turn an index into an enum value by a cast. Other functions convert
 * stored values to choices and back, falling back to a default for values they do not know, or
 * turn a status into a text key, a colour and an enabled flag. Callers draw the result and write
 * any new value back themselves.
 */
#include "settings_tab/settings_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <kavri/core/plan.hpp>

#include "i18n/i18n.hpp"
#include "format/format.hpp"

namespace kavri::gui {

namespace {
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Sizes are formatted from signed values. The cap comes before the cast, so 2^63 gives 2^63 - 1
// instead of a negative number.
std::int64_t as_size(std::uint64_t n) { return static_cast<std::int64_t>(std::min(n, kMaxSigned)); }
}  // namespace

const std::array<const char*, kSettingsSectionCount>& settings_section_keys() {
  // The position is the SettingsSection value: index 3 is Connection. Reordering one without the
  // other would put the wrong heading on a section.
  static const std::array<const char*, kSettingsSectionCount> k = {
      "settings.sec_general",    "settings.sec_profile",  "settings.sec_branding", "settings.sec_connection",
      "settings.sec_security",   "settings.sec_update",   "settings.sec_help"};
  return k;
}

SettingsSection section_to_draw(std::uint8_t value) {
  // With seven sections, 6 draws Help while 7 or 255 draws General, so a bad byte cannot reach the
  // cast.
  return value < kSettingsSectionCount ? static_cast<SettingsSection>(value) : SettingsSection::General;
}

std::string language_closed_text(std::string_view language) {
  // The table is searched before the "auto" check, so a row with that code would win.
  for (const auto& row : language_table())
    if (language == row.code) return std::string(row.native_name);
  if (language == "auto") return tr("settings.language_auto");
  return "English";
}

const std::array<ThemeOption, 3>& theme_option_list() {
  static const std::array<ThemeOption, 3> t = {{{"auto", "settings.theme_auto_opt"},
                                                 {"light", "settings.theme_light_opt"},
                                                 {"dark", "settings.theme_dark_opt"}}};
  return t;
}

std::string_view speed_unit_code(SpeedUnits u) { return u == SpeedUnits::MBs ? "mbs" : "mbps"; }
std::string_view storage_unit_code(StorageUnits u) {
  return u == StorageUnits::MiB ? "mib" : u == StorageUnits::GB ? "gb" : "mb";
}
// Inverse of speed_unit_code for both units; an unknown or empty code falls back to Mbps, as
// storage codes fall back to MB below.
SpeedUnits speed_units_for_code(std::string_view code) { return code == "mbs" ? SpeedUnits::MBs : SpeedUnits::Mbps; }
StorageUnits storage_units_for_code(std::string_view code) {
  return code == "mib" ? StorageUnits::MiB : code == "gb" ? StorageUnits::GB : StorageUnits::MB;
}

const std::array<const char*, 4>& route_policy_keys() {
  static const std::array<const char*, 4> k = {"settings.route_auto", "settings.route_direct", "settings.route_relay",
                                               "settings.route_turn"};
  return k;
}

RoutePolicy derive_route_policy(bool relay, bool no_fallback, bool force_turn) {
  // The flags can be set together, so the order of the tests ranks them: TURN, then relay, then no
  // fallback. For example, relay and no_fallback both true give RelayOnly.
  if (force_turn) return RoutePolicy::TurnOnly;
  if (relay) return RoutePolicy::RelayOnly;
  if (no_fallback) return RoutePolicy::DirectOnly;
  return RoutePolicy::Automatic;
}

RouteFlags3 route_flags_for(RoutePolicy p) {
  // Sets at most one flag, so derive_route_policy gives the same policy back: DirectOnly becomes
  // {false, true, false} and reads as DirectOnly again. Writing all three flags clears leftovers
  // of an earlier choice.
  switch (p) {
    case RoutePolicy::DirectOnly: return {false, true, false};
    case RoutePolicy::RelayOnly: return {true, false, false};
    case RoutePolicy::TurnOnly: return {false, false, true};
    case RoutePolicy::Automatic: break;
  }
  // Automatic, and a value outside the enum, end here with all flags false.
  return {};
}

const std::array<const char*, 3>& transport_option_keys() {
  static const std::array<const char*, 3> k = {"settings.transport_auto", "settings.transport_quic",
                                               "settings.transport_https"};
  return k;
}
const char* transport_key(TransportChoice t) {
  auto i = static_cast<std::size_t>(t);
  // An index of 3 or more falls back to the Auto key, which keeps the array access in range.
  return transport_option_keys()[i < 3 ? i : 0];
}

const std::array<const char*, 4>& cipher_labels() {
  static const std::array<const char*, 4> k = {"Auto (negotiate best)", "AES-128-GCM", "AES-256-GCM",
                                               "ChaCha20-Poly1305"};
  return k;
}
std::string cipher_label(transport::CipherChoice c) {
  auto i = static_cast<std::size_t>(c);
  // Index 0 is shown in the user's language, so its fixed English label is bypassed; the same
  // branch catches values past the last cipher.
  if (i == 0 || i >= 4) return tr("settings.cipher_auto");
  return cipher_labels()[i];
}

const std::array<const char*, 3>& level_option_keys() {
  static const std::array<const char*, 3> k = {"common.fast", "common.default", "common.max"};
  return k;
}

double clamp_speed_limit(double mbps) {
  // NaN has to be caught first: it compares false with both bounds, so std::clamp would hand it
  // back unchanged.
  if (std::isnan(mbps)) return 0;
  return std::clamp(mbps, 0.0, kSpeedLimitMax);
}
// Written as a negation so that NaN counts as unlimited too; mbps <= 0 would be false for it.
bool speed_limit_unlimited(double mbps) { return !(mbps > 0); }
ConnectionControls connection_controls(bool busy, const SettingsState& s) {
  return {!busy, busy, s.compress_codec != agent::Codec::kNone, speed_limit_unlimited(s.bandwidth_mbps),
          s.multiconnect};
}

agent::Codec codec_shown(agent::Codec codec, agent::Codec remembered) {
  // Keeps the box on a real codec while compression is off. With kNone in use and kZstd remembered
  // it shows kZstd, the codec that codec_after_flip would turn on.
  return codec == agent::Codec::kNone ? remembered : codec;
}
agent::Codec codec_after_flip(bool now_on, agent::Codec remembered) {
  if (!now_on) return agent::Codec::kNone;
  // With nothing remembered, switching on must still pick a codec, or the switch would fall back
  // to off; kZstd is that default.
  return remembered == agent::Codec::kNone ? agent::Codec::kZstd : remembered;
}

TransportChoice transport_after_multiconnect(bool changed, bool now_on, TransportChoice t) {
  // The test on `changed` limits this to the moment of switching on. Without it, Auto picked later
  // while multiconnect stays on would be replaced at each call.
  if (changed && now_on && t == TransportChoice::Auto) return TransportChoice::Quic;
  return t;
}

std::vector<BondableEntry> bondable_entries(const std::vector<nat::NetInterface>& interfaces) {
  auto counts = [](const nat::NetInterface& i) { return i.usable && !i.is_virtual; };
  // Names with a countable IPv4 record are gathered in a first pass, because an interface's IPv6
  // record may come before its IPv4 one in the list.
  std::set<std::string, std::less<>> with_v4;
  for (const auto& i : interfaces)
    if (counts(i) && i.addr.is_v4()) with_v4.insert(i.name);
  std::vector<BondableEntry> out;
  for (const auto& i : interfaces) {
    if (!counts(i)) continue;
    // An eth0 with one IPv4 and two IPv6 records yields one entry, the IPv4 one; an eth1 with two
    // IPv6 records alone yields two.
    if (i.addr.is_v6() && with_v4.count(i.name)) continue;
    out.push_back({i.name, i.addr.to_string()});
  }
  return out;
}

std::string bondable_label(const BondableEntry& e) { return e.name + "  " + e.address; }

bool iface_ticked(const std::vector<std::string>& selection, std::string_view address) {
  return std::find(selection.begin(), selection.end(), address) != selection.end();
}

void iface_toggle(std::vector<std::string>& selection, std::string_view address, bool ticked) {
  if (ticked) {
    selection.emplace_back(address);
  } else {
    std::erase_if(selection, [&](const std::string& s) { return s == address; });
  }
}

EnforceToggleView enforce_toggle_view(agent::SecurityLevel level, bool enforce_flag) {
  bool paranoid = level == agent::SecurityLevel::Paranoid;
  // Paranoid shows the box ticked and locked whatever the stored flag says. The flag itself is not
  // changed, so leaving Paranoid shows the user's own choice again.
  return {!paranoid, paranoid || enforce_flag,
          paranoid ? "settings.enforce_verification_locked" : "settings.enforce_verification_note"};
}

SecurityControls security_controls(agent::SecurityLevel level, bool enforce_flag, bool share_usage,
                                   std::uint64_t recorded_rows) {
  return {enforce_toggle_view(level, enforce_flag), share_usage, recorded_rows > 0};
}

PathLabel connection_path_label(agent::SessionStatus status, bool lan, bool relayed, std::uint8_t kind, bool ipv6) {
  if (status != agent::SessionStatus::Connected) return {"statusbar.net_idle", false};
  // The first match wins, so a LAN session shows as LAN whatever its kind, and kind matters only
  // when neither lan nor relayed is set.
  const char* key = lan       ? "statusbar.net_lan"
                    : relayed ? "statusbar.net_relay"
                    : kind == 0 ? "statusbar.net_pending"
                    : kind == 1 ? "statusbar.net_quic"
                                : "statusbar.net_https";
  return {key, ipv6};
}

std::string connection_path_text(const PathLabel& l) {
  std::string t = tr(l.key);
  if (l.ipv6) t += " · IPv6";
  return t;
}

FirewallRows firewall_rows(bool enabled, bool rule_present) {
  return {enabled ? "firewall.enabled_line" : "firewall.disabled_line",
          rule_present ? "firewall.rule_line_present" : "firewall.rule_line_absent", enabled ? kGreen : kGrey,
          rule_present ? kGreen : kAmber};
}

std::optional<FirewallIndicator> firewall_indicator(bool probed, bool enabled, bool busy, bool rule_present) {
  // An unprobed state and a disabled firewall both show nothing. Past this line busy outranks
  // rule_present, so the amber text stays until the change has ended.
  if (!probed || !enabled) return std::nullopt;
  if (busy) return FirewallIndicator{"firewall.adding", kAmber};
  if (rule_present) return FirewallIndicator{"start.fw_ready", kGreen};
  return FirewallIndicator{"start.fw_action", kRed};
}

FirewallButton firewall_button(bool enabled, bool rule_present, bool busy) {
  // A busy button is disabled, yet `remove` still follows the rule's current state, so the record
  // stays consistent.
  if (busy) return {"firewall.adding", false, rule_present};
  return {rule_present ? "firewall.remove_button" : "firewall.add_button", enabled, rule_present};
}

std::string diagnostics_clear_text(std::uint64_t records, std::uint64_t bytes) {
  std::string n = std::to_string(records);
  std::string size = format_bytes(as_size(bytes));
  return tr_fill("settings.diagnostics_clear_body", "", {{"n", n}, {"size", size}});
}

DisplayParts split_display_text(std::string_view display) {
  // Splits at the first " <" and skips both characters: "Name <mail>>" gives "Name" and "mail".
  // Text without the mark becomes the name whole, and "Name <" gives an empty e-mail part, not a
  // missing one.
  auto at = display.find(" <");
  if (at == std::string_view::npos) return {std::string(display), std::nullopt};
  std::string_view email = display.substr(at + 2);
  while (!email.empty() && email.back() == '>') email.remove_suffix(1);
  return {std::string(display.substr(0, at)), std::string(email)};
}

float storage_fill(std::uint64_t used, std::uint64_t cap) {
  // A cap of 0 means unlimited, so there is no fraction to show and the division below must not be
  // reached.
  if (cap == 0 || used == 0) return 0;
  double f = std::min(1.0, static_cast<double>(used) / static_cast<double>(cap));
  // The floor keeps a sliver visible: 1 used of 1000 is 0.001 and is raised to 0.008, while 1500
  // of 1000 was already cut to 1.
  return static_cast<float>(std::max(f, 0.008));
}

std::string cap_text(std::uint64_t cap) { return cap == 0 ? tr("cloud.unlimited") : format_bytes(as_size(cap)); }

std::optional<std::string> account_size_limit_text(std::optional<std::uint64_t> server_max_bytes,
                                                   std::optional<std::string_view> plan) {
  // A value from the server outranks the plan, even when it is 0, which stands for no limit. With
  // neither value known the result is empty, so the caller can tell "unknown" from "unlimited".
  if (server_max_bytes) {
    if (*server_max_bytes > 0) return format_bytes(as_size(*server_max_bytes));
    return tr("plan.unlimited");
  }
  if (!plan) return std::nullopt;
  return core::plan_tier(*plan) >= 1 ? std::string("unlimited") : std::string("500 MB");
}

}  // namespace kavri::gui
