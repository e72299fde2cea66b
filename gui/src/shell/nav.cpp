/*
 * Draws the navigation sidebar and turns clicks in it into page or overlay changes. Plain
 * functions work out what to show (the entries, unread sum, avatar and glyphs) from values handed
 * to them; the drawing code collects those values from the App each frame, paints the rows and
 * passes a click to nav_activate. The sidebar runs before the central panel, so a click here
 * already decides what that panel draws in the same frame. A page asked for while the Storages
 * page is asking about unsaved changes is remembered in the list's window storage and opened, or
 * dropped, once the question is answered.
 */
#include "shell/nav.hpp"
#include "account/account_tasks.hpp"
#include "cloud_tab/cloud_state.hpp"

#include "account/account_views.hpp"

#include <imgui_internal.h>

#include <chrono>
#include <cstring>

#include "i18n/i18n.hpp"
#include "kavri/window/fonts.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"
#include "format/format.hpp"
#include "shell/app.hpp"
#include "shell/hosts.hpp"
#include "shell/app_icon.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {
constexpr Rgb kNeutralAvatar{120, 120, 120};

bool no_overlay(const Overlays& o) { return !o.any(); }
}  // namespace

// Builds the list in its display order. An overlay covers the page, so page entries count as
// selected only while no overlay is open: with Send as the page and Activity open, only Activity
// is marked. The dot goes to the entry of the session's page, and only while that session is busy.
// The flag after the glyph puts a gap above the entry, which splits the list into groups.
std::vector<NavEntry> nav_entries(const NavInputs& in) {
  const Overlays& o = in.overlays;
  bool plain = no_overlay(o);
  auto dot_for = [&](Page p) { return in.session_busy && in.session_page == p; };
  std::vector<NavEntry> v;
  if (in.show_start_page) v.push_back({NavTarget::Start, "nav.start", "\u2302", false, o.start});
  v.push_back({NavTarget::Contacts, "nav.contacts", "\U0001F465", false, o.contacts, in.contacts_unread});
  v.push_back({NavTarget::Send, "lan.send", "\u2B06", true, plain && in.page == Page::Send, 0, dot_for(Page::Send)});
  v.push_back({NavTarget::Receive, "lan.receive", "\u2B07", false, plain && in.page == Page::Receive, in.unseen_offers,
               dot_for(Page::Receive)});
  v.push_back({NavTarget::Requests, "request.title", "\U0001F4E5", false, plain && in.page == Page::Requests,
               in.unseen_packages});
  v.push_back({NavTarget::Cloud, "cloud.title", "\u2601", true, plain && in.page == Page::Cloud});
  v.push_back({NavTarget::Storages, "nav.connections", "\U0001F4E6", false, plain && in.page == Page::Storages});
  v.push_back({NavTarget::Activity, "nav.activity", "\u2195", true, o.activity});
  v.push_back({NavTarget::SpeedTest, "nav.speedtest", "\u26A1", false, o.speed_test});
  return v;
}

NavEntry settings_entry(const Overlays& o) {
  return {NavTarget::Settings, "settings.title", "\u2699", false, o.settings};
}

// Sums the unread counts of chats that are not muted; a chat without a muted preference counts as
// not muted. Unread 3 with no preference, 2 muted and 1 explicitly unmuted give 4.
std::uint64_t contacts_unread(std::span<const ChatUnread> chats) {
  std::uint64_t n = 0;
  for (const auto& c : chats)
    if (!c.muted.value_or(false)) n += c.unread;
  return n;
}

// Carries out the actions in their given order. The vector is taken by value so that each folder
// path can be moved out of it.
void open_cloud_actions(App& app, std::vector<CloudNavAction> actions) {
  for (auto& a : actions) {
    if (std::holds_alternative<CloudNavSignIn>(a)) {
      app.hosts->account.start_sign_in();
      continue;
    }
    // When Cloud is already the page, closing the overlays is enough to bring it into view, and
    // set_page is not called again.
    if (app.nav.page != Page::Cloud)
      app.set_page(Page::Cloud);
    else
      app.nav.overlays.close_all();
    const std::string url = app.settings.signal;
    open_cloud_folder(app.cloud, app.rt.handle(), url, std::move(std::get<CloudNavOpenFolder>(a).path));
  }
}

