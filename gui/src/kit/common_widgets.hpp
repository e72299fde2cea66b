// Small painted widgets every page uses: status dots, the direction triangle, the shield,
// avatars, count badges, the toggle switch, underlined sub-tabs, the wide and filled buttons, the folder
// label, the destination row, the speed gauge, dialog keys and the clipboard; and the two
// small widgets of the account window, the tag chip and the usage bar. All are drawn with
// the toolkit's draw list in the current frame; their rules are in widget_rules.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "kit/widget_rules.hpp"

namespace kavri::gui {

// What a widget answers: its rectangle, hover and the primary click of this frame, and
// whether it changed the value it edits.
struct Response {
  ImVec2 min{}, max{};
  bool hovered = false;
  bool clicked = false;
  bool changed = false;
};

ImU32 to_u32(Rgb c, std::uint8_t alpha = 255);
// Colour roles of the current style.
ImU32 accent_colour();
ImU32 text_colour();
ImU32 muted_colour();

Response status_dot(Rgb colour);
void direction_triangle(bool down, Rgb colour);
Response shield_icon(Rgb colour);
// `image` is a texture shown as a circle of diameter d; without one, a disc with initials.
void avatar_circle(std::string_view initials_text, Rgb colour, std::optional<ImTextureID> image, float d);
void nav_badge(ImVec2 item_min, ImVec2 item_max, std::uint64_t count, bool centred);
Response toggle_switch(bool& value, bool mirror, std::string_view id);
bool underline_tab(ImU32 accent, bool selected, std::string_view label);
Response wide_button(std::string_view label);
// The one link widget: its text in the palette's hyperlink colour, in one piece (never broken
// over lines), underlined under a hand cursor while hovered, noted as a Button so that tests
// click it by its label. True on the frame it was clicked.
bool hyperlink(std::string_view text, bool dark_mode);
// Opens `url` in the user's browser through the installed link opener, which hands it to the
// desktop off the GUI thread (the portal may take seconds to answer). Without one (a window
// that installed none, a test) nothing opens.
void open_in_browser(std::string url);
// The link opener: the window installs one that runs the desktop's open on its off-thread
// work. Installing returns a number that removes that opener and no later one.
using LinkOpener = std::function<void(std::string url)>;
std::uint64_t install_link_opener(LinkOpener opener);
void remove_link_opener(std::uint64_t installed);
// A button filled with `fill`, white text, at least `min` in size, corners rounded by
// `rounding`; hovered and held it is 12% lighter. `id` keeps two buttons with the same text
// apart. True on the frame it was clicked while enabled.
bool filled_button(const std::string& text, std::string_view id, ImVec4 fill, ImVec2 min, bool enabled = true,
                   float rounding = 5);
bool filled_button(const std::string& text, std::string_view id, ImU32 fill, ImVec2 min, bool enabled = true,
                   float rounding = 5);
// A turning arc of diameter `size` in the text colour, vertically centred on the text line;
// it turns with the frames, so whoever shows it asks for the next one.
void spinner(float size);
void path_dir_label(std::string_view relative_path);
void save_to_row(std::string_view id, const std::function<void()>& row);
void speed_gauge(bool accent_needle, bool show_text, double bytes_per_second, float width, double full_scale);

struct DialogKeys {
  bool enter = false;
  bool escape = false;
};
// Enter and Escape pressed this frame; Enter only while none of `fields` (ids of text
// fields) holds keyboard focus and `suppress` is false.
DialogKeys dialog_keys(std::initializer_list<ImGuiID> fields, bool suppress);
// The desktop clipboard's text, or nothing when it is empty or holds no text.
std::optional<std::string> clipboard_text();

// "@tag" as a clickable label; when clicked, `out` becomes that text.
void tag_chip(std::string_view tag, std::string& out);
void usage_bar(std::uint64_t used, std::uint64_t total, std::string_view caption, bool show_bytes);

}  // namespace kavri::gui
