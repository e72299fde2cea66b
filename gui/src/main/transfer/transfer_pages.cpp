/*
 * Draws the send and receive pages, the start page and the activity view as immediate-mode ImGui
 * code that runs again on every frame. State shared with other threads sits behind mutexes or in
 * atomics; the drawing code copies what it needs under the lock and draws from the copy. The file
 * lists share one pattern: take a snapshot of the rows, draw them while collecting clicks in a
 * result struct, then apply that result. install_transfer_pages sets the session hooks and the
 * dialog opener; transfer_pages_step takes in finished dialogs and dropped files for the pages to
 * show.
 */
#include "main/transfer/transfer_pages.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <kavri/dbus/file_chooser.hpp>
#include <kavri/signal/service_hosts.hpp>
#include <kavri/signal/state.hpp>

#include "kavri/window/record.hpp"
#include "main/format/format.hpp"
#include "main/session/address_lookup.hpp"
#include "main/settings/option_controls.hpp"
#include "main/settings/settings_rules.hpp"
#include "main/settings/settings_windows.hpp"
#include "main/session/session_control.hpp"
#include "main/shell/app.hpp"
#include "main/shell/common_widgets.hpp"
#include "main/shell/framed_box.hpp"
#include "main/shell/notices.hpp"
#include "main/shell/text.hpp"
#include "main/shell/theme.hpp"
#include "main/shell/widgets.hpp"
#include "main/transfer/receive_rows.hpp"
#include "main/transfer/send_items.hpp"
#include "main/transfer/transfer_rules.hpp"
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_receive.hpp"

namespace kavri::gui {

using agent::SessionStatus;

namespace {

// ---- Small drawing helpers ----------------------------------------------------------------

constexpr Rgb kWarnText{220, 160, 40};
constexpr Rgb kErrorText{220, 80, 80};
constexpr Rgb kStopFill{185, 45, 55};

// ImGui wants colour channels from 0 to 1 while Rgb holds bytes, so each channel is divided by
// 255: kErrorText {220, 80, 80} becomes about {0.86, 0.31, 0.31}.
ImVec4 vec4(Rgb c, float a = 1) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, a); }

void coloured_label(Rgb c, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(c));
  label(text);
  ImGui::PopStyleColor();
}

void weak_label(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  label(text);
  ImGui::PopStyleColor();
}

// Draws exactly like label; the separate name marks the peer lines without giving them another
// look.
void strong_label(std::string_view text) { label(text); }

// A label that stays on one line (inside a horizontal row).
void row_label(std::string_view text) {
  // The end pointer is passed because a string_view need not be null-terminated. note_last_item
  // follows directly, since it speaks of the item ImGui drew last.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  window::note_last_item(window::ItemKind::Text, text);
}
void row_weak(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  row_label(text);
  ImGui::PopStyleColor();
}
void row_coloured(Rgb c, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(c));
  row_label(text);
  ImGui::PopStyleColor();
}

void spinner_here(float size) { spinner(size); }

// A one-line text whose top is at screen y `top`, beside taller widgets of the same row (ImGui
// would otherwise move it by the row's text baseline).
void text_at(std::string_view text, ImU32 colour, float top) {
  // Dummy reserves the text's size as a real ImGui item, and the draw list then paints the glyphs
  // over it. Without the Dummy there would be no item rectangle for hover_text, SameLine or
  // RowCursor::advance to work with.
  ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
  ImGui::Dummy(size);
  ImGui::GetWindowDrawList()->AddText(ImGui::GetItemRectMin(), colour, text.data(), text.data() + text.size());
  window::note_last_item(window::ItemKind::Text, text);
}
// The same, centred on the height of the item drawn just before it on this row.
void text_beside(std::string_view text, ImU32 colour) {
  // The neighbour's rectangle has to be read before text_at makes its own item the last one.
  // Beside a button 30 high with a text line of 16, the text starts (30 - 16) / 2 = 7 below the
  // button's top.
  float top = ImGui::GetItemRectMin().y, h = ImGui::GetItemRectSize().y;
  ImGui::SameLine();
  text_at(text, colour, top + (h - ImGui::GetTextLineHeight()) / 2);
}

// One row of a list of fixed height: items laid out left to right, texts centred on the
// row's height, so the list clipper can skip rows by their known height.
struct RowCursor {
  // start stays at the row's top left corner, while x moves right as items are added. Every item
  // is placed from these two rather than from ImGui's own cursor, so a tall button cannot shift
  // the texts after it.
  ImVec2 start;
  float x;
  float h;
  explicit RowCursor(float height) : start(ImGui::GetCursorScreenPos()), x(start.x), h(height) {}
  // Reads the right edge of the last ImGui item, so it must run straight after the item it steps
  // over. It leaves the last item unchanged, which lets callers use hover_text after text or btn.
  void advance() { x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x; }
  // gap is extra room on the left of this one text; list rows use it to indent the folder part of
  // a path.
  void text(std::string_view t, ImU32 colour, float gap = 0) {
    ImGui::SetCursorScreenPos(ImVec2(x + gap, start.y));
    text_at(t, colour, start.y + (h - ImGui::GetTextLineHeight()) / 2);
    advance();
  }
  void spin() {
    // The larger of 14 and the text line height is what gets centred. In a row 30 high with a line
    // of 16 the spinner starts 7 down, level with the texts of the same row.
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + (h - std::max(14.0f, ImGui::GetTextLineHeight())) / 2));
    spinner_here(14);
    advance();
  }
  bool btn(const std::string& label, std::string_view id, bool enabled = true) {
    ImGui::SetCursorScreenPos(ImVec2(x, start.y));
    bool c = button(label, id, enabled);
    advance();
    return c;
  }
  // Puts the cursor back at the left edge, exactly row_h below the row's top, whatever was drawn
  // in between. The list clipper calculates with that same height, so a different value here would
  // make rows drift while scrolling.
  void end(float row_h) { ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + row_h)); }
};

// The flag lets a disabled button still explain itself. The text goes through "%s" so that a
// percent sign in a file name is not read as a format code.
void hover_text(const std::string& text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text.c_str());
}

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// min is a lower bound for each axis: ImVec2(0, 40) gives a button as wide as its text plus
// padding and at least 40 high. Only the visible text is measured, because ImGui hides everything
// from "##" on and uses the full string as the widget's ID.
bool sized_button(const std::string& text, std::string_view id, ImVec2 min, bool enabled) {
  std::string l = text + "##" + std::string(id);
  ImVec2 t = ImGui::CalcTextSize(text.c_str());
  const ImGuiStyle& st = ImGui::GetStyle();
  ImVec2 size(std::max(min.x, t.x + st.FramePadding.x * 2), std::max(min.y, t.y + st.FramePadding.y * 2));
  if (!enabled) ImGui::BeginDisabled();
  bool clicked = ImGui::Button(l.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  window::note_last_item(window::ItemKind::Button, l, enabled);
  return clicked && enabled;
}

void card(float margin, const std::function<void()>& body) { framed_box(card_box_style(margin), body); }

// A clickable label drawn as a hyperlink; opens the product site's page off the GUI thread.
ImU32 g_link_colour = IM_COL32(99, 162, 255, 255);

void hyperlink(const std::string& text, std::string_view path) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(g_link_colour));
  ImGui::PushTextWrapPos(-1.0f);  // one piece, never broken over lines
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  window::note_last_item(window::ItemKind::Selectable, text);
  // Plain text is no button to ImGui, so hover, hand cursor, underline and click are handled here
  // by hand. The link opens when the mouse button goes down, not when it is released.
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(mn.x, mx.y), mx, g_link_colour);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
      open_in_browser(std::string(signal::kProductSiteUrl) + std::string(path));
    }
  }
}

// Puts the next item of this row at the right edge of the enclosing card (its text wrap
// position) or of the window.
void same_line_right(float width) {
  // The wrap position comes from ImGui's internal window state and is above zero while a wrap
  // position is pushed. The item never moves left over what the row already holds: with a right
  // edge of 400 and a width of 90, a cursor at 250 jumps to 310, but one at 350 stays there.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  float right = w->DC.TextWrapPos > 0 ? w->DC.TextWrapPos : ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
}
// Gives the width to reserve before a button is drawn, for same_line_right. It has to follow the
// way button sizes itself, or the button would miss the right edge.
float button_width(const std::string& t) {
  return std::max(ImGui::CalcTextSize(t.c_str()).x + ImGui::GetStyle().FramePadding.x * 2, kMinWidgetWidth);
}

// ---- App accessors --------------------------------------------------------------------------

TransferPagesState& pages(App& app) { return app.transfer.pages; }

// The rule functions take pages as numbers. In this code 0 is the Send page and 1 the Receive
// page, and the start page's cards rely on the same numbers.
std::uint8_t page_byte(const App& app) { return static_cast<std::uint8_t>(app.nav.page); }
std::optional<std::uint8_t> session_kind(const App& app) {
  if (!app.nav.session_page) return std::nullopt;
  return static_cast<std::uint8_t>(*app.nav.session_page);
}
// 0 means this side is sending. The running session's own page is passed along with the page on
// screen, as the user may be looking at another page than the one that started the session.
std::uint8_t side_of(const App& app) { return session_side(session_kind(app), page_byte(app)); }

// The status is a copy taken under the session's lock and may be out of date right after the
// return. Functions that need the status more than once keep one copy for the whole frame.
SessionStatus status_of(const App& app) {
  if (!app.transfer.session) return SessionStatus::Idle;
  std::lock_guard lk(app.transfer.session->m);
  return app.transfer.session->status;
}

std::vector<ReceiveListRow> receive_rows(const App& app) {
  if (!app.transfer.session) return {};
  return receive_rows_copy(*app.transfer.session, app.transfer.control.finished_page.get());
}

// The tag is copied while the lock is held, so the caller's string stays valid if the slot is
// emptied later, as dismissing an ended session does.
std::optional<std::string> peer_tag(const App& app) {
  const auto& slot = app.transfer.control.peer_identity;
  if (!slot) return std::nullopt;
  std::lock_guard lk(slot->m);
  if (!slot->value) return std::nullopt;
  return slot->value->peer_tag;
}

