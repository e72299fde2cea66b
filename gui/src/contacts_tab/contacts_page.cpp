/*
 * Draws the contacts tab with Dear ImGui, a fixed-width chat list beside the selected
 * conversation, and applies what the user picks there. contacts_page_body draws the list first and
 * the conversation second, so a change the list makes to ChatsState shows in the conversation
 * within the same frame. Preferences, selection, drafts and message views are changed directly in
 * ChatsState, while requests for the caller are appended to the ActionList. Message rows are
 * placed from a layout cached in each ChatView, and a choice in a message menu is returned and
 * applied after the rows are drawn. Deleting a sent message takes two steps: the menu sets
 * pending_delete, and delete_message_dialog then confirms or drops it.
 */
#include "contacts_tab/contacts_page.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <kavri/core/code.hpp>
#include <kavri/runtime/text.hpp>

#include "contacts_tab/chat_text.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/peer_text.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

namespace {

constexpr ImU32 kOnline = IM_COL32(72, 180, 97, 255);
constexpr ImU32 kWarning = IM_COL32(255, 143, 0, 255);
constexpr ImU32 kFailRed = IM_COL32(200, 90, 90, 255);
constexpr float kListWidth = 250;
constexpr float kRowHeight = 34;
// Stand-ins inside the font's ranges for the pin and mute markers.
constexpr const char* kPinMark = "\u2691";
constexpr const char* kMuteMark = "\u2298";

// Sort key for the groups of the chat list, lower first: requests waiting for an answer, then
// trusted contacts, then requests sent out. A kind outside the switch gets 3 and sorts last.
int rank(ContactKind k) {
  switch (k) {
    case ContactKind::Incoming: return 0;
    case ContactKind::Trusted: return 1;
    case ContactKind::Outgoing: return 2;
  }
  return 3;
}

// A chat without a view counts as activity 0, so it sorts behind chats with a later time. The
// lookup uses find because the state is const and sorting must not create views.
std::int64_t activity_of(const ChatsState& s, const std::string& tag) {
  auto it = s.views.find(tag);
  return it == s.views.end() ? 0 : it->second.last_activity;
}

// --- Message list ---------------------------------------------------------------------------

// A message's text as drawn: settled for drawing (line breaks, marks, bytes that are not
// UTF-8) and broken into its lines once, so the bubble is measured and drawn from the same
// lines and only the lines in sight reach the renderer.
constexpr std::size_t kBubbleChars = 50'000;  // beyond: "…" (Copy text still copies it all)

// The lines were wrapped from this text at this font size, so the fields belong together: change
// one and the others must be computed again.
struct BubbleText {
  std::string text;
  std::vector<window::TextLine> lines;
  ImVec2 size{0, 0};
  float font_size = 0;
};

BubbleText bubble_text(std::string_view body, ImFont* font, float wrap) {
  // The push makes GetFontSize report the size of this font. Wrapping, measuring and later drawing
  // share that one value, which keeps the text inside its bubble.
  ImGui::PushFont(font);
  BubbleText t;
  t.font_size = ImGui::GetFontSize();
  t.text = window::drawable_text(body, font, kBubbleChars);
  t.lines = window::wrap_lines(t.text, *font, t.font_size, wrap);
  t.size = window::lines_size(t.lines, t.font_size);
  ImGui::PopFont();
  return t;
}

// One message ready to draw: the quoted part, if there is one, goes above the rest in the small
// font.
struct Bubble {
  ImVec2 size;  // outer size of the bubble
  std::optional<BubbleText> quote;
  BubbleText rest;
};

constexpr float kPadX = 10, kPadY = 6, kQuoteGap = 2, kRowGap = 2;

// Wraps both parts to the limit less the side padding, then takes the wider part and adds up the
// heights. For example, with a limit of 360 the wrap is 340; a rest of 100 by 16 under a quote of
// 150 by 13 gives 170 wide and 16 + 13 + 2 + 12 = 43 high.
Bubble measure(const ChatMsg& m, float limit) {
  QuoteSplit q = split_quote(m.body);
  float wrap = std::max(limit - 2 * kPadX, 20.0f);
  Bubble b;
  if (q.quote) b.quote = bubble_text(*q.quote, small_font(), wrap);
  b.rest = bubble_text(q.rest, ImGui::GetFont(), wrap);
  float w = std::max(b.quote ? b.quote->size.x : 0.0f, b.rest.size.x);
  float h = b.rest.size.y + (b.quote ? b.quote->size.y + kQuoteGap : 0);
  // Rounded up, so a fractional text size can't make the bubble smaller than its text plus
  // padding.
  b.size = ImVec2(std::ceil(w + 2 * kPadX), std::ceil(h + 2 * kPadY));
  return b;
}

// One block of a bubble at the cursor: an item of the block's size, of which only the lines
// in sight are drawn, noted for the draw record.
void bubble_block(const BubbleText& t, ImFont* font, ImU32 colour) {
  // Taken before Dummy, which moves the cursor past the block. The lines are drawn from this
  // position.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(t.size);
  if (ImGui::IsItemVisible())
    window::draw_lines(*ImGui::GetWindowDrawList(), *font, t.font_size, at, colour, t.text, t.lines);
  window::note_last_item(window::ItemKind::Text, t.text);
}

// Wrapping each message is costly, so row positions are kept until the width, the message count or
// the first or last id changes. Older history changes the first id, a new message the last, and a
// removal the count. The limit isn't compared because message_list derives it from the width; a
// limit that varied on its own would need a check here.
void ensure_layout(ChatView& v, float width, float limit) {
  RowLayout& L = v.layout;
  const auto& ms = v.messages;
  bool same = L.width == width && L.count == ms.size() &&
              (ms.empty() || (L.first_id == ms.front().id && L.last_id == ms.back().id));
  if (same) return;
  L.width = width;
  L.count = ms.size();
  L.first_id = ms.empty() ? "" : ms.front().id;
  L.last_id = ms.empty() ? "" : ms.back().id;
  // One entry more than there are messages: the last holds the total height. An empty chat still
  // has a single 0, so message_list can call back() on it. Bubbles 28 and 43 high give 0, 30 and
  // 75, counting the gap of 2 after each.
  L.tops.assign(ms.size() + 1, 0);
  float y = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    L.tops[i] = y;
    y += measure(ms[i], limit).size.y + kRowGap;
  }
  L.tops[ms.size()] = y;
}

