// The request page's drawing over the widget kit: the banner, the tabs with their cards, and
// the page's frame over its tables (request_tables.cpp) and windows (request_windows.cpp).
#include "request_tab/request_parts.hpp"

namespace kavri::gui {

namespace request_parts {

// ---- panel --------------------------------------------------------------------------------

// Whether items drawn now can be used (not inside a disabled block).
bool usable_here() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// One busy flag stands for the whole page: a running package listing also disables the portal
// buttons, and the other way round.
bool is_busy(const RequestTab& t) { return t.status_busy || t.portals_busy || t.packages_busy || t.op_busy; }

// Measured in the heading font because refresh_button draws in it. The tabs use this width to
// place their right-hand controls, so the minimum of 32 has to match the button's own size: a 12
// wide symbol with padding 4 gives 20, and 32 is returned.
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
  // Popped before the hover line, so that line is not drawn in the heading font.
  if (big) ImGui::PopFont();
  hover_line(tr("request.refresh"));
  if (clicked) set(slot, K::Refresh);
}

void listing_indicator() {
  spinner(14);
  ImGui::SameLine();
  text_in(tr("s3.listing"), weak_text_colour());
}

// The caller measures the width beforehand, since the body is drawn only after the cursor has
// moved. With 400 available and a width of 100 the body starts 150 further right; a body wider
// than the space starts at the left edge instead of at a negative offset.
void centred(const std::function<void()>& body, float width) {
  float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
}

// Serves two cases: nobody is signed in, or the account is signed in but its session was rejected.
// Only the second offers Retry beside the sign-in button.
void signin_card(const RequestTab& tab, ActionSlot& slot, bool signed_in) {
  ImGui::Dummy(ImVec2(0, 32));
  card(6, [&] {
    const float min_h = 150;
    const float top = ImGui::GetCursorPosY();
    const float avail = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(0, 24));
    std::string head = tr("request.signin_needed");
    // The heading's width is taken with the heading font pushed, or the centring would use the
    // narrower body text.
    ImFont* hf = text_styles().heading;
    if (hf) ImGui::PushFont(hf);
    float hw = text_w(head);
    if (hf) ImGui::PopFont();
    centred([&] { heading(head); }, std::min(hw, avail));
    if (signed_in && tab.signin_rejected) {
      ImGui::Dummy(ImVec2(0, 8));
      std::string more = tr("request.session_rejected");
      float mw = std::min(text_w(more), avail);
      // The wrap limit is an x position, not a width, so it is worked out inside the body, after
      // centred has moved the cursor.
      centred([&] { text_line(more, ImGui::GetColorU32(ImGuiCol_Text), nullptr, ImGui::GetCursorPosX() + mw); }, mw);
    }
    ImGui::Dummy(ImVec2(0, 12));
    std::string retry = tr("request.retry"), sign = tr("cloud.signin_button");
    // Has to add up to exactly what is drawn below, or the row sits off centre: buttons of 80 and
    // 60 with a spacing of 8 give 148.
    float bw = button_width(sign) + (signed_in ? button_width(retry) + ImGui::GetStyle().ItemSpacing.x : 0);
    centred([&] {
      if (signed_in) {
        if (button(retry, "signin_retry")) set(slot, K::Retry);
        ImGui::SameLine();
      }
      if (button(sign, "signin")) set(slot, K::SignIn);
    }, bw);
    float used = ImGui::GetCursorPosY() - top;
    // Pads a short card to the minimum height: 110 used adds 40, while a taller card is left as it
    // is.
    if (used < min_h) ImGui::Dummy(ImVec2(0, min_h - used));
  });
}

// Stands in for the tabs until a first status has arrived. The banner is not drawn in that state,
// so the error and its Retry have to appear here.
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
      // Leaves only the card's body, so the card itself is still closed properly.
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

// Shows one message at a time: an error hides a warning, and a warning hides a notice. Only an
// error offers Retry, and a notice has no buttons at all.
void banner(const RequestTab& tab, ActionSlot& slot, const Look& look) {
  struct B {
    // Points into the tab's own strings. They stay in place while drawing because clicks only fill
    // the slot, which is carried out after the whole page is drawn.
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
    // The text wraps early enough to leave the buttons room on its line. With 500 available and
    // buttons of 70 and 80, each with a gap of 8, the text gets 334; it never gets less than 120.
    float buttons = (b->retry ? button_width(tr("request.retry")) + 8 : 0) +
                    (b->dismiss ? button_width(tr("common.dismiss")) + 8 : 0);
    float wrap = std::max(120.0f, ImGui::GetContentRegionAvail().x - buttons);
    // Grouped so that the wrapped text counts as one item for the hover line and for the SameLine
    // calls that follow.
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
      // The same action dismisses an error and a warning.
      if (button(tr("common.dismiss"), "banner_dismiss")) set(slot, K::DismissError);
    }
  });
  ImGui::Dummy(ImVec2(0, 6));
}

