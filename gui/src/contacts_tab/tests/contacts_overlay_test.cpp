// The Contacts overlay drawn from its view alone, with no App and no service: each gate and
// each control of the conversation and the delete window asks for its own action, in the
// frame's list, and drawing before any click asks for nothing.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include <kavri/test_gui/headless.hpp>

#include "contacts_tab/contacts_overlay.hpp"
#include "i18n/i18n.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {
namespace {

namespace ca = contacts_action;
using window::ItemKind;

// One row of the table. `set_up` fills a fresh state before the first frame, `click` is pressed
// once, and `asked` must equal the whole list of actions gathered, so an empty list means the
// click asks for nothing outside the page.
struct Case {
  const char* name;
  std::function<void(ChatsState&, ConversationContext&)> set_up;
  const char* click;  // the button's text key; none: the text key that shows, with no button to press
  ActionList asked;
  std::function<void(ChatsState&)> then = {};  // what else the click left in the page's state
};

// Each call builds an equal card, so one row can both draw the offer and expect it back inside
// `AcceptOffer`. `total_bytes` matches the single file's 12.
OfferCard an_offer() {
  OfferCard o;
  o.kind = "offer";
  o.id = "o1";
  o.from = "bob";
  o.files = {{"notes.txt", 12}};
  o.total_bytes = 12;
  return o;
}

TEST(ContactsOverlay, EachGateAndControlAsksForItsAction) {
  resolve_ui_language("en");
  // Passes the sign-in, tag and chat gates and opens bob's conversation with one message, m1. The
  // rows that need a conversation start from here.
  auto page = [](ChatsState& s, ConversationContext& c) {
    c.signed_in = c.has_tag = c.inbox_connected = true;
    c.own_tag = "ann";
    c.chat_capability = 1;
    s.selected = "bob";
    auto& v = s.views["bob"];
    v.history_loaded = true;
    v.messages.push_back(ChatMsg{"m1", "hello", 1, 999'000, false, false, false});
  };
  // Opens the delete window by setting `pending_delete` directly, with no menu click. `for_peer`
  // decides the outcome of the same button: true asks for `DeleteMessage`, false only adds m1 to
  // bob's `deleted` list.
  auto deleting = [page](bool for_peer) {
    return [page, for_peer](ChatsState& s, ConversationContext& c) {
      page(s, c);
      s.pending_delete = PendingDelete{"bob", "m1", 0, for_peer};
    };
  };
  const Case cases[] = {
      {"signed out", [](ChatsState&, ConversationContext&) {}, "settings.sign_in", {ca::GateAction{}}},
      {"no tag yet", [](ChatsState&, ConversationContext& c) { c.signed_in = true; }, "tag.claim_cta",
       {ca::GateAction{}}},
      {"no chat on this server",
       [](ChatsState&, ConversationContext& c) { c.signed_in = c.has_tag = true, c.chat_capability = 0; }, nullptr,
       {}},
      {"send files", page, "chat.attach", {ca::SendFiles{"bob"}}},
      {"accept an offer",
       [page](ChatsState& s, ConversationContext& c) { page(s, c), c.incoming_offers.push_back(an_offer()); },
       "chat.accept", {ca::AcceptOffer{an_offer()}}},
      {"decline an offer",
       [page](ChatsState& s, ConversationContext& c) { page(s, c), c.incoming_offers.push_back(an_offer()); },
       "chat.decline", {ca::DeclineOffer{"o1"}}},
      {"delete for both", deleting(true), "chat.delete_message", {ca::DeleteMessage{"bob", "m1"}},
       [](ChatsState& s) { EXPECT_FALSE(s.pending_delete); }},
      {"delete here only", deleting(false), "chat.delete_message", {},
       [](ChatsState& s) {
         EXPECT_FALSE(s.pending_delete);
         EXPECT_EQ(s.prefs["bob"].deleted, std::vector<std::string>{"m1"}) << "hidden on this computer";
       }},
      {"cancel the deletion", deleting(true), "common.cancel", {},
       [](ChatsState& s) {
         // Cancelling clears the pending deletion and must not hide m1 here either.
         EXPECT_FALSE(s.pending_delete);
         EXPECT_TRUE(s.prefs["bob"].deleted.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new GUI and new state for each row, so no focus, click or open window carries over to the
    // next.
    test_gui::HeadlessGui gui;
    {
      // ImGui's current context is global: the styles have to go into this GUI's font atlas, and
      // the earlier context is put back afterwards.
      ImGuiContext* before = ImGui::GetCurrentContext();
      ImGui::SetCurrentContext(gui.context());
      install_text_styles(*ImGui::GetIO().Fonts, 1.0f);
      ImGui::SetCurrentContext(before);
    }
    ChatsState chats;
    ConversationContext conversation;
    c.set_up(chats, conversation);
    const std::vector<ContactEntry> contacts{{"bob", {}, 0, true, ContactKind::Trusted}};
    std::vector<std::string> notices;
    const ContactsView view{chats, contacts, false, conversation, notices, std::nullopt, 1'000'000};
    ActionList asked;
    auto draw = [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1100, 800));
      ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
      // Actions pile up over all frames drawn. `LoadHistory` is left out because the page may ask
      // for it without a click, which would upset the checks below.
      for (auto& a : contacts_overlay(view))
        if (!std::holds_alternative<ca::LoadHistory>(a)) asked.push_back(std::move(a));
      ImGui::End();
    };
    gui.settle(draw, 3);
    EXPECT_TRUE(asked.empty()) << "asked before any click";
    // A gate with no button: its text must show and neither other gate's button may. There is
    // nothing to click, so the row ends here.
    if (!c.click) {
      EXPECT_TRUE(gui.has_text(tr("chat.unsupported")));
      EXPECT_FALSE(gui.find(ItemKind::Button, tr("settings.sign_in")));
      EXPECT_FALSE(gui.find(ItemKind::Button, tr("tag.claim_cta")));
      continue;
    }
    ASSERT_TRUE(gui.click_button(tr(c.click), draw));
    // This frame adds to the same list, so an action repeated after the click would fail the
    // comparison.
    gui.frame(draw);
    EXPECT_EQ(asked, c.asked);
    if (c.then) c.then(chats);
  }
}

}  // namespace
}  // namespace kavri::gui
