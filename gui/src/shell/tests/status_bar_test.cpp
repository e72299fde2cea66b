// The status bar's rules: the state label, the route label table, and the plan and usage
// text with its size limits.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "shell/status_bar.hpp"

using namespace kavri::gui;
using S = kavri::agent::SessionStatus;

namespace {

// A session's status, the page that started it (none: no page owns it) and the page shown,
// with what the bar shows for them.
template <class Want>
struct PageCase {
  S status;
  std::optional<Page> session_page;
  Page page;
  Want want;
};

}  // namespace

// The page that started the session decides the connected label, and the page shown counts only
// when no page owns the session. Started on Send and viewed on Receive, it still reads hosting.
// The row built from the number 9 expects the same grey idle label as Idle.
TEST(StatusBarRules, StateLabel) {
  const PageCase<StateLabel> cases[] = {
      {S::Idle, std::nullopt, Page::Send, {kGrey, "statusbar.idle"}},
      {S::Connecting, Page::Send, Page::Send, {kAmber, "statusbar.connecting"}},
      {S::Connected, std::nullopt, Page::Send, {kGreen, "status.hosting"}},
      {S::Connected, std::nullopt, Page::Cloud, {kGreen, "status.connected"}},
      {S::Connected, Page::Send, Page::Receive, {kGreen, "status.hosting"}},
      {S::Connected, Page::Receive, Page::Send, {kGreen, "status.connected"}},
      {S::Disconnected, std::nullopt, Page::Send, {kGrey, "status.disconnected"}},
      {S::Error, std::nullopt, Page::Send, {kRed, "status.error"}},
      {static_cast<S>(9), std::nullopt, Page::Send, {kGrey, "statusbar.idle"}},
  };
  // The printed key is the wanted one; some keys stand in two rows, so the compared values are
  // needed as well to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(state_label(c.status, c.session_page, c.page), c.want) << c.want.key;
}

