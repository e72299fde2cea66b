/*
 * Draws the account section of the settings, the account menu and the reset confirmation in
 * immediate mode: each call reads the state, lays out the widgets and acts on that frame's clicks.
 * The sign-in record sits behind a mutex, so copy_account takes it in one go and the drawing works
 * from the copy. Clicks either call a function such as start_sign_in or sign_out_account, or raise
 * a flag in App. The reset takes that second way: the menu raises the flag, and profile_reset_step
 * shows the window while it is set.
 */
#include "main/account/account_views.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <kavri/signal/state.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "main/account/account_rules.hpp"
#include "main/account/account_tasks.hpp"
#include "main/format/format.hpp"
#include "main/settings/setting_widgets.hpp"
#include "main/shell/common_widgets.hpp"
#include "main/shell/flash.hpp"
#include "main/shell/modal.hpp"
#include "main/shell/nav.hpp"
#include "main/shell/theme.hpp"
#include "main/shell/widget_rules.hpp"
#include "main/shell/widgets.hpp"

namespace kavri::gui {

namespace {

// The field order must match the braces in copy_account: four fields share one type, so a swap
// would still compile.
struct AccountCopy {
  std::optional<std::string> line, plan, error, notice;
  bool busy = false;
};

// The lock ends with the return, so callers draw and start tasks without holding it.
AccountCopy copy_account(App& app) {
  std::lock_guard lk(app.shared.sign_in->m);
  const SignInState& s = app.shared.sign_in->value;
  return {s.account_line, s.plan, s.error, s.notice, s.in_flight};
}

// Passes on both the limit in the signalling state, if there is one, and the plan stored with the
// sign-in; plan_line settles which one counts. An empty result means that no plan line is drawn.
std::optional<PlanLine> current_plan_line(const std::optional<std::string>& stored_plan) {
  std::optional<std::pair<std::string, std::uint64_t>> server;
  if (auto l = signal::current_plan_limit()) server = std::make_pair(l->plan, l->max_bytes);
  return plan_line(server, stored_plan);
}

std::string plan_text(const PlanLine& p) { return tr_fill("plan.line", "", {{"plan", p.plan}, {"limit", p.limit}}); }

void red_line(std::string_view text) { coloured_line(text, 200, 90, 90); }

// The heading font may be absent. Push and pop test the same condition, which keeps ImGui's font
// stack balanced. The text goes in as a begin and end pointer because a string_view need not end
// in a zero.
void strong(std::string_view t) {
  if (text_styles().heading) ImGui::PushFont(text_styles().heading);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  if (text_styles().heading) ImGui::PopFont();
  window::note_last_item(window::ItemKind::Heading, t);
}

}  // namespace

void account_link(std::string_view label, std::string url) {
  // The red channel of the window background serves as its brightness: below 0.5 the theme counts
  // as dark.
  const auto& pal = palette_for(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x < 0.5f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(pal.hyperlink.r / 255.f, pal.hyperlink.g / 255.f,
                                              pal.hyperlink.b / 255.f, pal.hyperlink.a / 255.f));
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::PopStyleColor();
  // This note and the hover and click tests below all refer to the last item submitted, so no
  // other widget may come between them and the text.
  window::note_last_item(window::ItemKind::Button, label);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) open_in_browser(std::move(url));
}