// Opens on the item submitted just before, so message_row must call this right after the bubble's
// invisible button. Copying is done here; the other choices are returned, because they change
// state this function doesn't have.
std::optional<MessageMenuAction> bubble_menu(const ChatMsg& m, const std::vector<std::string>& targets) {
  std::optional<MessageMenuAction> out;
  if (!ImGui::BeginPopupContextItem("##bubble_menu")) return out;
  if (menu_entry(tr("chat.reply"), "reply")) out = MessageMenuAction{MessageMenuKind::Reply, {}};
  if (menu_entry(tr("chat.pin_message"), "pin")) out = MessageMenuAction{MessageMenuKind::PinMessage, {}};
  // Takes the raw body and not the drawn text, so the quote and the original characters are kept.
  if (menu_entry(tr("chat.copy_text"), "copy")) window::set_clipboard_text(m.body);
  if (ImGui::BeginMenu(tr("chat.forward").c_str())) {
    for (const auto& t : targets)
      if (menu_entry("@" + t, "fwd_" + t)) {
        out = MessageMenuAction{MessageMenuKind::Forward, t};
        ImGui::CloseCurrentPopup();
      }
    ImGui::EndMenu();
  }
  ImGui::Separator();
  // A message still being sent is deleted once the service has answered: deleting it now
  // would leave it delivered to the peer and back in the next history page.
  if (m.pending) ImGui::BeginDisabled();
  if (menu_entry(tr("chat.delete_message"), "delete", error_u32())) out = MessageMenuAction{MessageMenuKind::Delete, {}};
  if (m.pending) ImGui::EndDisabled();
  ImGui::EndPopup();
  return out;
}

std::optional<MessageMenuAction> message_row(const ChatMsg& m, float limit, float avail, float y,
                                             const std::vector<std::string>& targets, std::int64_t now_unix) {
  // Measured again for the rows in sight, since the cached layout keeps positions only and not the
  // wrapped lines.
  Bubble b = measure(m, limit);
  const std::string time = message_time_text(m.ts, now_unix);
  // The time and the failure mark are drawn in the small font further down, so they have to be
  // measured with it too.
  ImGui::PushFont(small_font());
  ImVec2 ts = ImGui::CalcTextSize(time.c_str());
  ImVec2 fs = m.failed ? ImGui::CalcTextSize("!") : ImVec2(0, 0);
  ImGui::PopFont();
  // Outgoing bubbles sit 6 points from the right edge, incoming ones 6 from the left. With 500
  // available and a bubble 120 wide, an outgoing one starts at 374.
  float x = m.outgoing ? avail - 6 - b.size.x : 6;
  ImVec2 origin = ImGui::GetCursorScreenPos();  // set by the caller to the row's start
  (void)origin;
  ImGui::SetCursorPos(ImVec2(x, y));
  // SetCursorPos works in window coordinates, the draw list in screen coordinates. Reading the
  // position back here converts it, and it must happen before the button moves the cursor.
  ImVec2 bmin = ImGui::GetCursorScreenPos();
  // Gives the context menu an item the size of the whole bubble. It reacts to the right button
  // alone.
  ImGui::InvisibleButton("##bubble", b.size, ImGuiButtonFlags_MouseButtonRight);
  auto action = bubble_menu(m, targets);
  ImU32 fill = m.outgoing ? scaled_colour(ImGuiCol_Header, 0.3f) : ImGui::GetColorU32(ImGuiCol_Button);
  // Filled before the text blocks are submitted, since later draws cover earlier ones in the same
  // draw list.
  ImGui::GetWindowDrawList()->AddRectFilled(bmin, ImVec2(bmin.x + b.size.x, bmin.y + b.size.y), fill, 10);
  float ty = y + kPadY;
  if (b.quote) {
    ImGui::SetCursorPos(ImVec2(x + kPadX, ty));
    bubble_block(*b.quote, small_font(), weak_text_colour());
    ty += b.quote->size.y + kQuoteGap;
  }
  ImGui::SetCursorPos(ImVec2(x + kPadX, ty));
  // Failure wins over pending, so a message with both flags set is shown in the error colour.
  ImU32 col = m.failed ? error_u32() : m.pending ? weak_text_colour() : ImGui::GetColorU32(ImGuiCol_Text);
  // Kept for the strike-through below, because bubble_block moves the cursor on.
  ImVec2 rmin = ImGui::GetCursorScreenPos();
  bubble_block(b.rest, ImGui::GetFont(), col);
  if (m.failed) {
    float lh = b.rest.font_size;
    for (std::size_t i = 0; i < b.rest.lines.size(); ++i) {
      // Strikes a failed message through at half the height of each wrapped line. At font size 14
      // the second line is struck 14 * 1.5 = 21 points below the top of the text.
      float ly = rmin.y + lh * (static_cast<float>(i) + 0.5f);
      ImGui::GetWindowDrawList()->AddLine(ImVec2(rmin.x, ly), ImVec2(rmin.x + b.rest.lines[i].width, ly), error_u32(), 1.0f);
    }
  }
  float side_y = y + b.size.y - ts.y - 2;
  // The time stands beside the bubble, on the side facing the middle, and a failed outgoing
  // message also leaves room for the mark between them. With x = 374, a time 30 wide and a mark 4
  // wide, the time starts at 330 and ends at 360, and the mark starts at 364.
  float tx = m.outgoing ? x - 6 - ts.x - (m.failed ? fs.x + 4 : 0) : x + b.size.x + 6;
  if (!time.empty()) {
    ImGui::SetCursorPos(ImVec2(tx, side_y));
    text_line(time, weak_text_colour(), small_font());
  }
  if (m.failed) {
    ImGui::SetCursorPos(ImVec2(m.outgoing ? x - 6 - fs.x : tx + ts.x + 4, side_y));
    text_line("!", error_u32(), small_font());
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("chat.send_failed_hint").c_str());
  }
  return action;
}

