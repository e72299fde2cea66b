// One frame of the App: a fixed sequence of steps on the GUI thread. Results of background
// work are taken in only here, each step holding a lock just long enough to copy, set or
// take a value and never while drawing. A page's own background step (results, polls) runs
// from its slot in the page table (shell/pages.cpp), not from here.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <kavri/signal/state.hpp>

#include <kavri/dbus/appearance.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/unix_time.hpp>

#include "speedtest/speedtest_host.hpp"
#include "session/session_control.hpp"
#include "shell/app.hpp"
#include "shell/hosts.hpp"
#include "benchmark/bench_host.hpp"
#include "account/account_tasks.hpp"
#include "account/avatar.hpp"
#include "account/account_views.hpp"
#include "shell/frame_steps.hpp"
#include "shell/message_steps.hpp"
#include "shell/notices.hpp"
#include "shell/nav.hpp"
#include "shell/router.hpp"
#include "shell/status_bar.hpp"
#include "shell/notifications.hpp"
#include "shell/shortcuts.hpp"
#include "kit/text.hpp"
#include "sas/sas_frame.hpp"
#include "settings/settings_cycle.hpp"
#include "settings_tab/branding_section.hpp"
#include "settings_tab/settings_windows.hpp"
#include "kit/theme.hpp"
#include "kit/system_theme.hpp"
#include "kit/widgets.hpp"
#include "shell/flash.hpp"
#include "settings/settings_snapshot.hpp"
#include "settings/settings_apply.hpp"
#include "contacts_tab/chat_text.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_offer_window.hpp"
#include "tag_ui/tag_claim_window.hpp"
#include "shell/window_fit.hpp"
#include "transfer_tab/send_page.hpp"
#include "transfer_tab/transfer_host.hpp"
#include "transfer_tab/session_pace.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoNavFocus | ImGuiWindowFlags_NoResize;

KeyState key_state() {
  const ImGuiIO& io = ImGui::GetIO();
  return {io.KeyCtrl, io.KeyShift, io.KeyAlt, io.KeySuper};
}

// The status bar's contents are one line of small text between margins of 2.
float status_bar_height() {
  float text = text_styles().small ? text_styles().small->FontSize * ImGui::GetIO().FontGlobalScale : 13;
  return std::max(text + 4, kStatusBarMinHeight);
}

std::optional<std::int64_t> unix_now() { return runtime::unix_seconds(); }

bool key_pressed(window::Key k) { return ImGui::IsKeyPressed(window::key_index(k), false); }

// A window that appeared this frame, or a window sized to its contents whose contents changed
// size (text that arrived, a row more): an auto-sized window takes its new size only in the
// next frame, which an idle window would otherwise draw only at the next event, leaving it
// clipped or too tall until then. At most a few such frames in a row, so that contents that
// never settle cannot keep an idle window drawing.
bool a_window_appeared() {
  static int refits_in_a_row = 0;
  bool refit = false;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->Active) continue;
    if (w->Appearing) return true;
    if (!(w->Flags & ImGuiWindowFlags_AlwaysAutoResize) || (w->Flags & ImGuiWindowFlags_Tooltip)) continue;
    const ImVec2 want = ImGui::CalcWindowNextAutoFitSize(w);
    if (std::abs(want.x - w->SizeFull.x) > 0.5f || std::abs(want.y - w->SizeFull.y) > 0.5f) refit = true;
  }
  refits_in_a_row = refit ? refits_in_a_row + 1 : 0;
  return refit && refits_in_a_row <= 4;
}

// Step 2.
void window_fit_step(App& app, window::Frame& frame) {
  if (app.shell.window_fitted) return;
  FitInput in{frame.viewport.monitor_size, frame.viewport.inner_rect, frame.viewport.outer_rect,
              frame.pixels_per_point};
  auto fit = compute_window_fit(in);
  if (!fit.done) return;
  app.shell.window_fitted = true;
  if (fit.inner_size) frame.set_inner_size(*fit.inner_size);
  if (fit.outer_position) frame.set_outer_position(*fit.outer_position);
}