std::string current_file(const App& app) {
  if (!app.transfer.progress) return {};
  std::lock_guard lk(app.transfer.progress->current_file_m);
  return app.transfer.progress->current_file;
}

// Returns rows detached from the catalogue, which may change while they are being drawn. That is
// why a removal names its file by id and not by position.
std::vector<agent::CatalogDisplay> send_rows(const App& app) {
  if (!app.transfer.live_catalog) return {};
  return agent::live_catalog_snapshot(*app.transfer.live_catalog);
}

// The number of listed files, counted under the list's lock (no copy).
std::size_t send_entry_count(const App& app) {
  if (!app.transfer.live_catalog) return 0;
  std::lock_guard lk(app.transfer.live_catalog->entries_m);
  return app.transfer.live_catalog->entries.size();
}

// Whether a receive row is being downloaded, read from the rows' states alone.
bool any_row_downloading(const App& app) {
  // Both the page and its row table may be absent, which counts as no download. The state is
  // stored as a byte, hence the cast in the comparison.
  const auto& page = app.transfer.control.finished_page;
  if (!page || !page->rows) return false;
  std::lock_guard lk(page->rows->mu);
  return std::any_of(page->rows->rows.begin(), page->rows->rows.end(),
                     [](const agent::FileRow& r) { return r.state == static_cast<std::uint8_t>(ReceiveState::Requested); });
}

void notice(App& app, std::string text) { append_notices_capped(app.messages.notices, {std::move(text)}); }

// Closes the two overlays that would compete with the activity view. The start overlay is left as
// it is; the start page's own button closes that one itself.
void open_activity(App& app) {
  app.nav.overlays.activity = true;
  app.nav.overlays.speed_test = false;
  app.nav.overlays.contacts = false;
}

// Only raises the confirmation question; the session runs on until that has been answered.
void request_stop(App& app) { app.nav.modals.stop_confirm = true; }

// Claims the shared slot, then hands it to the installed opener. The answer does not come back
// through this call: transfer_pages_step picks it up from the slot on a later frame. With no
// opener installed the slot is left unclaimed.
void open_dialog(App& app, DialogKind kind) {
  auto slot = pages(app).dialog;
  if (!pages(app).open_dialog) return;
  {
    // Checking and setting open under one lock makes the claim a single step. The lock is released
    // before the opener runs, because an opener that answered at once would need the same mutex
    // and would block on it.
    std::lock_guard lk(slot->m);
    if (slot->open) return;  // one dialog at a time
    slot->open = true;
    // Drops an answer that has not been read yet, so the next one to be read belongs to this
    // dialog.
    slot->answer.reset();
  }
  // The callback holds its own copy of the repaint handle rather than a reference to app, since it
  // may run on another thread much later.
  window::RepaintHandle repaint = app.shell.repaint;
  auto done = [repaint] { repaint.request_repaint(); };
  pages(app).open_dialog(kind, slot, done);
}

// The portal's file chooser on a thread of its own; the GUI keeps drawing while it is open.
void portal_dialog(DialogKind kind, std::shared_ptr<DialogSlot> slot, std::function<void()> done) {
  // The lambda captures by value, so the slot stays alive for as long as this detached thread
  // needs it. The thread touches nothing but the slot and the callback; all changes to App are
  // left to the GUI thread.
  std::thread([kind, slot, done] {
    DialogAnswer a;
    a.kind = kind;
    if (kind == DialogKind::Files) {
      auto r = dbus::choose_files();
      if (!r)
        a.error = r.error().message;
      else
        for (const auto& p : *r) a.paths.push_back(utf8_lossy(p.string()));
    } else {
      // Both the send folder and the output folder come through here, and the kind stored in the
      // answer tells them apart later. A chooser closed without a choice gives neither error nor
      // path, so the answer has an empty path list.
      auto r = dbus::choose_folder();
      if (!r)
        a.error = r.error().message;
      else if (*r)
        a.paths.push_back(utf8_lossy((*r)->string()));
    }
    {
      // Both fields change under one lock. Otherwise file_dialog_busy could look in between and
      // find the dialog closed with no answer waiting.
      std::lock_guard lk(slot->m);
      slot->open = false;
      slot->answer = std::move(a);
    }
    // Runs after the lock is released and after the answer is stored, so the frame it asks for can
    // already collect the answer.
    if (done) done();
  }).detach();
}

// Reports only whether a chooser is showing. An answer that still waits to be read does not count
// here, unlike in file_dialog_busy.
bool dialog_open(App& app) {
  std::lock_guard lk(pages(app).dialog->m);
  return pages(app).dialog->open;
}

// ---- Code cell ---------------------------------------------------------------------------

void code_entry(App& app, bool is_send, bool busy, float form_width) {
  // plan_code_cell decides which widgets appear and which are enabled; the code below only draws
  // them. A change to the conditions belongs in that rule, not here.
  CodeCellPlan plan = plan_code_cell(is_send, busy);
  std::string& code = app.transfer.code;
  if (plan.after_start_note) {
    ImGui::AlignTextToFramePadding();
    row_weak(tr("form.code_after_start"));
  }
  if (plan.field) {
    // Rows are worked out from characters, not bytes, because a UTF-8 character can take several
    // bytes. The line height is read after the monospace font is pushed, as it depends on the
    // current font.
    int rows = code_field_rows(utf8_char_count(code), form_width);
    ImFont* mono = text_styles().monospace;
    if (mono) ImGui::PushFont(mono);
    float line = ImGui::GetTextLineHeight();
    ImVec2 size(form_width, rows * line + ImGui::GetStyle().FramePadding.y * 2);
    if (plan.read_only) {
      // Shown wrapped, as it cannot change.
      ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
      ImGui::BeginChild("##code_shown", size, false, ImGuiWindowFlags_NoScrollbar);
      ImGui::SetCursorPos(ImGui::GetStyle().FramePadding);
      ImGui::PushTextWrapPos(form_width - ImGui::GetStyle().FramePadding.x);
      ImGui::TextUnformatted(code.c_str());
      ImGui::PopTextWrapPos();
      ImGui::EndChild();
      ImGui::PopStyleColor();
      window::note_last_item(window::ItemKind::TextField, code, false);
    } else {
      // A code that fits on one line gets a plain input and a longer one a multi-line input. Both
      // use the ID "##code", so the field keeps its identity when typing takes it past one row.
      bool changed = rows <= 1 ? ([&] {
        ImGui::SetNextItemWidth(form_width);
        return ImGui::InputText("##code", &code);
      })()
                               : ImGui::InputTextMultiline("##code", &code, size);
      window::note_last_item(window::ItemKind::TextField, code);
      if (changed) code = strip_whitespace(code);
      // The hint is painted over the empty field and is not part of its content. It disappears as
      // soon as the field is being edited, even before the first character.
      if (code.empty() && !ImGui::IsItemActive()) {
        ImVec4 w = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
        // Scales the disabled colour to 60 per cent and rounds to whole byte steps: a channel of
        // 128 gives 76.8, which becomes 77. Alpha is set to 1, so the hint is darker rather than
        // see-through.
        ImVec4 faded(std::round(w.x * 255 * 0.6f) / 255, std::round(w.y * 255 * 0.6f) / 255,
                     std::round(w.z * 255 * 0.6f) / 255, 1);
        std::string hint = tr_fill("form.code_min", "Code needs \u2265 {n} characters.", {{"n", "26"}});
        ImVec2 at = ImGui::GetItemRectMin();
        // The hint is written in the font below the monospace one on the stack. The monospace font
        // is then pushed again, because the PopFont at the end of the field expects it to be
        // there.
        if (mono) ImGui::PopFont();
        ImGui::GetWindowDrawList()->AddText(
            ImVec2(at.x + ImGui::GetStyle().FramePadding.x, at.y + ImGui::GetStyle().FramePadding.y),
            ImGui::ColorConvertFloat4ToU32(faded), hint.c_str());
        if (mono) ImGui::PushFont(mono);
      }
    }
    if (mono) ImGui::PopFont();
  }
  // The paste branch returns, so a cell with a paste button shows neither the copy button nor the
  // style choice. When the clipboard gives no text, the code already in the field is kept.
  if (plan.paste) {
    ImGui::SameLine();
    if (button(tr("form.paste"), "code_paste", plan.paste_enabled)) {
      if (auto t = clipboard_text()) code = trim_whitespace(*t);
    }
    return;
  }
  if (plan.copy) {
    ImGui::SameLine();
    if (button(tr("form.copy"), "code_copy")) ImGui::SetClipboardText(code.c_str());
  }
  if (plan.style_choice) {
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    row_label(tr("form.code_style"));
    ImGui::SameLine();
    // A reference into the settings, so picking an entry changes the stored choice at once. face
    // was chosen before the click, which means the closed box shows the new name from the next
    // frame on.
    bool& words = app.settings.gen_words;
    std::string face = tr(words ? "form.code_words" : "form.code_random");
    ImGui::SetNextItemWidth(120);
    if (!plan.style_enabled) ImGui::BeginDisabled();
    if (ImGui::BeginCombo("##code_style", face.c_str())) {
      std::string random = tr("form.code_random"), w = tr("form.code_words");
      if (ImGui::Selectable(random.c_str(), !words)) words = false;
      window::note_last_item(window::ItemKind::Selectable, random);
      if (ImGui::Selectable(w.c_str(), words)) words = true;
      window::note_last_item(window::ItemKind::Selectable, w);
      ImGui::EndCombo();
    }
    if (!plan.style_enabled) ImGui::EndDisabled();
    window::note_last_item(window::ItemKind::Other, face, plan.style_enabled);
  }
}

// ---- Host file list -------------------------------------------------------------------------

struct HostListResult {
  // Clicks are gathered here while the list is drawn and carried out afterwards by
  // apply_host_list. This keeps the drawing code free of changes to the catalogue.
  bool add_files = false;
  bool add_folder = false;
  bool clear = false;
  // The catalogue id of the file, not its row number, since the catalogue may have changed between
  // the snapshot and the click.
  std::optional<std::uint64_t> remove_id;
};

