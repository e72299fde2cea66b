// The Branding section of the settings and the frame's branding results step. Controls never
// call the service while drawing: the section returns what was clicked, and after drawing a
// task on the runtime is started for it, whose one result comes back on the branding channel.
#include "settings_tab/branding_section.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <functional>

#include <kavri/signal/service_hosts.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "settings_tab/branding_draw.hpp"

namespace kavri::gui {

namespace {

// Equals the margin block_style gets for the name, logo and preview blocks. inner_frame and
// preview_block subtract it to find the right edge, so it must change together with those
// arguments.
constexpr float kBlockMargin = 14;

// The colours are read from the current ImGui style on each call, so the blocks follow a theme
// change without being rebuilt.
BoxStyle block_style(float margin) {
  BoxStyle box;
  box.margin = margin;
  box.radius = 8;
  box.fill = ImGui::GetColorU32(ImGuiCol_WindowBg);
  box.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  box.shadow = false;
  return box;
}

void strong(std::string_view text) { text_line(text, ImGui::GetColorU32(ImGuiCol_Text), text_styles().button); }

void error_line(bool dark_mode, const std::string& error) {
  text_line("\u2715 " + error, rgba_u32(palette_for(dark_mode).error));
}

void locked_notice() {
  framed_box(block_style(18), [] {
    strong(tr("brand.locked_title"));
    vspace(4);
    label(tr("brand.locked_body"));
    vspace(8);
    if (hyperlink(tr("brand.pricing_link"), true)) open_in_browser(std::string(signal::kProductSiteUrl) + "/pricing");
  });
}

// Keeps the field within 60 characters however the text got there (typed or pasted).
int limit_name(ImGuiInputTextCallbackData* d) {
  // The limit counts characters while ImGui counts bytes, so the kept prefix is measured with
  // size(). With 61 two-byte letters and a limit of 60, keep is 120 and the last 2 bytes are
  // deleted, which never cuts a letter in half.
  const std::string_view text(d->Buf, static_cast<std::size_t>(d->BufTextLen));
  if (scalar_count(text) <= kBrandNameMaxChars) return 0;
  const std::size_t keep = first_scalars(text, kBrandNameMaxChars).size();
  d->DeleteChars(static_cast<int>(keep), d->BufTextLen - static_cast<int>(keep));
  return 0;
}

// True when the name is to be saved.
bool name_block(BrandingState& s, bool busy) {
  bool save = false;
  framed_box(block_style(14), [&] {
    strong(tr("brand.name"));
    vspace(4);
    ImGui::BeginDisabled(busy);
    ImGui::SetNextItemWidth(280);
    const std::string hint = tr("brand.name_hint");
    hinted_text_field("##brand_name", hint.c_str(), &s.brand_name_edit, ImGuiInputTextFlags_CallbackEdit, limit_name);
    window::note_last_item(window::ItemKind::TextField, "brand_name", !busy);
    // Enter ends editing in a single-line field, so losing focus in the same frame as the key
    // press tells Enter apart from a click elsewhere. ImGui answers for the last item, so this
    // must stay ahead of the next widget.
    const bool enter = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(window::key_index(window::Key::Enter), false);
    ImGui::EndDisabled();
    // Compared after the field is drawn, so a letter typed in this frame already enables the
    // button.
    const bool changed = name_changed(s.brand_name_edit, s.branding);
    ImGui::SameLine();
    if (button(tr("brand.save_name"), "save_name", changed && !busy)) save = true;
    // Enter does not pass through the button, so the button's own conditions are repeated here.
    if (enter && changed && !busy) save = true;
    ImGui::SameLine();
    text_line(name_counter(s.brand_name_edit), weak_text_colour());
  });
  return save;
}

// A filled frame inside a framed block, the width of the region: a splitter of its own, since
// the block's is in use.
void inner_frame(float mx, float my, float radius, ImU32 fill, const std::function<void()>& contents) {
  // The fill has to lie behind the contents, but its height is known only after they are drawn.
  // The contents therefore go to channel 1 and the rectangle later to channel 0, which Merge puts
  // first.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The surrounding block's own margin on the right.
  const float width = ImGui::GetContentRegionAvail().x - kBlockMargin;
  ImGui::SetCursorScreenPos(ImVec2(start.x + mx, start.y + my));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 2 * mx);
  // The bottom is left open because the height is not known yet; the right edge stops mx short of
  // the frame, so long text is cut before it reaches the border.
  ImGui::PushClipRect(ImVec2(start.x, start.y), ImVec2(start.x + width - mx, FLT_MAX), true);
  contents();
  ImGui::PopClipRect();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // EndGroup makes the whole group the last item, so its rectangle gives the bottom of the
  // contents. A 28-high row with my = 10 yields a frame 48 high.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + my);
  split.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(start, end, fill, radius);
  split.Merge(dl);
  // Returns to the corner and submits one item of the full frame size, so that the surrounding
  // layout also counts the padding, which the group did not cover.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, end.y - start.y));
}

void preview_block(const BrandingState& s, bool dark_mode) {
  framed_box(block_style(14), [&] {
    strong(tr("brand.preview"));
    vspace(6);
    inner_frame(14, 10, 6, rgba_u32(palette_for(dark_mode).extreme_bg), [&] {
      // One row, the texts centred on the 28-point logo.
      const ImVec2 row = ImGui::GetCursorScreenPos();
      // With an 18-high text line the offset is (28 - 18) / 2 = 5; the lower bound of 0 keeps
      // taller text from starting above the row.
      const float text_dy = std::max(0.0f, (28 - ImGui::GetTextLineHeight()) / 2);
      float x = row.x;
      if (s.brand_logo_texture) {
        brand_logo_image(*s.brand_logo_texture, 28);
        x = ImGui::GetItemRectMax().x + 8;
      } else if (s.branding && s.branding->has_logo) {
        // A logo exists but no texture is held for it, so a symbol takes its place; 3 points above
        // and below centre its 22 in the 28-high row.
        ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + 3));
        picture_symbol(22, weak_text_colour());
        x = ImGui::GetItemRectMax().x + 8;
      }
      // A negative position turns wrapping off, which keeps the preview on one row; the pop below
      // must match it.
      ImGui::PushTextWrapPos(-1.0f);
      ImGui::SetCursorScreenPos(ImVec2(x, row.y + text_dy));
      // Shows the text being edited, not the saved name, trimmed the same way save_name trims it
      // before sending.
      const std::string name = trim_name(s.brand_name_edit);
      if (!name.empty()) strong(name);
      else text_line(tr("brand.name_hint"), weak_text_colour());
      ImGui::SameLine();
      text_line("\u00b7 " + tr("brand.uses_kavri"), weak_text_colour());
      const std::string mark = "\u26a1 kavri";
      ImFont* small = small_font();
      const float w = small->CalcTextSizeA(small->FontSize, FLT_MAX, 0, mark.c_str()).x;
      // Steps in from the window's content edge by the block's margin and then by the 14 that
      // inner_frame was given as mx.
      const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - kBlockMargin - 14;
      ImGui::SameLine();
      // Right-aligns the mark unless the text before it is too long. With right = 500 and w = 60
      // it starts at 440, but if the cursor already stands at 460 it starts there instead of
      // overlapping.
      ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - w), row.y + text_dy + 2));
      text_line(mark, ImGui::GetColorU32(ImGuiCol_Text), small);
      ImGui::PopTextWrapPos();
      // Moves below the logo even when the text is shorter. The empty item is needed because ImGui
      // extends a group by submitted items, not by cursor moves alone.
      ImGui::SetCursorScreenPos(ImVec2(row.x, std::max(ImGui::GetCursorScreenPos().y, row.y + 28)));
      ImGui::Dummy(ImVec2(0, 0));
    });
  });
}

