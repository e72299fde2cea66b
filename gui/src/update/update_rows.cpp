/*
 * Draws the Update section and the update-required banner, and turns clicks into tasks on the
 * runtime. For the section, update_view copies the shared record, update_section_rows draws that
 * copy and returns an intent, and apply_update_intent starts the work for the same copy. The tasks
 * write their outcome back into the shared record, where a later update_view finds it. A started
 * installer is signalled through close_requested, which update_frame_step turns into closing the
 * window. The banner depends on the signalling notice alone, not on the update state.
 */
#include "update/update_rows.hpp"

#include <imgui.h>

#include <algorithm>
#include <vector>


#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "kit/setting_widgets.hpp"
#include "kavri/window/window.hpp"
#include "kit/common_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "update/staging.hpp"
#include "update/update_tasks.hpp"

namespace kavri::gui {

using namespace update;

namespace {

void start_download(const runtime::Executor& rt, const UpdateHandle& shared, const Available& a) {
  // Stored before the task is spawned: the other way round, a task that fails at once could have
  // its Failed overwritten by Downloading, which nothing would then replace.
  store(*shared, Downloading{});
  (void)runtime::spawn(rt, update_download_task(clone_asset(a.asset), a.version, shared));
}

// Starts the installer on the blocking pool and records the result. On success the state stays
// Ready and close_requested is set; on failure Failed replaces Ready, so a new check is needed to
// get back to an install button. The handle and path are taken by value because the coroutine
// outlives the call that spawns it.
runtime::Task<void> install_task(UpdateHandle state, std::string path) {
  auto job = [path]() -> Result<bool> {
    auto pid = start_staged_installer(path);
    if (!pid) return fail(pid.error());
    return true;
  };
  Result<bool> started = co_await runtime::spawn_blocking(std::move(job));
  std::function<void()> changed;
  {
    std::lock_guard lk(state->m);
    // Cleared under the same lock as the result is set, so no frame sees the install ended without
    // its outcome.
    state->installing = false;
    if (started) {
      state->close_requested = true;
    } else {
      state->value = Failed{started.error().message};
    }
    changed = state->changed;
  }
  // Called after the lock is released, since a callback that reads the shared record would
  // otherwise deadlock on the mutex.
  if (changed) changed();
}

void start_install(const runtime::Executor& rt, const UpdateHandle& shared, const Ready& r) {
  {
    std::lock_guard lk(shared->m);
    // The click comes from a drawn copy that may be out of date, so the flag is tested and set
    // under one lock; a second request while an install runs does nothing.
    if (shared->installing) return;
    shared->installing = true;
  }
  (void)runtime::spawn(rt, install_task(shared, r.path));
}

// Continues the line after the button just drawn with text on the button's middle.
void beside_button() {
  // Reads the size of the last item, so the button must be the item drawn immediately before this
  // call.
  const float btn_h = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  // The line's text offset as if the frame padding filled the button's height.
  const float pad = std::max(0.0f, (btn_h - ImGui::GetTextLineHeight()) * 0.5f);
  // With a button 30 high and a text line of 14 the padding is (30 - 14) / 2 = 8. It is pushed
  // just for the alignment call and popped before the text is drawn.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad));
  ImGui::AlignTextToFramePadding();
  ImGui::PopStyleVar();
}

void update_check_row(const UpdateState& s, UpdateIntent& intent) {
  ImGui::BeginGroup();
  if (button(tr("settings.check_now"), "update_check_now", check_now_enabled(s))) intent.check = true;
  beside_button();
  label(tr_fill("settings.about_version", "", {{"version", std::string(APP_VERSION)}}));
  ImGui::EndGroup();
}

// A busy session disables the install button but not the link, which opens the browser directly
// instead of going through the intent.
void update_install_row(const Available& a, bool busy, bool dark_mode, UpdateIntent& intent) {
  ImGui::BeginGroup();
  if (button(tr("update.install"), "update_install", !busy)) intent.download = true;
  if (!a.notes_url.empty()) {
    beside_button();
    if (hyperlink(tr("update.whats_new"), dark_mode)) open_in_browser(a.notes_url);
  }
  ImGui::EndGroup();
}

}  // namespace

// A failure with no key, such as a checksum mismatch, is shown in its English text. One with a
// key, such as update.redirect, is translated when drawn, with its status and target filled in, so
// it follows a change of language.
std::string failed_text(const Failed& f) {
  if (f.key.empty()) return f.message;
  std::vector<Fill> fills;
  for (const auto& [name, value] : f.fills) fills.push_back(Fill{name, value});
  return tr_fill(f.key, f.message, fills);
}

bool check_now_enabled(const UpdateState& s) {
  return !std::holds_alternative<Checking>(s) && !std::holds_alternative<Downloading>(s);
}

void start_update_check(const runtime::Executor& rt, const UpdateHandle& shared) {
  // Set before the spawn, as a quick outcome could otherwise be overwritten by Checking, which
  // keeps the Check now button disabled. It replaces whatever was shown, even a Ready.
  store(*shared, Checking{});
  (void)runtime::spawn(rt, update_check_task(shared));
}

UpdateView update_view(const UpdateHandle& shared) {
  UpdateView v;
  std::lock_guard lk(shared->m);
  // The state and the flag are read under one lock so that they belong to the same moment.
  v.state = shared->value;
  v.installing = shared->installing;
  return v;
}

UpdateIntent update_section_rows(const UpdateView& v, bool busy, bool dark_mode) {
  UpdateIntent intent;
  const UpdateState& s = v.state;
  update_check_row(s, intent);
  if (std::holds_alternative<Checking>(s)) {
    secondary_line(tr("update.checking"));
  } else if (std::holds_alternative<UpToDate>(s)) {
    secondary_line(tr("update.up_to_date"));
  } else if (const auto* a = std::get_if<Available>(&s)) {
    secondary_line(tr_fill("update.available", "", {{"version", a->version}}));
    secondary_line(a->asset.file);
    update_install_row(*a, busy, dark_mode, intent);
    if (busy) secondary_line(tr("update.busy"));
  } else if (std::holds_alternative<Downloading>(s)) {
    secondary_line(tr("update.downloading"));
  } else if (const auto* r = std::get_if<Ready>(&s)) {
    secondary_line(tr_fill("update.ready", "", {{"version", r->version}}));
    // The state stays Ready while the installer is being started, so the installing flag is what
    // disables the button during that time.
    if (button(tr("update.install_now"), "update_install_now", !busy && !v.installing)) intent.install = true;
    if (busy) secondary_line(tr("update.busy"));
  } else if (const auto* f = std::get_if<Failed>(&s)) {
    Rgba w = palette_for(dark_mode).warning;
    coloured_line(tr_fill("update.failed", "", {{"error", failed_text(*f)}}), w.r, w.g, w.b);
  }
  return intent;
}

// Acts on the state the user saw, not on the shared one, which a task may have changed since.
// Available and Ready exclude each other, so at most one of download and install starts.
void apply_update_intent(const runtime::Executor& rt, const UpdateHandle& shared, const UpdateView& v,
                         const UpdateIntent& intent) {
  if (intent.check) start_update_check(rt, shared);
  if (const auto* a = std::get_if<Available>(&v.state); a && intent.download) start_download(rt, shared, *a);
  if (const auto* r = std::get_if<Ready>(&v.state); r && intent.install) start_install(rt, shared, *r);
}

std::optional<BannerView> update_required_view(const std::optional<signal::SignalError>& notice,
                                               const UpdateSite& site) {
  if (!notice) return std::nullopt;
  BannerView v;
  v.link = update_link_target(notice->update_url, site);
  v.text = !notice->message.empty()
               ? notice->message
               : tr_fill("update.required", "", {{"min", tr("update.required_latest")}});
  return v;
}

bool update_required_button(const std::string& link, bool open_link) {
  const bool clicked = button(tr("update.required_action"), "update_required_action");
  if (clicked && open_link) open_in_browser(link);
  return clicked;
}

bool update_required_header(std::uint32_t colour, const std::string& link, bool open_link) {
  // The head row is as high as the button beside it; sign and title sit on its middle.
  const float h = ImGui::GetTextLineHeight();
  const float frame_h = std::max(ImGui::GetFrameHeight(), kMinWidgetHeight);
  // Kept because the title is moved down to the row's middle and the button has to return to the
  // top. With a row of 30 and text of 14 the title starts 8 lower.
  const float row_y = ImGui::GetCursorPosY();
  // The no-entry sign (U+26D4, which the text fonts lack) drawn as its shape: a disc in the
  // given colour crossed by a white bar, one text line high.
  ImGui::Dummy(ImVec2(h, frame_h));
  ImVec2 mn = ImGui::GetItemRectMin();
  ImVec2 c(mn.x + h * 0.5f, mn.y + frame_h * 0.5f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // For a text line of 20 the disc has a radius of 9 and the bar is 11.2 wide and 3.2 high, both
  // around the same centre.
  dl->AddCircleFilled(c, h * 0.45f, colour, 24);
  dl->AddRectFilled(ImVec2(c.x - h * 0.28f, c.y - h * 0.08f), ImVec2(c.x + h * 0.28f, c.y + h * 0.08f),
                    IM_COL32(255, 255, 255, 255));
  // The sign is drawn as shapes without text, so its character is noted for the item just
  // reserved; this must come before another item is added.
  window::note_last_item(window::ItemKind::Other, "\xE2\x9B\x94");
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_y + (frame_h - h) * 0.5f);
  const std::string title = tr("update.required_title");
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(240, 240, 240, 255));  // strong on the dark fill
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Heading, title);
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_y);
  ImGui::BeginGroup();
  const bool clicked = update_required_button(link, open_link);
  ImGui::EndGroup();
  return clicked;
}

bool update_required_banner(const std::optional<signal::SignalError>& notice, bool open_link) {
  auto v = update_required_view(notice);
  if (!v) return false;
  constexpr ImU32 kBorder = IM_COL32(200, 70, 70, 255);
  BoxStyle box;
  box.margin = 6;
  box.radius = 8;
  // The Xvfb test counts pixels of this colour to find the banner, so a change here needs the same
  // change there.
  box.fill = IM_COL32(48, 22, 22, 255);
  box.stroke = kBorder;
  box.shadow = false;
  bool clicked = false;
  framed_box(box, [&] {
    clicked = update_required_header(kBorder, v->link, open_link);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(235, 220, 220, 255));
    label(v->text);
    ImGui::PopStyleColor();
  });
  ImGui::Dummy(ImVec2(0, 4));
  return clicked;
}

void update_frame_step(const UpdateHandle& shared, window::Frame& frame) {
  bool close = false;
  {
    std::lock_guard lk(shared->m);
    // Only the flag is read under the lock; the window is closed after it is released.
    close = shared->close_requested;
  }
  if (close) frame.close();
}

}  // namespace kavri::gui
