// The request page's drawing over the widget kit.
#include "request_tab/request_page.hpp"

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

namespace kavri::gui {

namespace {

using window::ItemKind;
using window::note_last_item;
using K = RequestAction::Kind;

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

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
const char* symbol(const char* wanted, char32_t wanted_cp, const char* plain) {
  ImFont* f = ImGui::GetFont();
  return f && window::font_has_glyph(*f, wanted_cp) ? wanted : plain;
}
const char* refresh_symbol() { return symbol("\u27F3", 0x27F3, "\u21BB"); }
const char* folder_symbol() { return symbol("\U0001F4C1", 0x1F4C1, "\u25B8"); }

void set(ActionSlot& slot, K kind, std::string text = {}, bool value = false) {
  slot = RequestAction{kind, std::move(text), value};
}

// `t` cut with "…" to fit `width` points.
std::string fitted(const std::string& t, float width) {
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

void text_in(const std::string& t, ImU32 colour, ImFont* font = nullptr) { text_line(t, colour, font); }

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

float line_h() { return ImGui::GetTextLineHeight(); }
float text_w(const std::string& t) { return ImGui::CalcTextSize(t.c_str()).x; }
float small_h() { return small_font() ? small_font()->FontSize : line_h(); }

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
void menu_button(const char* id, bool enabled, const std::function<void()>& items) {
  more_actions_button(id, enabled, std::nullopt, items);
}

void menu_separator() {
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
}

// ---- tables -------------------------------------------------------------------------------

constexpr float kPortalFixed = 714, kPackageFixed = 620;

void header_cell(const char* id, float w, const std::string& title) {
  cell(id, w, 24, line_h(), [&] { text_in(fitted(title, w - 4), ImGui::GetColorU32(ImGuiCol_Text)); });
}

void portal_header_row(float name_w) {
  row_frame(false, 0, 24, [&] {
    header_cell("h_on", 44, tr("request.col_enabled"));
    header_cell("h_name", name_w, tr("request.col_name"));
    header_cell("h_created", 100, tr("request.col_created"));
    header_cell("h_expires", 100, tr("request.col_expires"));
    header_cell("h_dest", 150, tr("request.col_dest"));
    header_cell("h_rcpt", 140, tr("request.col_recipients"));
    header_cell("h_pkgs", 80, tr("request.col_packages"));
    header_cell("h_copy", 40, "");
    header_cell("h_act", 60, tr("cloud.column_actions"));
  });
}

// A date in a cell `w` wide: on one line when it fits, else the day over the time, small.
void date_cell(const char* id, float w, float h, std::int64_t t, ImU32 colour) {
  std::string text = format_unix_datetime(t);
  if (text_w(text) <= w - 2) {
    cell(id, w, h, line_h(), [&] { text_in(text, colour); });
    return;
  }
  auto space = text.find(' ');
  cell(id, w, h, small_h() * 2, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    text_in(text.substr(0, space), colour, small_font());
    text_in(space == std::string::npos ? "" : text.substr(space + 1), colour, small_font());
    ImGui::PopStyleVar();
  });
}

void portal_row_menu(const Portal& p, ActionSlot& slot, const Look& look) {
  if (menu_entry(tr("request.copy_link"), "m_copy")) set(slot, K::CopyLink, p.url);
  if (menu_entry(tr("request.open_page"), "m_open")) set(slot, K::OpenUrl, p.url);
  if (menu_entry(tr("request.send_request"), "m_send")) set(slot, K::SendRequest, p.token);
  menu_separator();
  if (menu_entry(tr("common.edit"), "m_edit")) set(slot, K::EditPortal, p.token);
  if (menu_entry(tr("request.duplicate"), "m_dup")) set(slot, K::Duplicate, p.token);
  if (menu_entry(tr(p.enabled ? "request.disable" : "request.enable"), "m_toggle")) set(slot, K::SetEnabled, p.token, !p.enabled);
  menu_separator();
  if (menu_entry(tr("common.delete"), "m_delete", look.error)) set(slot, K::AskDeletePortal, p.token);
}

// The On switch of a portal row: drawn from a copy of the record every frame, so it turns only
// when the page's record does; a click writes the set-enabled action with the new state.
void portal_enabled_switch(const Portal& p, bool busy, ActionSlot& slot) {
  bool on = p.enabled && !p.revoked;
  const bool usable = !busy && !p.revoked;
  if (!usable) ImGui::BeginDisabled();
  if (toggle_switch(on, false, "switch").changed && usable) set(slot, K::SetEnabled, p.token, on);
  if (!usable) ImGui::EndDisabled();
}

void portal_row(const Portal& p, bool busy, bool expired, float name_w, ActionSlot& slot, const Look& look) {
  ImGui::PushID(p.token.c_str());
  const float h = 28;
  cell("on", 44, h, 22, [&] { portal_enabled_switch(p, busy, slot); });
  std::string tag;
  if (p.revoked) tag = tr("request.deleted");
  else if (p.enabled && expired) tag = tr("request.expired");
  else if (!p.enabled) tag = tr("request.disabled");
  cell("name", name_w, h, line_h() + (tag.empty() ? 0 : small_h()), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    std::string name = fitted(p.name, name_w - 4);
    text_in(name, p.revoked ? look.weak : look.text);
    if (p.revoked) {
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      float y = (a.y + b.y) / 2;
      ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, y), ImVec2(b.x, y), look.weak, 1);
    }
    if (!tag.empty()) text_in(tag, look.weak, small_font());
    ImGui::PopStyleVar();
  });
  date_cell("created", 100, h, p.created_at, look.weak);
  if (p.expires_at) date_cell("expires", 100, h, *p.expires_at, look.weak);
  else cell("expires", 100, h, line_h(), [&] { text_in(tr("cloud.expiry_never"), look.weak); });
  cell("dest", 150, h, line_h(), [&] {
    text_in(fitted(p.dest_path, 146), look.weak);
    hover_line(p.dest_path);
  });
  cell("rcpt", 140, h, line_h(), [&] {
    text_in(fitted(p.notify_emails, 136), look.weak);
    if (!p.notify_emails.empty()) hover_line(p.notify_emails);
  });
  cell("pkgs", 80, h, line_h(), [&] {
    text_in(std::to_string(p.packages), look.weak);
    hover_line(format_byte_count(p.bytes));
  });
  cell("copy", 40, h, 20, [&] {
    if (p.revoked) return;
    if (copy_mark_button(tr("request.copy_link"), "copy", ImVec2(28, 20)))
      set(slot, K::CopyLink, p.url);
    hover_line(tr("request.copy_link"));
  });
  cell("act", 60, h, line_h(), [&] {
    menu_button("portal_menu", !busy && !p.revoked, [&] { portal_row_menu(p, slot, look); });
  });
  ImGui::PopID();
}