void dashed_rect(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col) {
  // Walks the line in steps of 11: 6 drawn, 5 left open. On a side 150 long the last dash starts
  // at 143 and ends at 149; std::min cuts off a dash that would run past the corner.
  auto dash_line = [&](ImVec2 p, ImVec2 q) {
    float len = std::hypot(q.x - p.x, q.y - p.y);
    ImVec2 d((q.x - p.x) / len, (q.y - p.y) / len);
    for (float s = 0; s < len; s += 11) {
      float e = std::min(s + 6, len);
      dl->AddLine(ImVec2(p.x + d.x * s, p.y + d.y * s), ImVec2(p.x + d.x * e, p.y + d.y * e), col, 1.4f);
    }
  };
  dash_line(a, ImVec2(b.x, a.y));
  dash_line(ImVec2(b.x, a.y), b);
  dash_line(b, ImVec2(a.x, b.y));
  dash_line(ImVec2(a.x, b.y), a);
}

void text_at_size(ImDrawList* dl, float size, ImVec2 centre, ImU32 col, const std::string& t) {
  // Measures with the same font and size it draws with, as CalcTextSize would answer for the
  // current font. If the body font is not loaded, the current font takes its place.
  ImFont* f = text_styles().body ? text_styles().body : ImGui::GetFont();
  ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0, t.c_str());
  dl->AddText(f, size, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), col, t.c_str());
}

// The compression switch on the row of the list's buttons, centred on their height.
void compress_beside(App& app, bool busy, float row_top) {
  ImGui::SameLine(0, 24);
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, row_top + std::max(0.0f, (kMinWidgetHeight - ImGui::GetFrameHeight()) / 2)));
  compress_toggle(app, busy);
}

// Draws a drop zone for an empty list, or a button row and the file rows otherwise, and returns
// what was clicked. The rows are the caller's snapshot; nothing in the catalogue is changed here.
HostListResult host_file_list(App& app, const std::vector<agent::CatalogDisplay>& rows, float form_width,
                              const std::optional<std::string>& limit_text, float list_height, bool busy) {
  HostListResult res;
  // Read once, so all the add buttons of this frame agree even if the chooser closes on its own
  // thread meanwhile.
  const bool dialog = dialog_open(app);
  if (rows.empty()) {
    ImVec2 size(std::max(form_width, 360.0f), 150);
    ImVec2 p = ImGui::GetCursorScreenPos();
    // The invisible button supplies the click area and the layout space; frame, arrow and texts
    // are then painted over it. The draw list creates no items, so the zone remains one single
    // target.
    bool clicked = ImGui::InvisibleButton("##drop_zone", size);
    std::string hint = tr("host.drop_hint");
    std::string add = tr("host.add_files");
    window::note_last_item(window::ItemKind::Button, add, !dialog);
    bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (clicked && !dialog) res.add_files = true;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImU32 border = ImGui::GetColorU32(hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Border);
    dashed_rect(dl, p, ImVec2(p.x + size.x, p.y + size.y), border);
    ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    float cx = p.x + size.x / 2;
    // The upload glyph: an upward arrow over a short base line.
    float gy = p.y + 42;
    dl->AddLine(ImVec2(cx, gy - 16), ImVec2(cx, gy + 6), text, 2);
    dl->AddLine(ImVec2(cx - 8, gy - 8), ImVec2(cx, gy - 16), text, 2);
    dl->AddLine(ImVec2(cx + 8, gy - 8), ImVec2(cx, gy - 16), text, 2);
    dl->AddLine(ImVec2(cx - 12, gy + 12), ImVec2(cx + 12, gy + 12), text, 2);
    text_at_size(dl, 15.5f, ImVec2(cx, p.y + 86), text, hint);
    text_at_size(dl, 13, ImVec2(cx, p.y + 110), dim, add);
    window::note_last_item(window::ItemKind::Text, hint);
    const float top = ImGui::GetCursorScreenPos().y;
    if (button(tr("host.add_folder"), "add_folder", !dialog)) res.add_folder = true;
    compress_beside(app, busy, top);
  } else {
    const float top = ImGui::GetCursorScreenPos().y;
    if (button(tr("host.add_files"), "add_files", !dialog)) res.add_files = true;
    ImGui::SameLine();
    if (button(tr("host.add_folder"), "add_folder", !dialog)) res.add_folder = true;
    std::string n = std::to_string(rows.size());
    text_beside(tr_fill("host.file_count", "{n} file(s)", {{"n", n}}), ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ImGui::SameLine(0, 24);
    // text_beside has moved the cursor down to centre the count, so the next button is set back to
    // the top of the row.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top));
    if (button(tr("common.clear"), "clear_list")) res.clear = true;
    compress_beside(app, busy, top);
  }
  if (limit_text) weak_label(*limit_text);

  // Files the hashing job could not read: a failed row each, until the list is cleared.
  std::vector<std::string> failures = agent::live_catalog_failures(*app.transfer.live_catalog);
  // failures_cleared is a count, and the failures before it are skipped rather than deleted. If 3
  // had been reported when the list was cleared and 2 more arrive, the loop starts at index 3 and
  // shows just those two.
  for (std::size_t i = pages(app).failures_cleared; i < failures.size(); ++i)
    coloured_label(kErrorText, tr_fill("host.hash_failed", "\u2717 not sent: {error}", {{"error", failures[i]}}));

  // Comes after the failure lines on purpose: a file that could not be read is still reported when
  // no file is left in the list.
  if (rows.empty()) return res;
  const ImGuiStyle& st = ImGui::GetStyle();
  // One value serves the clipper, the list height and row.end. All three must agree, or the
  // clipper would place rows where they are not drawn.
  const float row_h = 36 + st.ItemSpacing.y;
  float h = std::min(row_h * static_cast<float>(rows.size()), list_height);
  ImGui::BeginChild("##send_rows", ImVec2(0, h), false, 0);
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(rows.size()), row_h);
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      const auto& r = rows[static_cast<std::size_t>(i)];
      // The ID comes from the file and not from its position. When an earlier row goes away, a
      // button being pressed still belongs to the same file.
      ImGui::PushID(static_cast<int>(r.id));
      RowCursor row(36);
      ImGui::SetCursorScreenPos(row.start);
      if (ImGui::Button("\u00D7##rm", ImVec2(36, 36))) res.remove_id = r.id;
      window::note_last_item(window::ItemKind::Button, "\u00D7");
      hover_text(tr("common.delete"));
      row.advance();
      const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
      // A file without a folder part skips this, and its name then starts directly after the
      // delete button.
      if (auto dir = path_dir_part(r.rel_path)) row.text(*dir, weak, path_dir_indent(*dir));
      row.text(r.name, text);
      hover_text(r.rel_path.empty() ? r.name : r.rel_path);
      row.text(format_byte_count(r.size), weak);
      if (r.pending) {
        row.spin();
        // The estimate is unsigned while eta_suffix takes a signed value. The limit is applied
        // before the cast, so a huge value such as UINT64_MAX stays large and positive instead of
        // turning into -1.
        row.text(tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX))), weak);
      }
      row.end(row_h);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  return res;
}

// Carries out the clicks from host_file_list once drawing is over. Add requests only open a
// chooser; the files themselves arrive later through transfer_pages_step.
void apply_host_list(App& app, const HostListResult& r) {
  if (r.add_files) open_dialog(app, DialogKind::Files);
  if (r.add_folder) open_dialog(app, DialogKind::Folder);
  auto& cat = *app.transfer.live_catalog;
  if (r.clear) {
    {
      // Entries and empty folders have a mutex each. They are taken one after the other and never
      // together, so no lock order has to be kept here.
      std::lock_guard lk(cat.entries_m);
      cat.entries.clear();
    }
    {
      std::lock_guard lk(cat.dirs_m);
      cat.empty_dirs.clear();
    }
    // Called once, after both lists are empty and both locks are released.
    cat.bump();
    app.transfer.send_list.clear();
    // Remembers how many failures exist at this moment, which hides the old ones while later ones
    // still appear.
    pages(app).failures_cleared = agent::live_catalog_failures(cat).size();
  }
  if (r.remove_id) {
    bool removed = false;
    {
      std::lock_guard lk(cat.entries_m);
      // An entry is a variant, and its alternatives all carry an id, so one visitor can read it
      // whichever kind is stored. If the file has already gone, nothing is found and nothing is
      // erased.
      auto it = std::find_if(cat.entries.begin(), cat.entries.end(), [&](const agent::CatalogEntry& e) {
        return std::visit([](const auto& x) { return x.id; }, e) == *r.remove_id;
      });
      if (it != cat.entries.end()) {
        cat.entries.erase(it);
        removed = true;
      }
    }
    // bump is called only when an entry was really erased, and after the lock has been released.
    if (removed) cat.bump();
  }
}

// ---- Receive list --------------------------------------------------------------------------

struct ReceiveResult {
  // Has no row number, because the pause request names no file; apply_receive combines it with the
  // row in flight.
  bool pause = false;
  // Index of the row to fetch. Download and Resume both set it, as resuming is the same request
  // sent again.
  std::optional<std::size_t> request;
  bool download_all = false;
};

