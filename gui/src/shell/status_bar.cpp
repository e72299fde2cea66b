/*
 * Works out and draws the one-line status bar. The functions before the drawing helpers turn plain
 * values into labels, colours, rates and counts, without drawing. status_bar copies the session
 * and peer data under their mutexes, and status_bar_row then draws the parts from left to right
 * from those copies. Clicks copy the code, set a window flag in app.nav.modals or work the
 * multiconnect popup. Call order matters while drawing, since hover and click tests refer to the
 * item submitted last.
 */
#include "shell/status_bar.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "cloud_tab/lane_settings.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"
#include "format/format.hpp"
#include "settings_tab/option_controls.hpp"
#include "shell/app.hpp"
#include "kit/common_widgets.hpp"
#include "shell/firewall.hpp"
#include "shell/flash.hpp"
#include "session/session_words.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

StateLabel state_label(agent::SessionStatus status, std::optional<Page> session_page, Page page, StateWords words) {
  using S = agent::SessionStatus;
  // These two checks come before the switch because they override it: a Connected session that is
  // reconnecting shows amber, not green, and an Error caused by an own code refusal shows grey,
  // not red.
  if (words.reconnecting && agent::is_busy(status)) return {kAmber, "statusbar.reconnecting"};
  if (words.own_code_refusal && status == S::Error) return {kGrey, "statusbar.code_refused"};
  switch (status) {
    case S::Connecting: return {kAmber, "statusbar.connecting"};
    case S::Connected: {
      // The session's own page decides when it is known, so browsing elsewhere does not change the
      // label; the shown page counts only without one. Every page but Send is taken as receiving.
      bool receiving = session_page ? *session_page != Page::Send : page != Page::Send;
      return {kGreen, receiving ? "status.connected" : "status.hosting"};
    }
    case S::Disconnected: return {kGrey, "status.disconnected"};
    case S::Error: return {kRed, "status.error"};
    case S::Idle: break;
  }
  return {kGrey, "statusbar.idle"};
}

CodeView code_view(agent::SessionStatus status, std::string_view sas, const std::optional<PeerIdentity>& peer) {
  // Without a busy session or a code the view stays at its default, and the row draws neither a
  // code nor a peer.
  if (!agent::is_busy(status) || sas.empty()) return {};
  // The peer replaces the code only when it is verified and has a tag: "ana" is then shown as
  // "@ana". An unverified peer leaves the code in place.
  if (peer && !peer->peer_tag.empty() && peer->verified) {
    std::string tag = "@" + peer->peer_tag;
    Fill f[] = {{"tag", tag}};
    return {CodeView::Kind::VerifiedPeer, tr_fill("status.verified_peer", "Verified: {tag}", f)};
  }
  return {CodeView::Kind::Code, std::string(sas)};
}

BarRates bar_rates(agent::SessionStatus status, std::optional<Page> session_page, Page page, double smoothed_bps) {
  if (status != agent::SessionStatus::Connected) return {};
  // There is one measured rate, so it goes to one direction and the other stays 0. With
  // session_page Receive, a rate of 5000 is shown as down 5000, up 0.
  bool receiving = session_page ? *session_page == Page::Receive : page == Page::Receive;
  return receiving ? BarRates{smoothed_bps, 0} : BarRates{0, smoothed_bps};
}

std::size_t bar_link_count(std::size_t session_links, bool multiconnect, const std::vector<std::string>& chosen,
                           const std::vector<BondableEntry>& usable) {
  // Live links win over the settings. Without them the chosen addresses that are still usable are
  // counted: A, B and C chosen with A and C usable gives 2. An address found in several usable
  // entries adds 1, and the result is never below 1.
  if (session_links > 0) return session_links;
  if (!multiconnect || chosen.empty()) return 1;
  std::size_t n = 0;
  for (const auto& c : chosen)
    n += std::any_of(usable.begin(), usable.end(), [&](const BondableEntry& e) { return e.address == c; });
  return std::max<std::size_t>(n, 1);
}