// The status and files columns are at least as wide as their texts in the language shown (the
// German, French and Ukrainian statuses are wider than 90 points); what they grow by comes off
// the sender column.
struct PackageColumns {
  float status = 90, files = 50;
  float extra() const { return (status - 90) + (files - 50); }
};

PackageColumns package_columns() {
  PackageColumns c;
  for (const char* key : {"request.pkg_status_uploading", "request.pkg_status_complete", "request.pkg_status_abandoned",
                          "request.pkg_col_status"})
    c.status = std::max(c.status, text_w(tr(key)) + 10);
  c.files = std::max(c.files, text_w(tr("request.pkg_col_files")) + 10);
  return c;
}

void package_header_row(float sender_w, const PackageColumns& cols) {
  row_frame(false, 0, 24, [&] {
    header_cell("h_sender", sender_w, tr("request.pkg_col_sender"));
    header_cell("h_package", 150, tr("request.pkg_col_package"));
    header_cell("h_tag", 80, tr("request.pkg_col_tag"));
    header_cell("h_status", cols.status, tr("request.pkg_col_status"));
    header_cell("h_recv", 110, tr("request.pkg_col_received"));
    header_cell("h_files", cols.files, tr("request.pkg_col_files"));
    header_cell("h_size", 80, tr("request.pkg_col_size"));
    header_cell("h_act", 60, tr("cloud.column_actions"));
  });
}

std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = runtime::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void package_row_menu(const Package& p, ActionSlot& slot, const Look& look) {
  if (p.path && !p.path->empty() && menu_entry(tr("request.pkg_open"), "m_open")) set(slot, K::OpenInCloud, *p.path);
  if ((p.status == PackageStatus::Abandoned || p.status == PackageStatus::Unknown) &&
      menu_entry(tr("common.delete"), "m_delete", look.error))
    set(slot, K::AskDeletePackage, p.id);
}

