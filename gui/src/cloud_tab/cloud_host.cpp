// The Skyvel page's host on the App.
#include "cloud_tab/cloud_host.hpp"

#include <imgui.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kavri/dbus/file_chooser.hpp>
#include <kavri/signal/state.hpp>

#include "cloud_tab/cloud_page.hpp"
#include "cloud_tab/cloud_transfers.hpp"
#include "settings/settings_state.hpp"
#include "shell/notices.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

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
}  // namespace

PageSlot CloudHost::page_slot() {
  return {NavTarget::Cloud, "cloud.title", PageHead::Title, [this](PageContext& c) {
            update_required_banner(signal::upgrade_notice());
            ImGui::BeginChild("cloud-banners", ImVec2(0, c.notices.empty() ? 1.0f : 200.0f), false, 0);
            notices_panel(c.notices);
            ImGui::EndChild();
            CloudTab& t = cloud;
            CloudSettings& s = settings.cloud;
            if (!s.dest_dir.empty()) t.download_dir = s.dest_dir;
            t.quic_uploads = s.quic;
            t.http_mode_override = s.http_mode ? static_cast<std::uint8_t>(*s.http_mode) : kNoHttpMode;
            if (!t.pick_upload_paths) t.pick_upload_paths = cloud_upload_picker(work);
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
                queue_dropped_uploads(t, CloudEnv{c.runtime, settings.signal, c.frame.now},
                                      c.frame.dropped_files);
            }
            PageIntent intent;
            intent.sign_in = cloud_tab_ui(t, c.frame, c.runtime, settings.signal, signed_in);
            s.dest_dir = t.download_dir;
            s.quic = t.quic_uploads;
            if (t.http_mode_override != kNoHttpMode) s.http_mode = static_cast<HttpMode>(t.http_mode_override);
            return intent;
          }};
}

}  // namespace kavri::gui