void send_request_menu(bool enabled, const std::vector<std::pair<std::string, std::string>>& active, ActionSlot& slot) {
  // Without an active portal there is nothing to send a request for, so the button is disabled
  // rather than opening an empty menu.
  const bool usable = enabled && !active.empty();
  // The kit's button, as high as "New portal" beside it.
  if (button(tr("request.send_request"), "send_request", usable)) ImGui::OpenPopup("##send_request_menu");
  hover_line(tr("request.send_request_note"));
  if (ImGui::BeginPopup("##send_request_menu")) {
    // The entry's id comes from the token, so two portals with the same name remain separate
    // entries.
    for (const auto& [token, name] : active)
      if (menu_entry(name, "send_" + token)) set(slot, K::SendRequest, token);
    ImGui::EndPopup();
  }
}

void portals_tab(RequestTab& tab, const RequestEnv& env, ActionSlot& slot, const Look& look) {
  const bool busy = is_busy(tab);
  // usable_here also covers the disabled block that request_main_panel opens around the page while
  // a dialog is up.
  if (button(tr("request.new_portal"), "new_portal", !busy && usable_here())) set(slot, K::NewPortal);
  ImGui::SameLine();
  // Rebuilt each frame against the current time, so the menu follows a portal's change of state
  // without a new listing.
  std::vector<std::pair<std::string, std::string>> active;
  for (const auto& p : tab.portals)
    if (portal_active(p, env.unix_now)) active.emplace_back(p.token, p.name);
  send_request_menu(!busy, active, slot);
  // From the right edge leftwards: refresh, "Show deleted", the busy indicator.
  std::string show = tr("request.show_deleted");
  const ImGuiStyle& st = ImGui::GetStyle();
  // The right-hand group is placed by its total width, so these sums must follow what is drawn
  // below, including the spinner size of 14 in listing_indicator. A new control there needs its
  // width added here.
  float check_w = ImGui::GetFrameHeight() + st.ItemInnerSpacing.x + text_w(show);
  float busy_w = tab.portals_busy ? 14 + st.ItemSpacing.x + text_w(tr("s3.listing")) + st.ItemSpacing.x : 0;
  same_line_right(busy_w + check_w + st.ItemSpacing.x + refresh_width() + 2);
  if (tab.portals_busy) {
    listing_indicator();
    ImGui::SameLine();
  }
  // The checkbox works on a copy. The tab's own flag is left to the action, so the rows below
  // still follow the old setting in this frame.
  bool shown = tab.show_deleted;
  if (setting_checkbox(show, shown, "show_deleted")) set(slot, K::ToggleShowDeleted);
  ImGui::SameLine();
  refresh_button(!busy, slot);
  secondary_line(tr("request.send_request_note"));
  // ImGui does not show what follows the two hash signs; it only goes into the item's id.
  std::string not_yet = tr("request.not_yet_title") + "##not_yet";
  ImGui::PushStyleColor(ImGuiCol_Header, IM_COL32(0, 0, 0, 0));
  bool open_section = ImGui::CollapsingHeader(not_yet.c_str());
  ImGui::PopStyleColor();
  note_last_item(ItemKind::Button, not_yet);
  if (open_section) secondary_line(tr("request.not_yet_body"));
  ImGui::Dummy(ImVec2(0, 6));
  // The loaded flag keeps the empty card from claiming there are no portals before a listing has
  // come back. A list holding only deleted portals does not count as empty: it shows the table
  // with no rows.
  if (tab.portals_loaded && tab.portals.empty()) {
    ImGui::Dummy(ImVec2(0, 24));
    card(24, [&] {
      std::string title = tr("request.empty_title"), body = tr("request.empty_body");
      float w = ImGui::GetContentRegionAvail().x;
      // The width is an estimate: measured in the current font and widened by 1.35 for the
      // heading, so 200 becomes 270.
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
  // Worked out once, outside the scrolling child, and shared by the header and the rows so that
  // their columns line up.
  const float name_w = portal_name_width(ImGui::GetContentRegionAvail().x);
  portal_header_row(name_w);
  ImGui::Separator();
  // Leaves 12 below the list but never goes under 180: 600 available gives 588, and 150 gives 180.
  float h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  ImGui::BeginChild("portal_rows", ImVec2(0, h), false, ImGuiWindowFlags_HorizontalScrollbar);
  // Counts drawn rows only, so the striping still alternates when deleted portals are skipped.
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
  // As with the portals, an empty list means no packages only once a listing has been loaded.
  if (tab.packages_loaded && tab.packages.empty()) {
    ImGui::Dummy(ImVec2(0, 24));
    card(24, [&] {
      std::string t = tr("request.pkg_none");
      centred([&] { text_in(t, look.weak); }, text_w(t));
    });
    return;
  }
  const PackageColumns cols = package_columns();
  // The optional width of the columns is taken off first, so the sender column gives way to them
  // until it reaches its minimum.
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

}  // namespace request_parts

using namespace request_parts;

// The name column takes what the fixed columns leave. At the minimum the row can be wider than the
// panel, which is why the row lists scroll horizontally.
float portal_name_width(float available) { return std::max(available - kPortalFixed - 24, 160.0f); }
float package_sender_width(float available) { return std::max(available - kPackageFixed - 24, 150.0f); }

// Decides what the page may show, in this order: the sign-in card, the connecting or failure card,
// the locked card for a plan of tier 0, and then the tabs. The later steps rely on the earlier
// ones, since the plan can be read only once there is a status.
void request_main_panel(RequestTab& tab, const RequestEnv& env, ActionSlot& slot, bool signed_in, bool dark_mode) {
  Look look(dark_mode);
  // Kept in a constant so that BeginDisabled and EndDisabled are paired by the same answer.
  const bool modal = tab.dialog || tab.picker || tab.delete_confirm_portal || tab.delete_confirm_package;
  if (modal) ImGui::BeginDisabled();
  // The wide spacing is meant for the two tabs only and is popped before the body is drawn.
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

// Runs one frame of the page: finished results are applied first, due loads started next, then
// everything is drawn, and the clicked action is carried out last. Drawing code only records
// clicks in the slot, so a new control should do the same.
RequestFrame request_tab_ui(RequestTab& tab, const RequestEnv& env, bool signed_in, bool dark_mode) {
  RequestFrame out;
  apply_request_results(tab);
  request_auto_load(tab, env, signed_in);
  out.repaint = request_repaint_delay(tab, signed_in);
  // Cleared before drawing, so the count leaves the tab's label in the first frame that shows the
  // packages, and packages arriving while the tab is open are not counted as new.
  if (tab.packages_tab && !tab.new_package_ids.empty()) tab.new_package_ids.clear();
  ActionSlot slot;
  request_main_panel(tab, env, slot, signed_in, dark_mode);
  Look look(dark_mode);

  if (tab.dialog) {
    const bool editing = tab.dialog->edited_portal.has_value();
    bool open = true, pick = false;
    // Focus is requested for one frame only. Without the reset below, the field would take the
    // focus back in every frame.
    bool first = tab.focus_target == FocusTarget::PortalDialog;
    page_window("portal_dialog", tr(editing ? "request.dialog_edit_title" : "request.dialog_new_title"), open, [&] {
      portal_dialog_body(tab.picker.has_value(), *tab.dialog, first, pick, editing, slot, look);
    });
    if (first) tab.focus_target = FocusTarget::None;
    if (pick) set(slot, K::OpenPicker);
    // Closing the window does not clear the dialog here; it becomes an action like any other
    // click, and the state is changed in one place.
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
    // Refers into the tab, which holds because nothing resets the pending package before the
    // action at the end of the frame.
    const Package& p = *tab.delete_confirm_package;
    std::string title = tr_fill("request.pkg_delete_title", "Delete package “{name}”?", {{"name", package_display_name(p)}});
    // Says what happens to the files: a folder that will go is named with a warning, a path whose
    // folder stays gets the record-only text, and a package without a path gets no extra line.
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
  // Must stay after all the drawing: an action may change the dialogs and lists that the code
  // above holds references to.
  if (slot) carry_out_request_action(tab, env, *slot, out.nav);
  return out;
}

bool activity_has_request_section(const std::vector<Package>& packages) {
  return std::any_of(packages.begin(), packages.end(), [](const Package& p) { return p.status == PackageStatus::Complete; });
}

// Reports clicks through its arguments: open_page is only ever set to true, so the caller has to
// start it as false, and paths is appended to.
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
    // Only complete packages count towards the limit. With seven complete ones, five are drawn and
    // the loop ends at the sixth.
    if (++shown > 5) break;
    // Every row's button has the id "open"; the package id around it keeps them apart.
    ImGui::PushID(p.id.c_str());
    std::string who = package_sender(p) + " \u2014 " + package_label(p);
    // The name gets 45 percent of the remaining width, at least 120: 800 gives 360, while 200
    // would give 90 and is raised to 120.
    text_in(fitted(who, std::max(120.0f, ImGui::GetContentRegionAvail().x * 0.45f)), ImGui::GetColorU32(ImGuiCol_Text));
    ImGui::SameLine();
    text_in(tr_fill("request.notif_body", "{n} files, {size}",
                    {{"n", std::to_string(p.files)}, {"size", format_byte_count(p.bytes)}}),
            weak);
    ImGui::SameLine();
    // A package without a completion time shows when it was created.
    text_in(format_unix_datetime(p.completed_at.value_or(p.created_at)), weak);
    if (p.path && !p.path->empty()) {
      ImGui::SameLine();
      if (small_button(tr("request.pkg_open"), "open")) paths.push_back(*p.path);
    }
    ImGui::PopID();
  }
}

}  // namespace kavri::gui
