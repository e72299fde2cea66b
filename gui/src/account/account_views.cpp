/*
 * Draws the account section of the settings, the account menu and the profile reset window, in
 * immediate mode. On each call account_view copies what is to be shown out of the host, a body
 * function draws that copy and returns the clicks as an AccountIntent, and apply_account_intent
 * carries them out on the host. The section and menu bodies never see the host, so a hand-made
 * view is enough to run them. The reset window hangs on one flag, h.modals.profile_reset: the
 * menu's intent raises it and profile_reset_step lowers it.
 */
#include "account/account_views.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <kavri/signal/state.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "account/account_rules.hpp"
#include "account/account_tasks.hpp"
#include "format/format.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "shell/flash.hpp"
#include "kit/modal.hpp"
#include "shell/nav.hpp"
#include "kit/theme.hpp"
#include "kit/widget_rules.hpp"
#include "kit/widgets.hpp"
#include <kavri/runtime/fatal.hpp>

namespace kavri::gui {

namespace {

// Why the stored sign-in could not be read, when the keychain is locked or does not answer.
std::optional<std::string> keychain_note_text(KeychainNote note) {
  // None falls out of the switch and gives nullopt, so callers draw a note only when there is a
  // reason to tell.
  switch (note) {
    case KeychainNote::Locked: return tr("settings.keychain_locked");
    case KeychainNote::NoAnswer: return tr("settings.keychain_no_answer");
    case KeychainNote::None: break;
  }
  return std::nullopt;
}

// Hands plan_line both sources, the limit the signalling state holds now (if there is one) and the
// plan kept with the sign-in; the choice between them is made there, not here.
std::optional<PlanLine> current_plan_line(const std::optional<std::string>& stored_plan) {
  std::optional<std::pair<std::string, std::uint64_t>> server;
  if (auto l = signal::current_plan_limit()) server = std::make_pair(l->plan, l->max_bytes);
  return plan_line(server, stored_plan);
}

std::string plan_text(const PlanLine& p) { return tr_fill("plan.line", "", {{"plan", p.plan}, {"limit", p.limit}}); }


// A failed sign-in in words, wrapped; its own text (a keychain's, with its D-Bus names) on hover.
void failure_line(const std::string& error) {
  const std::string words = tr(sign_in_failure_key(error));
  // The wrap position is measured in window coordinates, so the width is added to the cursor: a
  // cursor at 16 wraps at 436.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
  text_line(words, error_u32());
  ImGui::PopTextWrapPos();
  hover_text(error);
}

// The heading font may be null. Push and pop test the same pointer, so the font stack stays
// balanced. The text is passed as begin and end because a string_view need not end in a zero byte.
void strong(std::string_view t) {
  if (text_styles().heading) ImGui::PushFont(text_styles().heading);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  if (text_styles().heading) ImGui::PopFont();
  window::note_last_item(window::ItemKind::Heading, t);
}

// A link in the hyperlink colour; a click asks for it in the user's browser.
void account_link(std::string_view label, const char* url, AccountIntent& intent) {
  // The red part of the window background serves as the test for a dark theme: 0.10 gives true,
  // 0.95 gives false.
  if (hyperlink(label, ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x < 0.5f)) intent.open_url = url;
}

}  // namespace

AccountView account_view(AccountHost& h) {
  AccountView v;
  std::optional<std::string> stored_plan;
  // The background sign-in tasks share this state, so it is read under its mutex. Only copies are
  // made inside, which keeps the lock short and out of the drawing.
  runtime::locked(h.shared.sign_in->m, [&] {
    const SignInState& s = h.shared.sign_in->value;
    v.line = s.account_line;
    v.error = s.error;
    v.notice = s.notice;
    v.busy = s.in_flight;
    v.keychain = s.keychain;
    stored_plan = s.plan;
  });
  // Worked out after the lock is released, from the copied plan, so the signalling state is not
  // queried while the sign-in mutex is held.
  v.plan = current_plan_line(stored_plan);
  v.own_tag = h.tag.own_tag;
  v.tag_choice_offered = tag_choice_offered(h.tag);
  v.receive_by_tag = h.settings.tag_enabled;
  v.inbox_connected = h.tag.inbox_connected;
  // The profile's own condition is not enough here: without an account line the reset is not
  // offered.
  v.reset_offered = v.line && profile_reset_offered(h.profile);
  if (h.avatar.texture && h.avatar.texture->valid()) v.picture = h.avatar.texture->id();
  return v;
}

AccountIntent account_profile_body(const AccountView& a) {
  AccountIntent intent;
  heading(tr("settings.sec_profile"));
  vspace(6);
  // The account line is tested before busy, so a task running for a signed-in account, such as
  // two-factor, leaves the signed-in row in place. While a first sign-in runs there is no button
  // to press again.
  if (!a.line && a.busy) {
    label(tr("settings.signing_in"));
  } else if (!a.line) {
    coloured_line(std::string("\xE2\x9A\xA0 ") + tr("settings.not_signed_in"), 220, 160, 40);
    hover_text(tr("settings.sign_in_hint"));
    if (auto note = keychain_note_text(a.keychain)) coloured_line(*note, 220, 160, 40);
    if (button(tr("settings.sign_in"), "##profile_sign_in")) intent.sign_in = true;
    hover_text(tr("settings.account"));
  } else {
    label(tr_fill("settings.signed_in_as", "", {{"user", *a.line}}));
    hover_text(tr("settings.account"));
    if (button(tr("settings.sign_out"), "##profile_sign_out")) intent.sign_out = true;
  }
  if (a.error) failure_line(*a.error);
  // Signed out on this frame: the rest of the section shows the account gone.
  const bool signed_in = a.line && !intent.sign_out;
  // The view was taken before the click, so it still holds the old plan on the frame of the
  // sign-out.
  const std::optional<PlanLine> plan = intent.sign_out ? std::nullopt : a.plan;
  if (plan) {
    vspace(10);
    label(plan_text(*plan));
  }
  if (signed_in) {
    // The plan line brings its own gap above; without it the links need one here.
    if (!plan) vspace(10);
    account_link(tr("plan.manage"), kAccountPageUrl, intent);
    account_link(tr("settings.signin_methods"), kSignInMethodsUrl, intent);
  }
  // The personal tag.
  vspace(16);
  strong(tr("tag.settings_group"));
  vspace(4);
  if (a.own_tag) {
    label(tag_text("tag.settings_current", "Your tag: {tag}", *a.own_tag));
  } else if (a.tag_choice_offered) {
    // The label on the button's middle line.
    const float top = ImGui::GetCursorPosY();
    // The height the button is expected to take, worked out before it is drawn. With a height of
    // 30 and a text line of 16 the label moves down by 7; the max keeps it from moving up.
    const float button_h = std::max(kMinWidgetHeight, ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y);
    ImGui::SetCursorPosY(top + std::max(0.0f, (button_h - ImGui::GetTextLineHeight()) / 2));
    secondary_line(tr("tag.settings_unclaimed"));
    ImGui::SameLine();
    // SameLine returns to the label's lowered line, so the button is put back at the row's top.
    ImGui::SetCursorPosY(top);
    if (button(tr("tag.choose_menu"), "##profile_choose_tag")) intent.choose_tag = true;
  } else {
    secondary_line(tr("tag.settings_unclaimed"));
  }
  vspace(4);
  // The switch flips this copy. Comparing it with the view below yields an intent only on a
  // change, and the offline line already follows the new position on the same frame.
  bool on = a.receive_by_tag;
  toggle_switch(on, false, "tag_enabled_switch");
  window::note_last_item(window::ItemKind::Checkbox, tr("tag.settings_enable"));
  ImGui::SameLine(0, 8);
  // The label on the switch's middle line (the switch is 22 high).
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (22 - ImGui::GetTextLineHeight()) / 2));
  label(tr("tag.settings_enable"));
  if (on != a.receive_by_tag) intent.receive_by_tag = on;
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  small_label(tr("tag.settings_enable_hint"));
  ImGui::PopStyleColor();
  if (a.own_tag && on && !a.inbox_connected) secondary_line(tr("tag.inbox_offline"));
  return intent;
}