// Draws the list and reports clicks through res without sending anything. in_flight is the row
// being received now, if there is one, and percent applies to that row alone.
void receive_list(const std::vector<ReceiveListRow>& rows, int percent, std::optional<std::size_t> in_flight,
                  ReceiveResult& res) {
  {
    RowCursor head(kMinWidgetHeight);
    head.text(tr("client.files_header"), ImGui::GetColorU32(ImGuiCol_Text));
    if (head.btn(tr("client.download_all"), "download_all", download_all_enabled(rows))) res.download_all = true;
    head.end(kMinWidgetHeight + ImGui::GetStyle().ItemSpacing.y);
  }

  const float row_h = kMinWidgetHeight + ImGui::GetStyle().ItemSpacing.y;
  // The height follows the number of rows between 64 and 260. With rows of 40, one row still gets
  // 64, four rows get 160, and ten rows get 260 and scroll.
  float h = std::max(std::min(row_h * static_cast<float>(rows.size()), 260.0f), 64.0f);
  // The scroll bar comes only when the rows do not fit; a list that fits shows none.
  ImGui::BeginChild("##recv_rows", ImVec2(0, h), false, 0);
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text), weak = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(rows.size()), row_h);
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      const std::size_t idx = static_cast<std::size_t>(i);
      const auto& r = rows[idx];
      ImGui::PushID(i);
      RowCursor row(kMinWidgetHeight);
      switch (row_status(r)) {
        case RowStatus::Hashing:
          row.spin();
          row.text(tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX))), weak);
          break;
        case RowStatus::Downloading: {
          // Several rows can be requested while one is arriving. An empty in_flight equals no
          // index, so without a current file each requested row shows 0% and its pause button is
          // disabled.
          const bool flying = in_flight == idx;
          row.spin();
          row.text(fmt::format("{}%", flying ? percent : 0), text);
          // Only the file being received can be paused: the pause names no file.
          if (row.btn(tr("client.pause"), "pause", flying)) res.pause = true;
          break;
        }
        case RowStatus::Paused:
          row.text(tr("client.paused"), weak);
          if (row.btn(tr("client.resume"), "resume")) res.request = idx;
          break;
        case RowStatus::Saved: {
          std::string t;
          if (r.avg_rate > 0) {
            std::string sz = format_byte_count(r.size);
            // The largest int64 is about 9.22e18, and converting a double beyond it is undefined
            // in C++. Limiting the rate to 9.2e18 first keeps the cast within range.
            std::string rate = format_bytes(static_cast<std::int64_t>(std::min(r.avg_rate, 9.2e18)));
            t = tr_fill("client.saved_avg", "\u2713 saved \u00B7 {size} \u00B7 avg {rate}/s", {{"size", sz}, {"rate", rate}});
          } else {
            t = tr("client.saved");
          }
          row.text(t, to_u32(Rgb{80, 200, 80}));
          break;
        }
        case RowStatus::NotRequested:
          if (row.btn(tr("client.download"), "download")) res.request = idx;
          break;
      }
      if (auto dir = path_dir_part(r.rel_path)) row.text(*dir, weak, path_dir_indent(*dir));
      row.text(r.name, text);
      hover_text(r.rel_path.empty() ? r.name : r.rel_path);
      row.text(format_byte_count(r.size), weak);
      row.end(row_h);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
}

// A request that went out marks its row; one that did not says why.
bool send_download(App& app, std::size_t index) {
  // The row changes state only after the request was accepted. A refused one leaves the row as it
  // was, so its button can be pressed again, and if no specific reason can be read the notice
  // falls back to NoSession.
  auto r = request_file_download(app, index);
  if (!r) {
    notice(app, request_refusal_text(request_refusal(r).value_or(RequestRefusal::NoSession)));
    return false;
  }
  if (app.transfer.control.finished_page) set_row_state(*app.transfer.control.finished_page, index, ReceiveState::Requested);
  return true;
}

void apply_receive(App& app, const std::vector<ReceiveListRow>& rows, std::optional<std::size_t> in_flight,
                   const ReceiveResult& r) {
  // A pause needs a row in flight. The row marked as paused is the one that was in flight when
  // this frame was drawn, the same one whose button was enabled.
  if (r.pause && in_flight) {
    auto sent = request_file_pause(app);
    if (!sent)
      notice(app, request_refusal_text(request_refusal(sent).value_or(RequestRefusal::NoSession)));
    else if (app.transfer.control.finished_page)
      set_row_state(*app.transfer.control.finished_page, *in_flight, ReceiveState::Paused);
  }
  if (r.request) send_download(app, *r.request);
  if (r.download_all) {
    // One request for every wanted row: a request per row would fill the session's request
    // queue after a few dozen rows and leave the rest of a large folder unrequested.
    const auto wanted = download_all_indices(rows);
    // Acceptance covers the whole batch: either all wanted rows become Requested or, after a
    // refusal, none of them does and one notice explains it.
    auto sent = request_files_download(app, std::vector<std::uint64_t>(wanted.begin(), wanted.end()));
    if (!sent) {
      notice(app, request_refusal_text(request_refusal(sent).value_or(RequestRefusal::NoSession)));
    } else if (app.transfer.control.finished_page) {
      for (std::size_t i : wanted) set_row_state(*app.transfer.control.finished_page, i, ReceiveState::Requested);
    }
  }
}

void destination_picker(App& app) {
  std::string& out = app.settings.out_dir;
  // Leaves room for the 36 wide button and one spacing: 300 available with a spacing of 8 gives a
  // field of 256. In a very narrow cell the field still keeps 60.
  float w = ImGui::GetContentRegionAvail().x - 36 - ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetNextItemWidth(std::max(w, 60.0f));
  ImGui::InputText("##out_dir", &out);
  window::note_last_item(window::ItemKind::TextField, out);
  ImGui::SameLine();
  if (sized_button("\u2026", "choose_out", ImVec2(36, 30), !dialog_open(app))) open_dialog(app, DialogKind::OutDir);
  hover_text(tr("common.choose"));
}

// ---- Form ---------------------------------------------------------------------------------

std::optional<std::string> limit_text(App& app) {
  // plan stays empty for a user without an account id, even if the sign-in record holds a plan
  // name. The lock covers only the copy. When no limit applies the function returns nothing, and
  // the list then leaves the line out.
  std::optional<std::string> plan;
  {
    std::lock_guard lk(app.shared.sign_in->m);
    if (app.shared.sign_in->value.account_id) plan = app.shared.sign_in->value.plan;
  }
  auto value = plan_limit_value(signal::current_plan_limit(), plan);
  if (!value) return std::nullopt;
  return tr_fill("host.max_file_size", "Max file size: {limit}", {{"limit", *value}});
}

void cell_label(const std::string& t) {
  ImGui::AlignTextToFramePadding();
  row_label(t);
}

// Fills the two-column table that send_receive_page has opened, so it must run between BeginTable
// and EndTable. The first row is chosen by form_first_row; below it comes the save folder on the
// Receive page or the file list on the Send page.
void transfer_form(App& app, bool busy, bool target_is_tag, float form_width, float list_height) {
  const std::uint8_t page = page_byte(app);
  auto tag = peer_tag(app);
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  switch (form_first_row(busy, tag.has_value(), target_is_tag)) {
    case FormFirstRow::PeerLine: {
      // Moves on without a label, leaving the first column empty. The tag is read without a check
      // here because form_first_row was told whether one exists.
      ImGui::TableNextColumn();
      std::string at = "@" + *tag;
      strong_label(side_of(app) == 0 ? tr_fill("status.sending_to", "Sending to {tag}", {{"tag", at}})
                                     : tr_fill("status.receiving_from", "Receiving from {tag}", {{"tag", at}}));
      break;
    }
    case FormFirstRow::TagTarget:
      cell_label(tr("offer.target_tag"));
      ImGui::TableNextColumn();
      tag_target_cell(app, form_width);
      break;
    case FormFirstRow::Code:
      cell_label(tr("form.code"));
      ImGui::TableNextColumn();
      code_entry(app, page == 0, busy, form_width);
      break;
  }
  if (page == 1) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    cell_label(tr("client.save_to"));
    ImGui::TableNextColumn();
    // The page's width right of the label, not the column's: the fixed-fit column is only as
    // wide as its widest cell, so beside the peer line the field would narrow every frame.
    const float page_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    float w = save_to_width_for(page_right - ImGui::GetCursorScreenPos().x);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(w);
    // The child window has exactly the width w. destination_picker sizes its field from the room
    // that is available, so without the child it would measure the table column instead.
    ImGui::BeginChild("##save_to_cell", ImVec2(w, ImGui::GetFrameHeightWithSpacing()), false,
                      ImGuiWindowFlags_NoScrollbar);
    save_to_row("##save_to_row", [&] { destination_picker(app); });
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
  } else if (page == 0) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    cell_label(tr("form.files"));
    ImGui::TableNextColumn();
    // The order matters: snapshot first, then draw, then apply. A file added or removed now shows
    // up in the next frame's snapshot.
    auto rows = send_rows(app);
    auto res = host_file_list(app, rows, form_width, limit_text(app), list_height, busy);
    apply_host_list(app, res);
  }
}

// ---- Conflict card and strip ----------------------------------------------------------------

void conflict_strip(App& app, std::uint8_t kind) {
  card(12, [&] {
    status_dot(kGreen);
    ImGui::SameLine();
    row_label(tr(kind == 0 ? "conflict.strip_send" : "conflict.strip_receive"));
    const auto& p = app.transfer.progress;
    // No figures are shown until a total is known, which also keeps a zero total out of the
    // percentage.
    if (p && p->total_bytes.load() > 0) {
      ImGui::SameLine();
      int pc = percent_of(p->done_bytes.load(), p->total_bytes.load());
      row_weak(fmt::format("{} %  \u00B7  {}", pc, format_rate(app.transfer.control.rate_meter.smoothed_bps)));
    }
    std::string open = tr("activity.open");
    same_line_right(button_width(open));
    if (button(open, "strip_activity")) open_activity(app);
  });
  space(8);
}

// Returns true when the user chose to disconnect. The caller ends the session after the card is
// complete, so its drawing code does not run on a session that was just taken down.
bool conflict_card(App& app, std::uint8_t kind) {
  bool disconnect = false;
  card(18, [&] {
    heading(tr(kind == 0 ? "conflict.send_active_title" : "conflict.receive_active_title"));
    label(tr("conflict.body"));
    space(8);
    if (filled_button(tr("conflict.disconnect"), "conflict_disconnect", IM_COL32(196, 43, 28, 255), ImVec2(0, 0), true))
      disconnect = true;
    ImGui::SameLine();
    // Stores which kind of session the user chose to keep. plan_page receives it on the next
    // frame, and transfer_pages_step forgets it once nothing is running.
    if (button(tr("conflict.keep"), "conflict_keep")) pages(app).kept_session_kind = kind;
    ImGui::SameLine();
    if (button(tr("activity.open"), "conflict_activity")) open_activity(app);
  });
  space(8);
  return disconnect;
}

}  // namespace

// ---- Progress line --------------------------------------------------------------------------