void package_row(const Package& p, bool busy, float sender_w, const PackageColumns& cols, ActionSlot& slot,
                 const Look& look) {
  ImGui::PushID(p.id.c_str());
  const float h = 34;
  auto name = nonblank_trimmed(p.sender_name), email = nonblank_trimmed(p.sender_email);
  std::string via = tr_fill("request.pkg_via", "via {portal}", {{"portal", p.portal_name}});
  // Two lines fit the row: the first is the name (or the e-mail, or "anonymous"), the second
  // joins the e-mail's note and the portal line.
  std::string first, second;
  bool first_weak = false;
  const std::string dot = " \u00b7 ";
  if (name && email) {
    first = *name;
    second = *email + dot + tr("request.pkg_unverified") + dot + via;
  } else if (name) {
    first = *name;
    second = via;
  } else if (email) {
    first = *email;
    second = tr("request.pkg_unverified") + dot + via;
  } else {
    first = tr("request.pkg_anonymous");
    first_weak = true;
    second = via;
  }
  cell("sender", sender_w, h, line_h() + small_h(), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    text_in(fitted(first, sender_w - 4), first_weak ? look.weak : look.text);
    ImGui::PushFont(small_font() ? small_font() : ImGui::GetFont());
    text_in(fitted(second, sender_w - 4), look.weak);
    ImGui::PopFont();
    ImGui::PopStyleVar();
    if (name && email) hover_line(*email);
  });
  cell("package", 150, h, line_h(), [&] {
    text_in(fitted(package_label(p), 146), look.text);
    if (auto m = nonblank_trimmed(p.message)) hover_line(*p.message);
  });
  cell("tag", 80, h, line_h(), [&] { text_in(fitted(p.tag.value_or(""), 76), look.weak); });
  cell("status", cols.status, h, line_h(), [&] {
    switch (p.status) {
      case PackageStatus::Uploading: text_in(tr("request.pkg_status_uploading"), look.warning); break;
      case PackageStatus::Complete: text_in(tr("request.pkg_status_complete"), look.text); break;
      case PackageStatus::Abandoned: text_in(tr("request.pkg_status_abandoned"), look.error); break;
      case PackageStatus::Unknown: text_in("other", look.weak); break;
    }
    if (p.error) hover_line(*p.error);
  });
  date_cell("recv", 110, h, p.completed_at.value_or(p.created_at), look.weak);
  cell("files", cols.files, h, line_h(), [&] {
    text_in(std::to_string(p.files), look.weak);
    hover_line(tr_fill("request.pkg_declared", "Announced: {files} files, {size}",
                       {{"files", std::to_string(p.declared_files)}, {"size", format_byte_count(p.declared_bytes)}}));
  });
  cell("size", 80, h, line_h(), [&] { text_in(format_byte_count(p.bytes), look.weak); });
  cell("act", 60, h, line_h(), [&] {
    menu_button("package_menu", !busy, [&] { package_row_menu(p, slot, look); });
  });
  ImGui::PopID();
}

// ---- panel --------------------------------------------------------------------------------

// Whether items drawn now can be used (not inside a disabled block).
bool usable_here() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

bool is_busy(const RequestTab& t) { return t.status_busy || t.portals_busy || t.packages_busy || t.op_busy; }

float refresh_width() {
  ImFont* big = text_styles().heading;
  if (big) ImGui::PushFont(big);
  float w = std::max(32.0f, text_w(refresh_symbol()) + ImGui::GetStyle().FramePadding.x * 2);
  if (big) ImGui::PopFont();
  return w;
}

void refresh_button(bool enabled, ActionSlot& slot) {
  ImFont* big = text_styles().heading;
  if (big) ImGui::PushFont(big);
  bool clicked = sized_button(refresh_symbol(), "refresh", ImVec2(32, 32), enabled);
  if (big) ImGui::PopFont();
  hover_line(tr("request.refresh"));
  if (clicked) set(slot, K::Refresh);
}

void listing_indicator() {
  spinner(14);
  ImGui::SameLine();
  text_in(tr("s3.listing"), weak_text_colour());
}

void centred(const std::function<void()>& body, float width) {
  float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
}

void signin_card(const RequestTab& tab, ActionSlot& slot, bool signed_in) {
  ImGui::Dummy(ImVec2(0, 32));
  card(6, [&] {
    const float min_h = 150;
    const float top = ImGui::GetCursorPosY();
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(0, 24));
    std::string head = tr("request.signin_needed");
    ImFont* hf = text_styles().heading;
    if (hf) ImGui::PushFont(hf);
    float hw = text_w(head);
    if (hf) ImGui::PopFont();
    centred([&] { heading(head); }, std::min(hw, avail));
    if (signed_in && tab.signin_rejected) {
      ImGui::Dummy(ImVec2(0, 8));
      std::string more = tr("request.session_rejected");
      float mw = std::min(text_w(more), avail);
      centred([&] { text_line(more, ImGui::GetColorU32(ImGuiCol_Text), nullptr, ImGui::GetCursorPosX() + mw); }, mw);
    }
    ImGui::Dummy(ImVec2(0, 12));
    std::string retry = tr("request.retry"), sign = tr("cloud.signin_button");
    float bw = button_width(sign) + (signed_in ? button_width(retry) + ImGui::GetStyle().ItemSpacing.x : 0);
    centred([&] {
      if (signed_in) {
        if (button(retry, "signin_retry")) set(slot, K::Retry);
        ImGui::SameLine();
      }
      if (button(sign, "signin")) set(slot, K::SignIn);
    }, bw);
    float used = ImGui::GetCursorPosY() - top;
    if (used < min_h) ImGui::Dummy(ImVec2(0, min_h - used));
  });
}

void status_card(const RequestTab& tab, ActionSlot& slot, const Look& look) {
  ImGui::Dummy(ImVec2(0, 24));
  // Connecting, or the failure of the last attempt in words (its own text on hover) with
  // Retry: no spinner over a failure that has happened.
  card(6, [&] {
    if (tab.error) {
      const ErrorWords words = service_error_words(*tab.error);
      // Wrapped at the card's inner edge, which the card has set.
      text_line("\u2715 " + words.shown, look.error);
      if (words.detail) hover_line(*words.detail);
      if (button(tr("request.retry"), "status_retry")) set(slot, K::Retry);
      return;
    }
    spinner(18);
    ImGui::SameLine();
    heading(tr("cloud.connecting"));
  });
}