void account_profile_section(AccountHost& h) { apply_account_intent(h, account_profile_body(account_view(h))); }

// Both flags are only ever set, never cleared, so a cancel the caller has already noted from
// Escape survives the drawing.
void reset_profile_body(bool& cancel, bool& confirm) {
  // Wrapped at its own width, not at the window's edge: the window's first frame has no width
  // yet, and text wrapped there would first make the window taller than the screen.
  const std::string body = tr("account.reset_profile_body");
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  ImGui::TextUnformatted(body.data(), body.data() + body.size());
  ImGui::PopTextWrapPos();
  window::note_last_item(window::ItemKind::Text, body);
  // Besides the gap of 12, this item keeps the content at least as wide as the wrapped text.
  ImGui::Dummy(ImVec2(460, 12));
  if (button(tr("common.cancel"), "##reset_cancel")) cancel = true;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(185 / 255.f, 45 / 255.f, 55 / 255.f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(205 / 255.f, 60 / 255.f, 70 / 255.f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (button(tr("account.reset_profile_confirm"), "##reset_confirm")) confirm = true;
  ImGui::PopStyleColor(3);
}

void profile_reset_step(AccountHost& h, bool escape_pressed) {
  if (!h.modals.profile_reset) return;
  bool cancel = escape_pressed;
  bool confirm = false;
  ModalShown shown = modal_window({"profile_reset", kWindowBackdropAlpha, "account.reset_profile_title", nullptr, true},
                                  [&] { reset_profile_body(cancel, confirm); });
  // Confirm is tested first and so wins over a cancel on the same frame. The flag drops before the
  // reset runs, so the window closes whether or not the removal succeeds.
  if (confirm) {
    h.modals.profile_reset = false;
    h.reset_locked_profile();
  } else if (cancel || shown.escape) {
    h.modals.profile_reset = false;
  }
}

AccountIntent account_menu_body(const AccountView& a) {
  AccountIntent intent;
  if (a.line) {
    // The signed-in row: avatar, then name (strong) and address (weak).
    ImGui::BeginGroup();
    avatar_circle(initials(*a.line), avatar_colour(*a.line), a.picture, 34);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    const std::optional<std::string>& tag = a.own_tag;
    // With a tag, the tag is the strong line and the name turns weak; without one the name is
    // strong. A line that does not split into name and address is shown whole by the same rule.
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
    if (a.plan) {
      vspace(4);
      secondary_line(plan_text(*a.plan));
    }
    account_link(tr("plan.manage"), kAccountPageUrl, intent);
    account_link(tr("settings.signin_methods"), kSignInMethodsUrl, intent);
    vspace(4);
    ImGui::Separator();
    vspace(6);
    if (tag) {
      // One string is both the button's label and the copied text, so the clipboard gets the "@"
      // too.
      const std::string at = "@" + *tag;
      Response r = wide_button(at);
      if (r.hovered) hover_text(tr("tag.copy_tooltip"));
      if (r.clicked) intent.copy_tag = at;
    } else if (a.tag_choice_offered && wide_button(tr("tag.choose_menu")).clicked) {
      intent.choose_tag = true;
    }
    if (wide_button(tr("settings.twofa")).clicked) intent.two_factor = true;
    if (a.reset_offered && wide_button(tr("account.reset_profile")).clicked) intent.reset_profile = true;
    if (wide_button(tr("settings.sign_out")).clicked) intent.sign_out = true;
  } else if (a.busy) {
    // The signing-in row: a spinner beside the label; it turns while the menu is shown.
    ImGui::BeginGroup();
    spinner(16);
    ImGui::SameLine(0, 8);
    label(tr("settings.signing_in"));
    ImGui::EndGroup();
    // Without input nothing else here asks for the next frame, so the spinner requests one every
    // 50 ms, about 20 a second. It goes through the intent because the body has no host.
    intent.repaint_after = std::chrono::milliseconds(50);
  } else {
    ImGui::BeginGroup();
    avatar_circle("?", Rgb{120, 120, 120}, std::nullopt, 34);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    strong(tr("settings.not_signed_in"));
    secondary_line(tr("settings.sign_in_hint"));
    if (auto note = keychain_note_text(a.keychain)) secondary_line(*note);
    ImGui::EndGroup();
    ImGui::EndGroup();
    vspace(4);
    ImGui::Separator();
    vspace(6);
    if (wide_button(tr("settings.sign_in")).clicked) intent.sign_in = true;
  }
  if (a.error) {
    vspace(2);
    failure_line(*a.error);
  }
  // Signed out on this frame: its notice went with the account.
  if (a.notice && !intent.sign_out) {
    vspace(2);
    secondary_line(*a.notice);
  }
  return intent;
}

void account_menu(AccountHost& h) { apply_account_intent(h, account_menu_body(account_view(h))); }

// Each field is tested on its own, so one intent may carry several requests; they run in the order
// written here, with sign-out after the other account actions.
void apply_account_intent(AccountHost& h, const AccountIntent& i) {
  if (i.open_url) open_in_browser(*i.open_url);
  if (i.copy_tag) {
    ImGui::SetClipboardText(i.copy_tag->c_str());
    set_flash(h.messages.flash_message, tr("tag.copy_toast"), FlashClock::now());
  }
  if (i.choose_tag) h.tag.claim_marks.claim_requested = true;
  // Tests whether a value is present, not what it is: an intent holding false is a request to
  // switch off.
  if (i.receive_by_tag) h.set_receive_by_tag(*i.receive_by_tag);
  // Only raises the flag; nothing is removed until profile_reset_step sees the confirm button
  // clicked.
  if (i.reset_profile) h.modals.profile_reset = true;
  if (i.two_factor) h.start_two_factor();
  if (i.sign_in) h.start_sign_in();
  if (i.sign_out) h.sign_out();
  if (i.repaint_after) h.work.repaint.request_repaint_after(*i.repaint_after);
}

}  // namespace kavri::gui