// The single place where a navigation target becomes a state change: five targets open as the only
// overlay, the other five go through App::set_page. A new target needs a case here, or clicking it
// does nothing.
void nav_activate(App& app, NavTarget t) {
  Overlays& o = app.nav.overlays;
  switch (t) {
    case NavTarget::Start: o.open_only(Overlay::Start); return;
    case NavTarget::Contacts: o.open_only(Overlay::Contacts); return;
    case NavTarget::Activity: o.open_only(Overlay::Activity); return;
    case NavTarget::SpeedTest: o.open_only(Overlay::SpeedTest); return;
    case NavTarget::Settings: o.open_only(Overlay::Settings); return;
    case NavTarget::Send: app.set_page(Page::Send); return;
    case NavTarget::Receive: app.set_page(Page::Receive); return;
    case NavTarget::Requests: app.set_page(Page::Requests); return;
    case NavTarget::Cloud: app.set_page(Page::Cloud); return;
    case NavTarget::Storages: app.set_page(Page::Storages); return;
  }
}

// The reverse of nav_activate: what is in view now. Overlays are tested before the page because
// they cover it; should several flags be set, the order of the tests decides, Start first and
// Contacts last.
NavTarget shown_target(const Navigation& nav) {
  const Overlays& o = nav.overlays;
  if (o.start) return NavTarget::Start;
  if (o.settings) return NavTarget::Settings;
  if (o.activity) return NavTarget::Activity;
  if (o.speed_test) return NavTarget::SpeedTest;
  if (o.contacts) return NavTarget::Contacts;
  switch (nav.page) {
    case Page::Send: return NavTarget::Send;
    case Page::Receive: return NavTarget::Receive;
    case Page::Cloud: return NavTarget::Cloud;
    case Page::Storages: return NavTarget::Storages;
    case Page::Requests: return NavTarget::Requests;
  }
  // Reached only by a page value outside the cases above.
  return NavTarget::Send;
}

// Swaps three emoji for simpler symbols at drawing time, comparing the UTF-8 text and not the
// pointer. Other icons come back as the same pointer, so the result lives only as long as the
// argument.
const char* nav_icon_glyph(const char* icon) {
  if (std::strcmp(icon, "\U0001F465") == 0) return "\u2687";  // two figures: a circle with two dots
  if (std::strcmp(icon, "\U0001F4E5") == 0) return "\u2709";  // an inbox: an envelope
  if (std::strcmp(icon, "\U0001F4E6") == 0) return "\u26C1";  // a package: a stack
  return icon;
}

// An account line wins over a sign-in in progress, which wins over the signed-out look. The tag
// replaces only the row's text; initials and colour still come from the account line, and without
// a line the tag is ignored.
AvatarView avatar_for(std::optional<std::string_view> line, bool busy, std::optional<std::string_view> my_tag) {
  AvatarView v;
  if (line) {
    v.text = initials(*line);
    v.colour = avatar_colour(*line);
    v.row_text = std::string(*line);
    if (my_tag) v.row_text = "@" + std::string(*my_tag);
  } else if (busy) {
    v.text = "\u2026";
    v.colour = kNeutralAvatar;
    v.row_text = tr("settings.signing_in");
  } else {
    v.text = "?";
    v.colour = kNeutralAvatar;
    v.row_text = tr("settings.not_signed_in");
  }
  return v;
}

// Splits at the first " <": "Ann <ann>" has it at 3, so the name is "Ann" and the rest, from 5 on,
// is "ann>", which loses its closing bracket. A line without " <" gives nullopt; a missing closing
// bracket is accepted.
std::optional<IdentitySplit> split_account_line(std::string_view line) {
  auto pos = line.find(" <");
  if (pos == std::string_view::npos) return std::nullopt;
  IdentitySplit s{std::string(line.substr(0, pos)), std::string(line.substr(pos + 2))};
  while (!s.email.empty() && s.email.back() == '>') s.email.pop_back();
  return s;
}