// --- Chat list ------------------------------------------------------------------------------

void chat_row(ChatsState& s, const ContactEntry& c, ActionList& actions, std::int64_t now_unix) {
  const bool selected = s.selected == c.tag;
  auto vit = s.views.find(c.tag);
  // A chat whose view was never created has nothing unread. Looking it up with find avoids
  // creating views just by drawing the list.
  const std::uint64_t unread = vit == s.views.end() ? 0 : vit->second.unread;
  const ChatPref pref = chat_pref_of(s, c.tag);
  // Rows share the ids of their button and popup, so the tag scopes them; without it, rows would
  // react to each other's clicks.
  ImGui::PushID(c.tag.c_str());
  // ImGui asserts that an invisible button isn't zero wide, which a very narrow column could
  // otherwise cause.
  float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::InvisibleButton("##row", ImVec2(w, kRowHeight), ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  // Read while the row's button is still the last item, and acted on once the row has been drawn.
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  const bool hovered = ImGui::IsItemHovered();
  // The service's handle, on one line and bounded like any text from outside.
  const std::string name = "@" + window::one_line_text(c.tag, ImGui::GetFont(), 64);
  window::note_last_item(window::ItemKind::Selectable, name);
  ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
  // A row scrolled out of view skips its drawing but still handles its menu and, for an incoming
  // request, lays out its buttons, so the list keeps its height.
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (selected)
      dl->AddRectFilled(mn, mx, scaled_colour(ImGuiCol_Header, 0.25f), 6);
    else if (hovered)
      dl->AddRectFilled(mn, mx, ImGui::GetColorU32(ImGuiCol_HeaderHovered), 6);
    float cy = (mn.y + mx.y) / 2;
    ImVec2 dot(mn.x + 12, cy);
    // A hollow ring marks a contact that isn't trusted, whatever its online flag says. Trusted
    // contacts get a filled dot, green when online and dimmed when not.
    if (c.kind != ContactKind::Trusted)
      dl->AddCircle(dot, 4, weak_text_colour(), 16, 1.2f);
    else if (c.online)
      dl->AddCircleFilled(dot, 4, kOnline, 16);
    else {
      ImVec4 k = ImGui::ColorConvertU32ToFloat4(weak_text_colour());
      dl->AddCircleFilled(dot, 4, ImGui::ColorConvertFloat4ToU32(ImVec4(k.x * 0.6f, k.y * 0.6f, k.z * 0.6f, k.w * 0.6f)), 16);
    }
    ImFont* f = ImGui::GetFont();
    ImVec2 ns = f->CalcTextSizeA(14, FLT_MAX, 0, name.c_str());
    dl->AddText(f, 14, ImVec2(mn.x + 24, cy - ns.y / 2), ImGui::GetColorU32(ImGuiCol_Text), name.c_str());
    // Right edge of what has been drawn so far. The pin moves it along, so the mute mark lands
    // after the pin or, without one, directly after the name.
    float mxx = mn.x + 24 + ns.x;
    if (pref.pinned) {
      ImVec2 ps = f->CalcTextSizeA(11, FLT_MAX, 0, kPinMark);
      dl->AddText(f, 11, ImVec2(mxx + 6, cy - ps.y / 2), weak_text_colour(), kPinMark);
      mxx += 6 + ps.x;
    }
    if (pref.muted) {
      ImVec2 ms = f->CalcTextSizeA(11, FLT_MAX, 0, kMuteMark);
      dl->AddText(f, 11, ImVec2(mxx + (pref.pinned ? 4 : 6), cy - ms.y / 2), weak_text_colour(), kMuteMark);
    }
    // The badge and the pending label both use the right end of the row. They can't overlap,
    // because one needs a trusted contact and the other an outgoing request.
    if (c.kind == ContactKind::Trusted && unread > 0) {
      ImVec2 bc(mx.x - 16, cy);
      dl->AddCircleFilled(bc, 9, pref.muted ? weak_text_colour() : ImGui::GetColorU32(ImGuiCol_Header), 20);
      std::string n = unread_badge_text(unread);
      ImVec2 bs = f->CalcTextSizeA(10, FLT_MAX, 0, n.c_str());
      dl->AddText(f, 10, ImVec2(bc.x - bs.x / 2, bc.y - bs.y / 2), IM_COL32_WHITE, n.c_str());
      window::note_last_item(window::ItemKind::Text, "badge " + c.tag + " " + n);
    }
    if (c.kind == ContactKind::Outgoing) {
      std::string p = tr("chat.pending_out");
      ImVec2 ps = f->CalcTextSizeA(11, FLT_MAX, 0, p.c_str());
      dl->AddText(f, 11, ImVec2(mx.x - 8 - ps.x, cy - ps.y / 2), weak_text_colour(), p.c_str());
      window::note_last_item(window::ItemKind::Text, p);
    }
  }
  // Attaches to the row's invisible button as the last item. The drawing above goes straight to
  // the draw list; a widget submitted in between would take the menu over.
  if (c.kind == ContactKind::Trusted && ImGui::BeginPopupContextItem("##chat_menu")) {
    chat_menu_items(s, c.tag, now_unix);
    ImGui::EndPopup();
  }
  if (clicked) open_chat(s, c.tag, actions);
  if (c.kind == ContactKind::Incoming) {
    incoming_request_row(c.tag, actions);
    ImGui::Dummy(ImVec2(0, 2));
  }
  ImGui::PopID();
}