// The row shown while no branding has come: the spinner while it loads, else the last error
// with Retry.
void branding_status_line(const BrandingState& s, bool loading, bool dark_mode, BrandingIntent& intent) {
  if (loading) {
    spinner(16);
    ImGui::SameLine();
    text_line(tr("cloud.connecting"), weak_text_colour());
  } else if (s.brand_error) {
    ImGui::AlignTextToFramePadding();
    error_line(dark_mode, *s.brand_error);
    ImGui::SameLine();
    if (button(tr("request.retry"), "brand_retry")) intent.fetch = true;
  }
}

void save_name(BrandingContext& c) {
  BrandingState& s = c.state;
  // One save at a time: the flag is set here, before the task is spawned, so a further request
  // returns at once while it stays set. The old error and notice go too, so neither is taken for
  // the new result.
  if (s.brand_saving) return;
  s.brand_saving = true;
  s.brand_error.reset();
  s.brand_notice.reset();
  auto client = s.make_client(c.signal);
  runtime::spawn(c.executor, cloud::save_brand_name(std::move(client), trim_name(s.brand_name_edit), s.tx));
}

}  // namespace

void spawn_branding_fetch(BrandingState& s, const runtime::Executor& ex, const std::string& signal) {
  if (s.brand_loading) return;
  s.brand_loading = true;
  s.brand_error.reset();
  auto client = s.make_client(signal);
  runtime::spawn(ex, cloud::fetch_branding(std::move(client), s.brand_logo_version, s.tx));
}

