// Keys in the rule records are string views, so records compare by their texts.
//
// The rules of the settings page, its option controls, the interface pickers and the small
// settings windows, as plain functions over plain values. The draw code calls these and only
// draws; the tests call them directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/agent/chunk_encode.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/agent/session_shared.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/transport/cipher.hpp>

#include "settings/settings_state.hpp"
#include "kit/widget_rules.hpp"

namespace kavri::gui {

// --- Sections -------------------------------------------------------------------------------

enum class SettingsSection : std::uint8_t {
  General = 0,
  Profile = 1,
  Branding = 2,
  Connection = 3,
  Security = 4,
  Update = 5,
  Help = 6,
};
inline constexpr std::size_t kSettingsSectionCount = 7;
// The heading key of each section, in navigation order.
const std::array<const char*, kSettingsSectionCount>& settings_section_keys();
// The section a stored byte draws: anything past Help draws General.
SettingsSection section_to_draw(std::uint8_t value);

// --- General --------------------------------------------------------------------------------

// The languages offered are those of the translation table (language_table, i18n.hpp).
// The closed text of the language box: the native name of a code in the table, the "auto"
// text for "auto", "English" for anything else.
std::string language_closed_text(std::string_view language);

// Theme choices: values and their label keys, in order.
struct ThemeOption {
  const char* value;
  std::string_view key;
};
const std::array<ThemeOption, 3>& theme_option_list();

// Units: the option code shown for a unit byte and the unit a chosen code sets.
std::string_view speed_unit_code(SpeedUnits u);
std::string_view storage_unit_code(StorageUnits u);
SpeedUnits speed_units_for_code(std::string_view code);
StorageUnits storage_units_for_code(std::string_view code);

// --- Connection -----------------------------------------------------------------------------

enum class RoutePolicy : std::uint8_t { Automatic = 0, DirectOnly = 1, RelayOnly = 2, TurnOnly = 3 };
const std::array<const char*, 4>& route_policy_keys();
RoutePolicy derive_route_policy(bool relay, bool no_fallback, bool force_turn);
struct RouteFlags3 {
  bool relay = false;
  bool no_fallback = false;
  bool force_turn = false;
  bool operator==(const RouteFlags3&) const = default;
};
RouteFlags3 route_flags_for(RoutePolicy p);

const std::array<const char*, 3>& transport_option_keys();
const char* transport_key(TransportChoice t);
// The choices' fixed labels (the ids of their list entries; the ciphers' shown names).
const std::array<const char*, 4>& cipher_labels();
// The shown name of a choice: the automatic one in the user's language ("settings.cipher_auto"),
// the ciphers by their own names.
std::string cipher_label(transport::CipherChoice c);
const std::array<const char*, 3>& level_option_keys();  // fast, default, max

// The speed limit: the drag field's range and whether "(unlimited)" shows (the session turns
// the value into its byte rate when it starts).
inline constexpr double kSpeedLimitMax = 100000;
double clamp_speed_limit(double mbps);
bool speed_limit_unlimited(double mbps);

// Compression: the codec box shows the codec in use, or the remembered one while off; the
// switch turns the remembered codec on, or compression off.
agent::Codec codec_shown(agent::Codec codec, agent::Codec remembered);
agent::Codec codec_after_flip(bool now_on, agent::Codec remembered);

// Multiconnect: switching it on while the transport is Auto chooses QUIC.
TransportChoice transport_after_multiconnect(bool changed, bool now_on, TransportChoice t);

// Which parts of the Connection section show and react: the whole section is drawn but
// locked while a session is busy (with the amber line); the codec and level boxes react only
// while compression is on; "(unlimited)" follows a limit of 0 or less; the interface list shows
// while multiconnect is on.
struct ConnectionControls {
  bool enabled = true;
  bool locked_line = false;
  bool codec_enabled = false;
  bool show_unlimited = true;
  bool show_iface_list = false;
  bool operator==(const ConnectionControls&) const = default;
};
ConnectionControls connection_controls(bool busy, const SettingsState& s);

// --- Interface pickers ----------------------------------------------------------------------

struct BondableEntry {
  std::string name;
  std::string address;  // standard text form
  bool operator==(const BondableEntry&) const = default;
};
// Usable, non-virtual records in order: IPv4 ones, and IPv6 ones of interfaces that have no
// such IPv4 record (one entry per record).
std::vector<BondableEntry> bondable_entries(const std::vector<nat::NetInterface>& interfaces);
// The checkbox label: name, two spaces, address.
std::string bondable_label(const BondableEntry& e);
// A box is ticked when the selection holds its address text.
bool iface_ticked(const std::vector<std::string>& selection, std::string_view address);
// Ticking appends the address; unticking removes every copy of it, keeping the order.
void iface_toggle(std::vector<std::string>& selection, std::string_view address, bool ticked);

// --- Security -------------------------------------------------------------------------------

struct EnforceToggleView {
  bool enabled = true;
  bool checked = false;
  std::string_view note_key = "settings.enforce_verification_note";
  bool operator==(const EnforceToggleView&) const = default;
};
EnforceToggleView enforce_toggle_view(agent::SecurityLevel level, bool enforce_flag);

// The Security section's other switches: diagnostics sharing reacts only while usage sharing
// is on; the clear button only while something is recorded.
struct SecurityControls {
  EnforceToggleView enforce;
  bool share_diagnostics_enabled = true;
  bool clear_enabled = false;
  bool operator==(const SecurityControls&) const = default;
};
SecurityControls security_controls(agent::SecurityLevel level, bool enforce_flag, bool share_usage,
                                   std::uint64_t recorded_rows);

// --- Windows --------------------------------------------------------------------------------

// The connection window's path text key, from the session: idle unless connected, then LAN,
// relay, pending (kind 0), QUIC (kind 1), HTTPS (any other kind); and whether " · IPv6" follows.
struct PathLabel {
  std::string_view key;
  bool ipv6 = false;
  bool operator==(const PathLabel&) const = default;
};
PathLabel connection_path_label(agent::SessionStatus status, bool lan, bool relayed, std::uint8_t kind, bool ipv6);
// The translated path text.
std::string connection_path_text(const PathLabel& l);

// The firewall window's two state rows, each with its status dot: the firewall green when on,
// grey when off; the exception green when present, amber when absent.
struct FirewallRows {
  std::string_view firewall_key;
  std::string_view rule_key;
  Rgb firewall_dot;
  Rgb rule_dot;
  bool operator==(const FirewallRows&) const = default;
};
FirewallRows firewall_rows(bool enabled, bool rule_present);
// The button of the window: add while absent, remove while present, the busy text while a
// change runs; enabled only while the change can start.
struct FirewallButton {
  std::string_view key;
  bool enabled;
  bool remove;
  bool operator==(const FirewallButton&) const = default;
};
FirewallButton firewall_button(bool enabled, bool rule_present, bool busy);

// The start page's firewall indicator: nothing until the probe found the firewall on; then
// adding (amber), ready (green) or exception needed (red).
struct FirewallIndicator {
  std::string_view key;
  Rgb colour;
  bool operator==(const FirewallIndicator&) const = default;
};
std::optional<FirewallIndicator> firewall_indicator(bool probed, bool enabled, bool busy, bool rule_present);

// The clear window's body text: {n} and then {size} (sizes above the largest signed value
// show as that value).
std::string diagnostics_clear_text(std::uint64_t records, std::uint64_t bytes);

// --- Account window -------------------------------------------------------------------------

// The display text split into name and e-mail (every trailing ">" removed); no e-mail part
// without " <".
struct DisplayParts {
  std::string name;
  std::optional<std::string> email;
  bool operator==(const DisplayParts&) const = default;
};
DisplayParts split_display_text(std::string_view display);
// The storage bar's fill: used / cap capped at 1, at least 0.008 while anything is used.
float storage_fill(std::uint64_t used, std::uint64_t cap);
// A cap text: the unlimited text for 0, else the size.
std::string cap_text(std::uint64_t cap);
// The size-limit text: the plan limit when the server sent one, else by the plan tier.
std::optional<std::string> account_size_limit_text(std::optional<std::uint64_t> server_max_bytes,
                                                   std::optional<std::string_view> plan);

}  // namespace kavri::gui
