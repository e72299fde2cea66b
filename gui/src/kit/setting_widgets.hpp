// The toolkit widgets the settings pages use, each noted in the draw record so the headless
// tests find it by its visible label: checkbox, radio button, selectable entry, combo box,
// text field, drag number, secondary (weak) line and hover text. Texts are translated.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kavri::gui {

// True on the frame the box was flipped.
bool setting_checkbox(std::string_view label, bool& value, std::string_view id = {});
// True on the frame it was chosen (also when already selected).
bool setting_radio(std::string_view label, bool selected, std::string_view id = {});
bool setting_selectable(std::string_view label, bool selected, std::string_view id = {});
// A combo box `width` wide showing `closed`; `popup` draws the entries while it is open.
void setting_combo(std::string_view id, std::string_view closed, float width, const std::function<void()>& popup);
// A one-line text field `width` wide editing `value`; `hint` shows while it is empty.
bool setting_text_field(std::string_view id, std::string& value, float width, std::string_view hint = {});
// A drag-number field on `value`, clamped to [lo, hi], with a suffix after the number.
bool setting_drag(std::string_view id, double& value, double lo, double hi, std::string_view suffix);
// A label in the weak text colour, wrapped at the available width.
void secondary_line(std::string_view text);
// A label in a given colour (r, g, b).
void coloured_line(std::string_view text, int r, int g, int b);
// Hover text of the last item (shown also while it is disabled).
void hover_text(std::string_view text);
void vspace(float points);

}  // namespace kavri::gui
