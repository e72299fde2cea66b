// The logo block of the Branding section: the thumbnail with the stored-logo line and its
// buttons, the file pick, the removal, and while a picture is being edited the crop view, the
// zoom row and the save row. Drawing notes what was clicked; the pick, the removal, the
// preparation and the upload start after drawing. The pick's read and decode and the
// preparation's crop, scale and encodes run off the GUI thread; only textures are made here.
#include <imgui.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "settings_tab/branding_draw.hpp"
#include "settings_tab/branding_section.hpp"

namespace kavri::gui {

// Reserves a square in the layout first, then paints inside it. All coordinates are fractions of
// `size`, so the symbol scales as a whole; only the line width has a floor: size 40 gives about
// 2.9, size 12 would give 0.86 and is raised to 1.
void picture_symbol(float size, ImU32 colour) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float t = std::max(1.0f, size / 14);
  const ImVec2 a(p.x + size * 0.08f, p.y + size * 0.16f), b(p.x + size * 0.92f, p.y + size * 0.84f);
  dl->AddRect(a, b, colour, size * 0.08f, 0, t);
  dl->AddTriangleFilled(ImVec2(a.x + t, b.y - t), ImVec2(a.x + (b.x - a.x) * 0.42f, a.y + (b.y - a.y) * 0.38f),
                        ImVec2(a.x + (b.x - a.x) * 0.72f, b.y - t), colour);
  dl->AddTriangleFilled(ImVec2(a.x + (b.x - a.x) * 0.5f, b.y - t), ImVec2(a.x + (b.x - a.x) * 0.72f, a.y + (b.y - a.y) * 0.55f),
                        ImVec2(b.x - t, b.y - t), colour);
  dl->AddCircleFilled(ImVec2(a.x + (b.x - a.x) * 0.75f, a.y + (b.y - a.y) * 0.3f), size * 0.08f, colour);
}

void brand_logo_image(const BrandLogo& logo, float size) {
  if (logo.texture && logo.texture->valid()) {
    ImGui::Image(logo.texture->id(), ImVec2(size, size));
  } else {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + size, p.y + size), ImGui::GetColorU32(ImGuiCol_Button), 2);
  }
  // Both branches submit exactly one ImGui item of the same size, the image or the Dummy, so the
  // recorded rectangle and the layout do not depend on whether a texture exists.
  window::note_last_item(window::ItemKind::Other, "brand-logo");
}

