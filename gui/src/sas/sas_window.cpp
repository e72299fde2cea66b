/*
 * Draws the security-code window for the oldest waiting prompt and carries the user's answer back
 * to the transfer that waits for it. Each frame sas_window_step drops abandoned prompts from the
 * front, copies the first live one, draws the copy and, once a button or Enter has answered, hands
 * over to answer_front_prompt. That takes the prompt off the queue, pins the key first where the
 * rules ask for it, and then replies. The queue's mutex is held only for the short peek and pop,
 * not while drawing or pinning.
 */
#include "sas/sas_window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <kavri/runtime/fatal.hpp>
#include <kavri/runtime/log.hpp>

#include "kavri/window/fonts.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/modal.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

constexpr float kBodyWidth = 380;
constexpr float kCodePoints = 34;
constexpr float kWarningTitlePoints = 16;
constexpr ImU32 kWarningRed = IM_COL32(210, 70, 70, 255);
constexpr ImU32 kAbortFill = IM_COL32(185, 45, 55, 255);
constexpr ImU32 kAbortHovered = IM_COL32(205, 60, 70, 255);
constexpr ImU32 kAbortActive = IM_COL32(160, 35, 45, 255);

struct SasFonts {
  ImFont* code = nullptr;
  ImFont* warning_title = nullptr;
};
SasFonts g_fonts;  // GUI thread only, like the shell's text styles

// The key doubles as the fallback text, so a missing translation shows the key itself.
std::string fill_tag(std::string_view key, std::string_view tag_text) {
  return tr_fill(key, key, {{"tag", tag_text}});
}

// Text wrapped at the body's right edge, in `font` (null: the current one) and `colour`
// (0: the style's text colour), noted for the tests.
void body_text(std::string_view text, float left, ImFont* font = nullptr, float points = 0, ImU32 colour = 0) {
  text_line(text, colour ? std::optional<ImU32>(colour) : std::nullopt, font, left + kBodyWidth, points);
}

// A font of `points` (after the global scale) when there is one, else the nearest style scaled.
std::pair<ImFont*, float> face(ImFont* own, float points) {
  if (own) return {own, 0};
  // May still be null when there is no title style either; body_text then uses the current font.
  ImFont* f = text_styles().title ? text_styles().title : nullptr;
  return {f, points};
}

}  // namespace

// Chooses one warning at most, the first that applies: changed key, missing key, then pins that
// could not be read. The order matters because the warning also decides the buttons.
SasWindowText sas_window_text(const SasPromptView& p) {
  SasWindowText t;
  const std::string tag_text = p.peer_tag ? "@" + *p.peer_tag : std::string();
  if (p.key_changed) {
    t.warning = SasWarning::KeyChanged;
    t.warning_title = fill_tag("sas.key_changed_title", tag_text);
    t.warning_body = tr("sas.key_changed_body");
  } else if (p.key_missing) {
    t.warning = SasWarning::KeyMissing;
    t.warning_title = fill_tag("sas.key_missing_title", tag_text);
    t.warning_body = tr("sas.key_missing_body");
  } else if (p.pins != PinsState::Read && p.peer_tag) {
    // The pinned key could not be checked: a caution in place of any first-contact note.
    t.warning = SasWarning::PinsUnavailable;
    t.warning_title = fill_tag("sas.pins_unavailable_title", tag_text);
    t.warning_body = tr("sas.pins_unavailable_body");
  }
  t.side = tr(p.role == "sending" ? "sas.you_are_sending" : "sas.you_are_receiving");
  // Left out under a warning, whose title is already filled with the tag.
  if (t.warning == SasWarning::None && p.peer_tag) t.with_peer = fill_tag("sas.with_peer", tag_text);
  if (p.relayed) t.relayed_note = tr("sas.relayed_note");
  t.compare_hint = tr("sas.compare_hint");
  t.code = p.code;
  // With unreadable or damaged pins nobody can say whether this is a first contact, so the note
  // needs a clean read.
  if (p.peer_tag && p.first_contact && p.pins == PinsState::Read)
    t.first_time_note = fill_tag("sas.first_time_note", tag_text);
  return t;
}