// Text from others on one line: cut with "…" to `width` points; hovering a cut line shows
// `full` (one entry a line, wrapped) in a tooltip.
void elided_line(const std::string& line, float width, ImU32 colour, const std::vector<std::string>& full) {
  ImFont* f = ImGui::GetFont();
  // Callers pass the width left over after their buttons, which can be tiny or negative in a
  // narrow window, hence the floor of 24.
  const std::string shown = window::elide_to_width(line, *f, ImGui::GetFontSize(), std::max(width, 24.0f));
  text_line(shown, colour);
  // Text that comes back unchanged wasn't cut and needs no tooltip. The hover test refers to the
  // line just drawn.
  if (shown == line || !ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  for (const auto& entry : full) {
    window::wrapped_text(entry, ImGui::GetFontSize() * 32);
    window::note_last_item(window::ItemKind::Text, entry);
  }
  ImGui::EndTooltip();
}

// The tooltip of an offer's file names: each on one line, the first 20.
std::vector<std::string> offer_file_lines(const OfferCard& o) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < o.files.size() && i < 20; ++i)
    out.push_back(window::one_line_text(o.files[i].n, ImGui::GetFont(), 300));
  // Twenty files give twenty lines and no mark; twenty-five give twenty names and the mark, 21
  // entries in all.
  if (o.files.size() > 20) out.push_back("…");
  return out;
}

}  // namespace

// --- Message list ---------------------------------------------------------------------------

MessageListResult message_list(ChatView& view, const std::vector<std::string>& targets, bool scroll_to_bottom,
                               std::int64_t now_unix) {
  MessageListResult out;
  ImGui::Dummy(ImVec2(0, 4));
  // The spinner takes the button's place while a page is loading, so the same page can't be
  // requested again by a second click.
  if (view.history_loading) {
    arc_spinner();
  } else if (view.more_older) {
    if (small_button(tr("chat.load_older"), "load_older")) out.load_older = true;
  }
  const float avail = ImGui::GetContentRegionAvail().x;
  // A bubble may use 72% of the width: 360 of 500. Below about 167 points the floor of 120
  // applies.
  const float limit = std::max(0.72f * avail, 120.0f);
  // Must run before the positions are read, as the messages or the width may have changed since
  // the last frame.
  ensure_layout(view, avail, limit);
  const RowLayout& L = view.layout;
  // Height taken by what stands above the rows. Layout positions start at 0, so base is added for
  // drawing and subtracted from the scroll offset.
  const float base = ImGui::GetCursorPosY();
  const float top = ImGui::GetScrollY() - base, bottom = top + ImGui::GetWindowHeight();
  // Only the rows in sight are drawn; the rest keep their room.
  auto first = std::upper_bound(L.tops.begin(), L.tops.end(), top) - L.tops.begin() - 1;
  // upper_bound finds the first row starting below the visible top, and the one before it is the
  // row that crosses it. With positions 0, 30 and 75 and a top of 40 it finds index 2, so drawing
  // starts at row 1. While the content above the rows is still in view, top is negative and the
  // result is -1, raised here to 0.
  first = std::max<std::ptrdiff_t>(first, 0);
  for (std::size_t i = static_cast<std::size_t>(first); i < view.messages.size() && L.tops[i] <= bottom; ++i) {
    const ChatMsg& m = view.messages[i];
    ImGui::PushID(m.id.c_str());
    // The index is pushed as well as the id, so two messages with the same id still get separate
    // widgets.
    ImGui::PushID(static_cast<int>(i));
    // The choice is just recorded with its index. Applying it here could erase a message while the
    // loop still walks the list and its layout.
    if (auto a = message_row(m, limit, avail, base + L.tops[i], targets, now_unix)) out.action = {{i, *a}};
    ImGui::PopID();
    ImGui::PopID();
  }
  // Moves to the end of the last row, drawn or not, so that the scroll range covers the full
  // history.
  ImGui::SetCursorPos(ImVec2(0, base + L.tops.back()));
  ImGui::Dummy(ImVec2(1, 4));
  // Brings the last item, the spacer at the very end, to the bottom edge, so it has to come after
  // that spacer.
  if (scroll_to_bottom) ImGui::SetScrollHereY(1.0f);
  return out;
}

// Carries out a choice made in bubble_menu. The index must refer to the messages as they were
// drawn; one past the end is ignored.
void apply_message_action(ChatsState& s, const std::string& chat, std::size_t index, const MessageMenuAction& a,
                          const std::string& own_tag, ActionList& actions, std::int64_t now_unix) {
  ChatView& v = chat_view_entry(s, chat);
  if (index >= v.messages.size()) return;
  // A copy, so the fields stay usable while the calls below change the chats.
  const ChatMsg m = v.messages[index];
  switch (a.kind) {
    case MessageMenuKind::Reply:
      // The quote is cut to 60 here and waits in the view until send_step puts it in front of the
      // next message or the user cancels it.
      v.reply = ReplyTarget{m.id, snippet(m.body, 60)};
      return;
    case MessageMenuKind::PinMessage: {
      ChatPref& p = s.prefs[chat];
      // A short text is stored next to the id, so the pinned line can be shown even when the
      // message itself isn't loaded.
      p.pinned_msg_id = m.id;
      p.pinned_msg_body = snippet(m.body, 120);
      save_chat_prefs(s);
      return;
    }
    case MessageMenuKind::Forward: {
      const std::string author = m.outgoing ? own_tag : chat;
      // The first line names the author, and the part that split_quote takes as a quote is left
      // behind. Forwarding "hello" from alice sends "> ↪ @alice" and then "hello" on the next
      // line.
      queue_outgoing_message(s, a.target, "> ↪ @" + author + "\n" + split_quote(m.body).rest, actions, now_unix);
      open_chat(s, a.target, actions);
      return;
    }
    case MessageMenuKind::Delete:
      if (m.pending) return;  // offered again once the send result is in
      // A message with such an id is dropped from the view at once, with no dialog and no
      // DeleteMessage action.
      if (m.id.starts_with("tmp-")) {
        v.messages.erase(v.messages.begin() + static_cast<std::ptrdiff_t>(index));
        return;
      }
      // Nothing is deleted yet. The final true makes the dialog start with deletion for the peer
      // ticked, and the index is a hint that confirm_delete checks again.
      s.pending_delete = PendingDelete{chat, m.id, index, true};
      return;
  }
}

// --- Composer and rows ----------------------------------------------------------------------