void locked_card(bool dark) {
  ImGui::Dummy(ImVec2(0, 24));
  card(18, [&] {
    heading(tr("request.locked_title"));
    ImGui::Dummy(ImVec2(0, 6));
    label(tr("request.locked_body"));
    ImGui::Dummy(ImVec2(0, 8));
    if (hyperlink(tr("request.pricing_link"), dark)) open_in_browser(std::string(signal::kProductSiteUrl) + "/pricing");
  });
}

void banner(const RequestTab& tab, ActionSlot& slot, const Look& look) {
  struct B {
    const std::string* text;
    ImU32 fill;
    const char* symbol;
    ImU32 colour;
    bool retry, dismiss;
  };
  std::optional<B> b;
  if (tab.error) b = B{&*tab.error, IM_COL32(220, 80, 80, 24), "\u2715", look.error, true, true};
  else if (tab.warning) b = B{&*tab.warning, IM_COL32(230, 160, 40, 28), "\u26A0", look.warning, false, true};
  else if (tab.notice) b = B{&*tab.notice, IM_COL32(60, 180, 75, 20), "\u2713", look.text, false, false};
  if (!b) return;
  BoxStyle st = card_box_style(6);
  st.fill = b->fill;
  framed_box(st, [&] {
    float buttons = (b->retry ? button_width(tr("request.retry")) + 8 : 0) +
                    (b->dismiss ? button_width(tr("common.dismiss")) + 8 : 0);
    float wrap = std::max(120.0f, ImGui::GetContentRegionAvail().x - buttons);
    ImGui::BeginGroup();
    // An error of the network or the server in words, its own text on hover.
    const ErrorWords words = tab.error ? service_error_words(*b->text) : ErrorWords{*b->text, std::nullopt};
    text_line(std::string(b->symbol) + " " + words.shown, b->colour, nullptr, ImGui::GetCursorPosX() + wrap);
    ImGui::EndGroup();
    if (words.detail) hover_line(*words.detail);
    if (b->retry) {
      ImGui::SameLine();
      if (button(tr("request.retry"), "banner_retry")) set(slot, K::Retry);
    }
    if (b->dismiss) {
      ImGui::SameLine();
      if (button(tr("common.dismiss"), "banner_dismiss")) set(slot, K::DismissError);
    }
  });
  ImGui::Dummy(ImVec2(0, 6));
}

void send_request_menu(bool enabled, const std::vector<std::pair<std::string, std::string>>& active, ActionSlot& slot) {
  const bool usable = enabled && !active.empty();
  // The kit's button, as high as "New portal" beside it.
  if (button(tr("request.send_request"), "send_request", usable)) ImGui::OpenPopup("##send_request_menu");
  hover_line(tr("request.send_request_note"));
  if (ImGui::BeginPopup("##send_request_menu")) {
    for (const auto& [token, name] : active)
      if (menu_entry(name, "send_" + token)) set(slot, K::SendRequest, token);
    ImGui::EndPopup();
  }
}

void portals_tab(RequestTab& tab, const RequestEnv& env, ActionSlot& slot, const Look& look) {
  const bool busy = is_busy(tab);
  if (button(tr("request.new_portal"), "new_portal", !busy && usable_here())) set(slot, K::NewPortal);
  ImGui::SameLine();
  std::vector<std::pair<std::string, std::string>> active;
  for (const auto& p : tab.portals)
    if (portal_active(p, env.unix_now)) active.emplace_back(p.token, p.name);
  send_request_menu(!busy, active, slot);
  // From the right edge leftwards: refresh, "Show deleted", the busy indicator.
  std::string show = tr("request.show_deleted");
  const ImGuiStyle& st = ImGui::GetStyle();
  float check_w = ImGui::GetFrameHeight() + st.ItemInnerSpacing.x + text_w(show);
  float busy_w = tab.portals_busy ? 14 + st.ItemSpacing.x + text_w(tr("s3.listing")) + st.ItemSpacing.x : 0;
  same_line_right(busy_w + check_w + st.ItemSpacing.x + refresh_width() + 2);
  if (tab.portals_busy) {
    listing_indicator();
    ImGui::SameLine();
  }
  bool shown = tab.show_deleted;
  if (setting_checkbox(show, shown, "show_deleted")) set(slot, K::ToggleShowDeleted);
  ImGui::SameLine();
  refresh_button(!busy, slot);
  secondary_line(tr("request.send_request_note"));
  std::string not_yet = tr("request.not_yet_title") + "##not_yet";
  ImGui::PushStyleColor(ImGuiCol_Header, IM_COL32(0, 0, 0, 0));
  bool open_section = ImGui::CollapsingHeader(not_yet.c_str());
  ImGui::PopStyleColor();
  note_last_item(ItemKind::Button, not_yet);
  if (open_section) secondary_line(tr("request.not_yet_body"));
  ImGui::Dummy(ImVec2(0, 6));
  if (tab.portals_loaded && tab.portals.empty()) {
    ImGui::Dummy(ImVec2(0, 24));
    card(24, [&] {
      std::string title = tr("request.empty_title"), body = tr("request.empty_body");
      float w = ImGui::GetContentRegionAvail().x;
      centred([&] { heading(title); }, text_w(title) * 1.35f);
      ImGui::Dummy(ImVec2(0, 6));
      text_line(body, look.weak);  // wrapped at the card's inner edge, which the card has set
      ImGui::Dummy(ImVec2(0, 14));
      std::string np = tr("request.new_portal");
      centred([&] {
        if (filled_button(np, "empty_new", look.accent, ImVec2(0, 32), true, 6)) set(slot, K::NewPortal);
      }, std::min(w, button_width(np) + 8));
    });
    return;
  }
  const float name_w = portal_name_width(ImGui::GetContentRegionAvail().x);
  portal_header_row(name_w);
  ImGui::Separator();
  float h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  ImGui::BeginChild("portal_rows", ImVec2(0, h), false, ImGuiWindowFlags_HorizontalScrollbar);
  int shown_rows = 0;
  for (const auto& p : tab.portals) {
    if (p.revoked && !tab.show_deleted) continue;
    row_frame(shown_rows % 2 == 0, look.faint, 28,
              [&] { portal_row(p, busy, portal_expired(p, env.unix_now), name_w, slot, look); });
    ++shown_rows;
  }
  ImGui::EndChild();
}

