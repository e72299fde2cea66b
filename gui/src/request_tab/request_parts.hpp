// What the request page's drawing files share, inside the request tab only: the page's look,
// the small helpers of its rows and cells, and the parts one file draws for another (the
// tables in request_tables.cpp, the windows in request_windows.cpp, the panel in
// request_page.cpp).
#pragma once


#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <kavri/core/plan.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/signal/service_hosts.hpp>

#include "format/format.hpp"
#include "format/error_words.hpp"
#include "i18n/i18n.hpp"
#include "kit/row_controls.hpp"
#include "kavri/window/fonts.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/modal.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "request_tab/request_page.hpp"

namespace kavri::gui::request_parts {

using window::ItemKind;
using window::note_last_item;
using K = RequestAction::Kind;

inline ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

struct Look {
  const Palette& p;
  ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  ImU32 weak = weak_text_colour();
  ImU32 error = col(p.error);
  ImU32 warning = col(p.warning);
  ImU32 faint = col(p.faint_bg);
  ImU32 accent = accent_colour();
  explicit Look(bool dark) : p(palette_for(dark)) {}
};

// The symbol when the current font draws it, else a plain one that it does.
inline const char* symbol(const char* wanted, char32_t wanted_cp, const char* plain) {
  ImFont* f = ImGui::GetFont();
  return f && window::font_has_glyph(*f, wanted_cp) ? wanted : plain;
}
inline const char* refresh_symbol() { return symbol("\u27F3", 0x27F3, "\u21BB"); }
inline const char* folder_symbol() { return symbol("\U0001F4C1", 0x1F4C1, "\u25B8"); }

inline void set(ActionSlot& slot, K kind, std::string text = {}, bool value = false) {
  slot = RequestAction{kind, std::move(text), value};
}

// `t` cut with "…" to fit `width` points.
inline std::string fitted(const std::string& t, float width) {
  if (ImGui::CalcTextSize(t.c_str()).x <= width) return t;
  const std::string ell = "\u2026";
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t n = 1;
    while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
    std::string next = out + t.substr(i, n);
    if (ImGui::CalcTextSize((next + ell).c_str()).x > width) break;
    out = std::move(next);
    i += n;
  }
  return out + ell;
}

inline void text_in(const std::string& t, ImU32 colour, ImFont* font = nullptr) { text_line(t, colour, font); }

// A cell of the table row: a child area of exactly `w` × `h` with its content vertically
// centred (content_h is the stacked content's height).
template <class F>
void cell(const char* id, float w, float h, float content_h, F body) {
  ImGui::BeginChild(id, ImVec2(w, h), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground);
  ImGui::SetCursorPosY(std::max(0.0f, (h - content_h) / 2));
  body();
  ImGui::EndChild();
  ImGui::SameLine(0, 0);
}

inline float line_h() { return ImGui::GetTextLineHeight(); }
inline float text_w(const std::string& t) { return ImGui::CalcTextSize(t.c_str()).x; }
inline float small_h() { return small_font() ? small_font()->FontSize : line_h(); }

// A striped row frame: inner margin 4 left and right, 5 top and bottom.
template <class F>
void row_frame(bool filled, ImU32 faint, float row_h, F body) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = ImGui::GetContentRegionAvail().x;
  if (filled) ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + w, p.y + row_h + 10), faint, 4);
  ImGui::SetCursorScreenPos(ImVec2(p.x + 4, p.y + 5));
  ImGui::BeginGroup();
  body();
  ImGui::NewLine();
  ImGui::EndGroup();
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + row_h + 10));
  ImGui::Dummy(ImVec2(1, 0));
}

// The row's "•••" is the kit's, as on the Skyvel and Storages pages.
inline void menu_button(const char* id, bool enabled, const std::function<void()>& items) {
  more_actions_button(id, enabled, std::nullopt, items);
}

inline void menu_separator() {
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
}

// ---- tables (request_tables.cpp) ------------------------------------------------------------

// The tables' fixed columns: the portals' beside the name, the packages' beside the sender.
inline constexpr float kPortalFixed = 714, kPackageFixed = 620;

void portal_header_row(float name_w);
void portal_row(const Portal& p, bool busy, bool expired, float name_w, ActionSlot& slot, const Look& look);

struct PackageColumns {
  float status = 90, files = 50;
  float extra() const { return (status - 90) + (files - 50); }
};
PackageColumns package_columns();
void package_header_row(float sender_w, const PackageColumns& cols);
void package_row(const Package& p, bool busy, float sender_w, const PackageColumns& cols, ActionSlot& slot,
                 const Look& look);

// ---- panel (request_page.cpp) ---------------------------------------------------------------

void listing_indicator();

// ---- windows (request_windows.cpp) ----------------------------------------------------------

void portal_dialog_body(bool picker_open, PortalForm& f, bool focus_name, bool& pick_folder, bool editing,
                        ActionSlot& slot, const Look& look);
void folder_picker_body(const FolderPicker& pk, ActionSlot& slot, const Look& look);
void delete_body(RequestTab& tab, FocusTarget mine, const std::string& body, const std::vector<std::string>& extra,
                 K confirm, K cancel, ActionSlot& slot, const Look& look);
// A window of the page over the modal form: the title as given, its identity fixed.
ModalShown page_window(const char* id, const std::string& title, bool& open, const std::function<void()>& body);

}  // namespace kavri::gui::request_parts