namespace {

ImFont* body_font() { return text_styles().body ? text_styles().body : ImGui::GetFont(); }

// Paints straight into the draw list: the layout cursor does not move and no item is made, so the
// caller must reserve the space itself.
void text_at(float size, ImVec2 pos, ImU32 col, std::string_view t) {
  ImGui::GetWindowDrawList()->AddText(body_font(), size, pos, col, t.data(), t.data() + t.size());
}
ImVec2 size_of(float size, std::string_view t) {
  return body_font()->CalcTextSizeA(size, FLT_MAX, 0, t.data(), t.data() + t.size());
}

// Draws text in the heading font, at `size` pixels when one is given. The scale is worked out
// after the font is pushed, because GetFontSize then reports the heading's size: 22 wanted over 20
// gives 1.1. It is set back to 1 so that later text in the window is not enlarged. The text stays
// the last item, which lets sidebar_content test it for hover and click.
void strong(std::string_view t, float size = 0) {
  if (text_styles().heading) ImGui::PushFont(text_styles().heading);
  if (size > 0) ImGui::SetWindowFontScale(size / ImGui::GetFontSize());
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  if (size > 0) ImGui::SetWindowFontScale(1);
  if (text_styles().heading) ImGui::PopFont();
  window::note_last_item(window::ItemKind::Heading, t);
}

}  // namespace

// One 34 px row: an invisible button takes the mouse, and the fill, icon and label are painted
// over its rectangle. The click is reported when the button goes down, not on release.
Response nav_item(bool collapsed, bool selected, const char* icon, std::string_view label, std::string_view id) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  // Dear ImGui asserts on an invisible button of zero width, hence the minimum of 1.
  float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(w, 34));
  Response r{p, ImVec2(p.x + w, p.y + 34)};
  r.hovered = ImGui::IsItemHovered();
  r.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  window::note_last_item(window::ItemKind::Button, label);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float cy = p.y + 17;
  if (selected) {
    dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(ImGuiCol_Header), 5);
    dl->AddRectFilled(ImVec2(p.x, cy - 8), ImVec2(p.x + 3, cy + 8), accent_colour(), 2);
  } else if (r.hovered) {
    dl->AddRectFilled(r.min, r.max, ImGui::GetColorU32(ImGuiCol_HeaderHovered, 0.5f), 5);
  }
  const char* glyph = nav_icon_glyph(icon);
  // On the selection fill the icon and label take the selection stroke colour (white in both
  // themes): the light theme's dark text would be unreadable on its dark blue.
  ImU32 col = selected ? selection_stroke_u32() : text_colour();
  if (collapsed) {
    ImVec2 s = size_of(17, glyph);
    // Rounded down to whole pixels so that the glyph is not blurred by a fractional position.
    text_at(17, ImVec2(std::floor(p.x + w / 2 - s.x / 2), std::floor(cy - s.y / 2)), col, glyph);
    if (r.hovered) ImGui::SetTooltip("%s", std::string(label).c_str());
  } else {
    ImVec2 s = size_of(15, glyph);
    text_at(15, ImVec2(p.x + 12, std::floor(cy - s.y / 2)), col, glyph);
    ImVec2 ls = size_of(14.5f, label);
    // Keeps a long label inside its row; the `true` intersects with the current clip rectangle, so
    // a row half scrolled out of the list stays cut off there too.
    ImGui::PushClipRect(r.min, r.max, true);
    text_at(14.5f, ImVec2(p.x + 38, std::floor(cy - ls.y / 2)), col, label);
    ImGui::PopClipRect();
  }
  return r;
}

