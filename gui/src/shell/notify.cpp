// `notify`: a toast always; while the window is not focused also the window's attention
// request and a desktop notification, sent off the GUI thread so the frame never waits.
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>

#include <kavri/dbus/notify.hpp>
#include <kavri/runtime/log.hpp>

#include "shell/app.hpp"
#include "shell/hosts.hpp"

namespace kavri::gui {

DesktopNotifier dbus_desktop_notifier(OffThread& work) {
  return [&work](std::string summary, std::string body) {
    // kavri_dbus escapes "&", "<" and ">" when the service reads markup.
    work.run([n = dbus::Notification{"Kavri", std::move(summary), std::move(body)}] {
      auto sent = dbus::send_notification(n);
      // One line tells why desktop notifications are missing; repeating it helps nobody.
      static std::atomic<bool> logged{false};
      if (!sent && !logged.exchange(true))
        runtime::log("notify", "desktop notification lost (later losses are not logged): {}", sent.error().message);
    });
  };
}

void App::notify(window::Frame& frame, std::string title, std::string body, NotifyTarget target) {
  if (!frame.viewport.focused) {
    frame.request_attention();
    if (messages.desktop) messages.desktop(title, body);
  }
  push_toast(messages.toasts, std::move(title), std::move(body), std::move(target), frame.now);
  frame.request_repaint();
}

}  // namespace kavri::gui

namespace kavri::gui {

void flash_frame_step(App& app, window::Frame& frame) { flash_step(app.messages.flash_message, frame); }

void raise_flash_message() {
  // Active: drawn in this frame (the flag is cleared as each frame starts).
  if (ImGuiWindow* w = ImGui::FindWindowByName("##flash_message"); w && w->Active) ImGui::BringWindowToDisplayFront(w);
}

void carry_out_target(App& app, const NotifyTarget& target) {
  Overlays& o = app.nav.overlays;
  switch (target.kind) {
    case NotifyTarget::Kind::Offers:
      app.set_page(Page::Receive);
      return;
    case NotifyTarget::Kind::Requests:
      app.set_page(Page::Requests);
      return;
    case NotifyTarget::Kind::Activity:
      o.open_only(Overlay::Activity);
      return;
    case NotifyTarget::Kind::Chat:
      app.hosts->contacts.open_chat_from_notification(target.chat);
      return;
  }
}

void toasts_step(App& app, window::Frame& frame) {
  ToastList& list = app.messages.toasts;
  age_toasts(list, frame.now);
  if (list.items.empty()) return;
  ToastClick click = draw_toasts(list);
  if (click.closed) close_toast(list, *click.closed);
  if (click.activated)
    if (auto target = take_toast(list, *click.activated)) carry_out_target(app, *target);
  if (!list.items.empty()) frame.request_repaint_after(kToastRepaint);
}

}  // namespace kavri::gui