// Each warning turns the refusing button into a red Abort; only a changed key also renames the
// accepting one, so that trusting the new key is an explicit choice.
SasButtons sas_buttons(SasWarning warning) {
  switch (warning) {
    case SasWarning::KeyChanged: return {tr("sas.abort"), tr("sas.trust_new_key"), true};
    case SasWarning::KeyMissing:
    case SasWarning::PinsUnavailable: return {tr("sas.abort"), tr("sas.accept"), true};
    case SasWarning::None: break;
  }
  return {tr("sas.reject"), tr("sas.accept"), false};
}

// The faces are built at the display's scale: 34 points at 2 pixels per point make a 68-pixel code
// face. A scale of zero or less counts as 1. The shutdown hook clears the stored pointers, which
// would otherwise outlive the fonts they point to.
void install_sas_fonts(ImFontAtlas& atlas, float pixels_per_point) {
  float k = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  forget_at_context_shutdown([](ImGuiContext*, ImGuiContextHook*) { g_fonts = SasFonts{}; });
  // The code is digits: the printable ASCII range is all its face needs.
  static const ImWchar kAscii[] = {0x20, 0x7E, 0};
  g_fonts.code = window::add_font(atlas, "sans-serif", kCodePoints * k, kAscii);
  g_fonts.warning_title = window::add_font(atlas, "sans-serif", kWarningTitlePoints * k);
}

void draw_sas_code(std::string_view code) {
  auto [font, points] = face(g_fonts.code, kCodePoints);
  float left = ImGui::GetCursorPosX();
  body_text(code, left, font, points);
}

// Leaves `answer` untouched when nothing was pressed, so the caller sees an empty value until the
// user decides.
void draw_sas_buttons(SasWarning warning, std::optional<SasAnswer>& answer) {
  SasButtons b = sas_buttons(warning);
  if (b.no_is_abort) {
    ImGui::PushStyleColor(ImGuiCol_Button, kAbortFill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kAbortHovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, kAbortActive);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  }
  if (button(b.no_label, "sas_no")) answer = SasAnswer::No;
  if (b.no_is_abort) {
    // Must match the four pushes above, and comes before the accepting button so that only Abort
    // is red.
    ImGui::PopStyleColor(4);
    // Abort holds the keyboard focus while no widget does: its ring shows it, and Enter
    // answers with it.
    ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    // The ring lies 2 pixels outside the button. Its rectangle has to be read before the next
    // button is drawn, because ImGui reports that of the last item.
    ImGui::GetWindowDrawList()->AddRect(ImVec2(mn.x - 2, mn.y - 2), ImVec2(mx.x + 2, mx.y + 2),
                                        ImGui::GetColorU32(ImGuiCol_NavHighlight), ImGui::GetStyle().FrameRounding + 2,
                                        0, 2.0f);
    // A click in the same frame takes precedence over Enter. Without a warning this branch is
    // skipped, so Enter is not read here.
    if (!answer && dialog_keys({}, ImGui::IsAnyItemActive()).enter) answer = SasAnswer::No;
  }
  ImGui::SameLine();
  if (button(b.yes_label, "sas_yes")) answer = SasAnswer::Yes;
}

// `left` is taken before anything is drawn, so that all text blocks wrap at the same right edge.
void draw_sas_window(const SasPromptView& p, std::optional<SasAnswer>& answer) {
  SasWindowText t = sas_window_text(p);
  const float left = ImGui::GetCursorPosX();
  ImGui::Dummy(ImVec2(kBodyWidth, 0));  // the body's width
  if (t.warning != SasWarning::None) {
    auto [font, points] = face(g_fonts.warning_title, kWarningTitlePoints);
    body_text(t.warning_title, left, font, points, kWarningRed);
    body_text(t.warning_body, left);
    vspace(6);
  }
  body_text(t.side, left);
  if (t.with_peer) body_text(*t.with_peer, left);
  if (t.relayed_note) body_text(*t.relayed_note, left);
  body_text(t.compare_hint, left);
  vspace(10);
  draw_sas_code(t.code);
  if (t.first_time_note) {
    vspace(4);
    body_text(*t.first_time_note, left);
  }
  vspace(12);
  draw_sas_buttons(t.warning, answer);
}