void packages_tab(RequestTab& tab, ActionSlot& slot, const Look& look) {
  const bool busy = is_busy(tab);
  heading(tr("request.tab_packages"));
  if (tab.packages_busy) {
    ImGui::SameLine();
    listing_indicator();
  }
  same_line_right(refresh_width() + 2);
  refresh_button(!busy, slot);
  ImGui::Dummy(ImVec2(0, 4));
  if (tab.packages_loaded && tab.packages.empty()) {
    ImGui::Dummy(ImVec2(0, 24));
    card(24, [&] {
      std::string t = tr("request.pkg_none");
      centred([&] { text_in(t, look.weak); }, text_w(t));
    });
    return;
  }
  const PackageColumns cols = package_columns();
  const float sender_w = package_sender_width(ImGui::GetContentRegionAvail().x - cols.extra());
  package_header_row(sender_w, cols);
  ImGui::Separator();
  float h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  ImGui::BeginChild("package_rows", ImVec2(0, h), false, ImGuiWindowFlags_HorizontalScrollbar);
  int i = 0;
  for (const auto& p : tab.packages) {
    row_frame(i % 2 == 0, look.faint, 34, [&] { package_row(p, busy, sender_w, cols, slot, look); });
    ++i;
  }
  ImGui::EndChild();
}

// ---- windows ------------------------------------------------------------------------------

// A text field that accepts at most `max` Unicode scalar values.
int limit_callback(ImGuiInputTextCallbackData* d) {
  const int max = *static_cast<int*>(d->UserData);
  int count = 0;
  for (int i = 0; i < d->BufTextLen; ++i) {
    if ((static_cast<unsigned char>(d->Buf[i]) & 0xC0) != 0x80) {
      if (count == max) {
        d->DeleteChars(i, d->BufTextLen - i);
        break;
      }
      ++count;
    }
  }
  return 0;
}

bool limited_field(const char* id, std::string& value, float width, int max, const std::string& hint = {},
                   bool multiline = false, float rows = 3) {
  ImGui::SetNextItemWidth(width);
  int m = max;
  bool changed;
  if (multiline) {
    changed = ImGui::InputTextMultiline(id, &value, ImVec2(width, ImGui::GetTextLineHeight() * rows + 8),
                                        ImGuiInputTextFlags_CallbackEdit, limit_callback, &m);
  } else {
    changed = hinted_text_field(id, hint.c_str(), &value, ImGuiInputTextFlags_CallbackEdit, limit_callback, &m);
  }
  note_last_item(ItemKind::TextField, id);
  return changed;
}

void counter(std::size_t n, int max) { text_in(std::to_string(n) + " / " + std::to_string(max), weak_text_colour(), small_font()); }

void grid_label(const std::string& text, float label_w) {
  ImGui::AlignTextToFramePadding();
  text_in(text, ImGui::GetColorU32(ImGuiCol_Text));
  ImGui::SameLine(ImGui::GetStyle().WindowPadding.x + label_w + 16);
}

