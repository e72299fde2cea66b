// Row controls shared by the tables of the storage, Skyvel and request pages: the "•••" button
// that opens a drop-down menu of its row's actions, and the menu items it holds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::gui {

// The "•••" button and, while its menu is open, the menu with `body` drawn in it. A click opens
// the menu, a further click closes it; the body's items close it when clicked. `id` keeps the
// buttons of different rows apart; while `enabled` is false the button alone is disabled.
void more_actions_button(std::string_view id, bool enabled, const std::optional<std::string>& hover,
                         const std::function<void()>& body);

// A menu item: a full-width entry that closes its menu when clicked (noted as a button), in
// `colour` (an ImU32) when given; disabled it shows `disabled_hover` while hovered.
bool menu_item(std::string_view label, std::string_view id, bool enabled = true,
               std::optional<unsigned> colour = std::nullopt, std::string_view disabled_hover = {});

}  // namespace kavri::gui
