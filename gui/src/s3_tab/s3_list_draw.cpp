// The integrations column, the connection header and panels, and the Activity storage card.
#include <algorithm>

#include "i18n/i18n.hpp"
#include "kavri/window/peer_text.hpp"
#include "kit/framed_box.hpp"
#include "kit/theme.hpp"
#include "kit/row_controls.hpp"
#include "s3_tab/s3_draw_util.hpp"
#include "s3_tab/failure_words.hpp"
#include "s3_tab/s3_look.hpp"
#include "s3_tab/s3_page.hpp"

namespace kavri::gui {

using namespace s3draw;

namespace {

ImU32 brand_u32(BrandRgb c, float k) {
  return rgb(static_cast<int>(c.r * k), static_cast<int>(c.g * k), static_cast<int>(c.b * k), static_cast<int>(255 * k));
}

// An unset id matches nothing, not even an integration whose own id is empty, so callers need no
// check of their own.
bool id_is(const std::optional<std::string>& a, const std::string& id) { return a && *a == id; }

// The page is idle: no busy flag and no transfer.
bool page_idle(const S3TabState& st) {
  // Only running transfers count here; the ended ones are kept apart in st.ended and do not hold
  // up an edit or a removal.
  return !st.connecting && !st.listing_busy && !st.speedtest_busy && !st.autotune_busy && !st.bucket_busy &&
         !st.op_busy && !st.checking_destination && st.transfers.empty();
}

// A 34 x 34 provider badge with its kind icon and, when connected or connecting, its status dot.
void provider_badge(const ProviderLook& look, bool connected, bool connecting) {
  // Read before the button below is submitted, because that moves the cursor on.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves the badge's square as an item, so that the caller's SameLine puts the text button
  // beside it. Its click is ignored.
  ImGui::InvisibleButton("##badge", ImVec2(34, 34));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 q(p.x + 34, p.y + 34);
  dl->AddRectFilled(p, q, brand_u32(look.colour, 0.16f), 8);
  dl->AddRect(p, q, brand_u32(look.colour, 0.5f), 8, 0, 1);
  // The centre is the origin of the icon's points, which are added to it unscaled.
  const ImVec2 c(p.x + 17, p.y + 17);
  const ImU32 stroke = rgb(look.colour.r, look.colour.g, look.colour.b);
  // The points are indexed by shape type without a length check: kind_icon must give a Line or a
  // RoundedRect two points and a Circle one.
  for (const IconShape& s : kind_icon(look.kind)) {
    switch (s.type) {
      case IconShape::Type::Polyline:
      case IconShape::Type::ClosedPolyline: {
        std::vector<ImVec2> pts;
        for (auto [x, y] : s.points) pts.emplace_back(c.x + x, c.y + y);
        dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), stroke,
                        s.type == IconShape::Type::ClosedPolyline ? ImDrawFlags_Closed : ImDrawFlags_None, 1.5f);
        break;
      }
      case IconShape::Type::Line:
        dl->AddLine(ImVec2(c.x + s.points[0].first, c.y + s.points[0].second),
                    ImVec2(c.x + s.points[1].first, c.y + s.points[1].second), stroke, 1.5f);
        break;
      case IconShape::Type::Circle:
        // Zero segments lets ImGui choose the count from the radius.
        dl->AddCircle(ImVec2(c.x + s.points[0].first, c.y + s.points[0].second), s.radius, stroke, 0, 1.5f);
        break;
      case IconShape::Type::RoundedRect:
        dl->AddRect(ImVec2(c.x + s.points[0].first, c.y + s.points[0].second),
                    ImVec2(c.x + s.points[1].first, c.y + s.points[1].second), stroke, s.radius, 0, 1.5f);
        break;
    }
  }
  if (connected || connecting) {
    const ImVec2 dot(q.x - 2, q.y - 2);
    // The larger disc in the window's background colour leaves a ring 1.8 points wide that
    // separates the dot from the badge's edge.
    dl->AddCircleFilled(dot, 6, ImGui::GetColorU32(ImGuiCol_WindowBg));
    // Connected wins when both flags are set.
    dl->AddCircleFilled(dot, 4.2f, connected ? kConnectedColour : kWarnColour);
  }
}

