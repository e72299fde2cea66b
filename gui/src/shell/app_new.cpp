// Building the App, in a fixed order; a page's own state is made by its slot (shell/pages.cpp).
#include <imgui.h>

#include <cmath>
#include <future>
#include <thread>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/auth/session.hpp>
#include <kavri/core/code.hpp>
#include <kavri/core/keychain.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/dbus/open_link.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/signal/state.hpp>

#include "account/account_rules.hpp"
#include "account/account_tasks.hpp"
#include "account/avatar.hpp"
#include "sas/sas_frame.hpp"
#include "sas/sas_window.hpp"
#include "session/session_control.hpp"
#include "settings/settings_cycle.hpp"
#include "s3_tab/s3_host.hpp"
#include "request_tab/request_host.hpp"
#include "settings_tab/option_controls.hpp"
#include "shell/app.hpp"
#include "shell/hosts.hpp"
#include "shell/nav.hpp"
#include "cloud_tab/cloud_transfers.hpp"
#include "contacts_tab/contacts_host.hpp"
#include "speedtest/speedtest_page.hpp"
#include "tag_ui/tag_frame.hpp"
#include "update/update_rows.hpp"
#include "transfer_tab/send_page.hpp"
#include "transfer_tab/transfer_host.hpp"
#include "shell/firewall.hpp"
#include "shell/flash.hpp"
#include "i18n/i18n.hpp"
#include "kit/common_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "settings/settings_snapshot.hpp"
#include "settings/settings_apply.hpp"
#include "shell/notices.hpp"
#include "shell/pages.hpp"

