/*
 * Draws the small controls of the interface with Dear ImGui. A typical control reserves its
 * rectangle at the layout cursor, asks ImGui about hover and clicks on that item, and paints over
 * it through the window's draw list. Those questions concern the last submitted item, so they and
 * window::note_last_item must come before another item is added. Two things outlive a frame: the
 * toggle's knob position, held in ImGui's storage, and the link opener, held in a slot guarded by
 * a mutex.
 */
#include "kit/common_widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <mutex>


#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"
#include "format/format.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

ImFont* body_font() { return text_styles().body ? text_styles().body : ImGui::GetFont(); }

// Passes both ends of the text because a string_view need not end in a zero byte. The wrap width
// of 0 keeps it on one line.
ImVec2 text_size_at(float size, std::string_view t) {
  return body_font()->CalcTextSizeA(size, FLT_MAX, 0, t.data(), t.data() + t.size());
}

// Rounds the corner down to whole pixels to keep glyphs sharp: a text 25 wide centred on 100
// starts at 87, not 87.5.
void text_centred(ImDrawList* dl, float size, ImVec2 centre, ImU32 col, std::string_view t) {
  ImVec2 s = text_size_at(size, t);
  dl->AddText(body_font(), size, ImVec2(std::floor(centre.x - s.x / 2), std::floor(centre.y - s.y / 2)), col,
              t.data(), t.data() + t.size());
}

Response allocate(ImVec2 size, std::string_view id, bool clickable) {
  // Read before the item is submitted, since submitting it moves the cursor on.
  ImVec2 p = ImGui::GetCursorScreenPos();
  Response r{p, ImVec2(p.x + size.x, p.y + size.y)};
  if (clickable) {
    ImGui::InvisibleButton(std::string(id).c_str(), size);
    // True on the frame the mouse goes down, whereas InvisibleButton's own result comes on
    // release.
    r.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  } else {
    ImGui::Dummy(size);
  }
  r.hovered = ImGui::IsItemHovered();
  return r;
}

ImVec2 centre_of(const Response& r) { return ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2); }

ImVec2 polar(ImVec2 c, float radius, double deg) {
  double a = deg * std::numbers::pi / 180.0;
  // y points down on screen: a counter-clockwise angle goes up.
  return ImVec2(c.x + radius * static_cast<float>(std::cos(a)), c.y - radius * static_cast<float>(std::sin(a)));
}

// Approximates the arc with 64 segments, starting at 210 degrees and running clockwise over at
// most 240. A fraction of 0.5 ends at 210 - 120 = 90 degrees, straight up; 1 ends at -30. The
// clamp keeps larger fractions from running past the end of the scale. The two discs round off the
// ends of the stroke.
void gauge_arc(ImDrawList* dl, ImVec2 c, float radius, double fraction, float width, ImU32 col) {
  ImVec2 pts[65];
  for (int i = 0; i <= 64; ++i)
    pts[i] = polar(c, radius, 210.0 - 240.0 * std::clamp(i / 64.0 * fraction, 0.0, 1.0));
  dl->AddPolyline(pts, 65, col, ImDrawFlags_None, width);
  dl->AddCircleFilled(pts[0], width / 2, col);
  dl->AddCircleFilled(pts[64], width / 2, col);
}

}  // namespace

ImU32 to_u32(Rgb c, std::uint8_t a) { return IM_COL32(c.r, c.g, c.b, a); }

// The mask forces full opacity, whatever alpha the style gives the selection colour.
ImU32 accent_colour() { return ImGui::GetColorU32(ImGuiCol_TextSelectedBg, 1.0f) | IM_COL32_A_MASK; }
ImU32 text_colour() { return ImGui::GetColorU32(ImGuiCol_Text); }
ImU32 muted_colour() {
  ImVec4 t = ImGui::GetStyleColorVec4(ImGuiCol_Text);
  ImVec4 b = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  return ImGui::GetColorU32(ImVec4((t.x + b.x) / 2, (t.y + b.y) / 2, (t.z + b.z) / 2, 1));
}

