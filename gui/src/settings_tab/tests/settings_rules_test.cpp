// The settings page rules as tables: sections, languages, units, route policy, speed limit,
// compression, multiconnect, the interface lists, the enforce switch and the window texts.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "settings_tab/settings_rules.hpp"

namespace kavri::gui {
namespace {

using agent::Codec;
using agent::SecurityLevel;

// Builds one interface record from plain text. The defaults describe a usable, non-virtual
// interface, so a row spells out a flag only where it matters. The number 1 is the same in every
// record, which leaves name, address and flags to tell records apart. make_address throws on
// malformed text, so a typing slip in a table ends the test instead of passing quietly.
nat::NetInterface rec(const char* name, const char* addr, bool usable = true, bool is_virtual = false) {
  return {name, 1, boost::asio::ip::make_address(addr), usable, is_virtual};
}

// A section number outside 0 to 6 falls back to General instead of being used as an index: 7 is
// the first value past Help, and 255 is the largest an 8-bit section number can hold.
TEST(SettingsRules, SectionsPastHelpDrawGeneral) {
  EXPECT_EQ(section_to_draw(0), SettingsSection::General);
  EXPECT_EQ(section_to_draw(3), SettingsSection::Connection);
  EXPECT_EQ(section_to_draw(6), SettingsSection::Help);
  EXPECT_EQ(section_to_draw(7), SettingsSection::General);
  EXPECT_EQ(section_to_draw(255), SettingsSection::General);
  // Pins the key table to the section order: index 4 must stay the security key, so a section
  // inserted before it has to be added in the same place in both.
  EXPECT_STREQ(settings_section_keys()[4], "settings.sec_security");
}

// The setting is matched exactly, including case, so "DE" is as unknown as "nl" or an empty
// setting, and each of these shows English rather than a blank.
TEST(SettingsRules, LanguageClosedText) {
  // The expected text for "auto" is English wording, so the interface language is fixed before the
  // table runs.
  resolve_ui_language("en");
  struct Case {
    const char* setting;
    const char* shown;
  } cases[] = {{"de", "Deutsch"}, {"uk", "Українська"}, {"auto", "Auto (System)"},
               {"nl", "English"}, {"", "English"},      {"DE", "English"}};
  for (const auto& c : cases) EXPECT_EQ(language_closed_text(c.setting), c.shown) << c.setting;
}

TEST(SettingsRules, UnitCodesRoundTrip) {
  EXPECT_EQ(speed_unit_code(SpeedUnits::MBs), "mbs");
  EXPECT_EQ(speed_unit_code(SpeedUnits::Mbps), "mbps");
  EXPECT_EQ(speed_units_for_code("mbs"), SpeedUnits::MBs);
  // Only the exact code "mbs" is shown to give MBs; an unknown text falls back to Mbps, so an
  // unreadable saved value still yields a valid unit.
  EXPECT_EQ(speed_units_for_code("anything"), SpeedUnits::Mbps);
  // Going through the code and back must return the same unit, otherwise a saved choice would
  // change when it is read again.
  for (auto u : {StorageUnits::MB, StorageUnits::GB, StorageUnits::MiB})
    EXPECT_EQ(storage_units_for_code(storage_unit_code(u)), u);
  EXPECT_EQ(storage_units_for_code("kb"), StorageUnits::MB);
}

// When several flags are set, force_turn wins over relay, and relay wins over no_fallback. Writing
// the policy back sets at most one flag: relay, no_fallback and force_turn all true derive
// TurnOnly, which is written as {false, false, true}.
TEST(SettingsRules, RoutePolicyDerivationAndNormalisation) {
  struct Case {
    bool relay, no_fallback, force_turn;
    RoutePolicy policy;
    RouteFlags3 written;
  } cases[] = {
      {false, false, false, RoutePolicy::Automatic, {false, false, false}},
      {false, true, false, RoutePolicy::DirectOnly, {false, true, false}},
      {true, false, false, RoutePolicy::RelayOnly, {true, false, false}},
      {false, false, true, RoutePolicy::TurnOnly, {false, false, true}},
      // Combinations the policy cannot express are normalised.
      {true, true, false, RoutePolicy::RelayOnly, {true, false, false}},
      {true, false, true, RoutePolicy::TurnOnly, {false, false, true}},
      {true, true, true, RoutePolicy::TurnOnly, {false, false, true}},
  };
  for (const auto& c : cases) {
    RoutePolicy p = derive_route_policy(c.relay, c.no_fallback, c.force_turn);
    EXPECT_EQ(p, c.policy);
    // The flags are written from the derived policy p, not from the table's policy, so the row
    // checks the whole path from stored flags to policy to normalised flags.
    EXPECT_EQ(route_flags_for(p), c.written);
  }
}

// Zero and negative limits both mean unlimited, while a fraction such as 0.5 is a real limit and
// must not be rounded down to zero.
TEST(SettingsRules, SpeedLimit) {
  EXPECT_TRUE(speed_limit_unlimited(0));
  EXPECT_TRUE(speed_limit_unlimited(-3));
  EXPECT_FALSE(speed_limit_unlimited(0.5));
  EXPECT_EQ(clamp_speed_limit(-5), 0);
  EXPECT_EQ(clamp_speed_limit(250000), kSpeedLimitMax);
  // NaN compares false with every number, so bounds checks alone would let it through; it has to
  // be turned into 0, which reads as unlimited.
  EXPECT_EQ(clamp_speed_limit(std::nan("")), 0);
}

// The first argument of codec_shown is the codec in use and the second the remembered one. With
// compression off (kNone) the remembered codec is still shown, and switching on again restores it.
TEST(SettingsRules, CompressionRemembersItsCodec) {
  EXPECT_EQ(codec_shown(Codec::kNone, Codec::kLz4), Codec::kLz4);
  EXPECT_EQ(codec_shown(Codec::kZstd, Codec::kLz4), Codec::kZstd);
  EXPECT_EQ(codec_after_flip(true, Codec::kLz4), Codec::kLz4);
  EXPECT_EQ(codec_after_flip(false, Codec::kLz4), Codec::kNone);
  // With nothing remembered, switching on must still pick a real codec, because returning kNone
  // would leave compression off; kZstd is the fallback.
  EXPECT_EQ(codec_after_flip(true, Codec::kNone), Codec::kZstd);
}

// The arguments are whether the switch changed this frame, its new state, and the current
// transport. Auto is replaced only in the frame where the switch goes on.
TEST(SettingsRules, MulticonnectOnWithAutoChoosesQuic) {
  using T = TransportChoice;
  EXPECT_EQ(transport_after_multiconnect(true, true, T::Auto), T::Quic);
  // A transport the user picked explicitly is kept; only Auto gives way to Quic.
  EXPECT_EQ(transport_after_multiconnect(true, true, T::Https), T::Https);
  EXPECT_EQ(transport_after_multiconnect(true, false, T::Auto), T::Auto);  // switched off
  EXPECT_EQ(transport_after_multiconnect(false, true, T::Auto), T::Auto);  // no change this frame
}

// Unusable and virtual records are dropped first, then an interface with a remaining IPv4 address
// loses its IPv6 lines. In the second row the IPv6 record comes before the IPv4 one, so the choice
// needs all records of that name, not just those already passed.
TEST(SettingsRules, BondableEntries) {
  struct Case {
    const char* what;
    std::vector<nat::NetInterface> in;
    std::vector<BondableEntry> out;
  } cases[] = {
      {"all unusable or virtual",
       {rec("eth0", "192.168.1.2", false), rec("docker0", "172.17.0.1", true, true)},
       {}},
      {"IPv4 and IPv6 on one interface: the IPv4 line only",
       {rec("eth0", "2001:db8::1"), rec("eth0", "192.168.1.2")},
       {{"eth0", "192.168.1.2"}}},
      {"only IPv6: one entry per record, compressed form",
       {rec("wwan0", "2001:db8:0:0:0:0:0:7"), rec("wwan0", "2001:db8::8")},
       {{"wwan0", "2001:db8::7"}, {"wwan0", "2001:db8::8"}}},
      {"an unusable IPv4 record does not hide the IPv6 ones",
       {rec("wlan0", "10.0.0.1", false), rec("wlan0", "2001:db8::9")},
       {{"wlan0", "2001:db8::9"}}},
      {"order kept",
       {rec("wlan0", "10.0.0.7"), rec("eth0", "192.168.1.2")},
       {{"wlan0", "10.0.0.7"}, {"eth0", "192.168.1.2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bondable_entries(c.in), c.out) << c.what;
  EXPECT_EQ(bondable_label({"eth0", "192.168.1.2"}), "eth0  192.168.1.2");
}

// Ticking appends to the end of the list, and clearing removes every equal text. Removing only the
// first copy would leave the address ticked after the user cleared it.
TEST(SettingsRules, InterfaceSelectionEdits) {
  std::vector<std::string> sel;
  EXPECT_FALSE(iface_ticked(sel, "10.0.0.7"));
  iface_toggle(sel, "10.0.0.7", true);
  iface_toggle(sel, "192.168.1.2", true);
  EXPECT_EQ(sel, (std::vector<std::string>{"10.0.0.7", "192.168.1.2"}));  // click order
  // Two copies from an older file, then cleared: both go, the others keep their order.
  sel = {"a", "10.0.0.7", "b", "10.0.0.7", "c"};
  EXPECT_TRUE(iface_ticked(sel, "10.0.0.7"));
  iface_toggle(sel, "10.0.0.7", false);
  EXPECT_EQ(sel, (std::vector<std::string>{"a", "b", "c"}));
  // Exact texts only.
  EXPECT_FALSE(iface_ticked({"10.0.0.70"}, "10.0.0.7"));
}

// Paranoid shows the switch checked and disabled even though the stored setting is false. The
// other levels show the stored value and let it be changed.
TEST(SettingsRules, EnforceToggleByLevel) {
  EXPECT_EQ(enforce_toggle_view(SecurityLevel::Paranoid, false),
            (EnforceToggleView{false, true, "settings.enforce_verification_locked"}));
  EXPECT_EQ(enforce_toggle_view(SecurityLevel::Standard, false),
            (EnforceToggleView{true, false, "settings.enforce_verification_note"}));
  EXPECT_EQ(enforce_toggle_view(SecurityLevel::Simple, true),
            (EnforceToggleView{true, true, "settings.enforce_verification_note"}));
}

// The five expected flags are, in order: the controls react, the locked line shows, compression is
// on, the speed is unlimited, multiconnect is on. Busy affects only the first two: the last row,
// with kZstd, 100 and multiconnect, gives {false, true, true, false, true}.
TEST(SettingsRules, WhichConnectionControlsShowAndReact) {
  struct Case {
    bool busy;
    Codec codec;
    double mbps;
    bool multiconnect;
    ConnectionControls want;
  } cases[] = {
      {false, Codec::kNone, 0, false, {true, false, false, true, false}},
      {true, Codec::kNone, 0, false, {false, true, false, true, false}},  // locked, with the line
      {false, Codec::kLz4, 0.5, false, {true, false, true, false, false}},
      {false, Codec::kZstd, -2, true, {true, false, true, true, true}},
      {true, Codec::kZstd, 100, true, {false, true, true, false, true}},  // shown, greyed
  };
  for (const auto& c : cases) {
    SettingsState s = default_settings_state("/tmp");
    s.compress_codec = c.codec;
    s.bandwidth_mbps = c.mbps;
    s.multiconnect = c.multiconnect;
    EXPECT_EQ(connection_controls(c.busy, s), c.want) << c.busy << " " << c.mbps;
  }
}

// Each control depends on its own input: sharing diagnostics needs share_usage, and clearing needs
// at least one stored row. At Paranoid the enforce switch is checked whatever was stored.
TEST(SettingsRules, WhichSecurityControlsReact) {
  struct Case {
    SecurityLevel level;
    bool enforce, share_usage;
    std::uint64_t rows;
    bool enforce_enabled, enforce_checked, share_diagnostics_enabled, clear_enabled;
  } cases[] = {
      {SecurityLevel::Standard, false, true, 0, true, false, true, false},
      {SecurityLevel::Paranoid, false, true, 5, false, true, true, true},
      {SecurityLevel::Simple, true, false, 1, true, true, false, true},
  };
  for (const auto& c : cases) {
    SecurityControls sc = security_controls(c.level, c.enforce, c.share_usage, c.rows);
    EXPECT_EQ(sc.enforce.enabled, c.enforce_enabled);
    EXPECT_EQ(sc.enforce.checked, c.enforce_checked);
    EXPECT_EQ(sc.share_diagnostics_enabled, c.share_diagnostics_enabled);
    EXPECT_EQ(sc.clear_enabled, c.clear_enabled);
  }
}

// The checks run in a fixed order: a session that is not Connected gives the idle label and drops
// the IPv6 mark, then LAN, then relay, and only then the kind. Kind 0 is pending, 1 is QUIC, and
// other values such as 2 and 7 read as HTTPS.
TEST(SettingsRules, ConnectionPathLabel) {
  using S = agent::SessionStatus;
  struct Case {
    S status;
    bool lan, relayed;
    std::uint8_t kind;
    bool ipv6;
    PathLabel want;
  } cases[] = {
      {S::Idle, false, false, 1, true, {"statusbar.net_idle", false}},
      {S::Connecting, true, false, 1, false, {"statusbar.net_idle", false}},
      {S::Connected, true, true, 1, true, {"statusbar.net_lan", true}},  // LAN wins over relay
      {S::Connected, false, true, 1, false, {"statusbar.net_relay", false}},
      {S::Connected, false, false, 0, false, {"statusbar.net_pending", false}},
      {S::Connected, false, false, 1, true, {"statusbar.net_quic", true}},
      {S::Connected, false, false, 2, false, {"statusbar.net_https", false}},
      {S::Connected, false, false, 7, false, {"statusbar.net_https", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_path_label(c.status, c.lan, c.relayed, c.kind, c.ipv6), c.want);
  resolve_ui_language("en");
  EXPECT_EQ(connection_path_text({"statusbar.net_lan", true}), tr("statusbar.net_lan") + " · IPv6");
}

// The two rows are independent in wording and colour: a firewall that is off is grey, while a
// missing rule is amber.
TEST(SettingsRules, FirewallRowsAndButton) {
  EXPECT_EQ(firewall_rows(false, false),
            (FirewallRows{"firewall.disabled_line", "firewall.rule_line_absent", kGrey, kAmber}));
  EXPECT_EQ(firewall_rows(true, true),
            (FirewallRows{"firewall.enabled_line", "firewall.rule_line_present", kGreen, kGreen}));
  // The start page's indicator: hidden until probed and while the firewall is off.
  EXPECT_EQ(firewall_indicator(false, true, false, false), std::nullopt);
  EXPECT_EQ(firewall_indicator(true, false, false, false), std::nullopt);
  // A running add takes precedence over the missing rule, so the indicator shows amber progress
  // rather than the red call to action.
  EXPECT_EQ(firewall_indicator(true, true, true, false), (FirewallIndicator{"firewall.adding", kAmber}));
  EXPECT_EQ(firewall_indicator(true, true, false, true), (FirewallIndicator{"start.fw_ready", kGreen}));
  EXPECT_EQ(firewall_indicator(true, true, false, false), (FirewallIndicator{"start.fw_action", kRed}));
  // The firewall is off: the add button cannot start anything.
  EXPECT_EQ(firewall_button(false, false, false), (FirewallButton{"firewall.add_button", false, false}));
  EXPECT_EQ(firewall_button(true, false, false), (FirewallButton{"firewall.add_button", true, false}));
  EXPECT_EQ(firewall_button(true, true, false), (FirewallButton{"firewall.remove_button", true, true}));
  // While a rule is being added the button is disabled, so a second click cannot start the work
  // again.
  EXPECT_EQ(firewall_button(true, false, true), (FirewallButton{"firewall.adding", false, false}));
}

TEST(SettingsRules, ClearWindowText) {
  resolve_ui_language("en");
  set_storage_unit(StorageUnit::Decimal);
  std::string zero = diagnostics_clear_text(0, 0);
  // The leading space makes the count match as a whole number, so a text with 10 would not pass
  // for 0.
  EXPECT_NE(zero.find(" 0 diagnostic"), std::string::npos) << zero;
  EXPECT_NE(zero.find("(" + format_bytes(0) + ")"), std::string::npos) << zero;
  std::string big = diagnostics_clear_text(12, UINT64_MAX);
  EXPECT_NE(big.find(" 12 diagnostic"), std::string::npos) << big;
  // The size arrives unsigned and is capped at INT64_MAX; a plain cast of UINT64_MAX to a signed
  // value would give -1.
  EXPECT_NE(big.find("(" + format_bytes(INT64_MAX) + ")"), std::string::npos) << big;
}

// Both closing brackets after the address are stripped, and a text without an address keeps its
// name and gives no second part.
TEST(SettingsRules, AccountWindowTexts) {
  EXPECT_EQ(split_display_text("Ada Lovelace <ada@example.org>>"),
            (DisplayParts{"Ada Lovelace", std::string("ada@example.org")}));
  EXPECT_EQ(split_display_text("Ada"), (DisplayParts{"Ada", std::nullopt}));
  EXPECT_EQ(storage_fill(0, 100), 0.0f);
  // A cap of 0 gives an empty bar instead of a division by zero.
  EXPECT_EQ(storage_fill(5, 0), 0.0f);
  // Any use this small is raised to 0.008 so the bar stays visible, while nothing used stays at
  // exactly 0; 300 of 100 is held at a full bar.
  EXPECT_FLOAT_EQ(storage_fill(1, 1'000'000'000'000), 0.008f);
  EXPECT_FLOAT_EQ(storage_fill(300, 100), 1.0f);
  resolve_ui_language("en");
  EXPECT_EQ(account_size_limit_text(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(account_size_limit_text(std::nullopt, std::string_view("mystery")), "500 MB");
  // An explicit limit wins over the plan name, and 0 means unlimited even on "free". The plan is
  // consulted only when no limit is given, with 500 MB for an unknown one.
  EXPECT_EQ(account_size_limit_text(0, std::string_view("free")), tr("plan.unlimited"));
  set_storage_unit(StorageUnit::Decimal);
  EXPECT_EQ(account_size_limit_text(2'000'000'000, std::nullopt), format_bytes(2'000'000'000));
}

}  // namespace
}  // namespace kavri::gui
