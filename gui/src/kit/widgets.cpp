/*
 * Wraps ImGui's widgets so that each call draws an item and then reports it to the window record
 * with its kind, text and, for controls, whether it is enabled. The report has to follow the draw
 * directly, because it describes ImGui's last item. The hinted fields are the exception: they set
 * the hint colour and leave reporting to their caller. The widgets share the fonts in g_styles,
 * which install_text_styles fills and a context shutdown clears; until they are filled, text is
 * drawn in the current font.
 */
#include "kit/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavri/window/fonts.hpp"
#include "kavri/window/record.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/modal.hpp"
#include "kit/theme.hpp"

namespace kavri::gui {

namespace {
// The pointers are null before installation and after the context ends, so code that pushes one
// tests it first.
TextStyles g_styles;  // GUI thread only, like ImGui's own context
}  // namespace

// ImGui shows only what precedes "##" but derives the item's identity from the whole string:
// "Open" with id "a" becomes "Open##a" and is displayed as "Open".
std::string with_id(std::string_view text, std::string_view id) {
  std::string s(text);
  if (!id.empty()) {
    s += "##";
    s += id;
  }
  return s;
}

// On the selection fill a label takes the selection stroke (white): the light theme's dark
// text would be near 2.6:1 on its blue. The fill stays the selection's under the pointer too
// (the hovered fill is light grey, where the white label could not be read).
SelectionText::SelectionText(bool selected) : on_(selected) {
  if (!on_) return;
  // Fetched before the pushes below and used for both pointer states, so the fill does not change
  // on hover or press.
  const ImU32 fill = ImGui::GetColorU32(ImGuiCol_Header);
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, fill);
  ImGui::PushStyleColor(ImGuiCol_Text, selection_stroke_u32());
}
SelectionText::~SelectionText() {
  // Matches the three pushes in the constructor. ImGui's colour stack is last in, first out, so
  // colours pushed during this object's life must be popped before it ends.
  if (on_) ImGui::PopStyleColor(3);
}

bool selectable(std::string_view text, std::string_view id, bool selected, float width, float height) {
  std::string l = with_id(text, id);
  bool clicked = false;
  {
    // The inner scope restores the colours right after the item is drawn, before anything else
    // runs.
    const SelectionText on_fill(selected);
    clicked = ImGui::Selectable(l.c_str(), selected, 0, ImVec2(width, height));
  }
  // Read after the draw, when ImGui's item flags belong to this selectable; this picks up a
  // disabled block opened by the caller.
  const bool enabled = !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled);
  window::note_last_item(window::ItemKind::Selectable, l, enabled);
  return clicked && enabled;
}

bool checkbox(std::string_view text, bool& value, std::string_view id) {
  std::string l = with_id(text, id);
  const bool changed = ImGui::Checkbox(l.c_str(), &value);
  const bool enabled = !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled);
  window::note_last_item(window::ItemKind::Checkbox, l, enabled);
  return changed;
}

bool collapsing_header(std::string_view text, std::string_view id) {
  std::string l = with_id(text, id);
  const bool open = ImGui::CollapsingHeader(l.c_str());
  window::note_last_item(window::ItemKind::Other, l);
  return open;
}

bool short_text_field(std::string_view id, std::string& value, std::size_t max_bytes, float width) {
  std::string cid = "##";
  cid += id;
  // At least one byte, so that size() - 1 below cannot wrap when max_bytes is 0. The zero fill
  // supplies the terminator, which copy() does not write. With max_bytes 5, "abcdef" is shown as
  // "abcd".
  std::vector<char> buf(std::max<std::size_t>(max_bytes, 1), '\0');
  value.copy(buf.data(), buf.size() - 1);
  ImGui::SetNextItemWidth(width);
  const bool changed = ImGui::InputText(cid.c_str(), buf.data(), buf.size());
  // Assigned only after an edit, so a value too long for the buffer stays whole until the user
  // changes it.
  if (changed) value = buf.data();
  // Noted by the bare id, as the "##" label has no visible text.
  window::note_last_item(window::ItemKind::TextField, id, !(ImGui::GetItemFlags() & ImGuiItemFlags_Disabled));
  return changed;
}

ImU32 field_hint_colour() { return weak_text_colour(); }

bool hinted_text_field(const char* id, const char* hint, std::string* value, ImGuiInputTextFlags flags,
                       ImGuiInputTextCallback callback, void* user) {
  // ImGui draws the hint in the disabled-text colour, so overriding that slot for this one call
  // recolours the hint and leaves typed text alone.
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, field_hint_colour());
  const bool changed = ImGui::InputTextWithHint(id, hint, value, flags, callback, user);
  ImGui::PopStyleColor();
  return changed;
}

