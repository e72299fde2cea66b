// The pages of the central panel, one registration each (how a page is added:
// shell/page_registry.hpp). The pages that still draw from the App are registered here with
// a closure over it; the pages of a later page family register a slot of their own folder
// in their place.
#include "shell/pages.hpp"

#include <imgui.h>

#include <algorithm>

#include <kavri/signal/state.hpp>

#include "cloud_tab/cloud_page.hpp"
#include "cloud_tab/cloud_transfers.hpp"
#include <kavri/dbus/file_chooser.hpp>
#include "contacts_tab/contacts_host.hpp"
#include "request_tab/request_host.hpp"
#include "i18n/i18n.hpp"
#include "kit/sign_in_prompt.hpp"
#include "kit/widgets.hpp"
#include "s3_tab/s3_host.hpp"
#include "settings_tab/settings_page.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "shell/router.hpp"
#include "speedtest/speedtest_host.hpp"
#include "transfer_tab/activity_overlay.hpp"
#include "transfer_tab/start_page.hpp"
#include "transfer_tab/transfer_page.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

// The start page scrolls above its footer row, which stays in view.
PageSlot start_slot(App& app) {
  return {NavTarget::Start, "nav.start", PageHead::None, [&app](PageContext& c) {
            ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
            ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12);
            float h = std::max(0.0f, ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemSpacing.y);
            ImGui::BeginChild("##start_scroll", ImVec2(0, h), false, 0);
            start_page(app, c.session_busy, h);
            ImGui::EndChild();
            ImGui::PopStyleVar(2);
            start_page_footer(app);
            return PageIntent{};
          }};
}

// Send and Receive: the page header's row (only the title while the other page's session is
// busy), then the page in its scroll area under the update banner.
PageSlot transfer_slot(App& app, NavTarget target, const char* title_key) {
  return {target, title_key, PageHead::None, [&app, title_key](PageContext& c) {
            ImGui::Dummy(ImVec2(0, 4));
            if (page_header_title_only(app, c.session_busy)) {
              page_title(tr(title_key));
              ImGui::Dummy(ImVec2(0, 10));
            } else {
              connection_controls(app, c.session_busy);
              ImGui::Dummy(ImVec2(0, 10));
            }
            ImGui::BeginChild("page-scroll", ImVec2(0, 0), false, 0);
            update_required_banner(signal::upgrade_notice());
            send_receive_page(app, c.frame, c.session_busy);
            ImGui::EndChild();
            return PageIntent{};
          }};
}

// The native pickers of the Skyvel page's uploads, off the GUI thread: the window keeps drawing
// while one is open, and its answer comes back at the drain of off-thread work. The dialog is
// given up when the program closes.
auto cloud_upload_picker(OffThread& work) {
  return [&work](bool folder, std::function<void(std::vector<std::string>, std::optional<std::string>)> answer) {
    struct Picked {
      std::vector<std::string> paths;
      std::optional<std::string> error;
    };
    work.run(
        [folder, stop = work.stopping()] {
          dbus::DialogOptions options;
          options.cancel = stop;
          Picked out;
          if (folder) {
            auto r = dbus::choose_folder(options);
            if (!r)
              out.error = r.error().message;
            else if (*r)
              out.paths.push_back((*r)->string());
          } else {
            auto r = dbus::choose_files(options);
            if (!r)
              out.error = r.error().message;
            else
              for (const auto& p : *r) out.paths.push_back(p.string());
          }
          return out;
        },
        [answer = std::move(answer)](Picked p) { answer(std::move(p.paths), std::move(p.error)); });
  };
}

// The Skyvel page: the banner area, then the page, which draws its own sign-in prompt. Its
// QUIC switch and HTTPS lane are the settings' (saved with them), its download folder the
// chosen one when there is one.
PageSlot cloud_slot(App& app) {
  return {NavTarget::Cloud, "cloud.title", PageHead::Title, [&app](PageContext& c) {
            update_required_banner(signal::upgrade_notice());
            ImGui::BeginChild("cloud-banners", ImVec2(0, c.notices.empty() ? 1.0f : 200.0f), false, 0);
            notices_panel(c.notices);
            ImGui::EndChild();
            CloudTab& t = app.cloud;
            CloudSettings& s = app.settings.cloud;
            if (!s.dest_dir.empty()) t.download_dir = s.dest_dir;
            t.quic_uploads = s.quic;
            t.http_mode_override = s.http_mode ? static_cast<std::uint8_t>(*s.http_mode) : kNoHttpMode;
            if (!t.pick_upload_paths) t.pick_upload_paths = cloud_upload_picker(app.rt.work());
            // Files dropped on the window while the Files view can take them upload into the
            // folder shown. While its listing runs, or after it failed, the page does not know
            // the folder's names, so it could not ask before replacing one: the drop is
            // refused, and the page says so (its upload buttons are off then too).
            const bool signed_in = c.account_id.has_value();
            if (!c.frame.dropped_files.empty() && signed_in && t.sub_tab == 0 && !t.dialog_pending() &&
                cloud_page_state(t, signed_in) == CloudPageState::Connected) {
              if (auto refused = cloud_upload_refusal(t))
                t.notice = std::move(*refused);
              else
                queue_dropped_uploads(t, CloudEnv{c.runtime, app.settings.signal, c.frame.now},
                                      c.frame.dropped_files);
            }
            PageIntent intent;
            intent.sign_in = cloud_tab_ui(t, c.frame, c.runtime, app.settings.signal, signed_in);
            s.dest_dir = t.download_dir;
            s.quic = t.quic_uploads;
            if (t.http_mode_override != kNoHttpMode) s.http_mode = static_cast<HttpMode>(t.http_mode_override);
            return intent;
          }};
}

// The storage page, held by the App: its scroll area under the update banner and the notices.
PageSlot storages_slot(App& app) {
  return {NavTarget::Storages, "nav.connections", PageHead::None, [&app, pick = storage_picker(app)](PageContext& c) {
            ImGui::BeginChild("page-scroll", ImVec2(0, 0), false, 0);
            update_required_banner(signal::upgrade_notice());
            notices_panel(c.notices);
            storage_page(app, c.frame, pick);
            ImGui::EndChild();
            return PageIntent{};
          }};
}

}  // namespace

void register_pages(App& app) {
  PageRegistry& r = app.pages;
  r.add(start_slot(app));
  r.add({NavTarget::Settings, "settings.title", PageHead::Title, [&app](PageContext& c) {
           settings_overlay(app, c.session_busy);
           return PageIntent{};
         }});
  r.add({NavTarget::Activity, "nav.activity", PageHead::Title, [&app](PageContext& c) {
           ImGui::BeginChild("##activity_scroll", ImVec2(0, 0), false, 0);
           activity_overlay(app, c.frame);
           ImGui::EndChild();
           return PageIntent{};
         }});
  r.add(speedtest_page_slot(app));
  r.add(contacts_page_slot(app));
  r.add(transfer_slot(app, NavTarget::Send, "page.send_title"));
  r.add(transfer_slot(app, NavTarget::Receive, "page.receive_title"));
  r.add(cloud_slot(app));
  r.add(request_page_slot(app));
  r.add(storages_slot(app));
}

}  // namespace kavri::gui
