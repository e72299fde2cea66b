/*
 * Draws the central panel once per frame: the firewall line first, then the body that the
 * navigation state selects, under the kind of title that goes with it. The start page leaves early
 * because it has its own scroll area and footer, while the other bodies pass through the title
 * step and then the switch. Firewall and sign-in state is shared behind mutexes, so it is read
 * into locals in short scopes and no lock is held while widgets are drawn.
 */
#include "main/shell/router.hpp"

#include <imgui.h>

#include <algorithm>
#include <mutex>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "main/account/account_tasks.hpp"
#include "main/settings/settings_page.hpp"
#include "main/shell/app.hpp"
#include "main/shell/firewall.hpp"
#include "main/shell/notices.hpp"
#include "main/shell/theme.hpp"
#include "main/shell/widgets.hpp"
#include "main/speedtest/speedtest_page.hpp"
#include "main/transfer/transfer_pages.hpp"
#include "update/update_rows.hpp"
#include <kavri/signal/state.hpp>

namespace kavri::gui {

// Overlays are tested before the page, in a fixed order, so with both `start` and `settings` set
// the start page is drawn. The page underneath stays in `nav.page` and shows again once the
// overlays are closed.
Route route_for(const App& app) {
  const Overlays& o = app.nav.overlays;
  if (o.start) return {RouteBody::Start, RouteTitle::None};
  if (o.settings) return {RouteBody::Settings, RouteTitle::Common};
  if (o.activity) return {RouteBody::Activity, RouteTitle::Common};
  if (o.speed_test) return {RouteBody::SpeedTest, RouteTitle::Common};
  if (o.contacts) return {RouteBody::Contacts, RouteTitle::Common};
  switch (app.nav.page) {
    case Page::Cloud: return {RouteBody::Cloud, RouteTitle::Common};
    case Page::Requests: return {RouteBody::Requests, RouteTitle::Common};
    case Page::Send: return {RouteBody::Send, RouteTitle::PageHeader};
    case Page::Receive: return {RouteBody::Receive, RouteTitle::PageHeader};
    case Page::Storages: return {RouteBody::Storages, RouteTitle::None};
  }
  // Catches a page value that no case names, so there is still a route to draw.
  return {RouteBody::Send, RouteTitle::PageHeader};
}

bool page_header_title_only(const App& app, bool busy) {
  // The test for an empty `session_page` must come before the dereference. With a busy session
  // owned by Send and Receive on screen the result is true; with no owner it is false.
  return busy && app.nav.session_page && *app.nav.session_page != app.nav.page;
}

void check_updates_if_idle(App& app) {
  // Only from Idle, UpToDate or Failed: at most one automatic check runs at a time.
  update::UpdateState s = update::load(*app.shared.update);
  if (std::holds_alternative<update::Idle>(s) || std::holds_alternative<update::UpToDate>(s) ||
      std::holds_alternative<update::Failed>(s))
    start_update_check(app);
}

namespace {

void common_title(const App& app) {
  ImGui::Dummy(ImVec2(0, 4));
  page_title(tr(page_title_key(app.nav)));
  ImGui::Dummy(ImVec2(0, 10));
}

void firewall_line_step(App& app, window::Frame& frame) {
  // The view is worked out under the lock and kept in this local, so drawing happens unlocked. The
  // lock has to be gone by then, because the dismiss branch below takes the same mutex again.
  FirewallLineView v;
  {
    std::lock_guard lk(app.shared.firewall->m);
    v = firewall_line(app.shared.firewall->r, frame.now);
  }
  switch (v.kind) {
    // Returning here skips the spacer at the end, so a hidden line takes up no height.
    case FirewallLine::None: return;
    case FirewallLine::Adding:
      label(tr("firewall.adding"));
      break;
    case FirewallLine::Prompt: {
      // The amber applies to the prompt text alone: it is popped before the buttons, which keep
      // their own colours.
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(230 / 255.0f, 170 / 255.0f, 0, 1));
      std::string t = tr("firewall.prompt");
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(t.c_str());
      // The text is drawn by ImGui directly, so it is entered in the frame's item record by hand.
      window::note_last_item(window::ItemKind::Text, t);
      ImGui::PopStyleColor();
      ImGui::SameLine();
      // Both buttons are drawn before either click is acted on, so the row stays whole in the
      // frame of the click.
      bool add = button(tr("firewall.add_button"), "fw_add");
      ImGui::SameLine();
      bool dismiss = button(tr("common.dismiss"), "fw_dismiss");
      if (add) add_firewall_rule(app.shared.firewall);
      if (dismiss) {
        std::lock_guard lk(app.shared.firewall->m);
        app.shared.firewall->r.prompt_dismissed = true;
      }
      break;
    }
    case FirewallLine::Status:
      label(v.status);
      // The view depends on `frame.now`, so a repaint is asked for to bring the line up to date
      // even when no input arrives.
      frame.request_repaint_after(std::chrono::seconds(1));
      break;
  }
  ImGui::Dummy(ImVec2(0, 6));
}

// A page whose body is not built yet: its area, empty.
void empty_body(const char* id) {
  ImGui::BeginChild(id, ImVec2(0, 0), false, 0);
  ImGui::EndChild();
}

bool is_signed_in(App& app) {
  std::lock_guard lk(app.shared.sign_in->m);
  return app.shared.sign_in->value.account_id.has_value();
}

// The account pages' prompt while signed out: 32 px down, a block at least 150 px high with
// its contents centred: 24 px, the page's heading (`heading_key`), 12 px, a sign-in button
// that starts the interactive sign-in.
void signed_out_prompt(App& app, const char* id, const char* heading_key) {
  ImGui::BeginChild(id, ImVec2(0, 0), false, 0);
  ImGui::Dummy(ImVec2(0, 32));
  const float top = ImGui::GetCursorPosY();
  const float avail = ImGui::GetContentRegionAvail().x;
  // Shifts the cursor by half of the free width: 400 px available and a 100 px item give 150. An
  // item wider than the area gets 0 and starts at the left edge instead of being pushed out of it.
  auto centre = [&](float w) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2)); };
  ImGui::Dummy(ImVec2(0, 24));
  const std::string h = tr(heading_key);
  // `CalcTextSize` measures with the current font, so the heading font has to be pushed for the
  // width to match what is drawn. The font may be null, and then push and pop are both skipped
  // under the same test to stay paired.
  if (text_styles().heading) ImGui::PushFont(text_styles().heading);
  const float hw = ImGui::CalcTextSize(h.c_str()).x;
  if (text_styles().heading) ImGui::PopFont();
  if (hw <= avail) {
    centre(hw);
    heading(h);
  } else {
    if (text_styles().heading) ImGui::PushFont(text_styles().heading);
    label(h);
    if (text_styles().heading) ImGui::PopFont();
  }
  ImGui::Dummy(ImVec2(0, 12));
  const std::string b = tr("cloud.signin_button");
  if (text_styles().button) ImGui::PushFont(text_styles().button);
  // Repeats the button's own width, text plus padding on both sides but never under the minimum,
  // because centring needs the width before the button is drawn.
  const float bw = std::max(ImGui::CalcTextSize(b.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x, kMinWidgetWidth);
  if (text_styles().button) ImGui::PopFont();
  centre(bw);
  if (button(b, id)) start_sign_in(app);
  const float used = ImGui::GetCursorPosY() - top;
  // Fills up what the contents left over: 110 px used adds a 40 px spacer.
  if (used < 150) ImGui::Dummy(ImVec2(0, 150 - used));
  ImGui::EndChild();
}

}  // namespace