Response status_dot(Rgb colour) {
  Response r = allocate(ImVec2(11, 11), "", false);
  ImGui::GetWindowDrawList()->AddCircleFilled(centre_of(r), 4.5f, to_u32(colour));
  return r;
}

void direction_triangle(bool down, Rgb colour) {
  Response r = allocate(ImVec2(10, 13), "", false);
  ImVec2 c = centre_of(r);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (down)
    dl->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y - 3), ImVec2(c.x + 3.5f, c.y - 3), ImVec2(c.x, c.y + 4), to_u32(colour));
  else
    dl->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y + 3), ImVec2(c.x + 3.5f, c.y + 3), ImVec2(c.x, c.y - 4), to_u32(colour));
}

// The ID is the same on every call, so several shields in one window need different ID scopes
// around them.
Response shield_icon(Rgb colour) {
  ImGui::PushID("shield");
  Response r = allocate(ImVec2(14, 16), "##shield", true);
  ImGui::PopID();
  ImVec2 c = centre_of(r);
  float hx = 7 - 1, hy = 8 - 1;
  // Listed clockwise on screen, as ImGui expects for a convex fill. The sides turn inward 0.2 * 7
  // = 1.4 pixels below the centre and meet at the bottom tip.
  ImVec2 pts[5] = {{c.x - hx, c.y - hy}, {c.x + hx, c.y - hy}, {c.x + hx, c.y + 0.2f * hy}, {c.x, c.y + hy},
                   {c.x - hx, c.y + 0.2f * hy}};
  ImGui::GetWindowDrawList()->AddConvexPolyFilled(pts, 5, to_u32(colour));
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

void avatar_circle(std::string_view initials_text, Rgb colour, std::optional<ImTextureID> image, float d) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (image) {
    // A corner radius of half the side turns the square image into a circle.
    dl->AddImageRounded(*image, p, ImVec2(p.x + d, p.y + d), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, d / 2);
    return;
  }
  ImVec2 c(p.x + d / 2, p.y + d / 2);
  dl->AddCircleFilled(c, d / 2, to_u32(colour));
  text_centred(dl, 0.42f * d, c, IM_COL32_WHITE, initials_text);
}

// Paints on top of an item the caller has already laid out and submits none of its own. The last
// item at the time of the note is therefore still the caller's, so call this directly after that
// item.
void nav_badge(ImVec2 mn, ImVec2 mx, std::uint64_t count, bool centred) {
  float cx = centred ? (mn.x + mx.x) / 2 + 10 : mn.x + 26;
  float cy = (mn.y + mx.y) / 2 - 9;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(ImVec2(cx, cy), 7, accent_colour());
  std::string t = nav_badge_text(count);
  text_centred(dl, 9, ImVec2(cx, cy), IM_COL32_WHITE, t);
  window::note_last_item(window::ItemKind::Other, "badge:" + t);
}