void draw_progress_line(App& app) {
  // Everything needed from the session is copied under one lock, so status, text and rows belong
  // to the same moment and the lock is not held while drawing.
  SessionStatus status = SessionStatus::Idle;
  std::string text;
  std::vector<agent::LinkRow> links;
  std::vector<agent::ReceiverRow> receivers;
  bool relay_limited = false;
  if (app.transfer.session) {
    auto& s = *app.transfer.session;
    std::lock_guard lk(s.m);
    status = s.status;
    text = s.status_line;
    links = s.link_rows;
    receivers = s.receiver_rows;
    relay_limited = s.session_flag && s.session_flag->load();
  }
  const auto& p = app.transfer.progress;
  // The two atomics are read once, so the bar, the byte counts and the ETA of this frame are based
  // on the same numbers.
  const std::uint64_t total = p ? p->total_bytes.load() : 0, done = p ? p->done_bytes.load() : 0;
  const RateMeter& meter = app.transfer.control.rate_meter;
  const double rate = meter.smoothed_bps;
  const bool connected = status == SessionStatus::Connected;

  if (connected && relay_limited) {
    coloured_label(Rgb{220, 160, 60}, tr("status.relay_limited"));
    hover_text(tr("status.relay_limited_tip"));
  }
  if (connected && total > 0) {
    // The empty string replaces the percentage that ImGui would write into the bar by default; the
    // figures follow on the next line.
    ImGui::ProgressBar(progress_fraction(done, total), ImVec2(420, 0), "");
    window::note_last_item(window::ItemKind::Other, "progress");
    std::string d = format_byte_count(done), t = format_byte_count(total);
    std::string dc = std::to_string(p->done_chunks.load()), tc = std::to_string(p->total_chunks.load());
    label(tr_fill("status.progress", "{done} / {total}  ({dc} / {tc} chunks)",
                  {{"done", d}, {"total", t}, {"dc", dc}, {"tc", tc}}));
    double elapsed = 0;
    // A finished transfer shows its stored duration, so the time stops counting. A running one
    // counts from the start, and a missing start, or one that lies in the future, leaves the
    // elapsed time at 0.
    if (meter.finished)
      elapsed = meter.elapsed_secs;
    else if (meter.start && *meter.start <= SessionClock::now())
      elapsed = std::chrono::duration<double>(SessionClock::now() - *meter.start).count();
    std::string speed = format_rate(rate), eta = eta_text(total, done, rate), el = time_text(std::floor(elapsed));
    label(tr_fill("status.rate_line2", "{speed}   \u00B7   ETA {eta}   \u00B7   elapsed {elapsed}",
                  {{"speed", speed}, {"eta", eta}, {"elapsed", el}}));
    if (bottleneck_hint_due(done, p->resumed_bytes.load(), rate)) {
      if (auto kind = bottleneck_kind(side_of(app) != 0, stage_counters(*p), rate)) {
        std::string what = tr(bottleneck_key(*kind));
        label(tr_fill("bn.line", "Likely bottleneck: {what}", {{"what", what}}));
      }
    }
  }
  if (connected && !links.empty()) {
    space(2);
    for (const auto& l : links) {
      // Links that carry less than one byte per second are left out, so idle routes do not fill
      // the page.
      if (l.bytes_per_sec < 1.0) continue;
      row_label("  " + l.label);
      ImGui::SameLine();
      row_label(format_rate(l.bytes_per_sec));
    }
  }
  // The receiver list belongs to a sender that allows several receivers. It appears even with none
  // connected, with a line saying that it is waiting.
  if (side_of(app) == 0 && app.settings.allow_fanout && connected) {
    space(6);
    ImGui::Separator();
    std::string n = std::to_string(receivers.size());
    label(tr_fill("status.receivers", "Receivers ({n})", {{"n", n}}));
    if (receivers.empty()) label(tr("status.waiting_receivers_join"));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const auto& r = receivers[i];
      ImGui::PushID(static_cast<int>(i));
      ImGui::AlignTextToFramePadding();
      row_label(receiver_label(r.room));
      ImGui::SameLine();
      row_label(tr("status.sas_short"));
      ImGui::SameLine();
      row_label(r.sas);
      if (r.relayed) {
        ImGui::SameLine();
        row_label(tr("status.via_relay"));
      }
      ImGui::SameLine();
      std::uint64_t rt = r.progress ? r.progress->total_bytes.load() : 0;
      // A receiver without a progress object also ends up here, since rt is 0 for it. That is what
      // allows the other branch to use r.progress without checking it again.
      if (rt < 1) {
        row_label(tr("status.idle_lower"));
      } else {
        ImGui::ProgressBar(progress_fraction(r.progress->done_bytes.load(), rt), ImVec2(140, 0), "");
        ImGui::SameLine();
        row_label(format_rate(r.rate));
      }
      ImGui::PopID();
    }
  }
  // The status text is drawn only for a session that ended in an error; the figures above need a
  // connection and are gone by then.
  if (status == SessionStatus::Error && !text.empty()) coloured_label(kErrorText, text);
}

// ---- Page entries ---------------------------------------------------------------------------

void install_transfer_pages(App& app) {
  app.transfer.control.prepare_inputs = [](App&, agent::TransferInputs& in) {
    in.hooks.on_catalog_files = on_catalog_files_hook(in.shared, in.finished_page, in.hooks.repaint);
    in.hooks.on_reconnecting = session_event_hook(in.shared, in.hooks, in.progress, in.options.lan);
  };
  // An opener that has been set earlier is kept, so another one can be put in place before this
  // call.
  if (!app.transfer.pages.open_dialog) app.transfer.pages.open_dialog = portal_dialog;
}

void add_send_items(App& app, const std::vector<std::string>& paths) {
  if (!app.transfer.live_catalog) app.transfer.live_catalog = agent::live_catalog_new();
  // The overload below reports through pointers to these two local vectors. They are valid only
  // during that call, and the results are moved into app directly afterwards.
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> added;
  SendItemsTarget t;
  t.catalog = app.transfer.live_catalog;
  t.notices = &notices;
  t.added_items = &added;
  t.plan_limit = signal::current_plan_limit();
  add_send_items(t, paths);
  // The pairs arrive as name and path, whereas SendItem takes the path first, so the order is
  // turned around here.
  for (auto& [name, path] : added) app.transfer.send_list.push_back(SendItem{std::move(path), std::move(name)});
  append_notices_capped(app.messages.notices, std::move(notices));
}

void open_out_dir_dialog(App& app) { open_dialog(app, DialogKind::OutDir); }

// Also true while an answer waits to be read, which closes the gap between the chooser closing and
// transfer_pages_step using its result.
bool file_dialog_busy(App& app) {
  std::lock_guard lk(pages(app).dialog->m);
  return pages(app).dialog->open || pages(app).dialog->answer.has_value();
}

void transfer_pages_step(App& app, const window::Frame& frame, bool busy) {
  // The choice to keep a session applies to that session only. Once it has ended, the next
  // conflict asks again.
  if (!busy) pages(app).kept_session_kind.reset();
  std::optional<DialogAnswer> answer;
  {
    // Swapping with an empty optional takes the answer out, so it is handled exactly once. The
    // work itself happens after the lock is released, because adding files may take longer than
    // the dialog thread should wait.
    std::lock_guard lk(pages(app).dialog->m);
    answer.swap(pages(app).dialog->answer);
  }
  if (answer) {
    // Three outcomes are possible: an error becomes a notice, an empty path list means the user
    // cancelled and nothing happens, and anything else is used. For the output folder only the
    // first path counts.
    if (answer->error) {
      notice(app, tr_fill("host.no_file_dialog",
                          "No file dialog could be opened ({error}). Drop files on the window or pass them on the "
                          "command line instead.",
                          {{"error", *answer->error}}));
    } else if (!answer->paths.empty()) {
      if (answer->kind == DialogKind::OutDir)
        app.settings.out_dir = answer->paths.front();
      else
        add_send_items(app, answer->paths);
    }
  }
  // Files dropped on the Send page go to the send list, whatever overlay is open.
  if (app.nav.page == Page::Send && !frame.dropped_files.empty()) {
    std::vector<std::string> paths;
    for (const auto& f : frame.dropped_files)
      if (!f.empty()) paths.push_back(f);
    if (!paths.empty()) {
      add_send_items(app, paths);
      // With the start overlay open the new files would be hidden behind it, so the Send page is
      // brought forward to show them.
      if (app.nav.overlays.start) app.set_page(Page::Send);
    }
  }
}

// Shown while files are dragged over the window on the Send page, the same page on which
// transfer_pages_step accepts a drop. The foreground list is drawn over all windows, so open
// overlays are dimmed too.
void drop_hint_step(App& app, const window::Frame& frame) {
  if (frame.hovered_files.empty() || app.nav.page != Page::Send) return;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ImVec2 size = ImGui::GetIO().DisplaySize;
  dl->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 160));
  std::string hint = tr("host.drop_hint");
  text_at_size(dl, 22, ImVec2(size.x / 2, size.y / 2), IM_COL32_WHITE, hint);
  // Text on the foreground list is not an ImGui item, so note_last_item would describe something
  // else. The entry is therefore added by hand, and only if a record is being kept.
  if (auto* rec = window::draw_record()) rec->items.push_back({window::ItemKind::Text, hint, "##drop_hint", {}, true});
}