RouteLabel route_label(agent::SessionStatus status, const RouteFlags& r) {
  if (status != agent::SessionStatus::Connected) return {std::nullopt, "statusbar.net_idle"};
  RouteLabel l{kGrey, "statusbar.net_pending", r.ipv6};
  // The order sets the priority: a route flagged both lan and relayed shows as LAN, and the kind
  // matters only when neither flag is set. Any other kind keeps the grey pending label.
  if (r.lan) l.dot = kGreen, l.key = "statusbar.net_lan";
  else if (r.relayed) l.dot = kRed, l.key = "statusbar.net_relay";
  else if (r.kind == 1) l.dot = kGreen, l.key = "statusbar.net_quic";
  else if (r.kind == 2) l.dot = kAmber, l.key = "statusbar.net_https";
  return l;
}

bool route_shows_cloud_line(agent::SessionStatus status, Page page, const Overlays& o) {
  if (status == agent::SessionStatus::Connected) return false;
  if (page != Page::Cloud && page != Page::Requests) return false;
  // Only these three overlays suppress the cloud line; an open start or contacts overlay leaves
  // it.
  return !o.settings && !o.activity && !o.speed_test;
}

std::string size_limit_text(std::uint64_t n, bool is_cap) {
  // Zero means unlimited only for a cap; a used amount of 0 is formatted as a size.
  if (is_cap && n == 0) return tr("cloud.unlimited");
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped before the cast to a signed type: the largest 64-bit value would otherwise turn into
  // -1.
  return format_bytes(static_cast<std::int64_t>(std::min(n, kMax)));
}

std::string plan_usage_text(const PlanUsage& u) {
  std::string plan = u.plan;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : plan) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string used = size_limit_text(u.storage_used, false), cap = size_limit_text(u.storage_cap, true);
  Fill pf[] = {{"plan", plan}};
  Fill sf[] = {{"used", used}, {"cap", cap}};
  return fmt::format("{} \u00b7 {} \u00b7 \u2B06 {} / {} \u00b7 \u2B07 {} / {}", tr_fill("cloud.plan_line", "Plan: {plan}", pf),
                     tr_fill("cloud.storage_line", "Storage: {used} / {cap}", sf), size_limit_text(u.upload_used, false),
                     size_limit_text(u.upload_cap, true), size_limit_text(u.download_used, false),
                     size_limit_text(u.download_cap, true));
}

namespace {

void separator() {
  ImGui::SameLine(0, 6);
  ImVec2 p = ImGui::GetCursorScreenPos();
  float h = ImGui::GetTextLineHeight();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 1), ImVec2(p.x, p.y + h - 1), ImGui::GetColorU32(ImGuiCol_Separator));
  // Drawing on the draw list does not move the cursor, so this one-pixel item reserves the line's
  // place; the SameLine after it keeps the next part on the row.
  ImGui::Dummy(ImVec2(1, h));
  ImGui::SameLine(0, 6);
}

// Refers to the item submitted last, so call it directly after the item or group it explains.
void tip(std::string_view t) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  // Passing the end pointer lets the view lack a terminating zero, and a percent sign in the text
  // is not read as a format.
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  window::note_last_item(window::ItemKind::Text, t);
  ImGui::EndTooltip();
}

// The dot sits on the text's centre line.
void dot(Rgb c) {
  float h = ImGui::GetTextLineHeight();
  // With a text height of 15 the dot moves down by (15 - 11) / 2 = 2; below 11 it is not moved.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (h - 11) / 2));
  status_dot(c);
  ImGui::SameLine(0, 4);
}

void chain_glyph() {
  ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves 22 by 14, the size the right-hand block counts on. The rings are centred at x 6 and
  // 16 with radius 4.3, so the joining line runs from 10.3 to 11.7.
  ImGui::Dummy(ImVec2(22, 14));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImU32 c = muted_colour();
  float cy = p.y + 7;
  dl->AddCircle(ImVec2(p.x + 6, cy), 4.3f, c, 0, 1.7f);
  dl->AddCircle(ImVec2(p.x + 16, cy), 4.3f, c, 0, 1.7f);
  dl->AddLine(ImVec2(p.x + 6 + 4.3f, cy), ImVec2(p.x + 16 - 4.3f, cy), c, 1.7f);
}

}  // namespace