// A row is drawn selected while it is the selected integration, unless the editor is open for
// another one (a new integration, or another's edit): the list then marks none.
bool shown_selected(const S3TabState& st, const Profile& p) {
  if (!id_is(st.selected_id, p.id)) return false;
  return !st.editor || id_is(st.editor->editing_id, p.id);
}

// Draws the badge and, 4 points to its right, a 170 x 42 button without visible text, over which
// the two lines are painted by hand. A click only fills the slot; the selection itself changes
// when the page applies the action at the end of its frame.
void draw_integration_row(const S3TabState& st, std::size_t index, S3ActionSlot& slot) {
  const Profile& p = st.profiles[index];
  const bool selected = shown_selected(st, p);
  const ProviderLook look = provider_look(p.provider_id);
  // Each row's badge button has the same "##badge" name, so the index on the ID stack is what
  // keeps their ImGui IDs apart.
  ImGui::PushID(static_cast<int>(index));
  provider_badge(look, id_is(st.connected_id, p.id), id_is(st.connecting_id, p.id));
  ImGui::SameLine(0, 4);
  const std::string second = look.label + " \u00b7 " + p.bucket;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The button is 8 points taller than the badge, so it starts 4 points higher to line up their
  // centres.
  const float y = at.y + (34 - 42) / 2.0f;
  ImGui::SetCursorScreenPos(ImVec2(at.x, y));
  const std::string id = "##s3_row_" + std::to_string(index);
  ImGui::PushStyleColor(ImGuiCol_Button, selected ? selection_fill() : IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const bool clicked = ImGui::Button(id.c_str(), ImVec2(170, 42));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  // The button's own label is hidden behind "##", so the name is noted here, as enabled only while
  // a click would be acted on (no editor open).
  window::note_last_item(window::ItemKind::Button, p.name, !st.editor.has_value());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 bmin = ImGui::GetItemRectMin();
  const float lh = ImGui::GetTextLineHeight();
  // Centres two text lines and the 2-point gap between them in the button: with 16-point lines,
  // (42 - 32 - 2) / 2 puts the first one 4 points down.
  const float top = bmin.y + (42 - 2 * lh - 2) / 2;
  // The clip is intersected with the current one, so a row scrolled partly out of the list does
  // not paint its text outside it.
  ImGui::PushClipRect(bmin, ImVec2(bmin.x + 170, bmin.y + 42), true);
  // The second line ends with the bucket, which tells integrations of one provider apart: it
  // is cut in the middle, never at its end, and the whole line is on hover.
  auto centred = [&](const std::string& full, float ty, ImU32 col, bool middle = false) {
    // 162 is the button's 170 less 4 points on either side, the same margin that the position
    // below keeps.
    const std::string t = middle ? window::elide_middle_to_width(full, *ImGui::GetFont(), ImGui::GetFontSize(), 162)
                                 : window::elide_to_width(full, *ImGui::GetFont(), ImGui::GetFontSize(), 162);
    const float tw = ImGui::CalcTextSize(t.c_str()).x;
    dl->AddText(ImVec2(bmin.x + std::max(4.0f, (170 - tw) / 2), ty), col, t.c_str());
  };
  // On the selection fill both lines take the selection stroke (the text colour is near 2.6:1 on
  // the light theme's blue), the second one a little weaker.
  const ImU32 on_fill = selection_stroke_u32();
  centred(p.name, top, selected ? on_fill : ImGui::GetColorU32(ImGuiCol_Text));
  // Replaces only the alpha bits of the stroke colour, with 230 of 255; its colour channels stay
  // as they are.
  centred(second, top + lh + 2, selected ? (on_fill & ~IM_COL32_A_MASK) | (230u << IM_COL32_A_SHIFT) : weak_text_colour(), true);
  ImGui::PopClipRect();
  // The lines went straight to the draw list and made no items, so the last item is still the
  // button, for this note and for the hover text.
  window::note_last_item(window::ItemKind::Text, second);
  hover_line(p.name + "\n" + second);
  // While the editor is open a click is dropped, so the selection cannot move away from under
  // unsaved input.
  if (clicked && !st.editor) slot = s3act::SelectIntegration{index};
  ImGui::PopID();
}

void draw_integrations_header(S3TabState& st) {
  ImGui::AlignTextToFramePadding();
  strong(tr("s3.integrations"));
  ImGui::SameLine();
  const std::string b = "\u2039";
  const float bw = ImGui::CalcTextSize(b.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  // Moves the collapse button to the right edge; the maximum keeps it from sliding back over the
  // title when the column is too narrow.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - bw - 4));
  // Folding the column is plain view state, so it is set at once and does not use up the frame's
  // one action.
  if (small_button(b, "s3_collapse")) st.sidebar_collapsed = true;
}

void collapse_list_button(S3TabState& st) {
  // At 26 points wide the button fits the 30-point column that the page leaves when the list is
  // folded.
  if (sized_button("\u203a", "s3_expand", ImVec2(26, 30), true)) st.sidebar_collapsed = false;
  hover_line(tr("s3.integrations"));
}

void draw_connection_title(const Profile& p) {
  ImGui::BeginGroup();
  heading(p.name);
  weak(provider_look(p.provider_id).label + " \u00b7 " + p.bucket);
  ImGui::EndGroup();
}

void draw_integration_menu(const S3TabState& st, std::size_t index, S3ActionSlot& slot) {
  // Both entries are disabled together unless the whole page is idle, even when the running work
  // belongs to another integration; the reason is passed along with them.
  const bool idle = page_idle(st);
  const std::string why = tr_or("s3.finish_transfers_first", "Finish or cancel active transfers before changing this integration.");
  if (menu_item(tr("common.edit"), "s3_edit", idle, std::nullopt, why)) slot = s3act::EditIntegration{index};
  separator(6);
  if (menu_item(tr_or("s3.remove_integration", "Remove"), "s3_remove", idle, error_colour(), why))
    slot = s3act::AskRemoveIntegration{index};
}

// The header row: the title on the left; the menu and the connection button at the right end.
void draw_connection_header(const S3TabState& st, std::size_t index, S3ActionSlot& slot) {
  const Profile& p = st.profiles[index];
  // The title is drawn first and its top and bottom measured, so the buttons can be centred
  // against its real height.
  const float top = ImGui::GetCursorPosY();
  draw_connection_title(p);
  const float bottom = ImGui::GetCursorPosY();
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float pad = ImGui::GetStyle().FramePadding.x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const bool connected = id_is(st.connected_id, p.id);
  // Connected takes precedence, so the row shows one set of controls even if both ids name this
  // integration.
  const bool connecting = !connected && id_is(st.connecting_id, p.id);
  // Laid out right to left: the menu button rightmost, then the connection controls.
  const std::string more = "\u2022\u2022\u2022";
  // The widths are worked out before anything is drawn, as text plus padding on both sides,
  // because the block's left edge depends on their sum.
  const float more_w = ImGui::CalcTextSize(more.c_str()).x + 2 * pad;
  std::string main_label;
  if (connected) main_label = tr("common.disconnect");
  else if (connecting) main_label = tr("common.cancel");
  else main_label = tr("common.connect");
  const float main_w = ImGui::CalcTextSize(main_label.c_str()).x + 2 * pad;
  float extra = 0;
  const std::string connecting_text = tr("s3.connecting");
  // Mirrors what the connecting branch draws before its button: a 16-point spinner, a gap, the
  // text and another gap. A change there has to be made here too, or the block no longer ends at
  // the right edge.
  if (connecting) extra = 16 + spacing + ImGui::CalcTextSize(connecting_text.c_str()).x + spacing;
  const float block_h = ImGui::GetFrameHeight();
  // With a title 40 points high and buttons of 24 the block starts 8 points down; a title lower
  // than the buttons leaves it at the top.
  const float y = top + std::max(0.0f, (bottom - top - block_h) / 2);
  ImGui::SetCursorPos(ImVec2(right - more_w - spacing - main_w - extra, y));
  if (connecting) {
    spinner(16);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    weak(connecting_text);
    ImGui::SameLine();
    // Giving up an attempt under way sends the same action as closing a finished connection.
    if (sized_button(main_label, "s3_conn_cancel", ImVec2(0, 0), true)) slot = s3act::Disconnect{};
  } else if (connected) {
    // Disconnecting is held back while op_busy is set; cancelling an attempt above is not.
    if (filled_button(main_label, "s3_disconnect", kDisconnectFill, ImVec2(0, 0), !st.op_busy, 6))
      slot = s3act::Disconnect{};
  } else {
    if (filled_button(main_label, "s3_connect", selection_fill(), ImVec2(0, 0), true, 6))
      slot = s3act::Connect{index};
  }
  ImGui::SameLine();
  more_actions_button("s3_integration", true, tr("common.more_actions"),
                      [&] { draw_integration_menu(st, index, slot); });
  // Continues below whichever reaches lower, the title or the buttons, since the cursor was moved
  // back up for them.
  ImGui::SetCursorPosY(std::max(bottom, y + block_h + ImGui::GetStyle().ItemSpacing.y));
}

void panel_card(const std::function<void()>& body) {
  BoxStyle s;
  s.margin = 18;
  s.radius = 8;
  s.fill = ImGui::GetColorU32(ImGuiCol_WindowBg);
  s.stroke = ImGui::GetColorU32(ImGuiCol_Border);
  s.shadow = true;
  framed_box(s, body);
}

void draw_switching_panel(S3ActionSlot& slot) {
  spinner(18);
  ImGui::SameLine();
  strong(tr_or("s3.switching_connection", "Opening this storage connection\u2026"));
  weak_wrapped(tr_or("s3.switching_connection_hint", "File actions are unavailable until the connection is ready."));
  space(8);
  if (plain_button(tr("common.cancel"), "s3_switch_cancel")) slot = s3act::Disconnect{};
}

void draw_info_rows(const InfoRows& rows) {
  // EndTable may be called only when BeginTable returned true, so it stays inside this block.
  if (ImGui::BeginTable("##s3_info_rows", 2, ImGuiTableFlags_SizingFixedFit)) {
    for (const auto& [label, value] : rows) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      weak(label);
      ImGui::TableSetColumnIndex(1);
      strong(value);
    }
    ImGui::EndTable();
  }
}

void draw_connection_summary(const Profile& p) {
  strong(tr_or("s3.connection_not_active", "Not connected"));
  space(8);
  const InfoRows rows = connection_summary_rows(p);
  // No rows means that endpoint, bucket, region and prefix are all blank, so a hint takes the
  // table's place.
  if (rows.empty()) {
    weak_wrapped(tr_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."));
    return;
  }
  // Pushed before the table begins, because ImGui takes the cell padding from the style as it lays
  // the table out.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 3));
  draw_info_rows(rows);
  ImGui::PopStyleVar();
}

void draw_no_selection() {
  space(48);
  auto centred = [](const std::string& t, bool head) {
    // CalcTextSize measures with the current font, so the heading font has to be active for the
    // width to match what heading draws. Without a heading font the current one is used.
    if (head && text_styles().heading) ImGui::PushFont(text_styles().heading);
    const float w = ImGui::CalcTextSize(t.c_str()).x;
    if (head && text_styles().heading) ImGui::PopFont();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetWindowContentRegionMax().x - w) / 2));
    if (head) heading(t);
    else weak(t);
  };
  centred(tr_or("s3.no_selection", "Select an integration"), true);
  centred(tr_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."), false);
}

}  // namespace

