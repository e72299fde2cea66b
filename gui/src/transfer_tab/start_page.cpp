/*
 * Draws the start page and its footer from read-only views and gathers clicks into an intent that
 * the caller applies afterwards. The body runs from top to bottom: the banners, the title, the
 * cards, a drop hint and the help sections. The card grid reports a click as a target number, with
 * 255 for none, and the body turns that into an optional. Help links are the exception to the
 * intents: they open the browser during the frame. The footer is a separate call, and it reads the
 * shared firewall record under that record's mutex.
 */
#include "transfer_tab/start_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include <kavri/signal/service_hosts.hpp>

#include "settings_tab/settings_rules.hpp"
#include "settings_tab/settings_windows.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "shell/app_icon.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

using namespace transfer_parts;

namespace {

// The icon is a bare pointer, so its text must outlive the card; the page passes string literals.
// The target is what a click returns and must not be 255, which stands for no click.
struct StartCard {
  std::string title, caption;
  const char* icon;
  std::uint8_t target;
};

// Lays the cards out row by row and returns the target of the one clicked, or 255. Three cards on
// a two-column grid make a row of two and a row of one, each with its own lead.
std::uint8_t start_cards(float w, const std::vector<StartCard>& cards) {
  CardGrid g = card_grid(w);
  std::uint8_t clicked = 255;
  const float spacing_x = ImGui::GetStyle().ItemSpacing.x;
  std::size_t i = 0;
  while (i < cards.size()) {
    // The last row takes what is left: 3 cards in 2 columns give 2, then 1. The grid must have at
    // least one column, since i advances only in the inner loop.
    int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(g.columns), cards.size() - i));
    if (i > 0) vspace(CardGrid::kGap - ImGui::GetStyle().ItemSpacing.y);
    float lead = card_row_lead(w, n, g.card_width);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + lead);
    for (int k = 0; k < n; ++k, ++i) {
      if (k > 0) ImGui::SameLine(0, std::max(0.0f, CardGrid::kGap - spacing_x + spacing_x));
      const StartCard& c = cards[i];
      // Every card's button is named "##card", so the index is what tells their ids apart.
      ImGui::PushID(static_cast<int>(i));
      // Taken before the button moves the cursor; the box and its texts are all placed from this
      // corner.
      ImVec2 p = ImGui::GetCursorScreenPos();
      bool hit = ImGui::InvisibleButton("##card", ImVec2(g.card_width, CardGrid::kHeight));
      window::note_last_item(window::ItemKind::Button, c.title);
      bool hovered = ImGui::IsItemHovered();
      if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (hit) clicked = c.target;
      ImDrawList* dl = ImGui::GetWindowDrawList();
      ImVec2 q(p.x + g.card_width, p.y + CardGrid::kHeight);
      // The draw list paints in call order, so the fill has to come before the border and the
      // texts.
      dl->AddRectFilled(p, q, ImGui::GetColorU32(hovered ? ImGuiCol_FrameBgHovered : ImGuiCol_FrameBg), 8);
      dl->AddRect(p, q, ImGui::GetColorU32(ImGuiCol_Border), 8, 0, 1.4f);
      float cx = p.x + g.card_width / 2;
      ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
      text_at_size(dl, 34, ImVec2(cx, p.y + 46), text, c.icon);
      ImFont* f = text_styles().body ? text_styles().body : ImGui::GetFont();
      // Measured in the font and size it is drawn with, as half this width is taken off the
      // centre: a 100 wide title around x 150 starts at 100.
      ImVec2 ts = f->CalcTextSizeA(19, FLT_MAX, 0, c.title.c_str());
      dl->AddText(f, 19, ImVec2(cx - ts.x / 2, p.y + 86), text, c.title.c_str());
      // The caption, wrapped to the card width less 28 and centred line by line.
      float wrap = g.card_width - 28;
      const char* s = c.caption.c_str();
      const char* end = s + c.caption.size();
      float y = p.y + 104;
      while (s < end) {
        // The wrap function takes a scale, not a size: 13 over the font's own size, so a 16 pixel
        // font gives 0.8125.
        const char* line_end = f->CalcWordWrapPositionA(13.0f / f->FontSize, s, end, wrap);
        // The loop ends only if s moves on, so a break found at the start of the line is pushed
        // forward by one byte.
        if (line_end == s) line_end = s + 1;
        ImVec2 ls = f->CalcTextSizeA(13, FLT_MAX, 0, s, line_end);
        dl->AddText(f, 13, ImVec2(cx - ls.x / 2, y), ImGui::GetColorU32(ImGuiCol_TextDisabled), s, line_end);
        y += ls.y;
        // The next line starts past the spaces at the break; kept, they would count in its width
        // and shift it off centre.
        s = line_end;
        while (s < end && *s == ' ') ++s;
      }
      // The last item is still the card's button, so the caption is recorded with the card's
      // rectangle.
      window::note_last_item(window::ItemKind::Text, c.caption);
      ImGui::PopID();
    }
  }
  return clicked;
}