bool composer(ChatView& view) {
  bool send = false;
  // Room for the send button: 70 points, more when its label is longer (as the button sizes it).
  const ImGuiStyle& st = ImGui::GetStyle();
  const std::string send_label = tr("chat.send");
  const float send_width = std::max(ImGui::CalcTextSize(send_label.c_str()).x + st.FramePadding.x * 2, kMinWidgetWidth);
  const float room = std::max(70.0f, send_width + st.ItemSpacing.x);
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - room, 40.0f));
  std::string hint = tr("chat.input_placeholder");
  if (hinted_text_field("##composer", hint.c_str(), &view.composer, ImGuiInputTextFlags_EnterReturnsTrue)) {
    send = true;
    // Enter takes the focus from the field. An offset of -1 means the widget just submitted, so
    // the user can go on typing the next message.
    ImGui::SetKeyboardFocusHere(-1);
  }
  window::note_last_item(window::ItemKind::TextField, "composer");
  ImGui::SameLine();
  if (button(tr("chat.send"), "chat_send", !runtime::trim(view.composer).empty())) send = true;
  return send;
}

// Blank text changes nothing, so a chosen reply stays in place. Otherwise the draft and the reply
// are used up before the message is queued.
void send_step(ChatsState& s, const std::string& chat, ActionList& actions, std::int64_t now_unix) {
  ChatView& v = chat_view_entry(s, chat);
  std::string body(runtime::trim(v.composer));
  if (body.empty()) return;
  v.composer.clear();
  if (v.reply) {
    // Builds the form that split_quote takes apart again when drawing: replying "yes" to "lunch?"
    // gives "> lunch?" and then "yes" on the next line.
    body = "> " + v.reply->quoted + "\n" + body;
    v.reply.reset();
  }
  queue_outgoing_message(s, chat, std::move(body), actions, now_unix);
}

// A handle that can't be normalized leaves the typed text in place for correction and shows the
// format hint. A valid one is queued in its normalized form and the field is emptied.
void request_contact(ChatsState& s, ActionList& actions) {
  auto n = core::normalize_handle(runtime::trim(s.add_contact_text));
  if (!n) {
    s.status = StatusLine{tr("tag.format_hint"), true};
    return;
  }
  actions.push_back(contacts_action::RequestContact{*n});
  s.status = StatusLine{tag_text("chat.add_sent", "Request sent to {tag}.", *n), false};
  s.add_contact_text.clear();
}

void add_contact_row(ChatsState& s, ActionList& actions) {
  // Leaves 34 points for the button: its width of 26 and 8 for the gap.
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 34, 40.0f));
  std::string hint = tr("chat.add_placeholder");
  bool enter =
      hinted_text_field("##add_contact", hint.c_str(), &s.add_contact_text, ImGuiInputTextFlags_EnterReturnsTrue);
  window::note_last_item(window::ItemKind::TextField, "add_contact");
  ImGui::SameLine();
  const bool can_add = !runtime::trim(s.add_contact_text).empty();
  if (!can_add) ImGui::BeginDisabled();
  bool plus = ImGui::Button("+##add_contact_btn", ImVec2(26, ImGui::GetFrameHeight()));
  if (!can_add) ImGui::EndDisabled();
  window::note_last_item(window::ItemKind::Button, "+", can_add);
  plus = plus && can_add;
  // Disabled items don't report hovering by default; the flag lets the tooltip explain the button
  // while the field is still empty.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tr("chat.add_button").c_str());
  // Enter goes through without the can_add test, as request_contact checks the handle itself.
  if (plus || enter) request_contact(s, actions);
}

void incoming_request_row(const std::string& tag, ActionList& actions) {
  // An indent that brings the label near the contact's name, which chat_row draws 24 points from
  // the left.
  ImGui::Dummy(ImVec2(24, 0));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  text_line(tr("chat.pending_in"), weak_text_colour());
  // The buttons follow on the same line when they fit in the column, else under the label.
  const std::string acc = tr("chat.accept"), dec = tr("chat.decline");
  const ImGuiStyle& st = ImGui::GetStyle();
  // Both labels, padding on either side of each, and two gaps. Labels of 45 and 50 with padding 4
  // and spacing 8 need 95 + 16 + 16 = 127.
  float need = ImGui::CalcTextSize(acc.c_str()).x + ImGui::CalcTextSize(dec.c_str()).x + st.FramePadding.x * 4 +
               st.ItemSpacing.x * 2;
  // The cursor is already on the next line, so the available width is that of a whole line and the
  // label, still the last item, must be taken off.
  if (ImGui::GetContentRegionAvail().x - ImGui::GetItemRectSize().x - st.ItemSpacing.x >= need) {
    ImGui::SameLine();
  } else {
    ImGui::Dummy(ImVec2(24, 0));
    ImGui::SameLine();
  }
  if (small_button(acc, "accept_" + tag)) actions.push_back(contacts_action::AcceptContact{tag});
  ImGui::SameLine();
  if (small_button(dec, "decline_" + tag)) actions.push_back(contacts_action::DeclineContact{tag});
}

// Carries out the request that message deletion left in pending_delete. The request is copied and
// cleared first, so one confirmation acts once.
void confirm_delete(ChatsState& s, ActionList& actions) {
  if (!s.pending_delete) return;
  PendingDelete d = *s.pending_delete;
  s.pending_delete.reset();
  ChatView& v = chat_view_entry(s, d.chat_id);
  // The list can change while the dialog is open: older history, for instance, shifts the indexes.
  // The index is used only if the id still matches; otherwise the message is searched by id, and
  // if it is gone from the view the rest still runs.
  if (d.index < v.messages.size() && v.messages[d.index].id == d.message_id)
    v.messages.erase(v.messages.begin() + static_cast<std::ptrdiff_t>(d.index));
  else
    std::erase_if(v.messages, [&](const ChatMsg& m) { return m.id == d.message_id; });
  // With the box ticked, the deletion goes out as an action; without it, the message is hidden on
  // this side and no action is queued.
  if (d.for_peer)
    actions.push_back(contacts_action::DeleteMessage{d.chat_id, d.message_id});
  else
    hide_message_here(s, d.chat_id, d.message_id);
}