// A reply is closed once its transfer stopped waiting, for example after the handler's timeout.
// Only the front is pruned: a closed prompt behind a live one stays until it gets there. The
// result is a copy, so the handler can append while the window draws.
std::optional<SasPromptView> prune_and_peek(SasPromptQueue& queue) {
  return runtime::locked(queue.m, [&]() -> std::optional<SasPromptView> {
    auto& q = queue.prompts;
    while (!q.empty() && q.front().reply.is_closed()) q.pop_front();
    if (q.empty()) return std::nullopt;
    return view_of(q.front());
  });
}

namespace {

// Takes everything by value, because the task outlives the call that spawned it and the prompt it
// came from. The reply follows the pin write, so the transfer goes on only after the attempt; the
// default `mark` just logs a failure, and the yes is still sent.
runtime::Task<void> pin_then_reply(std::function<void(std::string_view, std::string_view)> mark, std::string tag,
                                   std::string key, runtime::OneShotSender<bool> reply, window::RepaintHandle repaint,
                                   std::function<void()> pins_changed) {
  auto job = [mark, tag, key] {  // named: see spawn_blocking
    mark(tag, key);
    return true;
  };
  co_await runtime::spawn_blocking(std::move(job));
  // Comes before the repaint request, so that the frame it wakes finds the pins marked as changed
  // and reloads them.
  if (pins_changed) pins_changed();
  (void)reply.send(true);  // a transfer that stopped waiting drops it
  repaint.request_repaint();
}

}  // namespace

// Moves the front prompt out under the lock and does the rest without it, so a slow pin write does
// not block the handler. An empty queue, as after the session was stopped, makes this a no-op.
void answer_front_prompt(SasPromptQueue& queue, SasAnswer answer, const SasWindowHooks& hooks) {
  auto taken = runtime::locked(queue.m, [&]() -> std::optional<SasPrompt> {
    if (queue.prompts.empty()) return std::nullopt;
    std::optional<SasPrompt> p(std::move(queue.prompts.front()));
    queue.prompts.pop_front();
    return p;
  });
  if (!taken) return;
  const bool yes = answer == SasAnswer::Yes;
  // A true result also guarantees that both the tag and the key are present, which the
  // dereferences below rely on.
  if (yes && pins_on_confirm(view_of(*taken))) {
    auto mark = hooks.mark_verified;
    if (!mark) {
      mark = [](std::string_view tag, std::string_view key) {
        if (auto r = tag::mark_tag_key_verified(tag, key); !r)
          runtime::log("sas", "pin the key of {}: {}", tag, tag::pins_error_text(r.error()));
      };
    }
    if (hooks.executor) {
      // The reply sender moves into the task, which now owes the answer; this thread goes on
      // drawing while the file is written.
      runtime::spawn(hooks.executor, pin_then_reply(std::move(mark), *taken->peer_tag, *taken->identity_key,
                                                    std::move(taken->reply), hooks.repaint, hooks.pins_changed));
    } else {
      // No runtime to hand the pin to (never in the program): pin here, then reply.
      mark(*taken->peer_tag, *taken->identity_key);
      if (hooks.pins_changed) hooks.pins_changed();
      (void)taken->reply.send(true);
    }
  } else {
    (void)taken->reply.send(yes);
  }
  hooks.repaint.request_repaint();
}

// Returns true for any frame that showed a prompt, also the one in which it was answered; the next
// prompt appears a frame later.
bool sas_window_step(SasPromptQueue& queue, const SasWindowHooks& hooks) {
  auto front = prune_and_peek(queue);
  if (!front) return false;
  std::optional<SasAnswer> answer;
  bool appearing = false;
  modal_window({"sas_prompt", kPromptBackdropAlpha, "sas.title", nullptr, false}, [&] {
    appearing = ImGui::IsWindowAppearing();
    draw_sas_window(*front, answer);
  });
  // A window sized to its contents is laid out, unseen, in the frame it appears: draw the
  // next one too, or an idle window would show only the backdrop.
  if (appearing) hooks.repaint.request_repaint();
  // Applied after the window has been drawn, since answering removes the prompt from the queue.
  if (answer) answer_front_prompt(queue, *answer, hooks);
  return true;
}

}  // namespace kavri::gui
