// The one form of every modal window of the frame: a full-screen black backdrop with the
// window's own alpha, drawn above the page so that the page cannot be used, then the window
// titled by the translation of a fixed key, its contents drawn by the caller. The caller
// resets its answer values before drawing and reads them right after this returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kavri::gui {

// Backdrop alphas: prompts that want an answer now (security level, security code, incoming
// offer, tag claim) and the other windows (stop, reset, clearing, speed test, account, ...).
inline constexpr std::uint8_t kPromptBackdropAlpha = 180;
inline constexpr std::uint8_t kWindowBackdropAlpha = 170;

struct ModalForm {
  std::string_view backdrop_id;  // a fixed identity per window
  std::uint8_t backdrop_alpha = kWindowBackdropAlpha;
  std::string_view title_key;  // translated; the window's identity derives from the title
  // Non-null: the window has a close control in its title bar, and using it clears *open.
  bool* open = nullptr;
  // Escape counts as the window's cancel answer when the contents gave none.
  bool escape_cancels = false;
  // The title's English text for a key no catalog holds (empty: the key is in the catalogs).
  std::string_view title_fallback = {};
};

struct ModalShown {
  bool escape = false;  // escape_cancels is set and Escape went down this frame
  bool closed = false;  // the title bar's close control was used
};

// Draws the backdrop and the window with `contents` inside it.
ModalShown modal_window(const ModalForm& form, const std::function<void()>& contents);

// Text wrapped at the current window's edge, not at a width of its own, says so right after it
// is drawn (its item the last one): a modal window laid out hidden before it shows (its first
// frame, at no width yet) then shows at the height that text has at the window's width.
void note_wrapped_at_window_edge(std::string_view text);

// The answer after drawing: the contents' answer, else `cancel` when Escape counts.
template <class T>
std::optional<T> modal_answer(std::optional<T> answer, const ModalShown& shown, T cancel) {
  if (!answer && shown.escape) return cancel;
  return answer;
}

}  // namespace kavri::gui