// Returns whether the dialog should stay open: true until the user decides, false after cancelling
// or confirming and when nothing is pending.
bool delete_message_dialog(ChatsState& s, ActionList& actions) {
  if (!s.pending_delete) return false;
  text_line(tr("chat.delete_title"));
  ImGui::Dummy(ImVec2(0, 8));
  std::string l = tag_text("chat.delete_for_peer", "Also delete for {tag}", s.pending_delete->chat_id);
  // The box writes straight into the pending request, which is where confirm_delete reads the
  // choice.
  ImGui::Checkbox((l + "##delete_for_peer").c_str(), &s.pending_delete->for_peer);
  window::note_last_item(window::ItemKind::Checkbox, l);
  ImGui::Dummy(ImVec2(0, 10));
  if (button(tr("common.cancel"), "delete_cancel")) {
    s.pending_delete.reset();
    return false;
  }
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, error_u32());
  bool del = button(tr("chat.delete_message"), "delete_confirm");
  ImGui::PopStyleColor();
  if (del) {
    confirm_delete(s, actions);
    return false;
  }
  return true;
}

// Without a button text this is a plain notice that can't raise an action.
void gate_notice(const std::string& t, const std::optional<std::string>& button_text, ActionList& actions) {
  label(t);
  ImGui::Dummy(ImVec2(0, 10));
  if (button_text && button(*button_text, "gate_action")) actions.push_back(contacts_action::GateAction{});
}

// --- Chat list ------------------------------------------------------------------------------

std::vector<ContactEntry> sorted_chats(const ChatsState& s, std::vector<ContactEntry> chats) {
  // Compares group, then pin, then latest activity, then tag. A pinned trusted chat thus precedes
  // a more recent unpinned one but stays below incoming requests. The tag settles ties, so equal
  // chats don't swap places when the input order changes.
  std::stable_sort(chats.begin(), chats.end(), [&](const ContactEntry& a, const ContactEntry& b) {
    if (rank(a.kind) != rank(b.kind)) return rank(a.kind) < rank(b.kind);
    bool pa = chat_pref_of(s, a.tag).pinned, pb = chat_pref_of(s, b.tag).pinned;
    if (pa != pb) return pa;
    auto la = activity_of(s, a.tag), lb = activity_of(s, b.tag);
    if (la != lb) return la > lb;
    return a.tag < b.tag;
  });
  return chats;
}

// Only the others are sorted. The archived ones keep their input order, and chat_list_column sorts
// them when their group is open.
ChatListSplit split_chat_list(const ChatsState& s, const std::vector<ContactEntry>& contacts) {
  ChatListSplit out;
  for (const auto& c : contacts) (chat_pref_of(s, c.tag).archived ? out.archived : out.others).push_back(c);
  out.others = sorted_chats(s, std::move(out.others));
  return out;
}

std::string archived_header_text(bool open, std::size_t count) {
  // The font has no U+23F5 / U+23F7: the same triangles from the geometric shapes.
  return std::string(open ? "▾" : "▸") + "  " + tr("chat.archived_group") + " (" + std::to_string(count) + ")";
}

// Two characters at most, to fit the small circle in the row: 9 gives "9" and 10 gives "9+".
std::string unread_badge_text(std::uint64_t unread) { return unread >= 10 ? "9+" : std::to_string(unread); }

// The toggles leave the switch with break and share the save at the end. Clearing and deleting
// return early, and deleting saves for itself.
void apply_chat_menu(ChatsState& s, const std::string& chat, ChatMenuItem item, std::int64_t now_unix) {
  switch (item) {
    case ChatMenuItem::Pin: s.prefs[chat].pinned = !s.prefs[chat].pinned; break;
    case ChatMenuItem::Archive: {
      ChatPref& p = s.prefs[chat];
      p.archived = !p.archived;
      // Archiving drops the pin, and taking the chat out of the archive later doesn't bring it
      // back.
      if (p.archived) p.pinned = false;
      break;
    }
    case ChatMenuItem::Mute: s.prefs[chat].muted = !s.prefs[chat].muted; break;
    case ChatMenuItem::ClearHistory: clear_chat_history(s, chat, now_unix); return;
    case ChatMenuItem::DeleteChat: {
      clear_chat_history(s, chat, now_unix);
      ChatPref& p = s.prefs[chat];
      // Deleting a chat clears its history and resets its flags but leaves the contact alone;
      // removing that is the separate RemoveContact action.
      p.pinned = p.archived = p.muted = false;
      save_chat_prefs(s);
      if (s.selected == chat) s.selected.reset();
      return;
    }
  }
  save_chat_prefs(s);
}

void chat_menu_items(ChatsState& s, const std::string& chat, std::int64_t now_unix) {
  const ChatPref p = chat_pref_of(s, chat);
  // The choice is applied after the whole menu is drawn, so the entries of one frame are labelled
  // from the same preferences.
  std::optional<ChatMenuItem> chosen;
  if (menu_entry(tr(p.pinned ? "chat.unpin_chat" : "chat.pin_chat"), "menu_pin")) chosen = ChatMenuItem::Pin;
  if (menu_entry(tr(p.archived ? "chat.unarchive" : "chat.archive"), "menu_archive")) chosen = ChatMenuItem::Archive;
  if (menu_entry(tr(p.muted ? "chat.unmute" : "chat.mute"), "menu_mute")) chosen = ChatMenuItem::Mute;
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
  if (menu_entry(tr("chat.clear_history"), "menu_clear")) chosen = ChatMenuItem::ClearHistory;
  if (menu_entry(tr("chat.delete_chat"), "menu_delete", error_u32())) chosen = ChatMenuItem::DeleteChat;
  if (chosen) {
    apply_chat_menu(s, chat, *chosen, now_unix);
    // Closes the popup around it, so this function may be called only between a popup's begin and
    // end.
    ImGui::CloseCurrentPopup();
  }
}

