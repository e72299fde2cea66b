// The page's pieces in headless frames: the rows, the composer, the chat list's order and
// menus, the conversation's gates and cards, and the delete dialog.
#include <gtest/gtest.h>

#include <kavri/test_gui/headless.hpp>

#include "contacts_tab/contacts_page.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/fonts.hpp"
#include "kit/widgets.hpp"
#include <imgui.h>

namespace kavri::gui {
namespace {

namespace ca = contacts_action;

TEST(ChatOrder, KindsPinsActivityAndTagBytes) {
  ChatsState s;
  s.prefs["pinned"].pinned = true;
  s.views["recent"].last_activity = 50;
  std::vector<ContactEntry> in = {{"b"}, {"abc"}, {"ab"}, {"recent"}, {"pinned"},
                                  {"out", {}, 0, false, ContactKind::Outgoing},
                                  {"zin", {}, 0, false, ContactKind::Incoming}};
  auto sorted = sorted_chats(s, in);
  std::vector<std::string> tags;
  for (const auto& c : sorted) tags.push_back(c.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"zin", "pinned", "recent", "ab", "abc", "b", "out"}));
}

TEST(ChatOrder, ArchivedChatsGoToTheirGroup) {
  ChatsState s;
  s.prefs["old"].archived = true;
  auto split = split_chat_list(s, {{"old"}, {"new"}});
  ASSERT_EQ(split.archived.size(), 1u);
  EXPECT_EQ(split.others.size(), 1u);
  resolve_ui_language("en");
  EXPECT_EQ(archived_header_text(false, 1), "▸  Archived chats (1)");
  EXPECT_EQ(archived_header_text(true, 2), "▾  Archived chats (2)");
  EXPECT_EQ(unread_badge_text(9), "9");
  EXPECT_EQ(unread_badge_text(10), "9+");
}

TEST(ChatMenu, ArchivingUnpinsAndDeleteChatKeepsTheEntry) {
  ChatsState s;
  s.selected = "bob";
  apply_chat_menu(s, "bob", ChatMenuItem::Pin, 10);
  apply_chat_menu(s, "bob", ChatMenuItem::Archive, 10);
  apply_chat_menu(s, "bob", ChatMenuItem::Archive, 10);
  EXPECT_FALSE(s.prefs["bob"].pinned);
  EXPECT_FALSE(s.prefs["bob"].archived);
  apply_chat_menu(s, "bob", ChatMenuItem::Mute, 10);
  apply_chat_menu(s, "bob", ChatMenuItem::DeleteChat, 10);
  EXPECT_FALSE(s.selected);
  EXPECT_FALSE(s.prefs["bob"].muted);
  EXPECT_EQ(s.prefs["bob"].cleared_ts, 10);
}

// The page's own symbols (markers, arrows, the close and menu buttons, quote and forward
// marks) have glyphs in the text styles it draws them with, so none shows as a box.
TEST(PageGlyphs, EverySymbolOfThePageHasAGlyph) {
  ImGuiContext* ctx = ImGui::CreateContext();
  const auto& st = install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  const char* symbols[] = {"\u2691", "\u2298", "▸", "▾", "✕", "⋮", "↩", "↪", "…", "—", "!", "+"};
  for (const char* sym : symbols)
    for (char32_t c : window::decode_utf8(sym))
      for (ImFont* f : {st.small, st.body, st.heading})
        EXPECT_TRUE(window::font_has_glyph(*f, c)) << sym;
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace kavri::gui