// The account line is tested before the busy flag, so a known account stays on show even while a
// sign-in is in flight.
void account_profile_section(App& app) {
  heading(tr("settings.sec_profile"));
  vspace(6);
  AccountCopy a = copy_account(app);
  // The click is only remembered here and carried out after the error line, so the rows up to
  // there all come from one copy.
  bool sign_out = false;
  if (!a.line && a.busy) {
    label(tr("settings.signing_in"));
  } else if (!a.line) {
    coloured_line(std::string("\xE2\x9A\xA0 ") + tr("settings.not_signed_in"), 220, 160, 40);
    hover_text(tr("settings.sign_in_hint"));
    if (button(tr("settings.sign_in"), "##profile_sign_in")) start_sign_in(app);
    hover_text(tr("settings.account"));
  } else {
    label(tr_fill("settings.signed_in_as", "", {{"user", *a.line}}));
    hover_text(tr("settings.account"));
    if (button(tr("settings.sign_out"), "##profile_sign_out")) sign_out = true;
  }
  if (a.error) {
    red_line(*a.error);
    hover_text(tr("settings.account"));
  }
  if (sign_out) {
    sign_out_account(app);
    // Copied again so that the plan and the links below follow the signed-out state in this same
    // frame.
    a = copy_account(app);
  }
  auto plan = current_plan_line(a.plan);
  if (plan) {
    vspace(10);
    label(plan_text(*plan));
  }
  if (a.line) {
    // The plan line brings its own gap, so the links add one only when there is no plan.
    if (!plan) vspace(10);
    account_link(tr("plan.manage"), kAccountPageUrl);
    account_link(tr("settings.signin_methods"), kSignInMethodsUrl);
  }
  // The personal tag.
  vspace(16);
  strong(tr("tag.settings_group"));
  vspace(4);
  TagPageState& t = app.tag;
  if (t.own_tag) {
    label(tag_text("tag.settings_current", "Your tag: {tag}", *t.own_tag));
  } else if (tag_choice_offered(t)) {
    // The label on the button's middle line.
    const float top = ImGui::GetCursorPosY();
    // The button's height is worked out before it is drawn, to centre the label beside it. With a
    // text line of 16 and a padding of 6 it is 28, if the minimum is no larger, and the label
    // starts (28 - 16) / 2 = 6 lower.
    const float button_h = std::max(kMinWidgetHeight, ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y);
    ImGui::SetCursorPosY(top + std::max(0.0f, (button_h - ImGui::GetTextLineHeight()) / 2));
    secondary_line(tr("tag.settings_unclaimed"));
    ImGui::SameLine();
    // SameLine goes back to the lowered line of the label; without this the button would sit lower
    // by the same offset.
    ImGui::SetCursorPosY(top);
    // Only raises a request, as the account menu does; no tag is claimed here.
    if (button(tr("tag.choose_menu"), "##profile_choose_tag")) t.claim_marks.claim_requested = true;
  } else {
    secondary_line(tr("tag.settings_unclaimed"));
  }
  vspace(4);
  // The switch works on a copy. Only a difference from the setting calls set_receive_by_tag, so
  // the change goes through that function, and not on every frame.
  bool on = app.settings.tag_enabled;
  toggle_switch(on, false, "tag_enabled_switch");
  window::note_last_item(window::ItemKind::Checkbox, tr("tag.settings_enable"));
  ImGui::SameLine(0, 8);
  // The label on the switch's middle line (the switch is 22 high).
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (22 - ImGui::GetTextLineHeight()) / 2));
  label(tr("tag.settings_enable"));
  if (on != app.settings.tag_enabled) set_receive_by_tag(app, on);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  small_label(tr("tag.settings_enable_hint"));
  ImGui::PopStyleColor();
  // Needs both a tag and the switch turned on, so the offline line does not appear to someone who
  // is not receiving by tag.
  if (t.own_tag && app.settings.tag_enabled && !t.inbox_connected) secondary_line(tr("tag.inbox_offline"));
}