void chat_list_column(float height, ChatsState& s, const std::vector<ContactEntry>& contacts, bool contacts_loading,
                      ActionList& actions, std::int64_t now_unix) {
  // ImGui reads a child height of 0 as all the remaining room and a negative one as room left
  // free, so the height is kept at 1 or more.
  ImGui::BeginChild("##chat_list_column", ImVec2(kListWidth, std::max(height, 1.0f)), false);
  add_contact_row(s, actions);
  if (s.status)
    text_line(window::drawable_text(s.status->text, ImGui::GetFont(), 300), s.status->error ? kWarning : weak_text_colour(), nullptr, 0.0f);
  ImGui::Dummy(ImVec2(0, 6));
  if (!contacts.empty()) {
    ChatListSplit split = split_chat_list(s, contacts);
    // The rows scroll in a child of their own, so the field for adding contacts and the status
    // line stay in place.
    ImGui::BeginChild("##chat_rows", ImVec2(0, 0), false);
    if (!split.archived.empty()) {
      std::string h = archived_header_text(s.archived_open, split.archived.size());
      ImGui::PushStyleColor(ImGuiCol_Text, weak_text_colour());
      bool toggle = ImGui::Selectable((h + "##archived_group").c_str());
      ImGui::PopStyleColor();
      window::note_last_item(window::ItemKind::Selectable, h);
      // Toggled before the rows are drawn, so the group opens or closes in the frame of the click.
      // The triangle was chosen earlier and follows one frame later.
      if (toggle) s.archived_open = !s.archived_open;
      if (s.archived_open)
        for (const auto& c : sorted_chats(s, split.archived)) chat_row(s, c, actions, now_unix);
      ImGui::Dummy(ImVec2(0, 3));
      ImGui::Separator();
      ImGui::Dummy(ImVec2(0, 3));
    }
    for (const auto& c : split.others) chat_row(s, c, actions, now_unix);
    ImGui::EndChild();
  } else if (contacts_loading) {
    loading_row(tr("chat.history_loading"));
  } else {
    heading(tr("chat.empty_title"));
    ImGui::Dummy(ImVec2(0, 4));
    text_line(tr("chat.empty_body"), weak_text_colour(), nullptr, 0.0f);
  }
  ImGui::EndChild();
}

// --- Conversation ---------------------------------------------------------------------------

float cards_estimate(const ConversationContext& ctx, bool has_reply) {
  // Counts 64 points for each card, 44 as a base and 24 for a reply line. Two incoming offers, a
  // running transfer and a reply give 44 + 192 + 24 = 260.
  float n = static_cast<float>(ctx.incoming_offers.size()) + (ctx.outgoing_offer ? 1 : 0) + (ctx.transfer_rate ? 1 : 0);
  return 44 + 64 * n + (has_reply ? 24 : 0);
}

// Forwarding is offered to trusted contacts alone, the same condition that conversation_view puts
// on the composer. The open chat can be among them.
std::vector<std::string> forward_targets(const std::vector<ContactEntry>& contacts) {
  std::vector<std::string> out;
  for (const auto& c : contacts)
    if (c.kind == ContactKind::Trusted) out.push_back(c.tag);
  return out;
}