namespace {

// A pick that ended without a path. The completion has no branch for it, so only `picking` is
// cleared and an earlier message stays on screen.
struct PickCancelled {};
// Failure of the path picker itself; its text is shown as it came, while a PickFailure from
// loading the file is turned into a translated message.
struct PickError {
  std::string text;
};
using PickOutcome = std::variant<PickCancelled, PickError, PickFailure, PickedLogo>;

// ---- the file pick ----------------------------------------------------------------------

void start_pick(BrandingContext& c) {
  BrandingState& s = c.state;
  if (s.picking || !s.pick_path) return;
  s.picking = true;
  // The first closure works on copies and never touches the state. The second one holds a
  // reference to the state, which must therefore outlive the pending work.
  c.work.run(
      [pick = s.pick_path, stop = c.work.stopping()]() -> PickOutcome {
        auto path = pick(stop);
        if (!path) return PickError{path.error().message};
        if (!*path) return PickCancelled{};
        auto loaded = load_logo_file(**path);
        if (!loaded) return loaded.error();
        return std::move(*loaded);
      },
      [&st = s](PickOutcome o) {
        // Cleared for every outcome before looking at it; left set, it would keep the choose
        // button disabled and make start_pick return at once.
        st.picking = false;
        if (auto* e = std::get_if<PickError>(&o)) {
          st.brand_error = e->text;
        } else if (auto* f = std::get_if<PickFailure>(&o)) {
          st.brand_error = tr(f->why == PickRefusal::TooLarge ? "brand.too_large" : "brand.unreadable");
        } else if (auto* p = std::get_if<PickedLogo>(&o)) {
          open_logo_editor(st, std::move(*p));
        }
      });
}

void start_removal(BrandingContext& c) {
  BrandingState& s = c.state;
  // One flag covers removal and upload, so neither starts while the other is under way. If both
  // are asked for in one frame, the removal is started first and the upload is dropped by the same
  // check.
  if (s.brand_saving) return;
  s.brand_saving = true;
  s.brand_error.reset();
  s.brand_notice.reset();
  runtime::spawn(c.executor, cloud::remove_brand_logo(s.make_client(c.signal), s.tx));
}

// Takes the logo by value: the caller passes a copy, so moving the bytes into the request leaves
// the editor's prepared picture intact.
void start_upload(BrandingContext& c, PreparedLogo logo) {
  BrandingState& s = c.state;
  if (s.brand_saving) return;
  s.brand_saving = true;
  s.brand_error.reset();
  s.brand_notice.reset();
  runtime::spawn(c.executor,
                 cloud::upload_brand_logo(s.make_client(c.signal), std::move(logo.bytes), std::move(logo.mime), s.tx));
}

// ---- the thumbnail row ----------------------------------------------------------------

struct RowClicks {
  bool choose = false;
  bool remove = false;
};

// An open pick blocks only another pick, while `busy` blocks both buttons. The remove button is
// not drawn at all without a stored logo.
RowClicks logo_buttons(bool has_logo, bool busy, bool picking) {
  RowClicks c;
  c.choose = button(tr(has_logo ? "brand.replace_logo" : "brand.choose_logo"), "choose_logo", !busy && !picking);
  if (has_logo) {
    ImGui::SameLine();
    c.remove = button(tr("brand.remove_logo"), "remove_logo", !busy);
  }
  return c;
}

// Lays the row out by absolute positions: the 128 box on the left, the stored-logo line and
// buttons as a group 12 to its right, then the cursor is put back under the box.
RowClicks logo_thumbnail(const BrandingState& s, const LogoView& view) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(128, 128));
  const ImVec2 q(p.x + 128, p.y + 128);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, q, rgba_u32(palette_for(view.dark_mode).faint_bg), 8);
  dl->AddRect(p, q, ImGui::GetColorU32(ImGuiCol_Border), 8, 0, 1);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // The picture if there is a texture, a symbol if a logo is stored without one, else a text. Each
  // is centred in the 128 box: 8 + 112 + 8 for the picture, 44 + 40 + 44 for the symbol, and half
  // of the space left by the measured size for the text.
  if (s.brand_logo_texture) {
    ImGui::SetCursorScreenPos(ImVec2(p.x + 8, p.y + 8));
    brand_logo_image(*s.brand_logo_texture, 112);
  } else if (view.has_logo) {
    ImGui::SetCursorScreenPos(ImVec2(p.x + 44, p.y + 44));
    picture_symbol(40, weak_text_colour());
  } else {
    const std::string t = tr("brand.no_logo");
    ImFont* f = small_font();
    const ImVec2 sz = f->CalcTextSizeA(13, FLT_MAX, 0, t.c_str());
    ImGui::SetCursorScreenPos(ImVec2(p.x + (128 - sz.x) / 2, p.y + (128 - sz.y) / 2));
    text_line(t, weak_text_colour(), f, -1, 13);
  }
  ImGui::SetCursorScreenPos(after);
  ImGui::SetCursorScreenPos(ImVec2(q.x + 12, p.y));
  ImGui::BeginGroup();
  if (view.has_logo) {
    const std::uint64_t n = view.logo_bytes.value_or(0);
    text_line(tr_fill("brand.logo_stored", "", {{"mime", mime_label(view.logo_mime)}, {"size", format_byte_count(n)}}),
              weak_text_colour());
  }
  RowClicks c = logo_buttons(view.has_logo, view.busy, s.picking);
  ImGui::EndGroup();
  // Moving the cursor alone does not extend the window's content; the empty Dummy after it gives
  // ImGui an item at the new position.
  ImGui::SetCursorScreenPos(ImVec2(p.x, q.y));
  ImGui::Dummy(ImVec2(0, 0));
  return c;
}

// ---- the crop view --------------------------------------------------------------------

