// The status bar: the session state, the security code (or the verified peer), the route,
// the firewall shield, the cloud plan with its usage, and the multiconnect indicator. Its
// rules are plain functions over what the frame gathered; the bar only draws them and sets
// the window flags and the clipboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/agent/session_shared.hpp>

#include "session/session_types.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/page.hpp"
#include "kit/widget_rules.hpp"

namespace kavri::gui {

class App;

struct StateLabel {
  Rgb colour;
  std::string_view key;
  bool operator==(const StateLabel&) const = default;
};
// What the frame knows beyond the status: the session's path is lost or being rebuilt, or the
// session ended because this side refused the security code (the user's choice, no error).
struct StateWords {
  bool reconnecting = false;
  bool own_code_refusal = false;
};
// session_page: the page the running session was started from (none: no session page).
StateLabel state_label(agent::SessionStatus status, std::optional<Page> session_page, Page page, StateWords words = {});

// The security-code element, while a session connects or is connected and has a code: the
// verified peer (a tag whose key was checked) in place of the code, else the code to compare.
struct CodeView {
  enum class Kind : std::uint8_t { None, VerifiedPeer, Code };
  Kind kind = Kind::None;
  std::string text;  // the translated verified-peer label, or the code itself
  bool operator==(const CodeView&) const = default;
};
CodeView code_view(agent::SessionStatus status, std::string_view sas, const std::optional<PeerIdentity>& peer);

struct RouteFlags {
  bool lan = false;
  bool relayed = false;
  std::uint8_t kind = 0;  // 0 negotiating, 1 QUIC, 2 HTTPS over TCP
  bool ipv6 = false;
};
struct RouteLabel {
  std::optional<Rgb> dot;  // none: no dot
  std::string_view key;
  bool ipv6 = false;
  bool operator==(const RouteLabel&) const = default;
};
// The route pill while connected, else the idle dash (the cloud protocol line is the cloud
// page's, later).
RouteLabel route_label(agent::SessionStatus status, const RouteFlags& route);
// Whether the route's place shows the Skyvel page's transport line instead of the idle dash:
// no session connected, the Skyvel or file-requests page showing, and none of the settings,
// activity and speed-test overlays open.
bool route_shows_cloud_line(agent::SessionStatus status, Page page, const Overlays& overlays);

// The multiconnect indicator's rates (bytes per second): the smoothed rate while connected,
// as the download rate when this side receives (the session's page, or with no session the
// page shown, is Receive), else as the upload rate; both 0 otherwise.
struct BarRates {
  double down = 0;
  double up = 0;
  bool operator==(const BarRates&) const = default;
};
BarRates bar_rates(agent::SessionStatus status, std::optional<Page> session_page, Page page, double smoothed_bps);
// The number of links: the running session's links when it has any; else, with multiconnect
// on, the chosen adapters that are usable now (at least 1); else 1.
std::size_t bar_link_count(std::size_t session_links, bool multiconnect, const std::vector<std::string>& chosen,
                           const std::vector<BondableEntry>& usable);

// The cloud account's plan and usage; caps of 0 are unlimited.
struct PlanUsage {
  std::string plan;
  std::uint64_t storage_used = 0, storage_cap = 0;
  std::uint64_t upload_used = 0, upload_cap = 0;
  std::uint64_t download_used = 0, download_cap = 0;
};
std::string plan_usage_text(const PlanUsage& u);
// A used count or cap as a size; a cap of 0 is "unlimited"; counts beyond the largest
// signed size show as that size.
std::string size_limit_text(std::uint64_t n, bool is_cap);
// The plan element shows only when the row has more than 280 px left for it.
inline bool plan_usage_fits(float remaining_width) { return remaining_width - 240 > 40; }

// The whole row (3 px above and below).
void status_bar(App& app);

}  // namespace kavri::gui