void central_page_router(App& app, window::Frame& frame, bool busy) {
  firewall_line_step(app, frame);
  Route r = route_for(app);
  if (r.body == RouteBody::Start) {
    // Both style values cover the scroll area only; the `PopStyleVar(2)` must match these two
    // pushes and come before the footer.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12);
    // The page scrolls above its footer row, which stays in view.
    float h = std::max(0.0f, ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemSpacing.y);
    // The height is what remains after one frame row and one spacing: 600 px available, a 24 px
    // row and 8 px spacing give 568. It is held at 0 or more for very low windows.
    ImGui::BeginChild("##start_scroll", ImVec2(0, h), false, 0);
    start_page(app, busy, h);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    start_page_footer(app);
    return;
  }
  if (r.title == RouteTitle::Common) common_title(app);
  if (r.title == RouteTitle::PageHeader) {
    ImGui::Dummy(ImVec2(0, 4));
    // While a session of another page is busy, the connection controls are left out and the plain
    // title takes their place.
    if (page_header_title_only(app, busy)) {
      page_title(tr(page_title_key(app.nav)));
      ImGui::Dummy(ImVec2(0, 10));
    } else if (r.body != RouteBody::Storages) {
      connection_controls(app, busy);
      ImGui::Dummy(ImVec2(0, 10));
    }
  }
  switch (r.body) {
    case RouteBody::Settings: settings_overlay(app, busy); break;
    case RouteBody::Activity:
      ImGui::BeginChild("##activity_scroll", ImVec2(0, 0), false, 0);
      activity_overlay(app, frame);
      ImGui::EndChild();
      break;
    case RouteBody::SpeedTest: speedtest_page(app, frame); break;
    case RouteBody::Contacts: contacts_page_host(app, frame); break;
    case RouteBody::Cloud:
    case RouteBody::Requests:
      // The banner area, then the page (later).
      update_required_banner(signal::upgrade_notice());
      // ImGui reads a child height of 0 as "all the remaining space", so an empty notice list uses
      // 1 px; with 0 the area would push the page's own body out of view.
      ImGui::BeginChild(r.body == RouteBody::Cloud ? "cloud-banners" : "request-banners",
                        ImVec2(0, app.messages.notices.empty() ? 1.0f : 200.0f), false, 0);
      notices_panel(app.messages.notices);
      ImGui::EndChild();
      if (!is_signed_in(app))
        signed_out_prompt(app, r.body == RouteBody::Cloud ? "##cloud" : "##requests",
                          r.body == RouteBody::Cloud ? "cloud.signin_needed" : "request.signin_needed");
      else
        empty_body(r.body == RouteBody::Cloud ? "##cloud" : "##requests");
      break;
    case RouteBody::Send:
    case RouteBody::Receive:
    case RouteBody::Storages:
      ImGui::BeginChild("page-scroll", ImVec2(0, 0), false, 0);
      update_required_banner(signal::upgrade_notice());
      if (r.body == RouteBody::Storages) {
        // later: the storage page. Until then its title and the notices.
        page_title(tr(page_title_key(app.nav)));
        notices_panel(app.messages.notices);
      } else {
        send_receive_page(app, frame, busy);
      }
      ImGui::EndChild();
      break;
    // Handled by the early return above; the case keeps the switch complete.
    case RouteBody::Start: break;
  }
}

}  // namespace kavri::gui