void portal_form_grid(PortalForm& f, bool focus_name, bool& pick_folder, bool editing, ImGuiID& message_id) {
  const char* keys[] = {"request.field_name", "request.field_dest", "request.field_message", "request.field_password",
                        "request.field_expiry", "request.field_max_package", "request.field_daily_cap",
                        "request.field_recipients"};
  float label_w = 0;
  for (const char* k : keys) label_w = std::max(label_w, text_w(tr(k)));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 10));
  auto row_start = [&](const char* key) { grid_label(key ? tr(key) : std::string(), label_w); };

  row_start("request.field_name");
  ImGui::BeginGroup();
  if (focus_name) ImGui::SetKeyboardFocusHere();
  limited_field("##portal_name", f.name, 320, 100);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  counter(form_char_count(f.name), 100);
  ImGui::PopStyleVar();
  ImGui::EndGroup();

  row_start("request.field_dest");
  ImGui::SetNextItemWidth(284);
  hinted_text_field("##portal_dest", tr("request.field_dest_hint").c_str(), &f.dest_path);
  note_last_item(ItemKind::TextField, "##portal_dest");
  ImGui::SameLine();
  // As high as the field beside it (the kit's button is taller than a text field).
  if (sized_button("\u2026", "pick_folder", ImVec2(kMinWidgetWidth, ImGui::GetFrameHeight()), true)) pick_folder = true;
  hover_line(tr("request.pick_folder"));

  row_start("request.field_message");
  ImGui::BeginGroup();
  limited_field("##portal_message", f.message, 320, 1000, {}, true);
  message_id = ImGui::GetItemID();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  counter(form_char_count(f.message), 1000);
  ImGui::PopStyleVar();
  ImGui::EndGroup();

  row_start(nullptr);
  setting_checkbox(tr("request.field_require_email"), f.require_email, "require_email");

  row_start("request.field_password");
  ImGui::BeginGroup();
  if (f.remove_password) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(220);
  hinted_text_field("##portal_password", tr(editing ? "cloud.keep_current" : "cloud.optional").c_str(), &f.password,
                    ImGuiInputTextFlags_Password);
  note_last_item(ItemKind::TextField, "##portal_password", !f.remove_password);
  if (f.remove_password) ImGui::EndDisabled();
  if (f.edited_portal && f.edited_portal->has_password)
    setting_checkbox(tr("cloud.remove_password"), f.remove_password, "remove_password");
  ImGui::EndGroup();

  row_start("request.field_expiry");
  setting_combo("portal_expiry", tr(expiry_choice_key(f.expiry_choice, editing)), 220, [&] {
    auto entries = expiry_choice_keys(editing);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (setting_selectable(tr(entries[i]), f.expiry_choice == i, "expiry" + std::to_string(i))) f.expiry_choice = i;
  });

  // 100 points, or what the hint needs so that it is never cut.
  const std::string gb_hint = tr("request.default_hint");
  const float gb_w = std::max(100.0f, text_w(gb_hint) + ImGui::GetStyle().FramePadding.x * 2 + 4);
  row_start("request.field_max_package");
  setting_text_field("portal_max_package", f.max_package_gb, gb_w, gb_hint);
  row_start("request.field_daily_cap");
  setting_text_field("portal_daily_cap", f.daily_cap_gb, gb_w, gb_hint);

  row_start("request.field_recipients");
  ImGui::BeginGroup();
  limited_field("##portal_recipients", f.recipients, 320, 1000, tr("request.field_recipients_hint"));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
  text_line(tr("request.recipients_note"), weak_text_colour(), small_font(), ImGui::GetCursorPosX() + 320);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

void portal_dialog_body(bool picker_open, PortalForm& f, bool focus_name, bool& pick_folder, bool editing,
                        ActionSlot& slot, const Look& look) {
  ImGuiID message_id = 0;
  const bool locked = picker_open || f.saving;
  if (locked) ImGui::BeginDisabled();
  portal_form_grid(f, focus_name, pick_folder, editing, message_id);
  if (locked) ImGui::EndDisabled();
  auto invalid = validate_portal_form(f);
  const float wrap = ImGui::GetCursorPosX() + 520;
  if (f.error) text_line(*f.error, look.error, nullptr, wrap);
  else if (invalid) text_line(*invalid, look.error, nullptr, wrap);
  else text_line(tr("request.form_help"), look.weak, nullptr, wrap);
  ImGui::Dummy(ImVec2(0, 8));
  const bool can_submit = !invalid && !f.saving && !picker_open;
  if (button(tr(editing ? "common.save" : "request.create"), "portal_submit", can_submit)) set(slot, K::SubmitDialog);
  if (f.saving) {
    ImGui::SameLine();
    spinner(14);
  }
  ImGui::SameLine();
  if (button(tr("common.cancel"), "portal_cancel")) set(slot, K::CloseDialog);
  if (!picker_open) {
    const bool in_message = ImGui::GetActiveID() == message_id && message_id != 0;
    auto keys = dialog_keys({}, in_message);
    if (keys.escape) set(slot, K::CloseDialog);
    else if (keys.enter && !f.saving && !invalid) set(slot, K::SubmitDialog);
  }
}