// Draws the start or stop buttons on the left and the route switch on the right. All conditions
// for starting are gathered into StartInputs first, and start_enabled gives one answer for the
// buttons. busy is a copy, so the BeginDisabled and EndDisabled pairs still match if a session
// starts halfway through.
void connection_controls(App& app, bool busy) {
  const std::uint8_t page = page_byte(app);
  const SessionStatus status = status_of(app);
  StartInputs si;
  si.busy = busy;
  si.page = page;
  si.code = app.transfer.code;
  si.out_dir = app.settings.out_dir;
  si.send_entries = send_entry_count(app);
  const auto& offers = app.tag.offers;
  const auto& accepted = app.transfer.control.accepted_offer;
  // Sending to a tag exists on the Send page only. On the Receive page this is false even if the
  // picker still has a tag selected.
  si.tag_mode = page == 0 && tag_features_on(app) && app.tag.picker.target_is_tag;
  si.offer_request_pending = offers.offer_request;
  si.outgoing_offer_unsettled = offers.outgoing_offer && !offers.outgoing_offer->answered;
  si.recipient_chosen = offers.recipient.has_value();
  si.accepted_offer = accepted.has_value();
  si.accepted_incoming = accepted && accepted->side == OfferSide::Receive;
  const bool can_start = start_enabled(si);

  if (busy) {
    const bool sending = side_of(app) == 0;
    if (filled_button(tr(sending ? "host.stop" : "client.disconnect"), "stop", to_u32(kStopFill), ImVec2(140, 40), true))
      request_stop(app);
  } else {
    // The theme's selection colour may be see-through; setting the alpha bits makes it solid for
    // use as a button fill.
    ImU32 sel = ImGui::GetColorU32(ImGuiCol_TextSelectedBg) | IM_COL32_A_MASK;
    if (filled_button(tr(page == 0 ? "lan.send" : "lan.receive"), "start", sel, ImVec2(200, 40), can_start, 6)) {
      // In tag mode the first press sends an offer and a later one starts the transfer. The
      // session starts only with an accepted offer for sending; an accepted incoming offer does
      // not count, so a new offer goes out in that case.
      if (si.tag_mode && (!accepted || si.accepted_incoming)) {
        send_tag_offer(app);
      } else {
        if (si.tag_mode) app.tag.offers.outgoing_offer.reset();
        start_session(app);
      }
    }
    ImGui::SameLine();
    if (page == 0) {
      // Not drawn in tag mode, where the receiver is reached by an offer and not by a copied code.
      // The clipboard is filled after start_session, so it gets the code as it stands once the
      // session has been started.
      if (!si.tag_mode && sized_button(tr("host.send_copy"), "send_copy", ImVec2(0, 40), can_start)) {
        start_session(app);
        ImGui::SetClipboardText(app.transfer.code.c_str());
        push_toast(app.messages.toasts, tr("common.copied"), "", NotifyTarget::activity(), ToastClock::now());
      }
    } else {
      // Stays enabled even when can_start is false, because the code it needs comes from the
      // clipboard and not from the form.
      if (sized_button(tr("client.paste_receive"), "paste_receive", ImVec2(0, 40), true)) {
        if (auto t = clipboard_text()) app.transfer.code = trim_whitespace(*t);
        // A code that is too short, or a missing output folder, prevents the start. The pasted
        // text remains in the field, where the user can correct it.
        if (app.transfer.code.size() >= kMinCodeBytes && !app.settings.out_dir.empty()) start_session(app);
      }
    }
  }

  // The right-aligned group: route tabs, and while busy the peer speed-test button.
  std::string hint = tr("web.route_hint") + "\n\n" + tr("lan.hint");
  if (busy) hint = tr("settings.applies_next_transfer") + "\n\n" + hint;
  std::string internet = tr("nav.route_internet"), lan = tr("tabs.lan"), st = tr("client.speedtest");
  const ImGuiStyle& style = ImGui::GetStyle();
  // The width of the group is added up before it is drawn, because ImGui needs the starting point
  // first: both labels, 40 for the switch and two spacings, then while busy a gap of 16 and the
  // speed-test button.
  float group = ImGui::CalcTextSize(internet.c_str()).x + 40 + ImGui::CalcTextSize(lan.c_str()).x + 2 * style.ItemSpacing.x;
  if (busy) group += 16 + ImGui::CalcTextSize(st.c_str()).x + style.FramePadding.x * 2;
  float right = ImGui::GetWindowContentRegionMax().x - 4;
  // With a right edge of 900 and a group of 300 the group starts at 600. In a narrow window the
  // other operand of std::max wins and the group moves right instead of covering the buttons.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 16, right - group));
  bool& lan_mode = app.transfer.control.lan_mode;
  if (busy) ImGui::BeginDisabled();
  ImGui::BeginGroup();
  const float row_top = ImGui::GetCursorScreenPos().y;
  const float text_top = row_top + (40 - ImGui::GetTextLineHeight()) / 2;
  ImU32 sel = ImGui::GetColorU32(ImGuiCol_TextSelectedBg) | IM_COL32_A_MASK;
  ImU32 dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
  // Labels are text items, so the click is tested by hand. While busy the tooltip still appears
  // and explains that the route applies to the next transfer, but the label returns false.
  auto tab_label = [&](const std::string& t, bool selected) {
    text_at(t, selected ? sel : dim, text_top);
    window::note_last_item(window::ItemKind::Selectable, t, !busy);
    hover_text(hint);
    bool hovered = ImGui::IsItemHovered();
    if (hovered && !busy) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return !busy && hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  };
  if (tab_label(internet, !lan_mode)) lan_mode = false;
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top + (40 - 22) / 2.0f));
  // The switch is on for the internet route while the setting stores the opposite. It works on
  // this inverted copy, which is written back only after a change.
  bool internet_on = !lan_mode;
  if (toggle_switch(internet_on, true, "route_switch").changed && !busy) lan_mode = !internet_on;
  hover_text(hint);
  ImGui::SameLine();
  if (tab_label(lan, lan_mode)) lan_mode = true;
  ImGui::EndGroup();
  if (busy) ImGui::EndDisabled();

  if (busy) {
    ImGui::SameLine(0, 16);
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_top));
    const auto& p = app.transfer.progress;
    const bool running = p && p->speedtest_running.load();
    bool enabled = false;
    bool too_old = false;
    // A receiver may test only while no file is being fetched. A sender instead depends on the
    // other side having announced that it accepts a test; if it has not, too_old selects a tooltip
    // that says so.
    if (side_of(app) == 1) {
      enabled = status == SessionStatus::Connected && !any_row_downloading(app) && !running;
    } else {
      const bool accepts = p && p->peer_accepts_speedtest.load();
      enabled = status == SessionStatus::Connected && !running && accepts;
      too_old = status == SessionStatus::Connected && !accepts;
    }
    if (sized_button(st, "speedtest", ImVec2(0, 40), enabled)) {
      // A receiver asks through the download queue, using a reserved value in place of a file
      // index. A sender raises the request on the shared progress object.
      if (side_of(app) == 1) {
        (void)request_file_download(app.transfer.control.download_requests, agent::kSpeedTestRequest);
      } else if (p) {
        agent::progress_request_speedtest(*p);
      }
      start_ip_lookup(app);
    }
    hover_text(too_old ? tr("speedtest.peer_old") : tr("client.speedtest_tip"));
  }
}

void send_receive_page(App& app, window::Frame& frame, bool busy) {
  (void)frame;
  notices_panel(app.messages.notices);
  const SessionStatus status = status_of(app);
  const std::uint8_t page = page_byte(app);
  std::vector<ReceiveListRow> rows;
  // Rows are copied only for a connected Receive page. In other cases the list is empty and
  // plan_page is told that there are 0 rows.
  if (page == 1 && status == SessionStatus::Connected) rows = receive_rows(app);

  PageInputs in;
  in.page = page;
  in.busy = busy;
  in.session_kind = session_kind(app);
  in.kept_session_kind = pages(app).kept_session_kind;
  in.status = status;
  in.catalog_rows = rows.size();
  in.code = app.transfer.code;
  in.tag_features = tag_features_on(app);
  in.target_is_tag = app.tag.picker.target_is_tag;
  // The offer is held until its session starts; the running session then knows its peer's tag.
  const auto& accepted = app.transfer.control.accepted_offer;
  in.incoming_offer = (accepted && accepted->side == OfferSide::Receive) || (busy && peer_tag(app).has_value());
  PagePlan plan = plan_page(in);
  if (plan.storage) return;  // the storage page draws itself (not built here)
  if (plan.conflict_strip) {
    conflict_strip(app, *in.session_kind);
    return;
  }
  if (plan.conflict_card) {
    // The queue is emptied before the session is ended, so no waiting job is left to follow it.
    if (conflict_card(app, *in.session_kind)) {
      clear_job_queue(app);
      disconnect_session(app);
    }
    return;
  }
  if (plan.target_row) target_choice(app, busy);
  if (plan.incoming_offers) {
    pending_offers_block(app);
    accepted_offer_card(app, busy);
  }
  if (plan.code_warning)
    coloured_label(Rgb{200, 140, 0}, tr_fill("form.code_min", "Code needs \u2265 {n} characters.", {{"n", "26"}}));
  space(10);
  // Measured after the notices, the target row and the offers have been drawn, so the form and its
  // list are fitted into the room that is left.
  ImVec2 avail = ImGui::GetContentRegionAvail();
  float fw = form_width_for(avail.x), lh = list_height_for(avail.y);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4, 4));
  // EndTable belongs to a BeginTable that returned true, whereas the style push above must be
  // undone in both cases.
  if (ImGui::BeginTable("##transfer_form", 2, ImGuiTableFlags_SizingFixedFit)) {
    transfer_form(app, busy, page == 0 && in.tag_features && in.target_is_tag, fw, lh);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  switch (plan.below) {
    case BelowForm::Nothing: return;
    case BelowForm::ProgressLine:
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      draw_progress_line(app);
      return;
    case BelowForm::WaitingCatalog:
    case BelowForm::ReceiveList: {
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      if (plan.below == BelowForm::WaitingCatalog) {
        label(tr("client.waiting_catalog"));
      } else {
        const auto& p = app.transfer.progress;
        // The same rows and in_flight values go to drawing and to applying, so an index that was
        // clicked refers to the row the user saw.
        int percent = p ? percent_of(p->done_bytes.load(), p->total_bytes.load()) : 0;
        auto in_flight = row_in_flight(rows, current_file(app));
        ReceiveResult res;
        receive_list(rows, percent, in_flight, res);
        apply_receive(app, rows, in_flight, res);
      }
      ImGui::Spacing();
      ImGui::Separator();
      ImGui::Spacing();
      draw_progress_line(app);
      return;
    }
  }
}

// ---- Start page ---------------------------------------------------------------------------