// A click only ever sets the flag and never clears it: the button collapses the sidebar, and the
// icon shown in the collapsed state expands it.
bool sidebar_toggle_button(bool& flag) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##sidebar_toggle", ImVec2(30, 30));
  window::note_last_item(window::ItemKind::Button, "sidebar_toggle");
  bool hovered = ImGui::IsItemHovered();
  bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (hovered) {
    dl->AddRectFilled(p, ImVec2(p.x + 30, p.y + 30), ImGui::GetColorU32(ImGuiCol_ButtonHovered), 5);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  ImVec2 c(p.x + 15, p.y + 15);
  for (float dy : {-5.0f, 0.0f, 5.0f})
    dl->AddLine(ImVec2(c.x - 7.5f, c.y + dy), ImVec2(c.x + 7.5f, c.y + dy), text_colour(), 1.5f);
  if (clicked) flag = true;
  return clicked;
}

namespace {

// True only while the question is really in view: an open overlay hides the Storages page, and the
// question with it.
bool storages_asks_to_discard(const App& app) {
  return app.nav.page == Page::Storages && !app.nav.overlays.any() && app.s3 && app.s3->confirm_discard;
}

// The page asked for while the unsaved-changes question holds the window, kept with the
// toolkit's per-window memory for the frames until the question is answered.
ImGuiID after_discard_key() { return ImGui::GetID("##nav_after_discard"); }
// Means that no page is waiting; GetInt also returns it for a key that was never stored.
constexpr int kNoTarget = -1;

// The key and the storage both belong to the current window, so this and
// open_page_asked_before_discard must run in the same window and at the same ID level, as they do
// inside nav_list. A later click overwrites the earlier target.
void ask_after_discard(NavTarget t) { ImGui::GetStateStorage()->SetInt(after_discard_key(), static_cast<int>(t)); }

// Once the question is answered: "Discard changes" (the editor is gone) opens the page asked
// for; "Keep editing" stays. Called from the sidebar, before the page draws.
void open_page_asked_before_discard(App& app) {
  ImGuiStorage* store = ImGui::GetStateStorage();
  const int asked = store->GetInt(after_discard_key(), kNoTarget);
  if (asked == kNoTarget) return;
  if (storages_asks_to_discard(app)) {
    app.shell.repaint.request_repaint_after(std::chrono::milliseconds(100));  // the answer is seen soon
    return;
  }
  // Cleared before the outcome is looked at, so that "Keep editing" also forgets the request and
  // it cannot fire after some later discard.
  store->SetInt(after_discard_key(), kNoTarget);
  if (app.nav.page == Page::Storages && app.s3 && !app.s3->editor) nav_activate(app, static_cast<NavTarget>(asked));
}

// Gathers the inputs, settles a page kept back by the discard question, then draws the rows and
// handles their clicks. The entries are built before the loop, so a click here moves the highlight
// in the next frame.
void nav_list(App& app, bool collapsed) {
  NavInputs in;
  auto& shown = app.nav.start_entry_shown;
  const bool on_sidebar =
      ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  // The Start entry follows its setting only while the pointer is off the sidebar, so the rows do
  // not shift under the mouse. An entry that is shown also stays while the Start overlay is open,
  // even if the setting is switched off meanwhile. The first frame takes the setting as it is.
  if (!shown || (!on_sidebar && !(*shown && app.nav.overlays.start))) shown = app.settings.show_start_page;
  in.show_start_page = *shown;
  in.page = app.nav.page;
  in.overlays = app.nav.overlays;
  in.session_busy = session_busy(app.transfer.session);
  in.session_page = app.nav.session_page;
  // The badges: offers not looked at yet, new packages of the request portals, and the chats'
  // unread counts.
  in.unseen_offers = app.tag.unseen_offer_count;
  in.unseen_packages = app.requests.tab.new_package_ids.size();
  std::vector<ChatUnread> chats;
  for (const auto& [id, v] : app.contacts.chats.views) {
    auto p = app.contacts.chats.prefs.find(id);
    chats.push_back({v.unread, p == app.contacts.chats.prefs.end() ? std::nullopt : std::optional<bool>(p->second.muted)});
  }
  in.contacts_unread = contacts_unread(chats);
  open_page_asked_before_discard(app);
  // Read again because the call above may just have opened another page; with the earlier values
  // the old entry would be marked for one more frame.
  in.page = app.nav.page;
  in.overlays = app.nav.overlays;
  std::vector<NavEntry> entries = nav_entries(in);
  // A slot's own count replaces the one from nav_entries, even when it is 0.
  for (auto& e : entries)  // a registered page that counts something for its item
    if (const PageSlot* slot = app.pages.find(e.target); slot && slot->badge) e.badge = slot->badge();
  for (const auto& e : entries) {
    if (e.space_before) ImGui::Dummy(ImVec2(0, 8));
    std::string label = tr(e.label_key);
    // The ID comes from the label key and not the translated label, so it stays the same when the
    // language changes.
    Response r = nav_item(collapsed, e.selected, e.icon, label, std::string("##nav") + e.label_key);
    float bx = collapsed ? (r.min.x + r.max.x) / 2 + 10 : r.min.x + 26;
    float by = (r.min.y + r.max.y) / 2 - 9;
    if (e.dot) ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(bx, by), 4, to_u32(kGreen));
    if (e.badge > 0) nav_badge(r.min, r.max, e.badge, collapsed);
    if (r.clicked) {
      nav_activate(app, e.target);
    } else if (storages_asks_to_discard(app) && e.target != NavTarget::Storages &&
               ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsMouseHoveringRect(r.min, r.max)) {
      // The question over the Storages page holds this click; the page asked for opens once
      // the changes are discarded.
      ask_after_discard(e.target);
    }
  }
}

