/*
 * Asks the user to claim a tag: it checks the typed name with the service after a pause, offers
 * suggestions and sends the claim. tag_claim_step runs once per frame, starts the requests that
 * are due, draws the window and then applies what was clicked. The body only collects actions,
 * apart from the edit it records itself. Body and requests meet in the availability state of
 * TagPageState, which decides the row shown and the buttons enabled.
 */
#include "tag_ui/tag_claim_window.hpp"

#include <imgui.h>

#include <algorithm>

#include <kavri/core/code.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "tag_ui/tag_state.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/modal.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "tag_ui/tag_frame.hpp"

namespace kavri::gui {

namespace {

// A line wrapped 420 points right of where it starts.
void claim_line(const std::string& t, std::optional<ImU32> colour = std::nullopt) {
  text_line(t, colour, nullptr, ImGui::GetCursorPosX() + 420);
}

ImU32 weak() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }
constexpr ImU32 kWarning = IM_COL32(0xDC, 0xA0, 0x28, 0xFF);

}  // namespace

// An "available" answer holds for one tag only. The input is normalised and compared with it, so
// the claim button stays off for any other text.
bool claim_enabled(const TagPageState& s) {
  const auto* a = std::get_if<AvailAvailable>(&s.availability);
  if (!a) return false;
  auto n = core::normalize_handle(s.claim_input);
  return n && *n == a->tag;
}

std::vector<ClaimAction> claim_window_body(TagPageState& s, TagClock::time_point now) {
  std::vector<ClaimAction> actions;
  // An empty item that holds the window at least 420 wide, so its width does not jump as the rows
  // below change.
  ImGui::Dummy(ImVec2(420, 0));
  claim_line(tr("tag.claim_body"));
  ImGui::Dummy(ImVec2(0, 10));
  plain_text("@", weak());
  ImGui::SameLine();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
  // An edit restarts the pause that claim_debounce measures and discards the last answer. This
  // happens before the rows below are chosen, so an outdated result is gone within the same frame.
  if (short_text_field("claim_input", s.claim_input, 128, 240)) {
    s.claim_marks.typed_at = now;
    s.availability = AvailIdle{};
  }
  ImGui::PopStyleVar();
  const bool invalid = std::holds_alternative<AvailInvalid>(s.availability);
  claim_line(tr("tag.format_hint"), invalid ? kWarning : weak());
  ImGui::Dummy(ImVec2(0, 6));
  // Starts with the general suggestions. A "taken" answer replaces them with its own, even when
  // those are empty, and then no suggestion row is drawn.
  std::vector<std::string> suggestions = s.tag_suggestions;
  if (std::holds_alternative<AvailChecking>(s.availability) || std::holds_alternative<AvailClaiming>(s.availability)) {
    spinner(14);
    ImGui::SameLine();
    claim_line(tr("tag.checking"), weak());
  } else if (std::holds_alternative<AvailAvailable>(s.availability)) {
    claim_line("✓ " + tr("tag.available"), IM_COL32(60, 160, 60, 255));
  } else if (const auto* t = std::get_if<AvailTaken>(&s.availability)) {
    claim_line("@" + t->tag + " — " + tr("tag.taken"), kWarning);
    suggestions = t->suggestions;
  } else if (const auto* e = std::get_if<AvailError>(&s.availability)) {
    claim_line(tr_fill("tag.claim_error", "Could not claim the tag: {error}", {Fill{"error", e->text}}),
              IM_COL32(200, 90, 90, 255));
  }
  if (!suggestions.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    claim_line(tr("tag.suggestions_label"), weak());
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      if (i > 0) ImGui::SameLine();
      // The ID comes from the position, so equal suggestions still make separate buttons.
      if (button("@" + suggestions[i], "claim_suggestion_" + std::to_string(i)))
        actions.push_back({ClaimAction::Kind::PickSuggestion, suggestions[i]});
    }
  }
  ImGui::Dummy(ImVec2(0, 12));
  const bool claiming = std::holds_alternative<AvailClaiming>(s.availability);
  // Later is disabled while a claim is out, so the window cannot be put off by this button before
  // the answer is known.
  if (button(tr("tag.later"), "claim_later", !claiming)) actions.push_back({ClaimAction::Kind::Later, {}});
  ImGui::SameLine();
  // The prominent button: filled with the theme's selection colour, at least 120 x 32 and as
  // high as the Later button beside it, corners rounded by 6.
  ImVec4 cta = ImGui::GetStyleColorVec4(ImGuiCol_TextSelectedBg);
  // Full opacity, as a selection colour may be translucent and would make a pale button.
  cta.w = 1;
  if (filled_button(tr("tag.claim_cta"), "claim_cta", cta, ImVec2(120, kMinWidgetHeight), claim_enabled(s), 6)) {
    // Passes on the normalised name, the same form that claim_enabled compared with the checked
    // tag.
    auto n = core::normalize_handle(s.claim_input);
    if (n) actions.push_back({ClaimAction::Kind::Claim, *n});
  }
  return actions;
}

namespace {

// Asks the service whether `tag` is free; the answer is applied while the window still checks it.
void check_availability(TagClaimContext& c, const std::string& tag) {
  window::RepaintHandle rp = c.repaint;
  runtime::spawn(c.runtime, tag::check_tag_task(tag_client_for(c.tag, c.service),
                                                tag_post(c.tag, [rp] { rp.request_repaint(); }), tag));
}

}  // namespace

// Returns true when the window was drawn in this frame. While another prompt goes first it returns
// before any request or timer, so nothing is started behind that prompt.
bool tag_claim_step(TagClaimContext& c) {
  TagPageState& s = c.tag;
  if (!claim_prompt_shown(s)) return false;
  // One prompt at a time: the security-level chooser and a security-code prompt go first.
  if (c.other_prompt_first) return false;
  const std::string& base = c.service;
  window::RepaintHandle repaint = c.repaint;
  auto repaint_fn = [repaint] { repaint.request_repaint(); };
  auto exec = c.runtime;
  if (!s.claim_marks.suggestions_requested) {
    // Set before the request is spawned. This function runs each frame and would otherwise ask for
    // suggestions again and again.
    s.claim_marks.suggestions_requested = true;
    runtime::spawn(exec, tag::suggest_task(tag_client_for(s, base), tag_post(s, repaint_fn), std::nullopt));
  }
  const auto now = TagClock::now();
  // Either names a tag whose pause is over or says when to look again. Without that repaint, an
  // idle window might not be drawn when the check falls due.
  auto d = claim_debounce(s, now);
  if (d.repaint_after)
    repaint.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(*d.repaint_after));
  if (d.check) check_availability(c, *d.check);
  std::vector<ClaimAction> actions;
  ModalForm form{"##tag_claim_backdrop", kPromptBackdropAlpha, "tag.claim_title", nullptr, true};
  ModalShown shown = modal_window(form, [&] { actions = claim_window_body(s, now); });
  // Applied after the window is drawn, so the state does not change halfway through the body.
  // Escape is handled here together with the clicks, and the names that come back are the requests
  // to start.
  auto starts = apply_claim_actions(s, actions, shown.escape);
  for (auto& name : starts.claims)
    runtime::spawn(exec, tag::claim_tag_task(tag_client_for(s, base), tag_post(s, repaint_fn), name));
  for (auto& name : starts.checks) check_availability(c, name);
  // The checking row's spinner turns while a request is out.
  if (std::holds_alternative<AvailChecking>(s.availability) || std::holds_alternative<AvailClaiming>(s.availability))
    repaint.request_repaint_after(std::chrono::milliseconds(50));
  return true;
}

}  // namespace kavri::gui
