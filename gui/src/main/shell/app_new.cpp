// Building the App, in a fixed order. Later features add their steps at the places marked
// "later:" below; each mark names what goes there, in its order.
#include <imgui.h>

#include <cmath>
#include <thread>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/code.hpp>
#include <kavri/core/keychain.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/signal/state.hpp>

#include "main/account/account_rules.hpp"
#include "main/account/account_tasks.hpp"
#include "main/account/avatar.hpp"
#include "main/sas/sas_frame.hpp"
#include "main/sas/sas_window.hpp"
#include "main/session/session_control.hpp"
#include "main/settings/settings_cycle.hpp"
#include "main/shell/app.hpp"
#include "update/update_rows.hpp"
#include "main/transfer/transfer_pages.hpp"
#include "main/shell/firewall.hpp"
#include "main/shell/theme.hpp"
#include "main/shell/widgets.hpp"

namespace kavri::gui {

namespace {

std::unique_ptr<App> app_startup(const window::CreationContext& ctx) {
  auto app = std::make_unique<App>();
  App& a = *app;
  a.shell.repaint = ctx.repaint;

  // 1. The stored sign-in: an account, none, or an error; the last two leave us signed out.
  std::optional<auth::SignedInAccount> restored;
  if (auto r = auth::restore_session(); r && *r) restored = std::move(**r);

  // 2. The shared firewall state and its start-up check thread. The check finds no firewall;
  //    the window tests set KAVRI_TEST_FIREWALL_ENABLED to see the views of an enabled one.
  start_firewall_check(a.shared.firewall, runtime::knob_bool(runtime::Knob::test_firewall_enabled).value_or(false));

  // 3. Defaults, in order, and the shared records.
  install_paid_plan_names();  // the service's paid plans, before anything shows a plan
  a.settings.signal = std::string(default_signal_url());
  a.transfer.code = core::random_transfer_code();  // before the settings: always 30 characters
  a.transfer.live_catalog = agent::live_catalog_new();
  // later: the job queue (empty).
  const std::string download_dir = core::default_download_dir();
  a.settings.out_dir = download_dir;
  a.transfer.interfaces = nat::list_interfaces();
  a.transfer.interfaces_at = Clock::now();
  a.settings.theme = "auto";
  a.settings.language = "auto";
  a.transfer.session = std::make_shared<agent::SessionShared>();
  a.transfer.session->session_flag = std::make_shared<std::atomic<bool>>(false);
  a.transfer.progress = agent::make_progress();

  // 4. The runtime: one worker per processor; the GUI thread is not one of them.
  try {
    a.rt.runtime = std::make_unique<runtime::Runtime>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    runtime::log("gui", "fatal: cannot build the runtime: {}", e.what());
    std::terminate();
  }

  // The session driver records each connection for the local diagnostics.
  agent::diag::install_diagnostics_recorder();

  // 5. later: the cloud page state, then the request page state.
  // 6. later: the branding and tag result channels.
  // 7. later: the storage page state.

  // 8. The profile is locked when the signed-in account's profile is sealed and no key is
  //    active (the copy of an active key is wiped when it goes out of scope).
  if (core::current_user_id()) {
    if (auto key = core::active_profile_key()) {
      a.profile.locked = false;
    } else {
      a.profile.locked = core::profile_is_sealed();
    }
  }

  // 9. The remaining shared slots, then the start instant.
  //    The peer-identity slot and sas_prompts are made with the App (a.sas).
  //    later: profile_key_fetch, the avatar slots.
  a.time.start = Clock::now();

  // 10. later: the per-user page state.
  // 11. The chat preferences of the account signed in now.
  a.contacts.chats = load_chat_prefs();
  // 12. Settings: load_gui_settings, apply_settings, settings_snapshot, under the account
  //     signed in now; 13. that snapshot is the saved one.
  reload_settings(a.settings, a.settings_book);
  a.nav.overlays.start = a.settings.show_start_page;

  // 14. KAVRI_GUI_PAGE.
  if (auto v = runtime::knob(runtime::Knob::gui_page))
    if (auto choice = parse_gui_page(runtime::trim(*v))) apply_gui_page(a, *choice);

  // 15. The restored account into the shared sign-in state.
  if (restored) {
    auto line = auth::account_display_name(*restored);
    runtime::locked(a.shared.sign_in->m, [&] {
      auto& s = a.shared.sign_in->value;
      s.account_id = restored->subject;
      s.picture = restored->picture;
      s.plan = restored->plan;
      s.account_line = std::move(line);
    });
  }
  // The per-user state above was built for the account current now.
  a.profile.last_account_id = core::current_user_id();

  // 16. The signalling token provider, process-wide.
  signal::set_signal_token_provider(&account_token_provider);

  // 17. The update check when automatic updates are on; the update tasks ask for a repaint
  //     after each store.
  a.shared.update->changed = [repaint = a.shell.repaint] { repaint.request_repaint(); };
  if (a.settings.auto_update) start_update_check(a);
  // 18. The account-restore task on the runtime.
  runtime::spawn(a.rt.handle(), restore_account_task(a.shared.sign_in));
  return app;
}

}  // namespace

std::unique_ptr<App> app_new(window::CreationContext& ctx, LaunchArgs args) {
  // 1. Fonts: the text styles in one atlas, DejaVu Sans the last fallback of each.
  install_text_styles(*ImGui::GetIO().Fonts, ctx.pixels_per_point);
  install_sas_fonts(*ImGui::GetIO().Fonts, ctx.pixels_per_point);

  // 2. Style: spacing now; the palette is written every frame by the theme step.
  ImGuiStyle& style = ImGui::GetStyle();
  apply_spacing(style);

  // 3. The state.
  auto app = app_startup(ctx);

  // The transfer pages' part of every new session (their catalog callback).
  install_transfer_pages(*app);
  // The account picture's download when the picture address changes.
  install_avatar_hook(*app);

  // 4. The command line.
  if (auto* rc = std::get_if<ReceiveCode>(&args)) {
    app->set_page(Page::Receive);
    app->transfer.code = rc->code;
  } else if (auto* sf = std::get_if<SendFiles>(&args)) {
    app->set_page(Page::Send);
    add_send_items(*app, sf->paths);
  }

  // 5. The security-code confirmation handler, process-wide.
  register_app_sas_handler(*app);
  // 6. The account poll: the stored sign-in every 15 s, and the re-arm of a failed key fetch.
  runtime::spawn(app->rt.handle(), account_poll_task(app->shared.sign_in, app->shared.profile_key_fetch,
                                                     app->shell.repaint, system_poll_deps()));
  return app;
}

void apply_gui_page(App& app, const GuiPageChoice& choice) {
  if (choice.page) {
    app.set_page(*choice.page);
    return;
  }
  if (choice.overlay) {
    // An overlay from the environment closes the start overlay and leaves the rest.
    app.nav.overlays.start = false;
    switch (*choice.overlay) {
      case Overlay::Activity: app.nav.overlays.activity = true; break;
      case Overlay::Contacts: app.nav.overlays.contacts = true; break;
      case Overlay::Settings: app.nav.overlays.settings = true; break;
      case Overlay::SpeedTest: app.nav.overlays.speed_test = true; break;
      case Overlay::Start: app.nav.overlays.start = true; break;
    }
    if (choice.hardware_tab) app.nav.speed_test_hardware_tab = true;
  }
}

bool session_busy(const agent::SharedSession& s) {
  if (!s) return false;
  return runtime::locked(s->m, [&] { return agent::is_busy(s->status); });
}

void App::set_page(Page page) {
  if (page == nav.page) {
    nav.overlays.close_all();
    return;
  }
  nav.page = page;
  nav.overlays.close_all();
  // later: drop the pending message deletion of the contacts page.
  if (session_busy(transfer.session)) return;
  switch (page) {
    case Page::Cloud:
    case Page::Storages:
    case Page::Requests:
      return;
    case Page::Receive:
      transfer.code.clear();
      return;
    case Page::Send:
      if (transfer.code.empty())
        transfer.code = settings.gen_words ? core::random_word_code() : core::random_transfer_code();
      return;
  }
}

const char* page_title_key(const Navigation& nav) {
  if (nav.overlays.settings) return "settings.title";
  if (nav.overlays.activity) return "nav.activity";
  if (nav.overlays.speed_test) return "speedtest.title";
  if (nav.overlays.contacts) return "nav.contacts";
  switch (nav.page) {
    case Page::Send: return "page.send_title";
    case Page::Receive: return "page.receive_title";
    case Page::Cloud: return "cloud.title";
    case Page::Storages: return "nav.connections";
    case Page::Requests: return "request.title";
  }
  return "page.send_title";
}

std::array<float, 4> linear_clear_color(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return {window::srgb_to_linear(r), window::srgb_to_linear(g), window::srgb_to_linear(b), a / 255.0f};
}

std::array<float, 4> App::clear_color(const ImGuiStyle& visuals) const {
  const ImVec4& c = visuals.Colors[ImGuiCol_WindowBg];  // the panel fill
  auto to8 = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  return linear_clear_color(to8(c.x), to8(c.y), to8(c.z), to8(c.w));
}

void App::on_exit() {
  speedtest.cancel->store(true);
  bench.handles.cancel->store(true);
  // A running transfer is stopped as the Stop button stops it: its connection is closed now,
  // so the peer learns at once instead of after its idle time-out, and the receive journal
  // keeps what arrived for the next run.
  if (transfer.control.task) disconnect_session(*this);
  // The process ends next: the stopped task's close is given its moment to leave (at most a
  // second) so the peer ends instead of reconnecting.
  if (transfer.control.stopping) (void)transfer.control.stopping->wait();
  save_settings_now(settings_book, settings);
}

}  // namespace kavri::gui