// Step 28.
void theme_step(App& app) {
  // "Auto (system)" follows the desktop's colour scheme, asked of the desktop portal off the
  // GUI thread whenever "auto" is taken (at start too); until it answers, or where it cannot,
  // the flag is kept.
  static std::string last_theme;
  if (app.settings.theme == "auto" && last_theme != "auto") {
    app.rt.work().run([] { return dbus::read_color_scheme(); },
                      [](const Result<std::optional<dbus::ColorScheme>>& scheme) {
                        if (!scheme) {
                          runtime::log("gui", "{}", scheme.error().message);
                          return;
                        }
                        if (!*scheme) return set_system_theme(std::nullopt);
                        set_system_theme(**scheme == dbus::ColorScheme::Dark ? SystemTheme::Dark : SystemTheme::Light);
                      });
  }
  last_theme = app.settings.theme;
  app.settings.dark_mode = resolve_dark_mode(app.settings.theme, system_theme(), app.settings.dark_mode);
  apply_palette(palette_for(app.settings.dark_mode), ImGui::GetStyle());
}

}  // namespace

bool modal_open(const App& app, const ModalTest& extra) {
  // 1. the frame's window flags
  if (app.nav.modals.any()) return true;
  // 2..6: the windows of later features report through `extra` until they are built here.
  if (extra.speed_test_window) return true;
  if (extra.security_chooser) return true;
  if (extra.tag_claim_due) return true;
  if (extra.page_dialog || extra.incoming_offer) return true;
  if (extra.sas_prompt) return true;
  return false;
}

PanelRects panel_rects(window::Vec2 display, bool sidebar_collapsed, float status_height) {
  PanelRects r;
  float h = std::max(status_height, kStatusBarMinHeight);
  r.status_bar = {{0, display.y - h}, {display.x, display.y}};
  float w = sidebar_collapsed ? kSidebarCollapsedWidth : kSidebarWidth;
  r.sidebar = {{0, 0}, {w, display.y - h}};
  r.central = {{w, 0}, {display.x, display.y - h}};
  return r;
}

void apply_shortcuts(App& app, bool modal, const KeyState& mods, const std::function<bool(window::Key)>& pressed) {
  if (auto action = pressed_shortcut(mods, pressed)) {
    if (auto* page = std::get_if<Page>(&*action)) {
      app.set_page(*page);
    } else {
      app.nav.overlays.open_only(std::get<Overlay>(*action));
    }
  }
  if (escape_closes_overlays(mods, modal, app.nav.overlays.any(), pressed)) app.nav.overlays.close_all();
}

bool work_running(const App& app) {
  if (app.transfer.live_catalog) {
    std::lock_guard lk(app.transfer.live_catalog->entries_m);
    for (const auto& e : app.transfer.live_catalog->entries)
      if (std::holds_alternative<agent::PendingEntry>(e)) return true;
  }
  // The firewall state while a change is running.
  std::lock_guard lk(app.shared.firewall->m);
  return app.shared.firewall->r.busy;
}

// The session's own pace of frames (session_repaint_after): a waiting session repaints only
// when what it shows changes.
static void session_repaint_step(const App& app, const window::Frame& frame) {
  if (!app.transfer.session) return;
  const auto status = runtime::locked(app.transfer.session->m, [&] { return app.transfer.session->status; });
  const auto& p = app.transfer.progress;
  const auto after = session_repaint_after(status, p ? p->total_bytes.load() : 0, p ? p->done_bytes.load() : 0);
  if (after) frame.request_repaint_after(*after);
}

