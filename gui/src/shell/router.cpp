/*
 * Draws the central panel and steps the registered pages. Drawing puts the firewall and sign-in
 * lines first, finds the slot of the shown target, hands its draw function a PageContext and
 * applies the returned intent last. Stepping goes through every slot, shown or not, with a new
 * context for each. The firewall and sign-in values are read under their own mutexes into locals
 * before anything is drawn from them.
 */
#include "shell/router.hpp"

#include <imgui.h>

#include <mutex>

#include <kavri/runtime/fatal.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "account/account_rules.hpp"
#include "account/account_tasks.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"
#include "shell/hosts.hpp"
#include "shell/firewall.hpp"
#include "shell/nav.hpp"
#include "shell/notices.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

// A busy session without a recorded page gives false. With session_page Send, showing Receive
// gives true and showing Send gives false.
bool page_header_title_only(const Navigation& nav, bool busy) {
  return busy && nav.session_page && *nav.session_page != nav.page;
}

void check_updates_if_idle(App& app) {
  // Only from Idle, UpToDate or Failed: at most one automatic check runs at a time.
  update::UpdateState s = update::load(*app.shared.update);
  if (std::holds_alternative<update::Idle>(s) || std::holds_alternative<update::UpToDate>(s) ||
      std::holds_alternative<update::Failed>(s))
    start_update_check(app.rt.handle(), app.shared.update);
}

// The context refers to the frame, the work handle and the notices instead of copying them, so a
// page must not keep it for its background work.
PageContext page_context(App& app, window::Frame& frame, NavTarget target) {
  std::optional<std::string> account = runtime::locked(app.shared.sign_in->m, [&] { return app.shared.sign_in->value.account_id; });
  // Designated initialisers have to follow the order in which PageContext declares its fields.
  return PageContext{.frame = frame,
                     .runtime = app.rt.handle(),
                     .work = app.rt.work(),
                     .repaint = app.shell.repaint,
                     .shown = shown_target(app.nav) == target,
                     .session_busy = session_busy(app.transfer.session),
                     .dark_mode = app.settings.dark_mode,
                     .account_id = std::move(account),
                     .notices = app.messages.notices};
}

// A shown target without a registered slot falls back to the Send title, so the result is never
// null for want of a slot.
const char* page_title_key(const App& app) {
  const PageSlot* slot = app.pages.find(shown_target(app.nav));
  return slot ? slot->title_key : "page.send_title";
}

namespace {

void firewall_line_step(App& app, window::Frame& frame) {
  FirewallLineView v;
  {
    // The lock has to end before the switch, because the dismiss branch takes the same mutex again
    // on this thread.
    std::lock_guard lk(app.shared.firewall->m);
    v = firewall_line(app.shared.firewall->r, frame.now);
  }
  switch (v.kind) {
    // Returns before the spacing at the end, so an absent line leaves no gap above the page.
    case FirewallLine::None: return;
    case FirewallLine::Adding:
      label(tr("firewall.adding"));
      break;
    case FirewallLine::Prompt: {
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(230 / 255.0f, 170 / 255.0f, 0, 1));
      std::string t = tr("firewall.prompt");
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(t.c_str());
      window::note_last_item(window::ItemKind::Text, t);
      ImGui::PopStyleColor();
      ImGui::SameLine();
      bool add = button(tr("firewall.add_button"), "fw_add");
      ImGui::SameLine();
      bool dismiss = button(tr("common.dismiss"), "fw_dismiss");
      // Acted on only after both buttons are drawn, so the row is complete in the frame of the
      // click too.
      if (add) add_firewall_rule(app.rt.work(), app.shared.firewall);
      if (dismiss) {
        std::lock_guard lk(app.shared.firewall->m);
        app.shared.firewall->r.prompt_dismissed = true;
      }
      break;
    }
    case FirewallLine::Status:
      label(v.status);
      // The line is worked out from frame.now, so another frame is needed for it to change when no
      // input arrives.
      frame.request_repaint_after(std::chrono::seconds(1));
      break;
  }
  ImGui::Dummy(ImVec2(0, 6));
}

// A sign-in started from a page (its own sign-in button, or the account menu over it): while it
// runs, signed out, the page says so above its content, which it keeps drawing; a failure is
// said there in words, the failure's own text on hover, until it is dismissed or the next
// sign-in starts. The settings page's account section says it itself; its other sections
// (Branding has a sign-in button of its own) carry the line too.
void sign_in_line_step(App& app) {
  if (app.nav.overlays.settings && section_to_draw(app.settings_page.section) == SettingsSection::Profile) return;
  SignInLine line = runtime::locked(app.shared.sign_in->m, [&] { return sign_in_line(app.shared.sign_in->value); });
  if (line.kind == SignInLine::None) return;
  if (line.kind == SignInLine::Running) {
    label(tr("settings.signing_in"));
  } else {
    ImGui::AlignTextToFramePadding();
    text_line("\u2715 " + tr(sign_in_failure_key(line.error)), error_u32());
    hover_text(line.error);
    ImGui::SameLine();
    if (button(tr("common.dismiss"), "sign_in_dismiss")) {
      std::lock_guard lk(app.shared.sign_in->m);
      app.shared.sign_in->value.error.reset();
    }
  }
  ImGui::Dummy(ImVec2(0, 6));
}

// Both wishes can be set in one frame; the sign-in is then started before the navigation.
void apply_page_intent(App& app, const PageIntent& intent) {
  if (intent.sign_in) app.hosts->account.start_sign_in();
  if (intent.open) nav_activate(app, *intent.open);
}

}  // namespace

void central_page_router(App& app, window::Frame& frame, bool busy) {
  firewall_line_step(app, frame);
  sign_in_line_step(app);
  // Taken once, so that the slot, its title and the context's shown flag agree for the whole draw.
  const NavTarget target = shown_target(app.nav);
  const PageSlot* slot = app.pages.find(target);
  if (!slot || !slot->draw) return;
  if (slot->head == PageHead::Title) {
    ImGui::Dummy(ImVec2(0, 4));
    page_title(tr(slot->title_key));
    ImGui::Dummy(ImVec2(0, 10));
  }
  PageContext ctx = page_context(app, frame, target);
  // page_context works this out from the session itself; while drawing, the caller's value takes
  // its place, whereas pages_step keeps the computed one.
  ctx.session_busy = busy;
  const PageIntent intent = slot->draw(ctx);
  apply_page_intent(app, intent);
}

void pages_step(App& app, window::Frame& frame) {
  // A step must not register pages: growing the vector inside this loop would invalidate its
  // iterators.
  for (PageSlot& slot : app.pages.slots()) {
    if (!slot.step) continue;
    PageContext ctx = page_context(app, frame, slot.target);
    slot.step(ctx);
  }
}

}  // namespace kavri::gui
