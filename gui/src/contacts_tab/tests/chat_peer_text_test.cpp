// What a contact writes, in headless frames of the conversation with the window's fonts: a
// message of any length, line breaks of every kind, and the file names of an offer.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <kavri/test_gui/headless.hpp>

#include "contacts_tab/contacts_page.hpp"
#include "i18n/i18n.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {
namespace {

class ChatPeerText : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve_ui_language("en");
    ImGuiContext* before = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(gui_.context());
    install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
    ImGui::SetCurrentContext(before);
    s_.selected = "bob";
    auto& v = s_.views["bob"];
    v.history_loaded = true;
  }
  test_gui::HeadlessGui::Draw draw() {
    return [this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 800));
      ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
      contacts_page_body(s_, contacts_, false, ctx_, actions_, 1'000'000);
      ImGui::End();
    };
  }
  void add(std::string id, std::string body, bool outgoing = false) {
    s_.views["bob"].messages.push_back(ChatMsg{std::move(id), std::move(body), 1, 999'000, outgoing, false, false});
  }
  const window::DrawnItem* text_starting(std::string_view prefix) const {
    for (const auto& it : gui_.record().items)
      if (it.kind == window::ItemKind::Text && it.label.starts_with(prefix)) return &it;
    return nullptr;
  }

  test_gui::HeadlessGui gui_;
  ChatsState s_;
  std::vector<ContactEntry> contacts_{{"bob", {}, 0, true, ContactKind::Trusted}};
  ConversationContext ctx_{.own_tag = "ann", .signed_in = true, .has_tag = true, .inbox_connected = true, .chat_capability = 1};
  ActionList actions_;
};

std::string words(std::size_t chars) {
  std::string out;
  while (out.size() < chars) out += "twenty thousand characters from a contact ";
  out.resize(chars);
  return out;
}

TEST_F(ChatPeerText, MessagesOfAnyLengthDrawAtTheEndOfTheChat) {
  // The chat opens scrolled to its end, where the long messages end: every glyph above the
  // list would have gone to the renderer in one piece.
  add("m1", "before");
  add("m2", words(20'000));
  add("m3", std::string(100'000, 'x'));
  add("m4", words(60'000), true);
  add("m5", "after");
  gui_.settle(draw(), 2);
  s_.scroll_to_bottom = true;
  gui_.settle(draw(), 3);
  EXPECT_TRUE(gui_.has_text("after"));
  const auto list = gui_.window_state("message_list");
  ASSERT_TRUE(list);
  EXPECT_GT(list->scroll_max_y, 1000.0f);
  // Only what is in sight is drawn: the frames stay small whatever the history holds.
  const ImDrawData* dd = ImGui::GetDrawData();
  int vertices = 0;
  for (int i = 0; i < dd->CmdListsCount; ++i) vertices += dd->CmdLists[i]->VtxBuffer.Size;
  EXPECT_LT(vertices, 60'000);
  // Half way up the long messages, and back at the top.
  for (float frac : {0.5f, 0.0f}) {
    ImGui::SetCurrentContext(gui_.context());
    ImGui::SetScrollY(ImGui::FindWindowByName(list->name.c_str()), list->scroll_max_y * frac);
    gui_.settle(draw(), 2);
  }
  EXPECT_TRUE(gui_.has_text("before"));
}

TEST_F(ChatPeerText, EveryKindOfLineBreakStaysInsideItsBubble) {
  add("m1", "carriage return\r\nline feed\nlone\rreturn\u2028separator");
  add("m2", "next");
  gui_.settle(draw(), 3);
  const auto* first = text_starting("carriage return");
  const auto* next = gui_.find(window::ItemKind::Text, "next");
  ASSERT_TRUE(first);
  ASSERT_TRUE(next);
  // Five lines, each break drawn as one, and the next bubble below all of them.
  EXPECT_EQ(first->label, "carriage return\nline feed\nlone\nreturn\nseparator");
  EXPECT_NEAR(first->rect.max.y - first->rect.min.y, 5 * ImGui::GetFontSize(), 1.0f);
  EXPECT_GE(next->rect.min.y, first->rect.max.y + 12);
}

TEST_F(ChatPeerText, AnOffersFileNamesStayOnOneLineBesideItsButtons) {
  std::string long_name;
  while (long_name.size() < 251) long_name += "long-name-";
  long_name.resize(251);
  long_name += ".bin";
  ctx_.incoming_offers.push_back(
      {.kind = "offer", .id = "o1", .from = "bob", .files = {{"first line\nsecond line.txt", 12}, {long_name, 3}}, .total_bytes = 15});
  gui_.settle(draw(), 3);
  const auto* summary = text_starting("first line second line.txt, long-name");
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->label.ends_with("…")) << summary->label;
  EXPECT_NEAR(summary->rect.max.y - summary->rect.min.y, ImGui::GetFontSize(), 1.0f);
  const auto* decline = gui_.find(window::ItemKind::Button, tr("chat.decline"));
  ASSERT_TRUE(decline);
  EXPECT_LT(summary->rect.max.x, decline->rect.min.x);
  // The whole names on hover.
  gui_.move_to(summary->rect.center());
  gui_.settle(draw(), 3);
  EXPECT_TRUE(gui_.has_text("first line second line.txt"));
  EXPECT_TRUE(gui_.has_text(long_name));
}

TEST_F(ChatPeerText, AHandleFromTheServiceIsBoundedInTheListAndTheHeader) {
  // Marks all drawn at one place: ImGui would hand every one of them to the renderer.
  std::string handle = "z";
  for (int i = 0; i < 30'000; ++i) handle += "\u0301";
  contacts_.push_back({handle, {}, 0, true, ContactKind::Trusted});
  s_.selected = handle;
  gui_.settle(draw(), 3);
  // z and the first accent compose; three more stay on it, the rest are left out.
  const std::string shown = "@\u017A\u0301\u0301\u0301";
  EXPECT_TRUE(gui_.find(window::ItemKind::Selectable, shown));
  EXPECT_TRUE(gui_.find(window::ItemKind::Text, shown));
}

}  // namespace
}  // namespace kavri::gui
