// The request page's two tables: the portals with their switch and menu, and the received
// packages, each row drawn from its record.
#include "request_tab/request_parts.hpp"

namespace kavri::gui::request_parts {

// ---- tables -------------------------------------------------------------------------------

void header_cell(const char* id, float w, const std::string& title) {
  // The title is fitted to 4 points less than the cell, the same margin the row cells keep for
  // their texts (146 in 150, 136 in 140, 76 in 80).
  cell(id, w, 24, line_h(), [&] { text_in(fitted(title, w - 4), ImGui::GetColorU32(ImGuiCol_Text)); });
}

// The widths and their order have to match the cells of portal_row: 44, name_w, 100, 100, 150,
// 140, 80, 40, 60. A width changed in one place only moves the titles off their columns. The fixed
// ones add up to 714; both functions must be given the same name_w.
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
  // A text without a space goes whole on the first line. The npos test on the second line matters:
  // npos + 1 wraps to 0, and the text would be drawn twice.
  auto space = text.find(' ');
  cell(id, w, h, small_h() * 2, [&] {
    // With no vertical spacing the two lines take up just the small_h() * 2 given to the cell as
    // its content height.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    text_in(text.substr(0, space), colour, small_font());
    text_in(space == std::string::npos ? "" : text.substr(space + 1), colour, small_font());
    ImGui::PopStyleVar();
  });
}

// Entries only write to the slot; the work is done by carry_out_request_action after drawing. Copy
// and open carry the url, which needs no lookup. The other entries carry the token, from which the
// portal is found again or which goes to the service as it is.
void portal_row_menu(const Portal& p, ActionSlot& slot, const Look& look) {
  if (menu_entry(tr("request.copy_link"), "m_copy")) set(slot, K::CopyLink, p.url);
  if (menu_entry(tr("request.open_page"), "m_open")) set(slot, K::OpenUrl, p.url);
  if (menu_entry(tr("request.send_request"), "m_send")) set(slot, K::SendRequest, p.token);
  menu_separator();
  if (menu_entry(tr("common.edit"), "m_edit")) set(slot, K::EditPortal, p.token);
  if (menu_entry(tr("request.duplicate"), "m_dup")) set(slot, K::Duplicate, p.token);
  // Label and value both come from p.enabled, so they cannot disagree: an enabled portal offers
  // "disable" and sends false.
  if (menu_entry(tr(p.enabled ? "request.disable" : "request.enable"), "m_toggle")) set(slot, K::SetEnabled, p.token, !p.enabled);
  menu_separator();
  if (menu_entry(tr("common.delete"), "m_delete", look.error)) set(slot, K::AskDeletePortal, p.token);
}

// The On switch of a portal row: drawn from a copy of the record every frame, so it turns only
// when the page's record does; a click writes the set-enabled action with the new state.
void portal_enabled_switch(const Portal& p, bool busy, ActionSlot& slot) {
  // A revoked portal shows as off even when its record still says enabled.
  bool on = p.enabled && !p.revoked;
  const bool usable = !busy && !p.revoked;
  // The same constant decides both BeginDisabled and EndDisabled, because ImGui needs the two
  // calls to be paired.
  if (!usable) ImGui::BeginDisabled();
  if (toggle_switch(on, false, "switch").changed && usable) set(slot, K::SetEnabled, p.token, on);
  if (!usable) ImGui::EndDisabled();
}