namespace kavri::gui {

namespace {

using StoredSignInRead = decltype(auth::restore_session());

// The per-user reload of every page family (the account host's hook): see AccountHost.
void reload_user_state(App& app, std::optional<std::string> account_id) {
  // The account the state is built for; whether its profile is locked is known once the
  // settings have been read (below), off the GUI thread, with the key generation the settings
  // book takes.
  app.profile.last_account_id = std::move(account_id);
  // - the Skyvel page: every running row of the previous account stopped first (paste jobs
  //   told to stop, transfers aborted), then a fresh page state; its settings come back with
  //   the settings reload below; what the stopped downloads left on disk is removed in the
  //   background, as for a cancelled one;
  stop_cloud_rows_and_clean_up(app.cloud, app.rt.handle());
  app.cloud = cloud_tab_new(core::default_download_dir());
  // - the Request files page: a fresh state for the account, also after a profile reset of the
  //   same account (its tasks still running answer into the dropped state's channel);
  app.requests.tab = RequestTab();
  app.requests.built_for = app.profile.last_account_id;
  // The receive page's download-request channel is the running session's own (made at every
  // start, closed with it): nothing of it belongs to an account.
  // Per-user page states of other features, rebuilt for the new account:
  // - the chat preferences of the new account, with empty chat views (contacts page);
  app.hosts->contacts.reload_prefs();
  // - a fresh speed-test state; a run of the previous account is stopped (speed-test page);
  reset_speedtest_page(app.speedtest);
  // Nothing of the previous account's offers, notifications or peer stays.
  app.tag.offer_sender_seen.reset();
  app.messages.toasts.items.clear();
  app.tag.offers = TagOfferRecords{};
  app.transfer.control.accepted_offer.reset();
  app.transfer.control.offer_send = false;
  // The Send page's recipient text; a lookup still running for it is dropped when it answers.
  app.tag.picker.input.clear();
  app.tag.picker.lookup_generation += 1;
  app.tag.picker.lookup_running = false;
  app.tag.picker.lookup_started_at.reset();
  app.tag.picker.tag_lookup.reset();
  if (!session_busy(app.transfer.session)) {
    std::lock_guard lk(app.transfer.control.peer_identity->m);
    app.transfer.control.peer_identity->value.reset();
  }
  // The settings: what was left of the previous account's written, then the new account's
  // file read, both off the GUI thread; the built-in defaults with the file's values are
  // applied, as the snapshot, at the frame that takes the read (until then the frame shows
  // the settings in force, and nothing is saved).
  app.hosts->account.reload_settings();
  // - a fresh storage page of the new account (the previous one's transfers stopped); it
  //   takes its storage settings when they have been read;
  app.hosts->storage.reset();
  sweep_profile_leftovers(app.rt.work());
  // The account picture: asked for again by housekeeping; the old one is not shown meanwhile.
  {
    std::lock_guard lk(app.transfer.control.avatar_url->m);
    app.transfer.control.avatar_url->value.reset();
  }
  {
    std::lock_guard lk(app.avatar.slot->m);
    app.avatar.slot->value = AvatarSlot{};
  }
  app.avatar.texture.reset();
}

// The hosts, each with the parts of the App it works on.
std::unique_ptr<PageHosts> make_hosts(App& a) {
  const WindowWork work = a.window_work();
  const BenchHost bench{a.bench, a.settings, work};
  const Notifier notify = [&a](window::Frame& frame, std::string title, std::string body, NotifyTarget target) {
    a.notify(frame, std::move(title), std::move(body), std::move(target));
  };
  const AccountHost account{a.shared, a.profile, a.settings, a.settings_book, a.settings_writes, a.messages, a.tag,
                            a.avatar, a.nav.modals, {a.s3, a.settings.storage, work}, work,
                            [&a](std::optional<std::string> account_id) { reload_user_state(a, std::move(account_id)); }};
  return std::unique_ptr<PageHosts>(new PageHosts{
      .bench = bench,
      .speedtest = {a.speedtest, a.settings, a.nav, a.transfer, a.messages.flash_message, bench, work},
      .storage = {a.s3, a.settings.storage, work},
      .cloud = {a.cloud, a.settings, a.rt.work()},
      .requests = {a.requests, a.shared.sign_in, a.nav, a.settings, a.messages.flash_message, work,
                   notify,
                   [&a](std::vector<CloudNavAction> actions) { open_cloud_actions(a, std::move(actions)); }},
      .account = account,
      .settings = {a.settings, a.settings_page, a.branding, a.shared.update, a.shared.sign_in, a.transfer.interfaces,
                   a.nav.modals, account, work},
      .contacts = {a.contacts, a.tag, a.settings, a.shared.sign_in, a.nav, a.transfer, a.messages.notices, work,
                   notify,
                   [&a] { a.hosts->account.start_sign_in(); },
                   [&t = a.transfer](const std::vector<std::string>& paths) { add_send_items(t, paths); },
                   [&h = a.tag_host] { send_tag_offer(h); },
                   [&h = a.tag_host](const std::string& offer_id) { cancel_tag_offer(h, offer_id); }},
      .tool_windows = {a.nav.modals, a.settings_page, a.settings, a.messages, a.shared, a.avatar, a.tag, a.cloud,
                       a.transfer.session, a.rt.work()},
  });
}

// The start-up read of the stored sign-in, handed over on the GUI thread: the account into the
// shared sign-in state, or what the keychain's failure says of it; then the account poll.
void stored_sign_in_read(App& app, StoredSignInRead read);

std::unique_ptr<App> app_startup(const window::CreationContext& ctx) {
  auto app = std::make_unique<App>();
  App& a = *app;
  a.shell.repaint = ctx.repaint;

  // 0. The runtime: one worker per processor; the GUI thread is not one of them. With it the
  //    one way off the GUI thread.
  try {
    a.rt.runtime = std::make_unique<runtime::Runtime>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    runtime::log("gui", "fatal: cannot build the runtime: {}", e.what());
    std::terminate();
  }
  a.rt.off_thread = std::make_unique<OffThread>(a.rt.handle(), a.shell.repaint);
  a.messages.desktop = dbus_desktop_notifier(a.rt.work());
  a.hosts = make_hosts(a);
  // Links open in the user's browser as one of its jobs: the portal may take seconds.
  // A link that opens nowhere says so, with its address on the clipboard to paste.
  a.shell.link_opener.installed = install_link_opener([&a](std::string url) {
    a.rt.work().run([url] { return dbus::open_link(url); },
                    [&a, url](const Result<void>& opened) {
                      if (opened) return;
                      runtime::log("gui", "{}", opened.error().message);
                      ImGui::SetClipboardText(url.c_str());
                      set_flash(a.messages.flash_message, tr_fill("common.link_failed", "", {{"url", url}}),
                                FlashClock::now());
                    });
  });

  // 1. The stored sign-in, read off the GUI thread: a keychain that is locked, slow or never
  //    answers does not hold the window. One that answers at once is waited for a moment, so
  //    the per-user state below is already the account's; a later answer reaches the window
  //    through the account watch of the frame. The account poll starts after this read, so
  //    the start-up read is always the first.
  auto read = std::make_shared<std::promise<void>>();
  auto answered = read->get_future();
  a.rt.work().run(
      [read] {
        auto r = auth::restore_session();
        read->set_value();
        return r;
      },
      [&app = a](StoredSignInRead r) { stored_sign_in_read(app, std::move(r)); });
  (void)answered.wait_for(kStoredSignInGrace);

  // 2. The shared firewall state and its start-up check thread. The check finds no firewall;
  //    the window tests set KAVRI_TEST_FIREWALL_ENABLED to see the views of an enabled one.
  start_firewall_check(a.rt.work(), a.shared.firewall, runtime::knob_bool(runtime::Knob::test_firewall_enabled).value_or(false));

  // 3. Defaults, in order, and the shared records.
  install_paid_plan_names();  // the service's paid plans, before anything shows a plan
  a.settings.signal = std::string(default_signal_url());
  a.transfer.code = core::random_transfer_code();  // before the settings: always 30 characters
  a.transfer.live_catalog = agent::live_catalog_new();
  // The job queue (app.transfer.control.job_queue) starts empty.
  const std::string download_dir = core::default_download_dir();
  a.settings.out_dir = download_dir;
  a.transfer.interfaces = nat::list_interfaces();
  a.transfer.interfaces_at = Clock::now();
  a.settings.theme = "auto";
  a.settings.language = "auto";
  a.transfer.session = std::make_shared<agent::SessionShared>();
  a.transfer.session->session_flag = std::make_shared<std::atomic<bool>>(false);
  a.transfer.progress = agent::make_progress();

  // 4. The runtime was built first (step 0).

  // The session driver records each connection for the local diagnostics.
  agent::diag::install_diagnostics_recorder();

  // 5. The pages of the central panel, each holding its own state (shell/pages.cpp).
  register_pages(a);
  // 6. The branding and tag result channels are members of their states.
  // 7. The storage page state: after the settings (step 12), whose storage part it takes over.

  // 8. The profile is locked when the signed-in account's profile is sealed and no key is
  //    active (the copy of an active key is wiped when it goes out of scope).
  if (core::current_user_id()) {
    a.profile.sealed = core::profile_is_sealed();
    if (auto key = core::active_profile_key()) {
      a.profile.locked = false;
    } else {
      a.profile.locked = *a.profile.sealed;
    }
  } else {
    a.profile.sealed = false;
  }

  // 9. The remaining shared slots, then the start instant.
  //    The peer-identity slot and sas_prompts are made with the App (a.sas).
  //    profile_key_fetch and the avatar slots are made with the App too.
  a.time.start = Clock::now();

  // 10. The per-user page state: the Skyvel page, its downloads into the user's folder.
  a.cloud = cloud_tab_new(core::default_download_dir());
  // 11. The chat preferences of the account signed in now.
  a.contacts.chats = load_chat_prefs();
  // 12. Settings: load_gui_settings, apply_settings, settings_snapshot, under the account
  //     signed in now; 13. that snapshot is the saved one.
  if (auto notice = reload_settings(a.settings, a.settings_book)) append_notices_capped(a.messages.notices, {*notice});
  // 7. The storage page state, with the storage settings just read.
  a.hosts->storage.reset();
  a.nav.overlays.start = a.settings.show_start_page;
  // What a crash between a temporary file and its rename left of our files goes, off the GUI
  // thread (the account's folder again after each change of account).
  sweep_profile_leftovers(a.rt.work());

  // 14. KAVRI_GUI_PAGE.
  if (auto v = runtime::knob(runtime::Knob::gui_page))
    if (auto choice = parse_gui_page(runtime::trim(*v))) apply_gui_page(a, *choice);

  // 15. The restored account goes into the shared sign-in state when its read is handed over
  //     (stored_sign_in_read, at the first frame when it came in time).
  // The per-user state above was built for the account current now.
  a.profile.last_account_id = core::current_user_id();

  // 16. The signalling token provider, process-wide.
  signal::set_signal_token_provider(&account_token_provider);

  // 17. The update check when automatic updates are on; the update tasks ask for a repaint
  //     after each store.
  a.shared.update->changed = [repaint = a.shell.repaint] { repaint.request_repaint(); };
  if (a.settings.auto_update) start_update_check(a.rt.handle(), a.shared.update);
  // 18. The account-restore task on the runtime.
  runtime::spawn(a.rt.handle(), restore_account_task(a.shared.sign_in));
  return app;
}

}  // namespace

std::unique_ptr<App> app_new(window::CreationContext& ctx, LaunchArgs args, LaunchProblems problems) {
  // 1. Fonts: the text styles in one atlas, DejaVu Sans the last fallback of each.
  install_text_styles(*ImGui::GetIO().Fonts, ctx.pixels_per_point);
  install_sas_fonts(*ImGui::GetIO().Fonts, ctx.pixels_per_point);

  // 2. Style: spacing now; the palette is written every frame by the theme step.
  ImGuiStyle& style = ImGui::GetStyle();
  apply_spacing(style);
  // A number field takes typing after one click (a drag still changes it by dragging).
  ImGui::GetIO().ConfigDragClickToInputText = true;

  // 3. The state.
  auto app = app_startup(ctx);

  // The transfer pages' part of every new session (their catalog callback), and what the
  // storage, request and settings families give their pages.
  TransferHost& transfer_host = app->transfer_host;
  transfer_host.storage_running = [&s = app->hosts->storage] { return s.transfers_running(); };
  transfer_host.storage_section = [&s = app->hosts->storage](window::Frame& frame) { s.activity_section(frame); };
  transfer_host.open_package_folders = [&r = app->hosts->requests](const RequestNav& folders) { r.open_package_folders(folders); };
  transfer_host.compress_toggle = [&s = app->settings](bool running) { compress_toggle(s, running); };
  install_transfer_pages(transfer_host);
  // The account picture's download when the picture address changes.
  install_avatar_hook(app->avatar, app->transfer.control, app->window_work());

  // 4. The command line.
  if (auto* rc = std::get_if<ReceiveCode>(&args)) {
    app->set_page(Page::Receive);
    app->transfer.code = rc->code;
  } else if (auto* sf = std::get_if<SendFiles>(&args)) {
    app->set_page(Page::Send);
    add_send_items(app->transfer, sf->paths);
  }
  launch_problem_notices(app->transfer_host, problems);

  // 5. The security-code confirmation handler, process-wide.
  register_app_sas_handler(app->shell.repaint, app->transfer.control, app->sas);
  // 6. The account poll (the stored sign-in every 15 s, and the re-arm of a failed key fetch)
  //    starts once the start-up read is handed over (stored_sign_in_read).
  return app;
}

namespace {
void stored_sign_in_read(App& app, StoredSignInRead read) {
  runtime::locked(app.shared.sign_in->m, [&] {
    auto& s = app.shared.sign_in->value;
    s.keychain = read ? KeychainNote::None : keychain_note_of(read.error().message);
    if (!read || !*read || s.in_flight || s.account_id) return;  // a sign-in already under way or done wins
    const auth::SignedInAccount& acc = **read;
    s.account_id = acc.subject;
    s.picture = acc.picture;
    s.plan = acc.plan;
    s.account_line = auth::account_display_name(acc);
  });
  if (!account_poll_enabled()) return;
  runtime::spawn(app.rt.handle(), account_poll_task(app.shared.sign_in, app.shared.profile_key_fetch,
                                                    app.shell.repaint, system_poll_deps()));
}
}  // namespace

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
  // The contacts page's question about deleting a message belongs to the page left behind.
  contacts.chats.pending_delete.reset();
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

App::App() = default;
App::~App() = default;

LinkOpenerInstall::~LinkOpenerInstall() {
  if (installed) remove_link_opener(installed);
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
  rt.work().stop();  // a dialog left open gives up, so the runtime's end is not held by it
  speedtest.cancel->store(true);
  bench.handles.cancel->store(true);
  // A running transfer is stopped as the Stop button stops it: its connection is closed now,
  // so the peer learns at once instead of after its idle time-out, and the receive journal
  // keeps what arrived for the next run.
  if (transfer.control.task) disconnect_session(session_host);
  // The process ends next: the stopped task's close is given its moment to leave (at most a
  // second) so the peer ends instead of reconnecting.
  if (transfer.control.stopping) (void)transfer.control.stopping->wait();
  hosts->contacts.prefs_flush_now();
  hosts->storage.finish_writes();  // an integration saved or removed reaches its file
  // A reload's read still under way is applied here (read again once it has ended), so that a
  // setting changed during it reaches the new account's file with the last save.
  (void)finish_settings_reload_here(settings, settings_book, settings_writes);
  // The last save, on this thread: after the settings file's write under way, if any; the
  // writes still queued are older and are then skipped.
  (void)settings_writes.flush(settings_book, settings_snapshot(settings, read_process_switches()));
}

}  // namespace kavri::gui