namespace {

// target is the page number that a click leads to: 0, 1 or 4. icon is a plain pointer, so it must
// point to text that outlives the card; the cards built below use string literals.
struct StartCard {
  std::string title, caption;
  const char* icon;
  std::uint8_t target;
};

// The application icon in small: a rounded blue square with a yellow bolt.
void app_icon(float d) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilledMultiColor(p, ImVec2(p.x + d, p.y + d), IM_COL32(60, 140, 240, 255), IM_COL32(60, 140, 240, 255),
                              IM_COL32(20, 80, 190, 255), IM_COL32(20, 80, 190, 255));
  // The corners are rounded by painting over them, which works only if this colour is solid and
  // matches what lies behind the icon.
  ImU32 bg = ImGui::GetColorU32(ImGuiCol_WindowBg) | IM_COL32_A_MASK;
  // Rounded corners: paint the window fill over the square's corners.
  float r = d * 0.22f;
  // Bit 0 of c picks right over left and bit 1 bottom over top. Screen y grows downwards, so
  // angles run clockwise: the top left arc goes from pi to 1.5 pi. Each path starts at the corner
  // and follows the arc, which encloses just the sliver outside the curve. At a size of 36 the
  // radius is 7.92.
  for (int c = 0; c < 4; ++c) {
    ImVec2 corner(c % 2 ? p.x + d : p.x, c / 2 ? p.y + d : p.y);
    ImVec2 centre(c % 2 ? corner.x - r : corner.x + r, c / 2 ? corner.y - r : corner.y + r);
    dl->PathLineTo(corner);
    float a0 = (c == 0) ? IM_PI : (c == 1) ? 1.5f * IM_PI : (c == 2) ? 0.5f * IM_PI : 0;
    dl->PathArcTo(centre, r, a0, a0 + 0.5f * IM_PI, 8);
    dl->PathFillConvex(bg);
  }
  // The six points run round the outline of the bolt, which is not convex, while
  // AddConvexPolyFilled needs convex shapes. The bolt is therefore built from an upper triangle, a
  // lower triangle and a four-sided middle piece.
  ImVec2 pts[] = {{p.x + d * 0.58f, p.y + d * 0.12f}, {p.x + d * 0.28f, p.y + d * 0.56f}, {p.x + d * 0.48f, p.y + d * 0.56f},
                  {p.x + d * 0.40f, p.y + d * 0.88f}, {p.x + d * 0.72f, p.y + d * 0.42f}, {p.x + d * 0.52f, p.y + d * 0.42f}};
  dl->AddConvexPolyFilled(pts, 3, IM_COL32(255, 200, 40, 255));
  ImVec2 lower[] = {pts[2], pts[3], pts[4]};
  dl->AddConvexPolyFilled(lower, 3, IM_COL32(255, 160, 30, 255));
  ImVec2 mid[] = {pts[0], pts[2], pts[4], pts[5]};
  dl->AddConvexPolyFilled(mid, 4, IM_COL32(255, 185, 35, 255));
}

// Draws the cards row by row and returns the target of the clicked one, or 255 for no click. 255
// is no card's target, so it cannot be mistaken for a page.
std::uint8_t start_cards(float w, const std::vector<StartCard>& cards) {
  CardGrid g = card_grid(w);
  std::uint8_t clicked = 255;
  const float spacing_x = ImGui::GetStyle().ItemSpacing.x;
  std::size_t i = 0;
  while (i < cards.size()) {
    // The last row may be shorter: three cards in two columns give rows of 2 and 1. card_row_lead
    // gets the real number, so the single card can be placed by its own row's width.
    int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(g.columns), cards.size() - i));
    if (i > 0) space(CardGrid::kGap - ImGui::GetStyle().ItemSpacing.y);
    float lead = card_row_lead(w, n, g.card_width);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + lead);
    for (int k = 0; k < n; ++k, ++i) {
      if (k > 0) ImGui::SameLine(0, std::max(0.0f, CardGrid::kGap - spacing_x + spacing_x));
      const StartCard& c = cards[i];
      ImGui::PushID(static_cast<int>(i));
      ImVec2 p = ImGui::GetCursorScreenPos();
      // One invisible button covers the whole card, and everything visible is painted over it
      // afterwards. The hover result is needed first, since it decides the fill colour.
      bool hit = ImGui::InvisibleButton("##card", ImVec2(g.card_width, CardGrid::kHeight));
      window::note_last_item(window::ItemKind::Button, c.title);
      bool hovered = ImGui::IsItemHovered();
      if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (hit) clicked = c.target;
      ImDrawList* dl = ImGui::GetWindowDrawList();
      ImVec2 q(p.x + g.card_width, p.y + CardGrid::kHeight);
      dl->AddRectFilled(p, q, ImGui::GetColorU32(hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg), 8);
      dl->AddRect(p, q, ImGui::GetColorU32(ImGuiCol_Border), 8, 0, 1.4f);
      float cx = p.x + g.card_width / 2;
      ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
      text_at_size(dl, 34, ImVec2(cx, p.y + 46), text, c.icon);
      ImFont* f = text_styles().body ? text_styles().body : ImGui::GetFont();
      ImVec2 ts = f->CalcTextSizeA(19, FLT_MAX, 0, c.title.c_str());
      dl->AddText(f, 19, ImVec2(cx - ts.x / 2, p.y + 86), text, c.title.c_str());
      // The caption, wrapped to the card width less 28 and centred line by line.
      float wrap = g.card_width - 28;
      const char* s = c.caption.c_str();
      const char* end = s + c.caption.size();
      float y = p.y + 104;
      while (s < end) {
        // The wrap function wants a scale and not a size: for a font of 16 pixels drawn at 13 that
        // is 0.8125.
        const char* line_end = f->CalcWordWrapPositionA(13.0f / f->FontSize, s, end, wrap);
        // When not even one character fits, the function may return the start again. Moving on by
        // one keeps the loop from running for ever.
        if (line_end == s) line_end = s + 1;
        ImVec2 ls = f->CalcTextSizeA(13, FLT_MAX, 0, s, line_end);
        dl->AddText(f, 13, ImVec2(cx - ls.x / 2, y), ImGui::GetColorU32(ImGuiCol_TextDisabled), s, line_end);
        y += ls.y;
        s = line_end;
        while (s < end && *s == ' ') ++s;
      }
      window::note_last_item(window::ItemKind::Text, c.caption);
      ImGui::PopID();
    }
  }
  return clicked;
}

void help_section(const char* heading_key, const char* link_key, const char* path,
                  const std::vector<const char*>& bullets, bool more_after_last) {
  // A font is pushed in every case, falling back to the current one, so the PopFont at the end
  // always has a match.
  ImGui::PushFont(text_styles().body ? text_styles().body : ImGui::GetFont());
  row_label(tr(heading_key));
  ImGui::SameLine();
  hyperlink(tr(link_key), path);
  space(2);
  ImFont* small = text_styles().small;
  for (std::size_t i = 0; i < bullets.size(); ++i) {
    if (small) ImGui::PushFont(small);
    std::string line = "\u2022 " + tr(bullets[i]);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(line.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    window::note_last_item(window::ItemKind::Text, line);
    if (small) ImGui::PopFont();
    if (more_after_last && i + 1 == bullets.size()) {
      // On the same line when it fits after the text, else under it.
      std::string more = tr("start.more_link");
      float wrap = ImGui::GetCurrentWindow()->DC.TextWrapPos;
      // Converts the text's right edge to window coordinates, the ones the wrap position uses.
      // With text ending at 350, a link 60 wide and a wrap position of 400 the sum is 414, so the
      // link goes on the next line.
      float end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 4 + ImGui::CalcTextSize(more.c_str()).x;
      if (wrap <= 0 || end <= wrap) ImGui::SameLine(0, 4);
      hyperlink(more, "/security");
    }
  }
  ImGui::PopFont();
}

}  // namespace

void start_page(App& app, bool busy, float page_height) {
  {
    const Rgba& h = palette_for(app.settings.dark_mode).hyperlink;
    // hyperlink reads this variable, so it is set from the current theme before any link of the
    // page is drawn.
    g_link_colour = IM_COL32(h.r, h.g, h.b, 255);
  }
  const std::uint8_t page = page_byte(app);
  if (busy) {
    card(12, [&] {
      status_dot(kGreen);
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      row_label(tr("start.session_running"));
      ImGui::SameLine();
      if (button(tr("activity.open"), "start_activity")) {
        app.nav.overlays.activity = true;
        app.nav.overlays.start = false;
        app.nav.overlays.speed_test = false;
        app.nav.overlays.contacts = false;
      }
      std::uint8_t k = session_kind(app).value_or(page);
      // Only a send or receive session gets a stop button here. A session of another kind, such as
      // page 4, shows just the activity button.
      if (k <= 1) {
        ImGui::SameLine();
        if (filled_button(tr(k == 0 ? "host.stop" : "client.disconnect"), "start_stop", to_u32(kStopFill),
                          ImVec2(0, 0), true))
          request_stop(app);
      }
    });
    space(10);
  }
  std::vector<std::string> names;
  for (const auto& i : app.transfer.interfaces) names.push_back(i.name);
  // The banner depends on the first interface that looks like a VPN. Once dismissed it stays
  // hidden for as long as the flag is set, even if another such interface appears.
  if (auto vpn = first_vpn_interface(names); vpn && !pages(app).vpn_banner_dismissed) {
    card(12, [&] {
      ImGui::AlignTextToFramePadding();
      row_coloured(Rgb{230, 170, 0}, "\u26A0");
      ImGui::SameLine();
      row_label(tr_fill("start.vpn_detected", "VPN detected ({name}) \u2014 transfers may be slower.", {{"name", *vpn}}));
      ImGui::SameLine();
      if (button(tr("common.dismiss"), "vpn_dismiss")) pages(app).vpn_banner_dismissed = true;
      weak_label(tr("start.vpn_detected_body"));
    });
    space(10);
  }
  const float w = ImGui::GetContentRegionAvail().x;
  // Five per cent of the page height, but at least 6: a page of 600 gives 30, one of 100 would
  // give 5 and gets 6.
  space(std::max(0.05f * page_height, 6.0f));
  {
    std::string title = tr("start.title");
    ImFont* f = text_styles().title ? text_styles().title : ImGui::GetFont();
    float tw = f->CalcTextSizeA(28, FLT_MAX, 0, title.c_str()).x;
    // Icon, gap and title are centred as one block. With a width of 600 and a title of 150 the
    // block is 198 wide and starts 201 from the left; a block wider than the page starts at its
    // left edge.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - (12 + 36 + tw)) / 2));
    app_icon(36);
    ImGui::SameLine(0, std::max(0.0f, 12 - ImGui::GetStyle().ItemSpacing.x) + ImGui::GetStyle().ItemSpacing.x);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(tw, 36));
    ImGui::GetWindowDrawList()->AddText(f, 28, ImVec2(p.x, p.y + (36 - 28) / 2.0f), ImGui::GetColorU32(ImGuiCol_Text),
                                        title.c_str());
    window::note_last_item(window::ItemKind::Heading, title);
  }
  {
    std::string tag = tr("start.tagline");
    float tw = ImGui::CalcTextSize(tag.c_str()).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - tw) / 2));
    row_weak(tag);
    space(20);
  }
  std::vector<StartCard> cards = {
      {tr("lan.send"), tr("start.send_caption"), "\u2B06", 0},
      {tr("lan.receive"), tr("start.receive_caption"), "\u2B07", 1},
      {tr("request.title"), tr("request.caption"), "\u2709", 4},
  };
  // The click is only remembered here. The page changes at the very end, after the rest of this
  // page has been drawn.
  std::uint8_t clicked = start_cards(w, cards);
  space(10);
  {
    std::string hint = tr("start.drop_hint");
    float tw = ImGui::CalcTextSize(hint.c_str()).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - tw) / 2));
    row_weak(hint);
    space(16);
  }
  const std::vector<const char*> how = {"start.step1", "start.step2", "start.step3"};
  const std::vector<const char*> tips = {"start.vpn_note",   "start.tip_transport", "start.tip_multiconnect",
                                         "start.tip_tests",  "start.tip_firewall",  "start.tip_compress"};
  if (help_side_by_side(w)) {
    // Two columns with 28 between them: a width of 928 gives 450 each. Wrap positions are counted
    // from the window's left edge, so the cursor's position is added, and help_section uses that
    // value to place its last link.
    float cw = (w - 28) / 2;
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + cw);
    help_section("start.how_title", "start.how_link", "/tutorial", how, true);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::SameLine(0, 28);
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + cw);
    help_section("start.tips_title", "start.tips_link", "/tips", tips, false);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
  } else {
    help_section("start.how_title", "start.how_link", "/tutorial", how, true);
    space(12);
    help_section("start.tips_title", "start.tips_link", "/tips", tips, false);
  }

  if (clicked == 0 || clicked == 4) {
    app.set_page(static_cast<Page>(clicked));
  } else if (clicked == 1) {
    app.set_page(Page::Receive);
    // Opening the Receive page can start a transfer at once, provided nothing is running, an
    // output folder is set and the clipboard holds something that looks like a code. Other
    // clipboard text is left alone and the code field keeps its content.
    if (!busy && !app.settings.out_dir.empty()) {
      if (auto t = clipboard_text()) {
        std::string code = trim_whitespace(*t);
        if (looks_like_transfer_code(code)) {
          app.transfer.code = code;
          start_session(app);
        }
      }
    }
  }
}

