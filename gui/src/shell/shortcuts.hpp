// Keyboard shortcuts: Ctrl with a digit or a comma switches the page or opens an overlay;
// Escape closes the overlays while no modal window is open.
#pragma once

#include <optional>
#include <span>
#include <variant>

#include "kavri/window/window.hpp"
#include "shell/page.hpp"

namespace kavri::gui {

using ShortcutAction = std::variant<Page, Overlay>;  // a page goes through set_page

struct Shortcut {
  window::Key key;
  ShortcutAction action;
};

// In the order they are tried; the first pressed this frame wins.
std::span<const Shortcut> shortcut_table();

// What the keys of this frame ask for. `pressed` tells whether a key went down this frame.
struct KeyState {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
};
template <class Pressed>
std::optional<ShortcutAction> pressed_shortcut(const KeyState& mods, Pressed&& pressed) {
  if (!mods.ctrl) return std::nullopt;
  for (const auto& s : shortcut_table())
    if (pressed(s.key)) return s.action;
  return std::nullopt;
}

// Escape without modifiers closes the overlays when no modal window is open.
template <class Pressed>
bool escape_closes_overlays(const KeyState& mods, bool modal_open, bool any_overlay, Pressed&& pressed) {
  if (modal_open || !any_overlay) return false;
  if (mods.ctrl || mods.shift || mods.alt || mods.super) return false;
  return pressed(window::Key::Escape);
}

}  // namespace kavri::gui