Response toggle_switch(bool& value, bool mirror, std::string_view id) {
  ImGui::PushID(std::string(id).c_str());
  ImVec2 p = ImGui::GetCursorScreenPos();
  // The fixed label is distinct for each toggle only because the caller's id was pushed first.
  ImGui::InvisibleButton("##toggle", ImVec2(40, 22));
  ImGuiID wid = ImGui::GetItemID();
  Response r{p, ImVec2(p.x + 40, p.y + 22)};
  r.hovered = ImGui::IsItemHovered();
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left) ||
      (ImGui::IsItemFocused() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false))) {
    value = !value;
    r.clicked = true;
    r.changed = true;
  }
  // The knob's animated position, kept by widget id: 0.1 s from one end to the other.
  ImGuiStorage* st = ImGui::GetStateStorage();
  // On the first frame the stored position defaults to the end matching the value, so a new switch
  // appears at rest.
  float t = st->GetFloat(wid, value ? 1.0f : 0.0f);
  float target = value ? 1.0f : 0.0f;
  float step = ImGui::GetIO().DeltaTime / 0.1f;
  // A frame of 0.016 s moves the knob by 0.16 of its way; min and max stop it exactly at the
  // target. The position is stored before the visibility check, so it also advances while the
  // switch is scrolled out of view.
  t = t < target ? std::min(target, t + step) : std::max(target, t - step);
  st->SetFloat(wid, t);
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float h = 11;
    bool active = ImGui::IsItemActive();
    ImU32 fill = value ? accent_colour()
                       : ImGui::GetColorU32(active ? ImGuiCol_FrameBgActive : r.hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg);
    dl->AddRectFilled(r.min, r.max, fill, h);
    dl->AddRect(r.min, r.max, ImGui::GetColorU32(ImGuiCol_Border), h);
    // Mirroring swaps only the side the knob is drawn on; the value and the stored position are
    // unaffected.
    float pos = mirror ? 1 - t : t;
    // The knob's centre stays 11 pixels from either end, so it travels from 11 to 29 within the 40
    // pixel width.
    float x = (r.min.x + h) + pos * ((r.max.x - h) - (r.min.x + h));
    ImVec2 c(x, (r.min.y + r.max.y) / 2);
    dl->AddCircleFilled(c, 0.72f * h, IM_COL32_WHITE);
    dl->AddCircle(c, 0.72f * h, IM_COL32(175, 175, 175, 255), 0, 1);
  }
  ImGui::PopID();
  return r;
}

bool underline_tab(ImU32 accent, bool selected, std::string_view label) {
  std::string l(label);
  ImGui::PushStyleColor(ImGuiCol_Text, selected ? ImGui::GetColorU32(ImGuiCol_Text) : muted_colour());
  ImGui::TextUnformatted(l.c_str());
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Selectable, l);
  bool hovered = ImGui::IsItemHovered();
  // Plain text has no ImGui ID and never becomes active, so a click is put together from hover and
  // the mouse button going down.
  bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (selected) {
    ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(mn.x, mx.y + 4), ImVec2(mx.x, mx.y + 4), accent, 2.5f);
  }
  return clicked;
}

Response wide_button(std::string_view label) {
  std::string l(label);
  // With less than 200 pixels available, the button keeps its 200 and extends past the region.
  float w = std::max(ImGui::GetContentRegionAvail().x, 200.0f);
  ImVec2 p = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::Button(l.c_str(), ImVec2(w, std::max(26.0f, ImGui::GetFrameHeight())));
  window::note_last_item(window::ItemKind::Button, l);
  Response r{p, ImGui::GetItemRectMax()};
  r.hovered = ImGui::IsItemHovered();
  // Button reports on release, so this differs from the toggle and the shield, which report on the
  // press.
  r.clicked = clicked;
  return r;
}

bool hyperlink(std::string_view text, bool dark_mode) {
  const Rgba link = palette_for(dark_mode).hyperlink;
  const ImU32 colour = IM_COL32(link.r, link.g, link.b, 255);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::PushTextWrapPos(-1.0f);  // one piece, never broken over lines
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Button, text);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(mn.x, mx.y), ImVec2(mx.x, mx.y), colour);
  }
  // Still refers to the text, because drawing the underline adds no item.
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

namespace {
struct OpenerSlot {
  std::mutex m;
  LinkOpener opener;
  // Counts installations, so the first number handed out is 1 and each later opener gets a higher
  // one.
  std::uint64_t installed = 0;
};
OpenerSlot& opener_slot() {
  static OpenerSlot slot;
  return slot;
}
}  // namespace

// Copies the opener under the lock and calls it after unlocking. An opener that is slow, or that
// installs or removes one itself, would otherwise block on the mutex. A call already under way can
// therefore still run an opener that has just been removed, so what it captures must outlive that.
void open_in_browser(std::string url) {
  LinkOpener opener;
  {
    std::lock_guard lk(opener_slot().m);
    opener = opener_slot().opener;
  }
  if (opener) opener(std::move(url));
}

