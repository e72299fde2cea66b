// The request page's host on the App.
#include "request_tab/request_host.hpp"

#include <array>
#include <span>

#include <kavri/runtime/unix_time.hpp>

#include <imgui.h>

#include "kit/common_widgets.hpp"
#include "request_tab/request_page.hpp"
#include "shell/flash.hpp"
#include "shell/notices.hpp"
#include "update/update_rows.hpp"
#include <kavri/signal/state.hpp>

namespace kavri::gui {

namespace {

// The account the page state was built for; another one (or a sign-out) starts it afresh.
std::optional<std::string> signed_in_account(Guarded<SignInState>& sign_in) {
  std::lock_guard lk(sign_in.m);
  return sign_in.value.account_id;
}

// Each task asks for a frame once it has posted, so its result is applied (and a new package
// announced) also while the window idles on another page.
runtime::Task<void> then_repaint(runtime::Task<void> task, window::RepaintHandle repaint) {
  co_await std::move(task);
  repaint.request_repaint();
}

RequestEnv request_env(const WindowWork& work, const SettingsState& settings) {
  RequestEnv env;
  runtime::Executor ex = work.runtime;
  window::RepaintHandle repaint = work.repaint;
  env.spawn = [ex, repaint](runtime::Task<void> t) {
    auto job = then_repaint(std::move(t), repaint);
    runtime::spawn(ex, std::move(job));
  };
  env.signalling_url = settings.signal;
  env.now = RequestClock::now();
  env.unix_now = runtime::unix_seconds();
  env.set_clipboard = [](std::string_view text) { window::set_clipboard_text(text); };
  env.open_url = [](std::string_view url) { open_in_browser(std::string(url)); };
  return env;
}

bool page_hidden(const Navigation& nav) { return nav.page != Page::Requests || nav.overlays.any(); }

// The page's navigation list as the Skyvel page's actions, in order: an empty entry signs in,
// a path shows that folder there.
std::vector<CloudNavAction> cloud_nav_actions(const RequestNav& nav) {
  std::vector<CloudNavAction> actions;
  actions.reserve(nav.size());
  for (const auto& entry : nav) {
    if (entry)
      actions.emplace_back(CloudNavOpenFolder{*entry});
    else
      actions.emplace_back(CloudNavSignIn{});
  }
  return actions;
}

}  // namespace

void RequestHost::portals_step(window::Frame& frame) {
  auto account = signed_in_account(*sign_in);
  if (account != requests.built_for) {
    requests.tab = RequestTab();
    requests.built_for = account;
  }
  RequestEnv env = request_env(work, settings);
  RequestCheck check = request_background_check(requests.tab, env, account.has_value(), page_hidden(nav));
  if (check.toast) {
    std::array<std::optional<std::string>*, 1> slots{&check.toast};
    hand_off_flash(flash, std::span<std::optional<std::string>* const>(slots), FlashClock::now());
  }
  for (auto& n : check.notices) notify(frame, std::move(n.title), std::move(n.body), NotifyTarget::requests());
}

PageSlot RequestHost::page_slot() {
  return {NavTarget::Requests, "request.title", PageHead::Title, [this](PageContext& c) {
            // The banner area, then the page.
            update_required_banner(signal::upgrade_notice());
            ImGui::BeginChild("request-banners", ImVec2(0, c.notices.empty() ? 1.0f : 200.0f), false, 0);
            notices_panel(c.notices);
            ImGui::EndChild();
            RequestEnv env = request_env(work, settings);
            ImGui::BeginChild("##requests", ImVec2(0, 0), false, 0);
            RequestFrame out = request_tab_ui(requests.tab, env, c.account_id.has_value(), settings.dark_mode);
            ImGui::EndChild();
            if (out.repaint) c.frame.request_repaint_after(*out.repaint);
            // The link-copied message of this frame's action shows at once.
            if (requests.tab.toast_text) {
              std::array<std::optional<std::string>*, 1> slots{&requests.tab.toast_text};
              hand_off_flash(flash, std::span<std::optional<std::string>* const>(slots), FlashClock::now());
            }
            // After drawing: sign in, or show a package's folder on the Skyvel page.
            if (!out.nav.empty()) open_cloud(cloud_nav_actions(out.nav));
            return PageIntent{};
          },
          [this](PageContext& c) { portals_step(c.frame); }};
}

void RequestHost::open_package_folders(const RequestNav& folders) {
  if (!folders.empty()) open_cloud(cloud_nav_actions(folders));
}

}  // namespace kavri::gui