static void status_bar_row(App& app, agent::SessionStatus status, const CodeView& code, const RouteFlags& route,
                           std::size_t session_links, const StateWords& words);

void status_bar(App& app) {
  agent::SessionStatus status = agent::SessionStatus::Idle;
  std::string sas, line;
  RouteFlags route;
  std::size_t session_links = 0;
  if (app.transfer.session) {
    // Held only while copying, so no drawing happens under the session's mutex; it is released
    // before the peer slot's mutex is taken.
    std::lock_guard lk(app.transfer.session->m);
    const auto& s = *app.transfer.session;
    status = s.status;
    line = s.status_line;
    sas = s.sas;
    // Only the value 1 counts as IPv6; any other value leaves the mark off.
    route = {s.lan, s.relayed, s.route_kind, s.ipv6 == 1};
    session_links = s.link_rows.size();
  }
  std::optional<PeerIdentity> peer;
  if (const auto& slot = app.transfer.control.peer_identity) {
    std::lock_guard lk(slot->m);
    peer = slot->value;
  }
  CodeView code = code_view(status, sas, peer);
  // One line of small text.
  if (text_styles().small) ImGui::PushFont(text_styles().small);
  const StateWords words{app.transfer.control.path.reconnecting, own_code_refusal(line)};
  status_bar_row(app, status, code, route, session_links, words);
  if (text_styles().small) ImGui::PopFont();
}