// Draws the Settings row and the account row, placed upward from `bottom`, and the account menu
// that opens above them.
void account_block(App& app, bool collapsed, float bottom) {
  std::optional<std::string> line;
  bool busy = false;
  {
    std::lock_guard lk(app.shared.sign_in->m);
    line = app.shared.sign_in->value.account_line;
    busy = app.shared.sign_in->value.in_flight;
  }
  const std::optional<std::string>& my_tag = app.tag.own_tag;  // the claimed @tag, once the profile says so
  std::optional<ImTextureID> picture;
  // The picture is used only while there is an account line, so a texture still held after signing
  // out is not shown.
  if (line && app.avatar.texture && app.avatar.texture->valid()) picture = app.avatar.texture->id();
  AvatarView av = avatar_for(line ? std::optional<std::string_view>(*line) : std::nullopt, busy,
                             my_tag ? std::optional<std::string_view>(*my_tag) : std::nullopt);

  // Bottom-up: separator, 8 px, Settings, 6 px, the account row at the bottom edge.
  float row_h = collapsed ? 28 : 24;
  // With bottom at 784 and the sidebar expanded, the account row starts at 760, Settings at 720
  // and the separator at 712.
  float y_row = bottom - row_h;
  float y_settings = y_row - 6 - 34;
  float y_sep = y_settings - 8;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y_sep));
  ImGui::Separator();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y_settings));
  NavEntry s = settings_entry(app.nav.overlays);
  std::string label = tr(s.label_key);
  if (nav_item(collapsed, s.selected, s.icon, label, "##nav_settings").clicked) nav_activate(app, NavTarget::Settings);

  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y_row));
  ImVec2 row_min = ImGui::GetCursorScreenPos();
  float avail = ImGui::GetContentRegionAvail().x;
  if (collapsed) {
    ImGui::SetCursorScreenPos(ImVec2(row_min.x + std::max(0.0f, (avail - 28) / 2), y_row));
    avatar_circle("", av.colour, picture, 28);
  } else {
    // The group makes avatar, name and arrow one item, so that GetItemRectMax below gives the
    // corner of the whole row.
    ImGui::BeginGroup();
    avatar_circle(av.text, av.colour, picture, 24);
    ImGui::SameLine(0, 6);
    std::string t = truncate_chars(av.row_text, 15);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (24 - ImGui::GetTextLineHeight()) / 2);
    ImGui::TextUnformatted(t.c_str());
    window::note_last_item(window::ItemKind::Text, t);
    ImGui::SameLine(0, 3);
    ImVec2 cp = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(10, 10));
    // Centred on the row and not on the cursor, which was moved down to centre the text.
    ImVec2 c(cp.x + 5, y_row + 12);
    ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y - 2), ImVec2(c.x + 3.5f, c.y - 2),
                                                  ImVec2(c.x, c.y + 3), ImGui::GetColorU32(ImGuiCol_TextDisabled));
    ImGui::EndGroup();
  }
  ImVec2 row_max = ImGui::GetItemRectMax();
  ImGuiID popup = ImGui::GetID("##account_popup");
  bool row_hovered = ImGui::IsMouseHoveringRect(row_min, row_max);
  // A press on the row toggles the menu. The rectangle is tested directly because an open popup
  // can block item hovering, and the press that closes the menu must still be seen.
  if (row_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (ImGui::IsPopupOpen(popup, 0))
      ImGui::ClosePopupToLevel(0, true);
    else
      ImGui::OpenPopupEx(popup, ImGuiPopupFlags_None);
  }
  if (ImGui::IsPopupOpen(popup, 0)) {
    float min_w = std::max(260.0f, (row_max.x - row_min.x) - 2 * ImGui::GetStyle().WindowPadding.x);
    // The pivot (0, 1) puts the menu's bottom left corner on the row's top left, so it grows
    // upward however tall its contents are.
    ImGui::SetNextWindowPos(row_min, ImGuiCond_Always, ImVec2(0, 1));
    ImGui::SetNextWindowSizeConstraints(ImVec2(min_w, 0), ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopupEx(popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                        ImGuiWindowFlags_NoSavedSettings)) {
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
      account_menu(app.hosts->account);
      ImGui::PopTextWrapPos();
      // Escape closes the menu, as a click outside it does.
      if (ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false)) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
  }
}

}  // namespace