void portal_row(const Portal& p, bool busy, bool expired, float name_w, ActionSlot& slot, const Look& look) {
  // The cell ids below ("on", "name", "copy") repeat in every row; the token on the id stack keeps
  // them apart. Each PushID needs the PopID at the end, so the function must not return in
  // between.
  ImGui::PushID(p.token.c_str());
  const float h = 28;
  cell("on", 44, h, 22, [&] { portal_enabled_switch(p, busy, slot); });
  std::string tag;
  // The first match wins: deleted hides the other states, and expired is shown only for an enabled
  // portal. One that is both disabled and past its expiry therefore reads as disabled.
  if (p.revoked) tag = tr("request.deleted");
  else if (p.enabled && expired) tag = tr("request.expired");
  else if (!p.enabled) tag = tr("request.disabled");
  cell("name", name_w, h, line_h() + (tag.empty() ? 0 : small_h()), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 0));
    std::string name = fitted(p.name, name_w - 4);
    text_in(name, p.revoked ? look.weak : look.text);
    if (p.revoked) {
      // GetItemRectMin and GetItemRectMax describe the last item drawn, so the strike line has to
      // come right after the name and before the tag. A name from y 10 to y 26 is struck at 18.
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
    // This leaves only the lambda. The cell itself is still laid out, empty, so the actions column
    // keeps its place in a deleted portal's row.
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
PackageColumns package_columns() {
  // Starts from the default widths and only ever widens them: a status text of 98 points asks for
  // 108. The texts are measured on each call, so a change of language takes effect with the next
  // one.
  PackageColumns c;
  for (const char* key : {"request.pkg_status_uploading", "request.pkg_status_complete", "request.pkg_status_abandoned",
                          "request.pkg_col_status"})
    c.status = std::max(c.status, text_w(tr(key)) + 10);
  c.files = std::max(c.files, text_w(tr("request.pkg_col_files")) + 10);
  return c;
}

// Must be given the same sender_w and cols as package_row, whose cells follow the same order:
// sender, 150, 80, status, 110, files, 80, 60.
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

// A missing text and one of blanks only both give none, so callers have a single case to test: "
// Ann " gives "Ann", "   " gives none.
std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = runtime::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void package_row_menu(const Package& p, ActionSlot& slot, const Look& look) {
  if (p.path && !p.path->empty() && menu_entry(tr("request.pkg_open"), "m_open")) set(slot, K::OpenInCloud, *p.path);
  // Deletion is offered only for abandoned and unknown packages; an uploading or complete one gets
  // no such entry.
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
  // Set only for the "anonymous" placeholder, so a sender who typed that very word as a name is
  // still drawn in the normal colour.
  bool first_weak = false;
  const std::string dot = " \u00b7 ";
  // The unverified note goes with the e-mail address and so appears only when there is one. With a
  // name, the address moves to the second line; without, it takes the first.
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
    // The font is pushed before fitted runs, so the second line is shortened and drawn under the
    // same font. Without a small font the current one is pushed again, which keeps the push and
    // the pop paired.
    ImGui::PushFont(small_font() ? small_font() : ImGui::GetFont());
    text_in(fitted(second, sender_w - 4), look.weak);
    ImGui::PopFont();
    ImGui::PopStyleVar();
    // Only here does the address share the second line with the note and the portal, where it may
    // be cut short.
    if (name && email) hover_line(*email);
  });
  cell("package", 150, h, line_h(), [&] {
    text_in(fitted(package_label(p), 146), look.text);
    // The trimmed copy only decides whether there is a message to show; the hover text is the
    // message with its blanks kept.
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
  // An unfinished package has no completion time and shows its creation time, the same fallback
  // the newest-first order uses.
  date_cell("recv", 110, h, p.completed_at.value_or(p.created_at), look.weak);
  cell("files", cols.files, h, line_h(), [&] {
    text_in(std::to_string(p.files), look.weak);
    // The cell shows the package's own file count and the hover the announced figures, so a
    // difference between the two can be seen.
    hover_line(tr_fill("request.pkg_declared", "Announced: {files} files, {size}",
                       {{"files", std::to_string(p.declared_files)}, {"size", format_byte_count(p.declared_bytes)}}));
  });
  cell("size", 80, h, line_h(), [&] { text_in(format_byte_count(p.bytes), look.weak); });
  cell("act", 60, h, line_h(), [&] {
    menu_button("package_menu", !busy, [&] { package_row_menu(p, slot, look); });
  });
  ImGui::PopID();
}

}  // namespace kavri::gui::request_parts