void start_page_footer(App& app) {
  std::string l = tr("start.show_at_startup");
  ImGui::Checkbox(l.c_str(), &app.settings.show_start_page);
  window::note_last_item(window::ItemKind::Checkbox, l);
  // The firewall's state at the right edge (nothing while the firewall is off).
  std::optional<FirewallIndicator> fw;
  {
    // The lock ends with this block. The same shared object is handed to firewall_start_indicator
    // further down, which then does not meet a mutex already held by this thread.
    std::lock_guard lk(app.shared.firewall->m);
    const auto& r = app.shared.firewall->r;
    fw = firewall_indicator(r.checked, r.enabled, r.busy, r.rule_present);
  }
  if (!fw) return;
  std::string text = tr(fw->key);
  same_line_right(11 + 2 * ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(text.c_str()).x);
  firewall_start_indicator(app.shared.firewall, app.nav.modals.firewall_window);
}

// ---- Activity overlay -------------------------------------------------------------------------

void activity_overlay(App& app, window::Frame& frame) {
  // Status, text and start time are copied under one lock, so they describe the same moment.
  // Without a session the defaults lead to the empty card.
  SessionStatus status = SessionStatus::Idle;
  std::string text;
  std::optional<agent::ShareClock::time_point> connected_at;
  if (app.transfer.session) {
    std::lock_guard lk(app.transfer.session->m);
    status = app.transfer.session->status;
    text = app.transfer.session->status_line;
    connected_at = app.transfer.session->connected_since;
  }
  const bool busy = agent::is_busy(status);
  // ImGui code runs only when a frame is drawn. Asking for one every 150 ms keeps the elapsed time
  // and the rates moving while the user does nothing.
  if (busy) frame.request_repaint_after(std::chrono::milliseconds(150));
  const auto kind = session_kind(app);
  // An ended session still counts as something to show while its page is remembered. Dismissing it
  // clears both the page and the status, and the empty card returns.
  const bool something = busy || (status != SessionStatus::Idle && kind);
  if (!something) {
    card(24, [&] {
      heading(tr("activity.empty_title"));
      space(6);
      weak_label(tr("activity.empty_body"));
      space(14);
      if (button(tr("page.send_title"), "activity_send")) app.set_page(Page::Send);
    });
    return;
  }
  // Falls back to the page on screen when no session page is stored. Values other than 0 and 1 get
  // the neutral heading and no file list.
  const std::uint8_t k = kind.value_or(page_byte(app));
  const char* heading_key = k == 0 ? "activity.sending" : k == 1 ? "activity.receiving" : "nav.activity";
  if (busy) {
    card(18, [&] {
      ImGui::AlignTextToFramePadding();
      heading(tr(heading_key));
      if (session_busy(app.transfer.session)) {
        std::string stop = tr(k == 0 ? "host.stop" : "client.disconnect");
        same_line_right(button_width(stop));
        if (filled_button(stop, "activity_stop", to_u32(kStopFill), ImVec2(0, 0), true)) request_stop(app);
      }
      // A session with a known peer shows the tag in place of the code, so code and copy button
      // appear only when there is no tag.
      if (auto tag = peer_tag(app)) {
        std::string at = "@" + *tag;
        strong_label(k == 0 ? tr_fill("status.sending_to", "Sending to {tag}", {{"tag", at}})
                            : tr_fill("status.receiving_from", "Receiving from {tag}", {{"tag", at}}));
      } else if (!app.transfer.code.empty()) {
        ImGui::AlignTextToFramePadding();
        row_label(tr("form.code"));
        ImGui::SameLine();
        if (text_styles().monospace) ImGui::PushFont(text_styles().monospace);
        row_label(app.transfer.code);
        if (text_styles().monospace) ImGui::PopFont();
        ImGui::SameLine();
        if (button(tr("form.copy"), "activity_copy")) ImGui::SetClipboardText(app.transfer.code.c_str());
      }
      row_label(tr("nav.route"));
      ImGui::SameLine();
      // Reads lan_session, the route of this session, and not lan_mode, which is the position of
      // the route switch.
      row_label(tr(app.transfer.control.lan_session ? "nav.route_lan" : "nav.route_internet"));
      if (status == SessionStatus::Connected && connected_at) {
        // A start time slightly ahead of the clock would give a negative value, so the duration is
        // held at 0 or above.
        double s = std::max(0.0, std::chrono::duration<double>(agent::ShareClock::now() - *connected_at).count());
        ImGui::SameLine(0, 12);
        std::string ago = time_text(std::floor(s));
        row_label(tr_fill("activity.started_ago", "Started {ago} ago", {{"ago", ago}}));
      }
      if (!text.empty()) weak_label(text);
      std::string cur = current_file(app);
      if (!cur.empty()) {
        row_label(tr("activity.current_file"));
        ImGui::SameLine();
        row_label(cur);
      }
      space(8);
      draw_progress_line(app);
      const auto& p = app.transfer.progress;
      std::uint64_t total = p ? p->total_bytes.load() : 0;
      int percent = p && total >= 1 ? percent_of(p->done_bytes.load(), total) : 0;
      std::vector<std::pair<std::string, std::string>> file_rows;
      if (k == 1) {
        for (const auto& r : receive_rows(app)) {
          std::string st;
          if (r.pending)
            st = tr("host.hashing");
          else
            switch (r.state) {
              case ReceiveState::None: st = format_byte_count(r.size); break;
              case ReceiveState::Requested: st = fmt::format("{}%", percent); break;
              case ReceiveState::Paused: st = tr("client.paused"); break;
              case ReceiveState::Saved: st = tr("client.saved"); break;
            }
          file_rows.emplace_back(r.name, st);
        }
      } else if (k == 0) {
        for (const auto& r : send_rows(app))
          file_rows.emplace_back(r.name, r.pending ? tr("host.hashing") + eta_suffix(static_cast<std::int64_t>(
                                                                               std::min<std::uint64_t>(r.hash_eta_ms, INT64_MAX)))
                                                   : format_byte_count(r.size));
      }
      if (!file_rows.empty()) {
        space(8);
        // Each row is one line of text, and the clipper gets exactly that height with spacing. A
        // row that wrapped or held a button would no longer match it.
        const float row_h = ImGui::GetTextLineHeightWithSpacing();
        float h = std::min(row_h * static_cast<float>(file_rows.size()), 180.0f);
        ImGui::BeginChild("##activity_files", ImVec2(0, h), false, 0);
        ImGuiListClipper clip;
        clip.Begin(static_cast<int>(file_rows.size()), row_h);
        while (clip.Step())
          for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
            row_label(file_rows[static_cast<std::size_t>(i)].first);
            ImGui::SameLine();
            row_weak(file_rows[static_cast<std::size_t>(i)].second);
          }
        ImGui::EndChild();
      }
    });
  }
  if (kind && (status == SessionStatus::Disconnected || status == SessionStatus::Error)) {
    space(8);
    bool dismiss = false;
    card(14, [&] {
      ImGui::AlignTextToFramePadding();
      row_weak(tr(heading_key));
      std::string d = tr("common.dismiss");
      same_line_right(button_width(d));
      if (button(d, "activity_dismiss")) dismiss = true;
      draw_progress_line(app);
    });
    // Runs after the card is closed and removes all traces that keep the ended session visible:
    // its page, the peer's tag and the status. The two mutexes are taken one after the other, each
    // for its own fields.
    if (dismiss) {
      app.nav.session_page.reset();
      if (auto& slot = app.transfer.control.peer_identity) {
        std::lock_guard lk(slot->m);
        slot->value.reset();
      }
      if (app.transfer.session) {
        std::lock_guard lk(app.transfer.session->m);
        app.transfer.session->status = SessionStatus::Idle;
        app.transfer.session->status_line.clear();
      }
    }
  }
}

}  // namespace kavri::gui