// A clickable label drawn as a hyperlink; opens the product site's page off the GUI thread.
void site_link(const std::string& text, std::string_view path, bool dark_mode) {
  // The two parts are joined with nothing between them; the paths passed in this code bring their
  // own leading slash.
  if (hyperlink(text, dark_mode)) open_in_browser(std::string(signal::kProductSiteUrl) + std::string(path));
}

// Takes translation keys, not texts, except for the path. With more_after_last a second link
// follows the final bullet, so an empty bullet list shows none.
void help_section(const char* heading_key, const char* link_key, const char* path,
                  const std::vector<const char*>& bullets, bool more_after_last, bool dark_mode) {
  ImGui::PushFont(text_styles().body ? text_styles().body : ImGui::GetFont());
  row_label(tr(heading_key));
  ImGui::SameLine();
  site_link(tr(link_key), path, dark_mode);
  vspace(2);
  ImFont* small = text_styles().small;
  for (std::size_t i = 0; i < bullets.size(); ++i) {
    // The small font may be absent, so push and pop test the same pointer to stay paired. It is
    // popped before the link below, which is therefore measured and drawn in the section's font.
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
      // The bullet's own wrap setting is popped by now, so this is the caller's: the column edge
      // in the two-column layout. Zero or less means no limit, and the link stays on the line.
      float wrap = ImGui::GetCurrentWindow()->DC.TextWrapPos;
      // Screen x is turned into window x to compare with the wrap position. An item ending at 500
      // in a window at 100, plus 4 and an 80 wide link, gives 484: it fits a limit of 490 but not
      // one of 480.
      float end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 4 + ImGui::CalcTextSize(more.c_str()).x;
      if (wrap <= 0 || end <= wrap) ImGui::SameLine(0, 4);
      site_link(more, "/security", dark_mode);
    }
  }
  ImGui::PopFont();
}

}  // namespace

