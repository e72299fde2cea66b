/*
 * Holds the key table that pressed_shortcut searches.
 */
#include "shell/shortcuts.hpp"

namespace kavri::gui {

namespace {
using window::Key;
// Row order settles ties: Num1 and Num3 going down in the same frame give Page::Send.
const Shortcut kShortcuts[] = {
    {Key::Num1, Page::Send},
    {Key::Num2, Page::Receive},
    {Key::Num3, Page::Cloud},
    {Key::Num4, Page::Storages},
    {Key::Num5, Overlay::Activity},
    {Key::Num6, Overlay::SpeedTest},
    {Key::Num7, Overlay::Contacts},
    {Key::Num8, Page::Requests},
    {Key::Comma, Overlay::Settings},
};
}  // namespace

std::span<const Shortcut> shortcut_table() { return kShortcuts; }

}  // namespace kavri::gui