void conversation_view(float width, ChatsState& s, const std::vector<ContactEntry>& contacts,
                       const ConversationContext& ctx, ActionList& actions, std::int64_t now_unix) {
  (void)width;
  if (!s.selected) {
    ImGui::Dummy(ImVec2(0, 24));
    std::string t = tr("chat.no_selection");
    float tw = ImGui::CalcTextSize(t.c_str()).x;
    // Centres the hint; in a window narrower than the text it stays at the cursor instead of
    // moving off to the left.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetWindowContentRegionMax().x - tw) / 2));
    text_line(t, weak_text_colour());
    return;
  }
  // A copy, because the menu can clear the selection and a message action can open another chat
  // while this function is still using the tag.
  const std::string chat = *s.selected;
  // A selected chat may be missing from the contacts. It then counts as neither trusted nor
  // online, and a notice takes the composer's place.
  auto entry = std::find_if(contacts.begin(), contacts.end(), [&](const ContactEntry& c) { return c.tag == chat; });
  const bool trusted = entry != contacts.end() && entry->kind == ContactKind::Trusted;
  const bool online = entry != contacts.end() && entry->online;

  // Header.
  ImGui::PushFont(text_styles().heading ? text_styles().heading : ImGui::GetFont());
  ImGui::AlignTextToFramePadding();
  text_line("@" + window::one_line_text(chat, ImGui::GetFont(), 64));
  ImGui::PopFont();
  if (trusted) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text_line(tr(online ? "chat.online" : "chat.offline"), online ? kOnline : weak_text_colour());
  }
  const std::string attach = tr("chat.attach");
  // The full width of the buttons is reserved up front, since the second one follows the first on
  // the same line.
  align_right((trusted ? padded_button_width(attach) + ImGui::GetStyle().ItemSpacing.x : 0) + padded_button_width("⋮"));
  if (trusted && button(attach, "chat_attach")) actions.push_back(contacts_action::SendFiles{chat});
  if (trusted) ImGui::SameLine();
  if (button("⋮", "chat_more")) ImGui::OpenPopup("##chat_more_menu");
  if (ImGui::BeginPopup("##chat_more_menu")) {
    if (trusted) {
      chat_menu_items(s, chat, now_unix);
      ImGui::Separator();
    }
    // Offered for untrusted contacts too, so a request that was never accepted can be removed.
    if (menu_entry(tr("chat.remove"), "chat_remove", error_u32())) {
      actions.push_back(contacts_action::RemoveContact{chat});
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  if (!s.selected) return;  // "Delete chat" cleared the selection
  ImGui::Separator();

  // Pinned message.
  const ChatPref pref = chat_pref_of(s, chat);
  if (!pref.pinned_msg_id.empty()) {
    text_line(kPinMark, weak_text_colour());
    ImGui::SameLine();
    const std::string pinned = window::one_line_text(pref.pinned_msg_body, ImGui::GetFont(), 200);
    elided_line(pinned, ImGui::GetContentRegionAvail().x - padded_button_width("✕") - 12, weak_text_colour(), {pinned});
    align_right(padded_button_width("✕"));
    if (small_button("✕", "unpin_message")) {
      ChatPref& p = s.prefs[chat];
      p.pinned_msg_id.clear();
      p.pinned_msg_body.clear();
      save_chat_prefs(s);
    }
    ImGui::Separator();
  }

  // Messages.
  const auto targets = forward_targets(contacts);
  ChatView& view = chat_view_entry(s, chat);
  // Reset on each frame the chat is shown, so messages arriving in the open chat don't build up a
  // badge.
  view.unread = 0;
  // The list's height must be fixed before the cards below it are drawn, so their height is
  // estimated.
  const float est = cards_estimate(ctx, view.reply.has_value());
  // The estimate leaves the composer row and the item spacing of the rows below some room.
  const float below = est + ImGui::GetStyle().ItemSpacing.y * 4 + 8;
  // With 600 available, an estimate of 108 and spacing 8, the list gets 600 - (108 + 32 + 8) =
  // 452. The floor of 80 keeps some messages readable when many cards are shown.
  const float h = std::max(ImGui::GetContentRegionAvail().y - below, 80.0f);
  const bool to_bottom = s.scroll_to_bottom;
  // A request to scroll counts for one frame; left set, it would pull the list back down whenever
  // the user scrolls up.
  s.scroll_to_bottom = false;
  ImGui::BeginChild("##message_list", ImVec2(0, h), false);
  MessageListResult r = message_list(view, targets, to_bottom, now_unix);
  ImGui::EndChild();
  if (r.load_older) {
    // Set right away, so the next frame shows the spinner in place of the button and the request
    // goes out once.
    view.history_loading = true;
    actions.push_back(contacts_action::LoadHistory{chat, view.oldest_loaded});
  }
  if (r.action) apply_message_action(s, chat, r.action->first, r.action->second, ctx.own_tag, actions, now_unix);
  ChatView& v = chat_view_entry(s, chat);  // the action may have opened another chat

  // Offer cards and the running transfer.
  for (std::size_t i = 0; i < ctx.incoming_offers.size(); ++i) {
    const OfferCard& o = ctx.incoming_offers[i];
    // The buttons have the same ids in each card, so the offer's id keeps them apart.
    ImGui::PushID(o.id.c_str());
    std::optional<ContactsAction> a;
    frame_group([&] {
      const std::string acc = tr("chat.accept"), dec = tr("chat.decline");
      // Measured before drawing, because the line of file names has to know how much room the
      // buttons leave.
      const float buttons = padded_button_width(acc) + padded_button_width(dec) + ImGui::GetStyle().ItemSpacing.x + 12;
      ImGui::BeginGroup();
      text_line(tr("chat.offer_card_incoming"));
      elided_line(offer_files_summary(o), ImGui::GetContentRegionAvail().x - buttons - 12, weak_text_colour(), offer_file_lines(o));
      ImGui::EndGroup();
      align_right(buttons);
      if (button(dec, "offer_decline")) a = contacts_action::DeclineOffer{o.id};
      ImGui::SameLine();
      if (button(acc, "offer_accept")) a = contacts_action::AcceptOffer{clone_offer_card(o)};
    });
    if (a) actions.push_back(std::move(*a));
    ImGui::PopID();
  }
  if (ctx.outgoing_offer) {
    const auto& o = *ctx.outgoing_offer;
    frame_group([&] {
      ImGui::BeginGroup();
      text_line(tr("chat.offer_card_outgoing"));
      text_line(o.size_text + " — " + tr(o.accepted ? "chat.offer_accepted" : "chat.offer_waiting"), weak_text_colour());
      ImGui::EndGroup();
      // Once the offer is accepted, the card stays but can no longer be cancelled from here.
      if (!o.accepted) {
        const std::string c = tr("common.cancel");
        align_right(padded_button_width(c) + 12);
        if (button(c, "offer_cancel")) actions.push_back(contacts_action::CancelOffer{o.offer_id});
      }
    });
  }
  if (ctx.transfer_rate) {
    frame_group([&] {
      text_line(tr("chat.transfer_active"));
      ImGui::SameLine();
      text_line(*ctx.transfer_rate, weak_text_colour());
      const std::string open = tr("activity.open");
      align_right(padded_button_width(open) + 12);
      if (small_button(open, "open_activity")) actions.push_back(contacts_action::OpenActivity{});
      // A missing progress value shows as an empty bar, and values outside 0 to 1 are clamped.
      ImGui::ProgressBar(std::clamp(ctx.transfer_progress.value_or(0.0f), 0.0f, 1.0f), ImVec2(-1, 6), "");
    });
  }
  ImGui::Dummy(ImVec2(0, 6));

  // Composer behind the trust gate.
  if (s.selected == chat) {
    // Reached only if the selection is still the chat drawn above. After an action that opened
    // another one, the composer is left out for this frame, so a draft can't go to the wrong chat.
    if (trusted) {
      if (v.reply) {
        const std::string quoted = "↩ " + window::one_line_text(v.reply->quoted, ImGui::GetFont(), 200);
        elided_line(quoted, ImGui::GetContentRegionAvail().x - padded_button_width("✕") - 12, weak_text_colour(), {quoted});
        align_right(padded_button_width("✕"));
        if (small_button("✕", "reply_cancel")) v.reply.reset();
      }
      if (composer(v)) send_step(s, chat, actions, now_unix);
    } else {
      text_line(tr("chat.not_trusted_yet"), weak_text_colour(), nullptr, 0.0f);
    }
  }
  if (ctx.chat_capability == 2 && !ctx.inbox_connected) text_line(tr("tag.inbox_offline"), weak_text_colour());
}

void contacts_page_body(ChatsState& s, const std::vector<ContactEntry>& contacts, bool contacts_loading,
                        const ConversationContext& ctx, ActionList& actions, std::int64_t now_unix) {
  // Read before the first column takes up room, so both columns get the same height.
  const float h = ImGui::GetContentRegionAvail().y;
  chat_list_column(h, s, contacts, contacts_loading, actions, now_unix);
  ImGui::SameLine(0, 6);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0, 6);
  // The message list scrolls inside its own child, so the conversation around it shows no
  // scrollbar.
  ImGui::BeginChild("##conversation", ImVec2(0, h), false, ImGuiWindowFlags_NoScrollbar);
  conversation_view(ImGui::GetContentRegionAvail().x, s, contacts, ctx, actions, now_unix);
  ImGui::EndChild();
}

}  // namespace kavri::gui