void draw_panels(App& app) {
  const ImGuiIO& io = ImGui::GetIO();
  const Palette& pal = palette_for(app.settings.dark_mode);
  float status_h = status_bar_height();
  auto rects = panel_rects({io.DisplaySize.x, io.DisplaySize.y}, app.nav.sidebar_collapsed, status_h);

  // Status bar: docked at the bottom, margins 8 left and right, 2 top and bottom. It is lower
  // than the style's smallest window (32): that minimum would stretch it below the screen.
  ImGui::SetNextWindowPos(ImVec2(rects.status_bar.min.x, rects.status_bar.min.y));
  ImGui::SetNextWindowSize(ImVec2(rects.status_bar.size().x, rects.status_bar.size().y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 2));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0, 0));
  ImGui::Begin("##status_bar", nullptr, kPanelFlags);
  status_bar(app);
  ImGui::End();
  ImGui::PopStyleVar(4);

  // Navigation sidebar: 210 wide (58 collapsed), margins 14 (6) and 16, a separator line.
  bool collapsed = app.nav.sidebar_collapsed;
  ImGui::SetNextWindowPos(ImVec2(rects.sidebar.min.x, rects.sidebar.min.y));
  ImGui::SetNextWindowSize(ImVec2(rects.sidebar.size().x, rects.sidebar.size().y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(collapsed ? 6 : 14, 16));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##sidebar", nullptr, kPanelFlags);
  sidebar_content(app, rects.sidebar.size().y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImU32 line = IM_COL32(pal.noninteractive.border.color.r, pal.noninteractive.border.color.g,
                        pal.noninteractive.border.color.b, 255);
  dl->PushClipRect(ImVec2(rects.sidebar.min.x, rects.sidebar.min.y), ImVec2(rects.sidebar.max.x, rects.sidebar.max.y));
  // One crisp pixel column at the right edge (a line through pixel centres would be blended).
  dl->AddRectFilled(ImVec2(rects.sidebar.max.x - 1, rects.sidebar.min.y), ImVec2(rects.sidebar.max.x, rects.sidebar.max.y),
                    line);
  dl->PopClipRect();
  ImGui::End();
  ImGui::PopStyleVar(3);
}

void draw_central(App& app, window::Frame& frame) {
  const ImGuiIO& io = ImGui::GetIO();
  float status_h = status_bar_height();
  auto rects = panel_rects({io.DisplaySize.x, io.DisplaySize.y}, app.nav.sidebar_collapsed, status_h);
  ImGui::SetNextWindowPos(ImVec2(rects.central.min.x, rects.central.min.y));
  ImGui::SetNextWindowSize(ImVec2(rects.central.size().x, rects.central.size().y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##central", nullptr, kPanelFlags);
  central_page_router(app, frame, session_busy(app.transfer.session));
  ImGui::End();
  ImGui::PopStyleVar(2);
}

// The settings save of the frame: one snapshot; a changed one is written off the GUI thread
// once the settings have been left alone for the quiet time; a failed write is told.
void settings_save_step(App& app, window::Frame& frame) {
  const auto now = SettingsWrites::Clock::now();
  auto step = app.settings_writes.frame(app.settings_book, settings_snapshot(app.settings, read_process_switches()), now);
  if (step.wake) frame.request_repaint_after(*step.wake - now);
  if (!step.write) return;
  app.rt.work().run_in_lane(app.settings_writes.lane, app.settings_writes.job(app.settings_book, std::move(*step.write)),
                            [&app](std::optional<WriteResult> r) {
                              if (!r) return;
                              if (r->outcome == SaveOutcome::Written) app.settings_page.save_error.reset();
                              if (r->outcome != SaveOutcome::NotWritten) return;
                              std::string text = tr_fill("settings.save_failed", "", {{"error", r->error}});
                              // Said on the Settings page, where the change was made; the notices
                              // of the other pages take it only when the change was made there.
                              app.settings_page.save_error = text;
                              if (app.nav.overlays.settings) return;
                              auto& notices = app.messages.notices;
                              if (notices.empty() || notices.back() != text) append_notices_capped(notices, {std::move(text)});
                            });
}

void App::update(window::Frame& frame) {
  // 1. Account watch: the per-user state is rebuilt under a new account or profile key before
  //    anything may save the settings (their read goes off the GUI thread, and nothing is
  //    saved until a later frame has applied it); the profile-key fetch and the
  //    locked-profile notice. First, the results of the work done off the GUI thread since
  //    the last frame.
  rt.work().drain();
  hosts->account.watch_step();
  if (settings_owner_changed(settings_book)) hosts->account.reload_settings();
  // 2. Window fit to the monitor, until done once.
  window_fit_step(*this, frame);
  // 3. A finished hardware benchmark: its report (saved with the settings below) or failure.
  hosts->bench.pickup_step();
  // 4. Flash message: age, draw, remove.
  flash_frame_step(*this, frame);
  // 5. The modal test, read by the Escape rule of step 31.
  ModalTest shown;
  shown.security_chooser = security_chooser_due(settings, profile.locked);
  shown.sas_prompt = sas_prompt_waiting(sas);
  shown.incoming_offer = !tag.incoming_offers.empty();
  shown.tag_claim_due = claim_prompt_shown(tag);
  // The logo editor takes Escape for its Cancel.
  shown.page_dialog = contacts.chats.pending_delete.has_value() || (nav.overlays.settings && branding.logo_editor);
  shown.speed_test_window = transfer.control.peer_speed_test.has_value();
  bool modal = modal_open(*this, shown);
  // 6.-13. The modal windows, in this order: security-level chooser, security-code
  //    confirmation, incoming offer (later), stop confirmation, then profile reset (later),
  //    diagnostics clearing, peer speed-test window, account/firewall/connection windows.
  security_chooser_step(settings, profile.locked, frame);
  sas_prompt_step(sas, tag, rt, frame);
  incoming_offer_step(tag_host);
  stop_window_step(session_host, key_pressed(window::Key::Escape));
  profile_reset_step(hosts->account, key_pressed(window::Key::Escape));
  hosts->tool_windows.diagnostics_clear_step();
  hosts->speedtest.peer_window_step(key_pressed(window::Key::Escape));
  hosts->tool_windows.tool_windows_step();
  // 14. Tag service upkeep and results. 15. Flash hand-off: the tag state's claim toast, then
  //    the branding state's.
  tag_upkeep_step(tag_host);
  {
    std::optional<std::string>* flash_slots[] = {&tag.claim_toast, &branding.pending_toast};
    hand_off_flash(messages.flash_message, flash_slots, FlashClock::now());
  }
  // 16. Request portals: the Request files slot's own step. 17. Branding results. 18. Notice
  //    hand-off of the tag state.
  branding_results_step(branding, rt.work(), shell.repaint, nav.overlays.settings);
  hand_off_notices(messages.notices, tag.pending_notices);
  // 19. Tag claim window, then the offer reset. 20. Offer events. 21. Chat events.
  {
    TagClaimContext claim{tag, settings.signal, rt.handle(), shell.repaint,
                          security_chooser_due(settings, profile.locked) || sas_prompt_waiting(sas)};
    tag_claim_step(claim);
  }
  tag_offer_steps(tag_host);
  hosts->contacts.chat_events_step(frame);
  // 22. Contact, offer and connection notifications, with the count of sas_prompts, the chat
  //    preferences' muted test and offer_files_summary. Then the settings are written when
  //    they changed.
  NotificationSources notification_sources;
  notification_sources.muted = [this](std::string_view t) { return chat_pref_of(contacts.chats, t).muted; };
  notification_sources.offer_summary = [](const signal::TagEvent& e) { return offer_files_summary(e); };
  notification_sources.prompt_count = sas_prompt_count(sas);
  notifications_step(*this, frame, notification_sources);
  // 23. Toasts: age, draw, click.
  toasts_step(*this, frame);
  // 24. Housekeeping: code reset, rate meter, interface list, avatar.
  housekeeping_step(session_host, Clock::now());
  avatar_pickup(avatar, *transfer.control.avatar_url);  // a downloaded account picture becomes its texture
  // 25. Transfer and update notices (the progress record keeps no notice list, so the
  //    transfer notices are empty). Then the window closes when the installer started.
  {
    std::optional<std::string> available;
    const update::UpdateState us = update::load(*shared.update);
    if (const auto* a = std::get_if<update::Available>(&us)) available = a->version;
    transfer_and_update_notices_step(
        *this, NoticeSources{{},
                             UpdateNoticeInputs{available, signal::upgrade_notice(), signal::last_limits(),
                                                [](std::string_view v) { return update::is_newer_version(v); }, unix_now()},
                             [this] { check_updates_if_idle(*this); }});
    update_frame_step(shared.update, frame);
  }
  // 26. Job queue. 27. Dropped files (and the transfer pages' dialog answers), then every
  //    registered page's step.
  job_queue_step(session_host);
  transfer_pages_step(transfer_host, frame, session_busy(transfer.session));
  pages_step(*this, frame);
  // 28. Theme and style.
  theme_step(*this);
  // 29. Drop hint.
  drop_hint_step(nav.page, frame);
  // A menu open before the panels are drawn takes this frame's Escape for itself.
  bool menu_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  // 31. Keyboard shortcuts; Escape closes the overlays when no modal window or menu is open.
  //    They act before the panels are drawn, so the frame that shows the page or overlay they
  //    switched to also marks it in the sidebar.
  apply_shortcuts(*this, modal || menu_open, key_state(), key_pressed);
  // 30. Status bar and navigation sidebar.
  draw_panels(*this);
  // 32. Central panel.
  draw_central(*this, frame);
  // 33. Repaint while work runs, and when a window appeared (the next frame shows it): an idle
  //    window would otherwise wait for the next event. The settings are saved here, from the
  //    one snapshot of this frame, after everything that may change them (a write goes off the
  //    GUI thread once they have been left alone a moment; a frame is asked for then).
  if (work_running(*this)) frame.request_repaint_after(std::chrono::milliseconds(150));
  session_repaint_step(*this, frame);
  settings_save_step(*this, frame);
  hosts->contacts.prefs_save_step();
  if (a_window_appeared()) frame.request_repaint();
  // The flash message is a foreground area: above the modal windows drawn after it.
  raise_flash_message();
}

}  // namespace kavri::gui
