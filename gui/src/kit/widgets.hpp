// The shell's widget functions. Pages compose these instead of calling ImGui's widgets
// directly, so every item is noted in the draw record that the headless tests read.
// Texts are already translated (tr / tr_fill) when they reach these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

struct ImFont;
struct ImFontAtlas;
struct ImGuiContext;
struct ImGuiContextHook;

namespace kavri::gui {

// The fonts of the text styles, made once in the application's atlas.
struct TextStyles {
  ImFont* small = nullptr;
  ImFont* body = nullptr;
  ImFont* button = nullptr;
  ImFont* heading = nullptr;
  ImFont* title = nullptr;  // page titles, 26 pixels
  ImFont* monospace = nullptr;
};

// Adds the fonts of every text style to `atlas` at the display scale and makes them the
// styles the widgets use (GUI thread only). The body font becomes ImGui's default.
const TextStyles& install_text_styles(ImFontAtlas& atlas, float pixels_per_point);
const TextStyles& text_styles();

// Calls `forget` when the current ImGui context shuts down (nothing without a context). Fonts
// live in the context's atlas: whoever keeps pointers to them forgets them then, so widgets
// drawn in a later context fall back to its default font instead of freed ones.
void forget_at_context_shutdown(void (*forget)(ImGuiContext*, ImGuiContextHook*));

// `text` with "##" and `id` after it when there is an id: the item's label, kept apart from
// other items with the same text.
std::string with_id(std::string_view text, std::string_view id);

// A push-button; true on the frame it was clicked. `id` keeps two buttons with the same
// text apart.
bool button(std::string_view text, std::string_view id = {}, bool enabled = true);
// A selectable item; `width` and `height` 0: the text's height across the region. True on the
// frame it was clicked; noted as disabled inside a disabled block.
bool selectable(std::string_view text, std::string_view id = {}, bool selected = false, float width = 0, float height = 0);
// While it lives, and `selected`: labels take the selection stroke colour, readable on the
// selection fill that a selected ImGui selectable is drawn on (the kit's selectable does this
// itself; a page calling ImGui's own holds one around the call).
class SelectionText {
 public:
  explicit SelectionText(bool selected);
  ~SelectionText();
  SelectionText(const SelectionText&) = delete;
  SelectionText& operator=(const SelectionText&) = delete;

 private:
  bool on_;
};
// A checkbox in the theme's colours, its tick included; true on the frame it was flipped.
// Noted as a checkbox by its text, as disabled inside a disabled block.
bool checkbox(std::string_view text, bool& value, std::string_view id = {});
// A collapsing header; true while it is open. Noted by its text.
bool collapsing_header(std::string_view text, std::string_view id = {});
// A text field `width` wide holding at most `max_bytes` - 1 bytes; true when edited.
bool short_text_field(std::string_view id, std::string& value, std::size_t max_bytes, float width);
// The colour of a text field's hint, shown while the field is empty: the weak text colour, one
// for one-line and multi-line fields in both themes.
ImU32 field_hint_colour();
// A one-line text field showing `hint` in the field hint colour while it is empty (the bare
// ImGui field draws it in the non-interactive foreground, near the text colour in the light
// theme, so that a hint read as a typed value).
bool hinted_text_field(const char* id, const char* hint, std::string* value, ImGuiInputTextFlags flags = 0,
                       ImGuiInputTextCallback callback = nullptr, void* user = nullptr);
bool hinted_text_field(const char* id, const char* hint, char* buf, std::size_t size, ImGuiInputTextFlags flags = 0);
// One line of text as written (not wrapped), in `colour` (an ImU32) when one is given.
void plain_text(std::string_view text, std::optional<std::uint32_t> colour = std::nullopt);
// Body text, wrapped at the available width.
void label(std::string_view text);
void small_label(std::string_view text);
// A heading in the heading style (20), and a page title (26).
void heading(std::string_view text);
void page_title(std::string_view text);

}  // namespace kavri::gui