bool key_pressed(window::Key k) { return ImGui::IsKeyPressed(window::key_index(k), true); }

// Cuts `r` to the clip area but keeps it at least 1 wide and high, since InvisibleButton needs a
// size above zero. With x from 0 to 100 and a clip of 20 to 80 the result is 20 to 80; with x from
// 0 to 10 it is the sliver 20 to 21.
window::Rect clip_to(window::Rect r, ImVec2 lo, ImVec2 hi) {
  r.min.x = std::max(r.min.x, lo.x), r.min.y = std::max(r.min.y, lo.y);
  r.max.x = std::max(std::min(r.max.x, hi.x), r.min.x + 1), r.max.y = std::max(std::min(r.max.y, hi.y), r.min.y + 1);
  return r;
}

// A draggable region; true in every frame in which it is held.
bool drag_region(const char* id, window::Rect r) {
  ImGui::SetCursorScreenPos(ImVec2(r.min.x, r.min.y));
  ImGui::InvisibleButton(id, ImVec2(std::max(r.size().x, 1.0f), std::max(r.size().y, 1.0f)));
  // Without this the square, submitted first, would keep the hover to itself and the corners laid
  // over it could not be pressed.
  ImGui::SetItemAllowOverlap();
  // An item stays active until the button is released, so a drag goes on when the pointer leaves
  // the region.
  return ImGui::IsItemActive();
}

// Reserves the view, handles input against the geometry at the start of the frame, then computes
// the geometry again and paints. Regions for input are clipped and invisible; everything seen is
// drawn by hand into the window's draw list.
void crop_view(LogoEditor& e, BrandClock::time_point now, bool dark) {
  const ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kCropViewSize, kCropViewSize));
  window::note_last_item(window::ItemKind::Other, "crop_view");
  // The invisible buttons below move the cursor, so the position after the view is kept here and
  // restored at the end.
  const ImVec2 end = ImGui::GetCursorScreenPos();
  // Tests the view's rectangle instead of an item, so the square and corners lying over it count
  // as part of the view.
  const bool hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(a, ImVec2(a.x + kCropViewSize, a.y + kCropViewSize));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 clip_lo = dl->GetClipRectMin(), clip_hi = dl->GetClipRectMax();
  const ImGuiIO& io = ImGui::GetIO();
  CropGeometry g = crop_geometry(e.crop, {a.x, a.y});
  bool dragged = false;
  bool square_hovered = false;
  // The square, then the corners over it: a press near a corner takes the corner.
  if (drag_region("##crop_square", clip_to(g.square, clip_lo, clip_hi))) {
    move_square(e.crop, io.MouseDelta.x, io.MouseDelta.y, g.k);
    dragged = true;
    // Each change to the crop, here as for corners, keys and zoom, is followed at once by
    // clamp_crop with the frame's time. A new way to change the crop must do the same.
    clamp_crop(e, now);
  }
  square_hovered = ImGui::IsItemHovered();
  for (int i = 0; i < 4; ++i) {
    const window::Rect grip = corner_grip(g, i);
    const std::string id = "##crop_corner" + std::to_string(i);
    if (drag_region(id.c_str(), clip_to(grip, clip_lo, clip_hi))) {
      pull_corner(e.crop, i, io.MouseDelta.x, io.MouseDelta.y, g.k);
      dragged = true;
      clamp_crop(e, now);
    }
  }
  // Arrow keys act only with the pointer over the view or during a drag, so they do not shift the
  // crop while the user is elsewhere. A held key repeats.
  if (hovered || dragged) {
    const bool shift = io.KeyShift;
    if (nudge(e.crop, key_pressed(window::Key::Left), key_pressed(window::Key::Right), key_pressed(window::Key::Up),
              key_pressed(window::Key::Down), shift))
      clamp_crop(e, now);
  }
  if (square_hovered || dragged) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);

  // Paint with the values after the changes.
  g = crop_geometry(e.crop, {a.x, a.y});
  const Palette& pal = palette_for(dark);
  const ImU32 sel = rgba_u32(pal.selection_fill);
  dl->AddRectFilled(a, ImVec2(a.x + kCropViewSize, a.y + kCropViewSize), rgba_u32(pal.extreme_bg), 6);
  const ImVec2 p0(g.picture.min.x, g.picture.min.y), p1(g.picture.max.x, g.picture.max.y);
  if (e.source && e.source->valid()) dl->AddImage(e.source->id(), p0, p1);
  else dl->AddRectFilled(p0, p1, ImGui::GetColorU32(ImGuiCol_Button));
  const ImVec2 s0(g.square.min.x, g.square.min.y), s1(g.square.max.x, g.square.max.y);
  const ImU32 shade = IM_COL32(0, 0, 0, 140);
  // Four strips darken what lies outside the square. Top and bottom span the full picture width,
  // the sides only the square's height, so no translucent strips overlap and darken twice. For a
  // picture of 0 to 300 and a square of 100 to 200, the sides cover y 100 to 200.
  dl->AddRectFilled(p0, ImVec2(p1.x, s0.y), shade);
  dl->AddRectFilled(ImVec2(p0.x, s1.y), p1, shade);
  dl->AddRectFilled(ImVec2(p0.x, s0.y), ImVec2(s0.x, s1.y), shade);
  dl->AddRectFilled(ImVec2(s1.x, s0.y), ImVec2(p1.x, s1.y), shade);
  dl->AddRect(s0, s1, sel, 0, 0, 1.5f);
  // The painted handles are always 9 by 9 around the centre of the unclipped grip, whatever the
  // size of the region that takes the press.
  for (int i = 0; i < 4; ++i) {
    const window::Vec2 c = corner_grip(g, i).center();
    dl->AddRectFilled(ImVec2(c.x - 4.5f, c.y - 4.5f), ImVec2(c.x + 4.5f, c.y + 4.5f), IM_COL32_WHITE, 1.5f);
    dl->AddRect(ImVec2(c.x - 4.5f, c.y - 4.5f), ImVec2(c.x + 4.5f, c.y + 4.5f), sel, 1.5f, 0, 1);
  }
  ImGui::SetCursorScreenPos(end);
  ImGui::Dummy(ImVec2(0, 0));
}