std::uint64_t install_link_opener(LinkOpener opener) {
  std::lock_guard lk(opener_slot().m);
  opener_slot().opener = std::move(opener);
  return ++opener_slot().installed;
}

void remove_link_opener(std::uint64_t installed) {
  std::lock_guard lk(opener_slot().m);
  // Only the latest number matches. If A installed 1 and B then installed 2, removing 1 leaves B's
  // opener in place.
  if (opener_slot().installed == installed) opener_slot().opener = nullptr;
}

bool filled_button(const std::string& text, std::string_view id, ImVec4 fill, ImVec2 min, bool enabled,
                   float rounding) {
  // ImGui hides what follows "##" but hashes the whole label, so a changed text also changes the
  // button's ID.
  std::string l = text + "##" + std::string(id);
  ImVec2 t = ImGui::CalcTextSize(text.c_str());
  const ImGuiStyle& st = ImGui::GetStyle();
  ImVec2 size(std::max(min.x, t.x + st.FramePadding.x * 2), std::max(min.y, t.y + st.FramePadding.y * 2));
  // Capped at 1 per channel: 0.95 * 1.12 = 1.064 becomes 1.
  ImVec4 hov(std::min(fill.x * 1.12f, 1.0f), std::min(fill.y * 1.12f, 1.0f), std::min(fill.z * 1.12f, 1.0f), 1);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hov);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, hov);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding);
  if (!enabled) ImGui::BeginDisabled();
  bool clicked = ImGui::Button(l.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  // Must match the four colours pushed above, or the style leaks into later widgets.
  ImGui::PopStyleColor(4);
  window::note_last_item(window::ItemKind::Button, l, enabled);
  return clicked && enabled;
}

bool filled_button(const std::string& text, std::string_view id, ImU32 fill, ImVec2 min, bool enabled,
                   float rounding) {
  return filled_button(text, id, ImGui::ColorConvertU32ToFloat4(fill), min, enabled, rounding);
}

void spinner(float size) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  float h = std::max(size, ImGui::GetTextLineHeight());
  ImGui::Dummy(ImVec2(size, h));
  if (!ImGui::IsItemVisible()) return;
  // The inset keeps the 2 pixel stroke inside the square: size 16 gives radius 6.5, and the outer
  // edge lies at 7.5 of 8.
  float r = size / 2 - 1.5f;
  ImVec2 c(p.x + size / 2, p.y + h / 2);
  // Six radians per second is a little under one turn a second; the arc itself covers 4.2 radians,
  // about 240 degrees.
  float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, r, t, t + 4.2f, 16);
  dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void path_dir_label(std::string_view path) {
  auto dir = path_dir_part(path);
  if (!dir) return;
  float indent = path_dir_indent(*dir);
  // Zero must be skipped here and below, because ImGui's Indent(0) applies its default indent
  // instead of none.
  if (indent > 0) ImGui::Indent(indent);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(dir->data(), dir->data() + dir->size());
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Text, *dir);
  if (indent > 0) ImGui::Unindent(indent);
}

void save_to_row(std::string_view id, const std::function<void()>& row) {
  // Right to left: the row draws its button first, laid out from the right edge.
  float h = ImGui::GetFrameHeightWithSpacing();
  ImGui::BeginChild(std::string(id).c_str(), ImVec2(0, h), false, ImGuiWindowFlags_NoScrollbar);
  if (row) row();
  // ImGui requires EndChild whatever BeginChild returned, so its result is not tested.
  ImGui::EndChild();
}