void folder_picker_body(const FolderPicker& pk, ActionSlot& slot, const Look& look) {
  ImGui::Dummy(ImVec2(360, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, 8));
  if (pk.path.empty()) {
    ImFont* strong = text_styles().button;
    text_in("Cloud/", look.text, strong);
  } else if (small_button("Cloud/", "crumb_top")) {
    set(slot, K::PickerOpen, "");
  }
  std::vector<std::string> segs;
  for (std::size_t i = 0; i <= pk.path.size();) {
    std::size_t j = pk.path.find('/', i);
    if (j == std::string::npos) j = pk.path.size();
    if (j > i) segs.push_back(pk.path.substr(i, j - i));
    i = j + 1;
  }
  std::string partial;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    partial += (i ? "/" : "") + segs[i];
    ImGui::SameLine();
    if (i + 1 == segs.size()) {
      text_in(segs[i], look.text, text_styles().button);
    } else {
      if (small_button(segs[i], "crumb" + std::to_string(i))) set(slot, K::PickerOpen, partial);
      ImGui::SameLine();
      text_in("/", look.weak);
    }
  }
  ImGui::PopStyleVar();
  ImGui::Separator();
  ImGui::BeginChild("picker_list", ImVec2(0, std::min(220.0f, std::max(60.0f, static_cast<float>(pk.folders.size() + 1) * (ImGui::GetFrameHeight() + 10)))));
  if (pk.loading) {
    listing_indicator();
  } else if (pk.error) {
    text_line(*pk.error, look.error, nullptr, ImGui::GetCursorPosX() + 340);
  } else if (pk.folders.empty()) {
    text_in(tr("request.pick_empty"), look.weak);
  }
  for (const auto& name : pk.folders) {
    std::string l = std::string(folder_symbol()) + " " + name;
    if (button(l, "folder_" + name)) set(slot, K::PickerOpen, pk.path.empty() ? name : pk.path + "/" + name);
  }
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 8));
  if (filled_button(tr("request.pick_this"), "pick_this", look.accent, ImVec2(0, 0), true, 6)) set(slot, K::PickerChoose);
  ImGui::SameLine();
  if (button(tr("common.cancel"), "picker_cancel")) set(slot, K::PickerClose);
  auto keys = dialog_keys({}, false);
  if (keys.escape) set(slot, K::PickerClose);
  else if (keys.enter) set(slot, K::PickerChoose);
}

void delete_body(RequestTab& tab, FocusTarget mine, const std::string& body, const std::vector<std::string>& extra,
                 K confirm, K cancel, ActionSlot& slot, const Look& look) {
  const float wrap = ImGui::GetCursorPosX() + 460;
  text_line(body, look.text, nullptr, wrap);
  for (const auto& e : extra) text_line(e, look.weak, nullptr, wrap);
  ImGui::Dummy(ImVec2(0, 8));
  if (tab.focus_target == mine) {
    ImGui::SetKeyboardFocusHere();
    tab.focus_target = FocusTarget::None;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, look.error);
  bool del = button(tr("common.delete"), "confirm_delete");
  ImGui::PopStyleColor();
  ImGui::SameLine();
  bool cancel_clicked = button(tr("common.cancel"), "cancel_delete");
  if (del) set(slot, confirm);
  if (cancel_clicked) set(slot, cancel);
  auto keys = dialog_keys({}, false);
  if (keys.escape) set(slot, cancel);
  else if (keys.enter && !del && !cancel_clicked && !ImGui::IsAnyItemFocused()) set(slot, confirm);
}

// A window of the page over the modal form: the title as given, its identity fixed.
ModalShown page_window(const char* id, const std::string& title, bool& open, const std::function<void()>& body) {
  std::string t = title + "###" + id;
  ModalForm form{.backdrop_id = id, .title_key = t, .open = &open};
  return modal_window(form, body);
}

}  // namespace

float portal_name_width(float available) { return std::max(available - kPortalFixed - 24, 160.0f); }
float package_sender_width(float available) { return std::max(available - kPackageFixed - 24, 150.0f); }

void request_main_panel(RequestTab& tab, const RequestEnv& env, ActionSlot& slot, bool signed_in, bool dark_mode) {
  Look look(dark_mode);
  const bool modal = tab.dialog || tab.picker || tab.delete_confirm_portal || tab.delete_confirm_package;
  if (modal) ImGui::BeginDisabled();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(22, ImGui::GetStyle().ItemSpacing.y));
  if (underline_tab(look.accent, !tab.packages_tab, tr("request.tab_portals"))) set(slot, K::ShowPortals);
  ImGui::SameLine();
  std::string second = tab.new_package_ids.empty()
                           ? tr("request.tab_packages")
                           : tr_fill("request.tab_packages_new", "Received packages ({n} new)",
                                     {{"n", std::to_string(tab.new_package_ids.size())}});
  if (underline_tab(look.accent, tab.packages_tab, second)) set(slot, K::ShowPackages);
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
  if (!signed_in || tab.signin_rejected) {
    signin_card(tab, slot, signed_in);
  } else if (!tab.status) {
    status_card(tab, slot, look);
  } else if (core::plan_tier(tab.status->plan) == 0) {
    locked_card(dark_mode);
  } else {
    banner(tab, slot, look);
    if (tab.packages_tab) packages_tab(tab, slot, look);
    else portals_tab(tab, env, slot, look);
  }
  if (modal) ImGui::EndDisabled();
}