// Folded, the column holds just the expand button. Otherwise the header comes first, then one of
// three bodies: a loading row, a hint for an empty list, or the scrolling cards. Loading is tested
// before emptiness, so a list not read yet is not reported as having no integrations.
void draw_integrations_column(S3TabState& st, S3ActionSlot& slot) {
  if (st.sidebar_collapsed) {
    collapse_list_button(st);
    return;
  }
  draw_integrations_header(st);
  space(8);
  if (st.profiles_loading) {
    loading_row(tr("contacts.loading"));
    return;
  }
  if (st.profiles.empty()) {
    weak_wrapped(tr("s3.empty_integrations"));
    return;
  }
  ImGui::BeginChild("##s3_integrations_scroll", ImVec2(0, std::max(64.0f, ImGui::GetContentRegionAvail().y)), false, 0);
  for (std::size_t i = 0; i < st.profiles.size(); ++i) {
    const bool selected = shown_selected(st, st.profiles[i]);
    // The card: 8 points left (4 right, so that the badge and the 170-point text button fit the
    // 220-point column), 7 top and bottom, corners 6, filled when selected.
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The card's height is known only once its row is drawn, yet its fill must lie beneath. The
    // row therefore goes to channel 1 first and the fill to channel 0 afterwards; the merge puts
    // channel 0 underneath.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(a.x + 8, a.y + 7));
    ImGui::BeginGroup();
    draw_integration_row(st, i, slot);
    ImGui::EndGroup();
    // The group makes the whole row one item, so this is the bottom of its tallest part plus the 7
    // points of padding.
    const float bottom = ImGui::GetItemRectMax().y + 7;
    dl->ChannelsSetCurrent(0);
    if (selected) dl->AddRectFilled(a, ImVec2(a.x + w, bottom), selection_fill(), 6);
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(a.x, bottom));
    // Adds the 2-point gap between cards as a real item, so the scroll area counts the card's
    // padding in its height.
    ImGui::Dummy(ImVec2(w, 2));
  }
  ImGui::EndChild();
}