StartIntent start_page_body(const StartView& v, float page_height) {
  StartIntent intent;
  if (v.busy) {
    card(12, [&] {
      status_dot(kGreen);
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      row_label(tr("start.session_running"));
      ImGui::SameLine();
      if (button(tr("activity.open"), "start_activity")) intent.open_activity = true;
      // Side 0 is offered Stop and side 1 Disconnect; any other value leaves only the button that
      // opens the activity.
      const std::uint8_t k = v.session_side;
      if (k <= 1) {
        ImGui::SameLine();
        if (filled_button(tr(k == 0 ? "host.stop" : "client.disconnect"), "start_stop", to_u32(kStopFill),
                          ImVec2(0, 0), true))
          intent.stop = true;
      }
    });
    vspace(10);
  }
  // Needs both a matching interface name and no earlier dismissal. The button only sets the
  // intent, so the banner is still drawn in the frame of the click.
  if (auto vpn = first_vpn_interface(v.interface_names); vpn && !v.vpn_banner_dismissed) {
    card(12, [&] {
      ImGui::AlignTextToFramePadding();
      row_coloured(Rgb{230, 170, 0}, "\u26A0");
      ImGui::SameLine();
      row_label(tr_fill("start.vpn_detected", "VPN detected ({name}) \u2014 transfers may be slower.", {{"name", *vpn}}));
      ImGui::SameLine();
      if (button(tr("common.dismiss"), "vpn_dismiss")) intent.dismiss_vpn = true;
      secondary_line(tr("start.vpn_detected_body"));
    });
    vspace(10);
  }
  const float w = ImGui::GetContentRegionAvail().x;
  // Five percent of the page height, but at least 6: a height of 900 gives 45, one of 100 gives 6.
  vspace(std::max(0.05f * page_height, 6.0f));
  {
    std::string title = tr("start.title");
    ImFont* f = text_styles().title ? text_styles().title : ImGui::GetFont();
    float tw = f->CalcTextSizeA(28, FLT_MAX, 0, title.c_str()).x;
    // Centres icon, gap and title as one block: with w 800 and a 240 wide title the lead is (800 -
    // 288) / 2 = 256. A block wider than the page starts at the left edge.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - (12 + 36 + tw)) / 2));
    (void)app_icon_image(v.icon, 36, false);
    // Works out as the larger of 12 and the style's spacing: 8 gives 12, 20 gives 20.
    ImGui::SameLine(0, std::max(0.0f, 12 - ImGui::GetStyle().ItemSpacing.x) + ImGui::GetStyle().ItemSpacing.x);
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Text painted through the draw list takes no space, so the dummy reserves it and is the item
    // the heading is recorded on.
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
    vspace(20);
  }
  // The closing numbers leave unchanged as StartIntent::card, so they are page numbers and not
  // positions: the third card gives 4.
  std::vector<StartCard> cards = {
      {tr("lan.send"), tr("start.send_caption"), "\u2B06", 0},
      {tr("lan.receive"), tr("start.receive_caption"), "\u2B07", 1},
      {tr("request.title"), tr("request.caption"), "\u2709", 4},
  };
  std::uint8_t clicked = start_cards(w, cards);
  vspace(10);
  {
    std::string hint = tr("start.drop_hint");
    float tw = ImGui::CalcTextSize(hint.c_str()).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - tw) / 2));
    row_weak(hint);
    vspace(16);
  }
  const std::vector<const char*> how = {"start.step1", "start.step2", "start.step3"};
  const std::vector<const char*> tips = {"start.vpn_note",   "start.tip_transport", "start.tip_multiconnect",
                                         "start.tip_tests",  "start.tip_firewall",  "start.tip_compress"};
  // Two equal columns with 28 between them: a width of 1000 gives 486 each.
  if (help_side_by_side(w)) {
    float cw = (w - 28) / 2;
    // The group turns the column into a single item, so SameLine sets the second column beside all
    // of it and not beside its last line.
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + cw);
    help_section("start.how_title", "start.how_link", "/tutorial", how, true, v.dark_mode);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::SameLine(0, 28);
    ImGui::BeginGroup();
    // Wrap positions count from the window's left edge, so the column's width is added to the
    // cursor's x, which SameLine has already moved to the second column.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + cw);
    help_section("start.tips_title", "start.tips_link", "/tips", tips, false, v.dark_mode);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
  } else {
    help_section("start.how_title", "start.how_link", "/tutorial", how, true, v.dark_mode);
    vspace(12);
    help_section("start.tips_title", "start.tips_link", "/tips", tips, false, v.dark_mode);
  }

  // The click is held until the whole page is drawn; 255 leaves the optional empty.
  if (clicked != 255) intent.card = clicked;
  return intent;
}

StartFooterIntent start_page_footer(const StartFooterView& view) {
  StartFooterIntent intent;
  std::string l = tr("start.show_at_startup");
  // Checkbox writes through its pointer and the view is const, so it works on a copy. The intent
  // gets the new value only in the frame of the change.
  bool show = view.show_at_start;
  if (ImGui::Checkbox(l.c_str(), &show)) intent.show_at_start = show;
  window::note_last_item(window::ItemKind::Checkbox, l);
  // A view without a firewall record is allowed and shows just the checkbox.
  if (!view.firewall) return intent;
  // The firewall's state at the right edge (nothing while the firewall is off).
  std::optional<FirewallIndicator> fw;
  {
    // Held only while the four flags are read. It is released before firewall_start_indicator gets
    // the same record, so a lock taken in there cannot block on this one.
    std::lock_guard lk(view.firewall->m);
    const auto& r = view.firewall->r;
    fw = firewall_indicator(r.checked, r.enabled, r.busy, r.rule_present);
  }
  if (!fw) return intent;
  std::string text = tr(fw->key);
  // The width has to be known before drawing to reach the right edge: with a spacing of 8 and a
  // 120 wide text it is 11 + 16 + 120 = 147.
  same_line_right(11 + 2 * ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(text.c_str()).x);
  firewall_start_indicator(view.firewall, intent.open_firewall);
  return intent;
}

}  // namespace kavri::gui