// The flags are set to true here but never cleared, so the caller must give them their starting
// values. profile_reset_step passes cancel as already true when Escape was pressed.
void reset_profile_body(bool& cancel, bool& confirm) {
  // Wrapped at its own width, not at the window's edge: the window's first frame has no width
  // yet, and text wrapped there would first make the window taller than the screen.
  const std::string body = tr("account.reset_profile_body");
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  ImGui::TextUnformatted(body.data(), body.data() + body.size());
  ImGui::PopTextWrapPos();
  window::note_last_item(window::ItemKind::Text, body);
  // As wide as the wrapped text, so the window keeps its 460 even when the lines break earlier;
  // the 12 is the gap above the buttons.
  ImGui::Dummy(ImVec2(460, 12));
  if (button(tr("common.cancel"), "##reset_cancel")) cancel = true;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(185 / 255.f, 45 / 255.f, 55 / 255.f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(205 / 255.f, 60 / 255.f, 70 / 255.f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (button(tr("account.reset_profile_confirm"), "##reset_confirm")) confirm = true;
  // The count must match the three pushes above, or the red would spread to later widgets.
  ImGui::PopStyleColor(3);
}

void profile_reset_step(App& app, bool escape_pressed) {
  if (!app.nav.modals.profile_reset) return;
  bool cancel = escape_pressed;
  bool confirm = false;
  ModalShown shown = modal_window({"profile_reset", kWindowBackdropAlpha, "account.reset_profile_title", nullptr, true},
                                  [&] { reset_profile_body(cancel, confirm); });
  // Confirm is tested first, so it wins over a cancel in the same frame. The flag is cleared in
  // both branches, which keeps the window from being drawn again in the next frame.
  if (confirm) {
    app.nav.modals.profile_reset = false;
    reset_locked_profile(app);
  } else if (cancel || shown.escape) {
    app.nav.modals.profile_reset = false;
  }
}

void account_menu(App& app) {
  AccountCopy a = copy_account(app);
  if (a.line) {
    // The signed-in row: avatar, then name (strong) and address (weak).
    ImGui::BeginGroup();
    std::optional<ImTextureID> picture;
    // Without a valid texture the circle gets no picture, just the initials and the colour, both
    // derived from the account line.
    if (app.avatar.texture && app.avatar.texture->valid()) picture = app.avatar.texture->id();
    avatar_circle(initials(*a.line), avatar_colour(*a.line), picture, 34);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    const std::optional<std::string>& tag = app.tag.own_tag;
    // One line is strong: the tag if there is one, otherwise the name, otherwise the whole account
    // line when it cannot be split into name and address. Whatever is left follows in the weaker
    // style.
    if (tag) strong("@" + *tag);
    if (auto parts = split_account_line(*a.line)) {
      if (tag) {
        secondary_line(parts->name);
      } else {
        strong(parts->name);
      }
      secondary_line(parts->email);
    } else if (tag) {
      secondary_line(*a.line);
    } else {
      strong(*a.line);
    }
    ImGui::EndGroup();
    ImGui::EndGroup();
    if (auto plan = current_plan_line(a.plan)) {
      vspace(4);
      secondary_line(plan_text(*plan));
    }
    account_link(tr("plan.manage"), kAccountPageUrl);
    account_link(tr("settings.signin_methods"), kSignInMethodsUrl);
    vspace(4);
    ImGui::Separator();
    vspace(6);
    if (tag) {
      const std::string at = "@" + *tag;
      Response r = wide_button(at);
      if (r.hovered) hover_text(tr("tag.copy_tooltip"));
      if (r.clicked) {
        ImGui::SetClipboardText(at.c_str());
        set_flash(app.messages.flash_message, tr("tag.copy_toast"), FlashClock::now());
      }
    } else if (tag_choice_offered(app.tag) && wide_button(tr("tag.choose_menu")).clicked) {
      app.tag.claim_marks.claim_requested = true;
    }
    if (wide_button(tr("settings.twofa")).clicked) start_two_factor(app);
    // Only opens the confirmation; the reset itself runs from profile_reset_step once the user
    // agrees.
    if (profile_reset_offered() && wide_button(tr("account.reset_profile")).clicked) app.nav.modals.profile_reset = true;
    if (wide_button(tr("settings.sign_out")).clicked) sign_out_account(app);
  } else if (a.busy) {
    // The signing-in row: a spinner beside the label; it turns while the menu is shown.
    ImGui::BeginGroup();
    spinner(16);
    ImGui::SameLine(0, 8);
    label(tr("settings.signing_in"));
    ImGui::EndGroup();
    // The spinner moves only when frames are drawn. Each frame with this row asks for the next one
    // 50 ms later, about 20 a second, and the requests stop once the row is gone.
    app.shell.repaint.request_repaint_after(std::chrono::milliseconds(50));
  } else {
    ImGui::BeginGroup();
    avatar_circle("?", Rgb{120, 120, 120}, std::nullopt, 34);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    strong(tr("settings.not_signed_in"));
    secondary_line(tr("settings.sign_in_hint"));
    ImGui::EndGroup();
    ImGui::EndGroup();
    vspace(4);
    ImGui::Separator();
    vspace(6);
    if (wide_button(tr("settings.sign_in")).clicked) start_sign_in(app);
  }
  if (a.error) {
    vspace(2);
    red_line(*a.error);
  }
  std::optional<std::string> notice;
  {
    // Read anew instead of from the copy at the top, because a button handled above may have
    // changed the notice during this frame.
    std::lock_guard lk(app.shared.sign_in->m);
    notice = app.shared.sign_in->value.notice;
  }
  if (notice) {
    vspace(2);
    secondary_line(*notice);
  }
}

}  // namespace kavri::gui