bool hinted_text_field(const char* id, const char* hint, char* buf, std::size_t size, ImGuiInputTextFlags flags) {
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, field_hint_colour());
  const bool changed = ImGui::InputTextWithHint(id, hint, buf, size, flags);
  ImGui::PopStyleColor();
  return changed;
}

void plain_text(std::string_view text, std::optional<std::uint32_t> colour) {
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (colour) ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Text, text);
}

void forget_at_context_shutdown(void (*forget)(ImGuiContext*, ImGuiContextHook*)) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!ctx) return;
  // A local is enough here: AddContextHook stores its own copy in the context.
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_Shutdown;
  hook.Callback = forget;
  ImGui::AddContextHook(ctx, &hook);
}

// Rasterises each style at its size times the display scale and returns a reference to g_styles
// itself, not a snapshot, so holders of it see null fonts once the context has shut down.
const TextStyles& install_text_styles(ImFontAtlas& atlas, float ppp) {
  // A zero, negative or NaN scale counts as 1, which also keeps the division below valid.
  float k = ppp > 0 ? ppp : 1.0f;
  // The hook takes a plain function pointer, so this lambda must stay without captures; it can
  // reach g_styles because that is a global.
  forget_at_context_shutdown([](ImGuiContext*, ImGuiContextHook*) { g_styles = TextStyles{}; });
  auto add = [&](const char* family, float px) { return window::add_font(atlas, family, px * k); };
  g_styles.body = add("sans-serif", TextSizes::kBody);
  g_styles.button = g_styles.body;  // same family and size as the body
  g_styles.small = add("sans-serif", TextSizes::kSmall);
  g_styles.heading = add("sans-serif", TextSizes::kHeading);
  g_styles.title = add("sans-serif", TextSizes::kTitle);
  g_styles.monospace = add("monospace", TextSizes::kMonospace);
  // Undoes the enlargement when drawing: at scale 2 the 15-pixel body font is rasterised at 30 and
  // drawn at half size, keeping layout units while the glyphs gain detail.
  if (k != 1.0f) ImGui::GetIO().FontGlobalScale = 1.0f / k;
  ImGui::GetIO().FontDefault = g_styles.body;
  return g_styles;
}

const TextStyles& text_styles() { return g_styles; }

bool button(std::string_view text, std::string_view id, bool enabled) {
  std::string l = with_id(text, id);
  if (!enabled) ImGui::BeginDisabled();
  // The last argument stops measuring at "##", so the id adds no width.
  ImVec2 size = ImGui::CalcTextSize(l.c_str(), nullptr, true);
  const ImGuiStyle& st = ImGui::GetStyle();
  // A text 10 wide with a horizontal padding of 12 needs 34 and is raised to the minimum of 40.
  ImVec2 want(std::max(size.x + st.FramePadding.x * 2, kMinWidgetWidth),
              std::max(size.y + st.FramePadding.y * 2, kMinWidgetHeight));
  if (g_styles.button) ImGui::PushFont(g_styles.button);
  bool clicked = ImGui::Button(l.c_str(), want);
  if (g_styles.button) ImGui::PopFont();
  if (!enabled) ImGui::EndDisabled();
  window::note_last_item(window::ItemKind::Button, l, enabled);
  return clicked && enabled;
}

void label(std::string_view text) {
  // Zero wraps at the right edge of the window's content area; the push must be paired with the
  // pop below.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  note_wrapped_at_window_edge(text);
  ImGui::PopTextWrapPos();
  window::note_last_item(window::ItemKind::Text, text);
}

void small_label(std::string_view text) {
  // The same test guards the push and the pop, which keeps ImGui's font stack balanced when no
  // fonts are installed.
  if (g_styles.small) ImGui::PushFont(g_styles.small);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  note_wrapped_at_window_edge(text);
  ImGui::PopTextWrapPos();
  if (g_styles.small) ImGui::PopFont();
  window::note_last_item(window::ItemKind::Text, text);
}

namespace {
// Draws one unwrapped run of text for both heading styles; a null font leaves the current one in
// use.
void text_in(ImFont* f, std::string_view text, window::ItemKind kind) {
  if (f) ImGui::PushFont(f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (f) ImGui::PopFont();
  window::note_last_item(kind, text);
}
}  // namespace

void heading(std::string_view text) { text_in(g_styles.heading, text, window::ItemKind::Heading); }
void page_title(std::string_view text) { text_in(g_styles.title, text, window::ItemKind::Heading); }

}  // namespace kavri::gui
