// The security-code window: the oldest waiting prompt in the modal form, with the code in
// large type, which side the user is on, the peer's tag, the warnings of a changed or missing
// key (or of pins that cannot be read), and two buttons whose answer goes back to the waiting
// transfer. A yes to a first contact or a changed key pins the peer's key as verified.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/runtime/runtime.hpp>

#include "kavri/window/repaint.hpp"
#include "sas/sas_prompt.hpp"

struct ImFontAtlas;

namespace kavri::gui {

enum class SasAnswer : std::uint8_t { No, Yes };

// Which warning heads the window.
enum class SasWarning : std::uint8_t { None, KeyChanged, KeyMissing, PinsUnavailable };

// What the window shows for a prompt, in its order.
struct SasWindowText {
  SasWarning warning = SasWarning::None;
  std::string warning_title;  // translated, {tag} filled
  std::string warning_body;
  std::string side;  // "You are the sender." / "You are the receiver."
  std::optional<std::string> with_peer;
  std::optional<std::string> relayed_note;
  std::string compare_hint;
  std::string code;
  std::optional<std::string> first_time_note;
};
SasWindowText sas_window_text(const SasPromptView& p);

struct SasButtons {
  std::string no_label;   // left, answers no
  std::string yes_label;  // right, answers yes
  bool no_is_abort = false;  // filled red, and holds the keyboard focus
};
SasButtons sas_buttons(SasWarning warning);

// The code in 34-point type (the font the window uses for it is made by
// install_sas_fonts; without it the title style is scaled).
void draw_sas_code(std::string_view code);
// The two buttons; `answer` is set on a click, or on Enter for Abort in the warning cases.
void draw_sas_buttons(SasWarning warning, std::optional<SasAnswer>& answer);
// The window's body, 380 points wide.
void draw_sas_window(const SasPromptView& p, std::optional<SasAnswer>& answer);

// The 34-point face of the code and the 16-point face of the warning title, added to the
// application's atlas beside the shell's text styles (before its first frame).
void install_sas_fonts(ImFontAtlas& atlas, float pixels_per_point);

// What the frame hands the window step.
struct SasWindowHooks {
  runtime::Executor executor;        // where the pinning runs, off the GUI thread
  window::RepaintHandle repaint;
  // Blocking; default: the real pins file.
  std::function<void(std::string_view tag, std::string_view key)> mark_verified;
  // After a pin was written, before the reply (on the pinning's thread; may be empty).
  std::function<void()> pins_changed;
};

// One frame of the window: drops abandoned prompts from the front, shows the front one and
// acts on the answer. Returns whether a prompt was shown.
bool sas_window_step(SasPromptQueue& queue, const SasWindowHooks& hooks);

// The answer to the front prompt: takes it out, pins its key when that is due, and replies.
// The pinning and the reply after it run on `hooks.executor`, so the reply waits for the pin
// and the GUI thread never waits for the disk.
void answer_front_prompt(SasPromptQueue& queue, SasAnswer answer, const SasWindowHooks& hooks);

// Drops every prompt from the front whose transfer stopped waiting; the front's fields, or
// nothing when no prompt waits.
std::optional<SasPromptView> prune_and_peek(SasPromptQueue& queue);

}  // namespace kavri::gui