void zoom_row(LogoEditor& e, BrandClock::time_point now) {
  ImGui::AlignTextToFramePadding();
  text_line(tr("brand.zoom"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(240);
  // The slider edits a local copy; the crop changes only through set_zoom. The text beside it
  // reads the crop afterwards, so it shows the new value in the same frame, 1.5 as "1.50×".
  float zoom = e.crop.zoom;
  const float zmax = zoom_max(e.crop);
  // The value beside the slider, not across its track, where it hid the handle.
  if (ImGui::SliderFloat("##brand_zoom", &zoom, 1.0f, zmax, "", ImGuiSliderFlags_AlwaysClamp)) {
    set_zoom(e.crop, std::clamp(zoom, 1.0f, zmax));
    clamp_crop(e, now);
  }
  window::note_last_item(window::ItemKind::Other, "brand_zoom");
  ImGui::SameLine();
  text_line(fmt::format("{:.2f}\u00d7", e.crop.zoom), weak_text_colour());
}

// The wishes of one frame. The row itself only reports clicks; logo_section adds Escape to
// `cancel`.
struct SaveRequest {
  bool save = false;
  bool cancel = false;
};

SaveRequest save_row(const LogoEditor& e, bool busy, bool dark) {
  SaveRequest r;
  const std::string save = tr("brand.save_logo");
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
  // Saving needs a prepared picture, so the button stays disabled until one is held, and also
  // during a running request.
  r.save = filled_button(save, "save_logo", rgba_u32(palette_for(dark).selection_fill), ImVec2(0, kMinWidgetHeight),
                         e.prepared.has_value() && !busy, 6);
  ImGui::PopStyleColor();
  if (busy) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    text_line(tr("brand.uploading"), weak_text_colour());
  }
  ImGui::SameLine();
  // The spinner means only that no prepared picture is held, whether its preparation is still to
  // start or already running.
  if (e.prepared) {
    text_line(prepared_line(*e.prepared, format_byte_count(e.prepared->bytes.size())), weak_text_colour());
  } else {
    spinner(12);
  }
  ImGui::SameLine();
  // Stays enabled while busy, so the editor can be closed during an upload.
  r.cancel = button(tr("common.cancel"), "cancel_logo");
  return r;
}

// Hands the worker its own copy of the crop, so dragging may go on meanwhile. The id and
// generation taken along let the completion tell whether its result still fits.
void start_prepare(BrandingContext& c, LogoEditor& e) {
  e.preparing = true;
  e.changed_at.reset();
  c.work.run([pic = e.picture, crop = e.crop] { return prepare_logo(*pic, crop); },
             [&s = c.state, id = e.id, gen = e.generation](std::optional<PreparedLogo> r) {
               // The editor is looked up afresh because it may be gone or replaced by now. If
               // editor 1 was cancelled and editor 2 opened, the result for 1 is dropped and the
               // `preparing` flag of 2 is left alone.
               auto& ed = s.logo_editor;
               if (!ed || ed->id != id) return;
               ed->preparing = false;
               // A result for an older generation is discarded, yet `preparing` is cleared first
               // so that it does not stay set. An empty result is stored too and leaves the save
               // button disabled.
               if (ed->generation == gen) ed->prepared = std::move(r);
             });
}

}  // namespace