// Draws the first state that applies and returns: signed out, no branding yet, branding not
// allowed, or the full set of blocks. Code placed after one of the returns does not run for the
// earlier states.
BrandingIntent branding_section(const BrandingView& view) {
  BrandingIntent intent;
  BrandingState& s = view.state;
  heading(tr("settings.sec_branding"));
  vspace(6);
  label(tr("brand.intro"));
  vspace(10);
  if (!view.signed_in) {
    framed_box(block_style(14), [&] {
      label(tr("brand.signin"));
      vspace(4);
      if (button(tr("settings.sign_in"), "brand_sign_in")) intent.sign_in = true;
    });
    return intent;
  }
  // The first view while signed in fetches the branding; this frame already shows it loading.
  if (!s.brand_fetch_requested) intent.fetch = true;
  // brand_loading is set only when the intent is applied after drawing, so the coming fetch is
  // counted here; otherwise the controls would be enabled for one frame.
  const bool fetch_starts = intent.fetch && !s.brand_loading;
  const bool busy = branding_busy(s) || fetch_starts;
  // Decided before the returns below, so frames also keep coming while only the spinner is shown.
  if (busy || s.picking || (s.logo_editor && s.logo_editor->changed_at)) intent.repaint_soon = true;
  if (!s.branding) {
    branding_status_line(s, s.brand_loading || fetch_starts, view.dark_mode, intent);
    return intent;
  }
  if (!s.branding->allowed) {
    locked_notice();
    return intent;
  }
  if (name_block(s, busy)) intent.save_name = true;
  vspace(10);
  LogoView logo;
  logo.has_logo = s.branding && s.branding->has_logo;
  logo.logo_mime = s.branding ? s.branding->logo_mime : std::nullopt;
  logo.logo_bytes = s.branding ? s.branding->logo_bytes : std::nullopt;
  logo.busy = busy;
  logo.dark_mode = view.dark_mode;
  framed_box(block_style(14), [&] { logo_section(s, logo, intent); });
  vspace(10);
  preview_block(s, view.dark_mode);
  vspace(6);
  // An error hides the notice, so at most one line appears. Without branding, the error is shown
  // by branding_status_line instead.
  if (s.brand_error) error_line(view.dark_mode, *s.brand_error);
  else if (s.brand_notice) text_line("\u2713 " + *s.brand_notice);
  return intent;
}

void apply_branding_intent(BrandingContext& c, const BrandingIntent& intent) {
  BrandingState& s = c.state;
  if (intent.repaint_soon) c.repaint.request_repaint_after(kBusyRepaint);
  if (intent.fetch) {
    // Set even if a fetch is already running and the call below returns early; otherwise the
    // section would ask again in each frame.
    s.brand_fetch_requested = true;
    spawn_branding_fetch(s, c.executor, c.signal);
  }
  if (intent.save_name) save_name(c);
  apply_logo_intent(c, intent);
}

void branding_results_step(BrandingState& s, OffThread& work, const window::RepaintHandle& repaint, bool settings_open) {
  // Takes what is queued without waiting, so a frame is not held up by a running task.
  while (auto msg = s.rx.try_recv()) {
    auto decode = apply_branding_msg(s, std::move(*msg), [](const char* key) { return tr(key); });
    if (decode) {
      // Only the bytes move to the worker; the generation and version go with the callback, which
      // hands them to apply_logo_decoded. The callback holds the state by reference, so the state
      // must outlive the work.
      work.run([bytes = std::move(decode->bytes)] { return decode_brand_logo(bytes); },
               [&s, g = decode->generation, v = decode->version](std::optional<window::RgbaImage> rgba) {
                 apply_logo_decoded(s, g, v, std::move(rgba));
               });
    }
    repaint.request_repaint();
  }
  // Makes the next signed-in view fetch again after the settings were closed; nothing is dropped
  // here, so branding already held can be shown meanwhile.
  if (!settings_open) s.brand_fetch_requested = false;
}

}  // namespace kavri::gui