// The rows fix an order of precedence. Until the session is connected the flags are ignored, so
// Idle with lan set still reads net_idle. Once connected, lan wins over relayed, relayed wins over
// the kind, and only then does the kind choose between pending (0), QUIC (1) and HTTPS (2).
TEST(StatusBarRules, RouteLabelTable) {
  struct Case {
    S status;
    RouteFlags route;
    RouteLabel want;
  } cases[] = {
      {S::Idle, {.lan = true}, {std::nullopt, "statusbar.net_idle"}},
      {S::Connecting, {.kind = 1}, {std::nullopt, "statusbar.net_idle"}},
      {S::Connected, {.lan = true, .relayed = true, .kind = 2}, {kGreen, "statusbar.net_lan"}},
      {S::Connected, {.relayed = true, .kind = 1}, {kRed, "statusbar.net_relay"}},
      {S::Connected, {.kind = 0}, {kGrey, "statusbar.net_pending"}},
      {S::Connected, {.kind = 1}, {kGreen, "statusbar.net_quic"}},
      {S::Connected, {.kind = 2, .ipv6 = true}, {kAmber, "statusbar.net_https", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(route_label(c.status, c.route), c.want) << c.want.key;
}

// Connecting still leaves the cloud line in place; it gives way at Connected. The settings,
// activity and speed test overlays hide it, while the contacts overlay does not, so a rule that
// asked only whether some overlay is open would fail the last row.
TEST(StatusBarRules, TheCloudTransportTakesTheRoutesPlaceOnlyOnTheCloudPagesWithoutASession) {
  Overlays none, settings, activity, speed, contacts;
  settings.settings = true;
  activity.activity = true;
  speed.speed_test = true;
  contacts.contacts = true;
  struct Case {
    S status;
    Page page;
    Overlays overlays;
    bool shows;
  } cases[] = {
      {S::Idle, Page::Cloud, none, true},         {S::Idle, Page::Requests, none, true},
      {S::Connecting, Page::Cloud, none, true},   {S::Connected, Page::Cloud, none, false},
      {S::Idle, Page::Send, none, false},         {S::Idle, Page::Receive, none, false},
      {S::Idle, Page::Storages, none, false},     {S::Idle, Page::Cloud, settings, false},
      {S::Idle, Page::Cloud, activity, false},    {S::Idle, Page::Requests, speed, false},
      {S::Idle, Page::Cloud, contacts, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_shows_cloud_line(c.status, c.page, c.overlays), c.shows)
        << int(c.status) << " " << int(c.page) << " " << c.overlays.any();
}

TEST(StatusBarRules, PlanUsageAndSizeLimits) {
  // The expected texts below count in powers of 1000 (1500 bytes is 1.5 KB), so the unit has to be
  // set before the first size is formatted.
  set_storage_unit(StorageUnit::Decimal);
  // Zero has two meanings, told apart by the second argument: no limit when it is true, a plain
  // amount of nothing when it is false.
  EXPECT_EQ(size_limit_text(0, true), tr("cloud.unlimited"));
  EXPECT_EQ(size_limit_text(0, false), "0 B");
  // The largest 64-bit value is cut to the signed maximum, 9223372036854775807 bytes, which
  // divided by 10^12 gives 9223372.0 TB.
  EXPECT_EQ(size_limit_text(~0ull, false), "9223372.0 TB");  // clamped, never negative
  // The numbers are three pairs of used and limit: storage, upload, download. A zero limit reads
  // unlimited, while a zero use reads 0 B, as the download pair shows.
  PlanUsage u{"pro", 1500, 0, 2000000, 10000000, 0, 0};
  EXPECT_EQ(plan_usage_text(u),
            "Plan: PRO \u00b7 Storage: 1.5 KB / unlimited \u00b7 \u2B06 2.0 MB / 10.0 MB \u00b7 \u2B07 0 B / unlimited");
  // 280 and 281 straddle the threshold, so a change of comparison or constant by one fails here.
  EXPECT_FALSE(plan_usage_fits(280));
  EXPECT_TRUE(plan_usage_fits(281));
}

// An element needs both a non-empty code and a session that is connecting or connected. A verified
// peer then replaces the code with its name, even while still connecting.
TEST(StatusBarRules, SecurityCodeOrVerifiedPeer) {
  using K = CodeView::Kind;
  // The peer without a tag is marked verified all the same: with no name to show, the bar must
  // keep the code.
  PeerIdentity verified{"alice", std::nullopt, true}, unverified{"alice", std::nullopt, false}, no_tag{"", "o1", true};
  struct Case {
    S status;
    std::string sas;
    std::optional<PeerIdentity> peer;
    CodeView want;
  } cases[] = {
      {S::Connected, "", verified, {}},  // no code: no element at all
      {S::Idle, "1234", verified, {}},
      {S::Disconnected, "1234", std::nullopt, {}},
      {S::Connecting, "1234", std::nullopt, {K::Code, "1234"}},
      {S::Connected, "1234", unverified, {K::Code, "1234"}},
      {S::Connected, "1234", no_tag, {K::Code, "1234"}},
      {S::Connected, "1234", verified, {K::VerifiedPeer, "Verified: @alice"}},
      {S::Connecting, "1234", verified, {K::VerifiedPeer, "Verified: @alice"}},
  };
  for (const auto& c : cases) EXPECT_EQ(code_view(c.status, c.sas, c.peer), c.want) << c.want.text;
}

// The whole rate goes to one field and the other stays zero. Receive fills the first and Send the
// second; the owning page decides, and the page shown stands in when there is none.
TEST(StatusBarRules, RatesGoToTheSideThatMovesTheData) {
  const PageCase<BarRates> cases[] = {
      {S::Connected, Page::Receive, Page::Send, {500, 0}},
      {S::Connected, Page::Send, Page::Receive, {0, 500}},
      {S::Connected, std::nullopt, Page::Receive, {500, 0}},
      {S::Connected, std::nullopt, Page::Cloud, {0, 500}},
      {S::Connecting, Page::Receive, Page::Receive, {0, 0}},  // only while connected
      {S::Idle, std::nullopt, Page::Send, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(bar_rates(c.status, c.session_page, c.page, 500), c.want);
}

// A session that reports links of its own settles the count, even with multiconnect off. Otherwise
// the count is of chosen addresses found among the usable entries, here two of three, and it never
// falls below one.
TEST(StatusBarRules, LinkCount) {
  std::vector<BondableEntry> usable{{"eth0", "192.168.1.2"}, {"wlan0", "10.0.0.5"}};
  std::vector<std::string> chosen{"192.168.1.2", "10.0.0.5", "172.16.0.9"};  // the last is gone
  EXPECT_EQ(bar_link_count(3, false, {}, usable), 3u);       // the session's own links
  EXPECT_EQ(bar_link_count(0, true, chosen, usable), 2u);    // chosen and usable now
  EXPECT_EQ(bar_link_count(0, true, {"172.16.0.9"}, usable), 1u);  // none usable: at least 1
  EXPECT_EQ(bar_link_count(0, false, chosen, usable), 1u);   // multiconnect off
  EXPECT_EQ(bar_link_count(0, true, {}, usable), 1u);
}