void sidebar_content(App& app, float sidebar_height) {
  // Copied once: a click below changes the flag, but the window was already sized for the old
  // state, so the rest of this frame keeps the old layout.
  bool collapsed = app.nav.sidebar_collapsed;
  float top = ImGui::GetCursorScreenPos().y;
  // The lower content edge in screen coordinates: a window at 0, 800 high with a padding of 16,
  // gives 784.
  float bottom = ImGui::GetWindowPos().y + sidebar_height - ImGui::GetStyle().WindowPadding.y;
  // 1. Title row.
  if (collapsed) {
    float avail = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - 24) / 2));
    // The application icon, 24 px; a click expands the panel.
    if (app_icon_image(app_icon_texture(app.shell.app_icon), 24, true)) app.nav.sidebar_collapsed = false;
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  } else {
    float y0 = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y0 + 2);
    strong("Kavri", 22);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) app.nav.sidebar_collapsed = true;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 30);
    // Back to the row's top, undoing the 2 px offset of the title, so that the toggle button is
    // not lowered with it.
    ImGui::SetCursorPosY(y0);
    sidebar_toggle_button(app.nav.sidebar_collapsed);
  }
  ImGui::Dummy(ImVec2(0, 14));
  // 3. The list in a scroll area that leaves room for the account block.
  float avail_h = bottom - ImGui::GetCursorScreenPos().y;
  // The 118 px cover the account block, at most 76 from separator to bottom edge, plus spacing. An
  // available height of 600 gives a list of 482; below 238 the minimum of 120 applies.
  float list_h = std::max(avail_h - 118, 120.0f);
  ImGui::BeginChild("##nav_scroll", ImVec2(0, list_h), false, 0);
  nav_list(app, collapsed);
  ImGui::EndChild();
  (void)top;
  // 4. The account block, bottom-up from the bottom edge.
  account_block(app, collapsed, bottom);
}

}  // namespace kavri::gui