void speed_gauge(bool accent_needle, bool show_text, double bps, float w, double full_scale) {
  // All measures are for a gauge 300 wide and are scaled by s: at width 600 the radius 105 becomes
  // 210. The reserved height is 0.7 of the width.
  float s = w / 300;
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, 210 * s));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 c(p.x + w / 2, p.y + 130 * s);
  float radius = 105 * s, stroke = 11 * s;
  double f = gauge_fraction(gauge_value(bps, speed_unit()), full_scale);
  gauge_arc(dl, c, radius, 1.0, stroke, ImGui::GetColorU32(ImGuiCol_FrameBg));
  if (gauge_draws_value_arc(f)) gauge_arc(dl, c, radius, f, stroke, accent_colour());
  float label_size = std::max(11 * s, 8.0f);
  // A tick's place depends only on its own value, while its label also depends on full_scale, so a
  // new scale relabels the dial without moving the ticks.
  for (double tp : kGaugeTicks) {
    double deg = gauge_angle_deg(gauge_tick_fraction(tp));
    dl->AddLine(polar(c, radius - 8 * s, deg), polar(c, radius + 2 * s + stroke / 2, deg), muted_colour(), 1.5f);
    text_centred(dl, label_size, polar(c, radius - 22 * s, deg), muted_colour(), gauge_tick_label(tp, full_scale));
  }
  ImU32 needle = accent_needle ? accent_colour() : text_colour();
  double deg = gauge_angle_deg(f);
  // The needle is a triangle whose base points lie on opposite sides of the hub, at right angles
  // to its direction. The hub discs are drawn after it and cover that base.
  double perp = deg + 90;
  dl->AddTriangleFilled(polar(c, 3.5f * s, perp), polar(c, 3.5f * s, perp + 180), polar(c, radius - 30 * s, deg), needle);
  dl->AddCircleFilled(c, 7 * s, needle);
  dl->AddCircleFilled(c, 2.6f * s, ImGui::GetColorU32(ImGuiCol_WindowBg));
  if (show_text) {
    std::string t = format_rate(bps);
    text_centred(dl, std::max(24 * s, 13.0f), ImVec2(c.x, p.y + 210 * s - 14 * s), text_colour(), t);
  }
}

// Call this before the dialog's fields are submitted: by default a single-line InputText gives up
// the active ID while handling Enter, and the key would then seem to belong to the dialog. Escape
// is reported even when suppress is set or a field is active.
DialogKeys dialog_keys(std::initializer_list<ImGuiID> fields, bool suppress) {
  DialogKeys k;
  k.escape = ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false);
  bool enter = ImGui::IsKeyPressed(window::key_index(window::Key::Enter), false);
  ImGuiID active = ImGui::GetActiveID();
  bool field_focused = active != 0 && std::find(fields.begin(), fields.end(), active) != fields.end();
  k.enter = enter && !suppress && !field_focused;
  return k;
}

std::optional<std::string> clipboard_text() {
  std::string t = window::clipboard_text();
  if (t.empty()) return std::nullopt;
  return t;
}

void tag_chip(std::string_view tag, std::string& out) {
  std::string t = "@" + std::string(tag);
  ImGui::PushStyleColor(ImGuiCol_Text, accent_colour());
  ImGui::TextUnformatted(t.c_str());
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Selectable, t);
  bool hovered = ImGui::IsItemHovered();
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    std::string tip = tr("tag.copy_tooltip");
    // Passed as an argument and not as the format, so a percent sign in a translation is shown as
    // it is.
    ImGui::SetTooltip("%s", tip.c_str());
  }
  // Both press and release count, so one click writes the same text twice. Otherwise `out` is left
  // untouched, and the caller has to reset it.
  if (hovered && (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseReleased(ImGuiMouseButton_Left)))
    out = t;
}

void usage_bar(std::uint64_t used, std::uint64_t total, std::string_view caption, bool show_bytes) {
  std::string t = usage_text(used, total, caption, show_bytes);
  // The tiny negative width makes the bar reach the right edge of the region, and the text
  // replaces ImGui's default percentage.
  ImGui::ProgressBar(usage_fraction(used, total), ImVec2(-FLT_MIN, 0), t.c_str());
  window::note_last_item(window::ItemKind::Text, t);
}

}  // namespace kavri::gui