RequestFrame request_tab_ui(RequestTab& tab, const RequestEnv& env, bool signed_in, bool dark_mode) {
  RequestFrame out;
  apply_request_results(tab);
  request_auto_load(tab, env, signed_in);
  out.repaint = request_repaint_delay(tab, signed_in);
  if (tab.packages_tab && !tab.new_package_ids.empty()) tab.new_package_ids.clear();
  ActionSlot slot;
  request_main_panel(tab, env, slot, signed_in, dark_mode);
  Look look(dark_mode);

  if (tab.dialog) {
    const bool editing = tab.dialog->edited_portal.has_value();
    bool open = true, pick = false;
    bool first = tab.focus_target == FocusTarget::PortalDialog;
    page_window("portal_dialog", tr(editing ? "request.dialog_edit_title" : "request.dialog_new_title"), open, [&] {
      portal_dialog_body(tab.picker.has_value(), *tab.dialog, first, pick, editing, slot, look);
    });
    if (first) tab.focus_target = FocusTarget::None;
    if (pick) set(slot, K::OpenPicker);
    if (!open) set(slot, K::CloseDialog);
  }
  if (tab.picker) {
    bool open = true;
    page_window("folder_picker", tr("request.pick_folder"), open, [&] { folder_picker_body(*tab.picker, slot, look); });
    if (!open) set(slot, K::PickerClose);
  }
  if (tab.delete_confirm_portal) {
    bool open = true;
    std::string title = tr_fill("request.delete_title", "Delete portal “{name}”?", {{"name", tab.delete_confirm_portal->name}});
    page_window("delete_portal", title, open, [&] {
      delete_body(tab, FocusTarget::DeletePortal, tr("request.delete_body"), {}, K::ConfirmDeletePortal,
                  K::CancelDeletePortal, slot, look);
    });
    if (!open) set(slot, K::CancelDeletePortal);
  }
  if (tab.delete_confirm_package) {
    bool open = true;
    const Package& p = *tab.delete_confirm_package;
    std::string title = tr_fill("request.pkg_delete_title", "Delete package “{name}”?", {{"name", package_display_name(p)}});
    std::vector<std::string> extra;
    if (auto folder = package_folder_to_delete(tab, p))
      extra.push_back(tr_fill("request.pkg_delete_folder", "The folder “{path}” is deleted with everything in it.",
                              {{"path", *folder}}));
    else if (p.path && !p.path->empty())
      extra.push_back(tr_fill("request.pkg_delete_record_only", "", {{"path", *p.path}}));
    page_window("delete_package", title, open, [&] {
      delete_body(tab, FocusTarget::DeletePackage, tr("request.pkg_delete_body"), extra, K::ConfirmDeletePackage,
                  K::CancelDeletePackage, slot, look);
    });
    if (!open) set(slot, K::CancelDeletePackage);
  }
  if (slot) carry_out_request_action(tab, env, *slot, out.nav);
  return out;
}

bool activity_has_request_section(const std::vector<Package>& packages) {
  return std::any_of(packages.begin(), packages.end(), [](const Package& p) { return p.status == PackageStatus::Complete; });
}

void activity_request_section(const std::vector<Package>& packages, bool& open_page,
                              std::vector<std::optional<std::string>>& paths) {
  if (!activity_has_request_section(packages)) return;
  const ImU32 weak = weak_text_colour();
  ImGui::AlignTextToFramePadding();
  text_in(tr("request.activity_title"), ImGui::GetColorU32(ImGuiCol_Text), text_styles().button);
  ImGui::SameLine();
  if (button(tr("request.title"), "activity_request_files")) open_page = true;
  int shown = 0;
  for (const auto& p : packages) {
    if (p.status != PackageStatus::Complete) continue;
    if (++shown > 5) break;
    ImGui::PushID(p.id.c_str());
    std::string who = package_sender(p) + " \u2014 " + package_label(p);
    text_in(fitted(who, std::max(120.0f, ImGui::GetContentRegionAvail().x * 0.45f)), ImGui::GetColorU32(ImGuiCol_Text));
    ImGui::SameLine();
    text_in(tr_fill("request.notif_body", "{n} files, {size}",
                    {{"n", std::to_string(p.files)}, {"size", format_byte_count(p.bytes)}}),
            weak);
    ImGui::SameLine();
    text_in(format_unix_datetime(p.completed_at.value_or(p.created_at)), weak);
    if (p.path && !p.path->empty()) {
      ImGui::SameLine();
      if (small_button(tr("request.pkg_open"), "open")) paths.push_back(*p.path);
    }
    ImGui::PopID();
  }
}

}  // namespace kavri::gui