// Returns true only when the selected integration is the connected one and a backend is active,
// with just the header drawn. On false it has drawn a panel or the hint instead, or nothing while
// the list is being read.
bool draw_storage_browser_top(S3TabState& st, S3ActionSlot& slot) {
  std::optional<std::size_t> index;
  if (st.selected_id)
    for (std::size_t i = 0; i < st.profiles.size(); ++i)
      if (st.profiles[i].id == *st.selected_id) index = i;
  // The position is looked up from the id in every frame, as actions carry an index into the
  // current list. An id no longer in the list counts as no selection.
  if (!index) {
    // While the list is read the left column says so; there is nothing to choose yet.
    if (!st.profiles_loading) draw_no_selection();
    return false;
  }
  const Profile p = st.profiles[*index];
  draw_connection_header(st, *index, slot);
  space(8);
  if (id_is(st.connected_id, p.id) && active_backend(st)) return true;
  if (id_is(st.connecting_id, p.id)) {
    panel_card([&] { draw_switching_panel(slot); });
  } else {
    panel_card([&] { draw_connection_summary(p); });
  }
  return false;
}

void draw_activity_storage_card(S3TabState& st, SteadyTime now) {
  if (st.transfers.empty()) return;
  strong(tr("nav.connections"));
  // The card takes no action slot, so a cancel is applied to the state directly, once the drawing
  // has finished with the transfers.
  const auto cancel = draw_transfer_progress(st.transfers, now);
  if (!cancel) return;
  end_transfer(st, *cancel, true, cancelled_words());
  st.status_line = tr("s3.canceled");
}

}  // namespace kavri::gui