// Expects the small font, if there is one, on top of ImGui's font stack. The security code takes
// it off for a moment and puts it back, so the caller's PopFont still matches.
static void status_bar_row(App& app, agent::SessionStatus status, const CodeView& code, const RouteFlags& route,
                           std::size_t session_links, const StateWords& words) {
  // 1. State.
  StateLabel st = state_label(status, app.nav.session_page, app.nav.page, words);
  dot(st.colour);
  plain_text(tr(st.key));
  tip(tr("statusbar.state_tip"));
  separator();
  // 2. Security code, or the verified peer in its place.
  if (code.kind == CodeView::Kind::VerifiedPeer) {
    dot(kGreen);
    plain_text(code.text);
    separator();
  } else if (code.kind == CodeView::Kind::Code) {
    const std::string& sas = code.text;
    std::string hint = fmt::format("{}\n\n{}", tr("sas.compare_hint"), tr("sas.click_copy"));
    plain_text(tr("status.verify"));
    tip(hint);
    ImGui::SameLine(0, 4);
    // The code itself at text size 16, on the row's text line.
    float row_y = ImGui::GetCursorPosY();
    float small_h = ImGui::GetTextLineHeight();
    if (text_styles().small) ImGui::PopFont();
    if (text_styles().body) ImGui::PushFont(text_styles().body);
    // The factor brings the current font to 16: a 14-pixel font is scaled by 16 / 14. It belongs
    // to the window, so it is set back to 1 before the row goes on.
    ImGui::SetWindowFontScale(16.0f / ImGui::GetFontSize());
    // Half the height difference moves the code up, centring it on the small text: 16 against 12
    // gives 2 pixels.
    ImGui::SetCursorPosY(row_y - (ImGui::GetTextLineHeight() - small_h) / 2);
    plain_text(sas);
    ImGui::SetWindowFontScale(1);
    if (text_styles().body) ImGui::PopFont();
    if (text_styles().small) ImGui::PushFont(text_styles().small);
    // The font calls since the code was drawn submit no item, so this tip and the click test below
    // still refer to the code.
    tip(hint);
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
      window::set_clipboard_text(sas);
      set_flash(app.messages.flash_message, tr("common.copied"), FlashClock::now());
    }
    separator();
  }
  // 3. Route; on the Skyvel and file-requests pages with no session, the cloud's transport
  //    once its client has carried a request.
  std::optional<std::string> cloud_line;
  if (route_shows_cloud_line(status, app.nav.page, app.nav.overlays)) cloud_line = cloud_protocol_line(app.cloud);
  // The group makes the dot, the text and the IPv6 mark one item, so the tip and the click after
  // it cover them all.
  ImGui::BeginGroup();
  if (cloud_line) {
    plain_text(*cloud_line);
  } else {
    RouteLabel rl = route_label(status, route);
    if (rl.dot) dot(*rl.dot);
    plain_text(tr(rl.key));
    if (rl.ipv6) {
      ImGui::SameLine(0, 4);
      plain_text("IPv6");
    }
  }
  ImGui::EndGroup();
  // The cloud's hover text says it runs over HTTPS, not QUIC: untrue while uploads go over
  // QUIC, so then the transport's own hover text shows.
  tip(cloud_line && !app.cloud.quic_uploads ? tr("cloud.protocol_tip") : tr("settings.transport_tip"));
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) app.nav.modals.connection_window = true;
  // 4. Firewall shield.
  ShieldState sh;
  std::optional<std::string> fw_status;
  {
    // State and status text are copied under one lock, so they belong together, and the icon is
    // drawn without holding it.
    std::lock_guard lk(app.shared.firewall->m);
    sh = shield_state(app.shared.firewall->r);
    fw_status = app.shared.firewall->r.status;
  }
  if (sh != ShieldState::Hidden) {
    separator();
    Rgb c = sh == ShieldState::Busy ? kAmber : sh == ShieldState::Present ? kGreen : kRed;
    Response r = shield_icon(c);
    // The icon has no text: it is named after the window it opens.
    window::note_last_item(window::ItemKind::Button, tr("firewall.modal_title"));
    if (r.hovered) {
      std::string t = sh == ShieldState::Busy      ? tr("firewall.adding")
                      : sh == ShieldState::Present ? fw_status.value_or(tr("firewall.added"))
                                                   : fmt::format("{}\n{}", tr("firewall.prompt"), tr("firewall.add_button"));
      ImGui::SetTooltip("%s", t.c_str());
    }
    if (r.clicked) app.nav.modals.firewall_window = true;
  }
  // 5. Plan and usage, while the Skyvel page holds the account's status; a click opens the
  //    account window.
  if (const auto& cs = app.cloud.status) {
    // Back on the row first: otherwise the width measured next would be that of a new line, not
    // what is left of this one.
    ImGui::SameLine(0, 6);
    const float remaining = ImGui::GetContentRegionAvail().x;
    if (plan_usage_fits(remaining)) {
      separator();
      PlanUsage u{cs->plan, cs->usage.bytes, cs->limits.storage_bytes, cs->traffic.ingress, cs->limits.ingress_bytes,
                  cs->traffic.egress, cs->limits.egress_bytes};
      const std::string text = plan_usage_text(u);
      const float th = ImGui::GetTextLineHeight();
      // Leaves 240 pixels for the block on the right: with 600 remaining, a text 500 wide is cut
      // to 360.
      const float tw = std::min(ImGui::CalcTextSize(text.c_str()).x, remaining - 240);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      // The invisible button supplies the layout space and the click; the text is then painted
      // over it, clipped to the same rectangle.
      const bool clicked = ImGui::InvisibleButton("##plan_usage", ImVec2(tw, th));
      window::note_last_item(window::ItemKind::Button, text);
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->PushClipRect(p, ImVec2(p.x + tw, p.y + th), true);
      dl->AddText(p, muted_colour(), text.c_str());
      dl->PopClipRect();
      if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", tr("cloud.account_title").c_str());
      }
      if (clicked) app.nav.modals.account_window = true;
    }
  }
  // 6. Multiconnect, right-aligned: the rates (0 unless connected), the link count.
  BarRates rates = bar_rates(status, app.nav.session_page, app.nav.page, app.transfer.control.rate_meter.smoothed_bps);
  std::size_t links = bar_link_count(session_links, app.settings.multiconnect, app.settings.selected_ifaces,
                                     bondable_entries(app.transfer.interfaces));
  std::string dr = format_rate(rates.down), ur = format_rate(rates.up);
  // Must match the items drawn below: the fixed widths and gaps add up to 80, so two rate texts of
  // 60 each make 200. Change a gap there and this sum has to follow.
  float w = 10 + 2 + ImGui::CalcTextSize(dr.c_str()).x + 8 + 10 + 2 + ImGui::CalcTextSize(ur.c_str()).x + 6 + 16 + 4 + 22;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  ImGui::BeginGroup();
  float y = ImGui::GetCursorPosY();
  float th = ImGui::GetTextLineHeight();
  auto triangle = [&](bool downward) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Reserves the 10-pixel box that the width sum counts; the triangle, 7 by 7, is painted inside
    // it.
    ImGui::Dummy(ImVec2(10, th));
    ImVec2 c(p.x + 5, p.y + th / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (downward)
      dl->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y - 3), ImVec2(c.x + 3.5f, c.y - 3), ImVec2(c.x, c.y + 4), text_colour());
    else
      dl->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y + 3), ImVec2(c.x + 3.5f, c.y + 3), ImVec2(c.x, c.y - 4), text_colour());
    ImGui::SameLine(0, 2);
  };
  triangle(true);
  plain_text(dr);
  ImGui::SameLine(0, 8);
  triangle(false);
  plain_text(ur);
  ImGui::SameLine(0, 6);
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, th));
  ImVec2 c(p.x + 8, p.y + th / 2);
  ImGui::GetWindowDrawList()->AddCircleFilled(c, 8, to_u32(kGreen));
  std::string n = std::to_string(links);
  ImFont* f = ImGui::GetFont();
  // Measured at the size it is drawn with, so the number can be centred in the circle; floor then
  // puts it on whole pixels.
  ImVec2 ns = f->CalcTextSizeA(11, FLT_MAX, 0, n.c_str());
  ImGui::GetWindowDrawList()->AddText(f, 11, ImVec2(std::floor(c.x - ns.x / 2), std::floor(c.y - ns.y / 2)), IM_COL32_WHITE,
                                      n.c_str());
  ImGui::SameLine(0, 4);
  // Counted from the y saved at the group's start, to centre the 14-pixel glyph: a text height of
  // 18 moves it down by 2.
  ImGui::SetCursorPosY(y + std::max(0.0f, (th - 14) / 2));
  chain_glyph();
  ImGui::EndGroup();
  tip(tr("statusbar.mc_tip"));
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    if (ImGui::IsPopupOpen("##multiconnect"))
      ImGui::CloseCurrentPopup();
    else
      ImGui::OpenPopup("##multiconnect");
  }
  // The bar is the window's bottom edge: the panel opens above the indicator, right-aligned
  // with it, so it never covers the indicator that closes it again.
  ImVec2 ind_min = ImGui::GetItemRectMin(), ind_max = ImGui::GetItemRectMax();
  // The pivot (1, 1) makes the given point the panel's bottom right corner, 4 pixels above the
  // indicator.
  ImGui::SetNextWindowPos(ImVec2(ind_max.x, ind_min.y - 4), ImGuiCond_Always, ImVec2(1, 1));
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::max(300.0f, ind_max.x - ind_min.x), 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("##multiconnect")) {
    plain_text(tr("statusbar.mc_panel_title"));
    if (agent::is_busy(status)) plain_text(tr("settings.applies_next_transfer"));
    // The settings page's switch and adapter list: the adapters change only between transfers.
    if (agent::is_busy(status)) ImGui::BeginDisabled();
    multiconnect_toggle(app.settings, app.transfer.interfaces);
    // status is this function's own copy, so the test gives the same answer as the one before
    // BeginDisabled and the pair stays balanced whatever the toggle changes.
    if (agent::is_busy(status)) ImGui::EndDisabled();
    // Belongs inside the if: ImGui allows EndPopup only after a BeginPopup that returned true.
    ImGui::EndPopup();
  }
}

}  // namespace kavri::gui