void open_logo_editor(BrandingState& s, PickedLogo picked) {
  s.brand_error.reset();
  s.brand_notice.reset();
  LogoEditor e = make_editor(std::move(picked.picture), std::uint32_t(picked.display.width),
                             std::uint32_t(picked.display.height), BrandClock::now());
  // The counter only goes up, so an id is not reused and a late preparation cannot be mistaken for
  // one of a newer editor.
  e.id = ++s.editors_made;
  // Without a texture the editor still works: the crop view paints a plain fill in place of the
  // picture.
  if (s.make_texture) e.source = s.make_texture(picked.display);
  s.logo_editor = std::move(e);
}

// Draws the block and records wishes in `intent` only. The editor is not closed here, because `e`
// refers into it for the rest of the function.
void logo_section(BrandingState& s, const LogoView& view, BrandingIntent& intent) {
  text_line(tr("brand.logo"), ImGui::GetColorU32(ImGuiCol_Text), text_styles().button);
  vspace(6);
  const RowClicks clicks = logo_thumbnail(s, view);
  if (clicks.choose) intent.choose_logo = true;
  if (clicks.remove) intent.remove_logo = true;
  if (!s.logo_editor) return;
  LogoEditor& e = *s.logo_editor;
  const auto now = BrandClock::now();
  vspace(10);
  ImGui::Separator();
  vspace(6);
  text_line(tr("brand.crop_title"), ImGui::GetColorU32(ImGuiCol_Text), text_styles().button);
  label(tr("brand.crop_hint"));
  vspace(6);
  if (prepare_due(e, now)) intent.prepare = true;
  crop_view(e, now, view.dark_mode);
  vspace(6);
  zoom_row(e, now);
  vspace(6);
  SaveRequest req = save_row(e, view.busy, view.dark_mode);
  if (ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false)) req.cancel = true;
  // Cancel wins over a save clicked in the same frame: the return skips the upload.
  if (req.cancel) {
    intent.cancel_edit = true;
    return;
  }
  if (req.save && e.prepared) intent.upload_logo = true;
}

// Pick and removal come before the editor check because they work without one. Cancel returns
// right after the reset, since `e` no longer refers to a living editor.
void apply_logo_intent(BrandingContext& c, const BrandingIntent& intent) {
  BrandingState& s = c.state;
  if (intent.choose_logo) start_pick(c);
  if (intent.remove_logo) start_removal(c);
  if (!s.logo_editor) return;
  LogoEditor& e = *s.logo_editor;
  if (intent.cancel_edit) {
    s.logo_editor.reset();
    return;
  }
  // Due when drawn and still due: a crop changed in this frame waits for its own quiet time.
  if (intent.prepare && prepare_due(e, BrandClock::now())) start_prepare(c, e);
  if (intent.upload_logo && e.prepared) start_upload(c, *e.prepared);
}

}  // namespace kavri::gui
