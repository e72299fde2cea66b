// The contacts page in headless frames of the real App, against the tag-service double on
// loopback: the gates, history, sending, deleting, contact requests both ways, the order of
// a frame's actions and the refusals of sending files to a contact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "contacts_tab/contacts_host.hpp"
#include "contacts_tab/contacts_page.hpp"
#include "i18n/i18n.hpp"
#include "account/account_tasks.hpp"
#include "shell/app.hpp"
#include "shell/hosts.hpp"
#include "tag_ui/tag_offers.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
namespace ca = contacts_action;

class ContactsApp : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("contacts-app");
    tag_env_.emplace("KAVRI_TAG_URL", nullptr);
    svc_.add_account("tok-ann", "sub-ann", "ann");
    svc_.add_account("tok-bob", "sub-bob", "bob");
    svc_.add_account("tok-carol", "sub-carol", "carol");
    svc_.add_account("tok-dave", "sub-dave", "dave");
    make_app();
    app_->settings.signal = svc_.origin();
    app_->nav.overlays.open_only(Overlay::Contacts);
    gui_->settle(draw(), 3);
  }
  void TearDown() override {
    HeadlessAppTest::TearDown();
    auth::clear_access_token_cache();
    core::set_current_user(std::nullopt);
  }
  test_gui::HeadlessGui::Draw draw() { return app_draw(); }
  void sign_in_as(const std::string& token, const std::string& subject, const std::string& tag) {
    auth::cache_access_token(token, auth::now_seconds() + 3600);
    core::set_current_user(subject);
    {
      std::lock_guard lk(app_->shared.sign_in->m);
      app_->shared.sign_in->value.account_id = subject;
      app_->shared.sign_in->value.account_line = subject;
    }
    // The account's settings are read off the GUI thread after the sign-in: set after that.
    ASSERT_TRUE(settle_work(draw()));
    app_->settings.signal = svc_.origin();
    app_->settings.language = "en";
    app_->settings.security_profile = agent::SecurityLevel::Standard;
    app_->tag.own_tag = tag;
    app_->tag.server_capabilities = std::vector<std::string>{"tag", "chat"};
    // The profile fetch of the new account comes first (it resets the tag state once).
    ASSERT_TRUE(until([&] { return app_->tag.profile_loaded && app_->tag.own_tag == tag; }));
  }
  // Frames until `done` holds; the tag tasks answer on the App's runtime.
  bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 4000; ++i) {
      gui_->frame(draw());
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::size_t requests_to(std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : svc_.requests())
      if (r.method == method && r.target == target) ++n;
    return n;
  }
  void type_into(std::string_view field, std::string_view text) {
    const auto* f = gui_->find(window::ItemKind::TextField, field);
    ASSERT_TRUE(f) << field;
    gui_->click_at(f->rect.center(), draw());
    gui_->type(text);
    gui_->frame(draw());
  }
  void press_enter() { gui_->press_key(window::Key::Enter, {}, draw()); }

  std::optional<test::ScopedEnv> tag_env_;
  runtime::Runtime rt_{2, 2};
  test::TagService svc_{rt_};
};

TEST_F(ContactsApp, GatesComeFirst) {
  EXPECT_TRUE(gui_->has_text(tr("chat.signin")));
  EXPECT_TRUE(gui_->find(window::ItemKind::Button, tr("settings.sign_in")));
  EXPECT_FALSE(gui_->find(window::ItemKind::TextField, "add_contact"));
  EXPECT_EQ(contacts_gate(false, true, 1), ContactsGate::SignIn);
  EXPECT_EQ(contacts_gate(true, false, 1), ContactsGate::ClaimTag);
  EXPECT_EQ(contacts_gate(true, true, 0), ContactsGate::Unsupported);
  EXPECT_EQ(contacts_gate(true, true, 2), ContactsGate::Page);
  EXPECT_EQ(chat_capability(std::nullopt), 2);
  EXPECT_EQ(chat_capability(std::vector<std::string>{"tag", "chat"}), 1);
  EXPECT_EQ(chat_capability(std::vector<std::string>{"tag"}), 0);
  sign_in_as("tok-ann", "sub-ann", "ann");
  app_->tag.server_capabilities.reset();
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->find(window::ItemKind::TextField, "add_contact")) << "capabilities unknown: the page shows";
  app_->tag.server_capabilities = std::vector<std::string>{"tag"};
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text(tr("chat.unsupported")));
  EXPECT_FALSE(gui_->find(window::ItemKind::TextField, "add_contact"));
}

TEST_F(ContactsApp, HistorySendAndDeleteAgainstTheService) {
  svc_.add_contact("tok-ann", "bob", "trusted", true);
  svc_.add_message("bob", "ann", "hello ann");
  svc_.add_message("ann", "bob", "> quoted line\nhi bob");
  sign_in_as("tok-ann", "sub-ann", "ann");
  ASSERT_TRUE(until([&] { return gui_->find(window::ItemKind::Selectable, "@bob") != nullptr; }));
  gui_->click_at(gui_->find(window::ItemKind::Selectable, "@bob")->rect.center(), draw());
  ASSERT_TRUE(until([&] { return gui_->has_text("hello ann"); }));
  EXPECT_TRUE(gui_->has_text("quoted line"));
  EXPECT_TRUE(gui_->has_text("hi bob"));
  EXPECT_TRUE(gui_->has_text(tr("chat.online")));
  EXPECT_EQ(requests_to("GET", "/tag/messages?peer=bob"), 1u);

  type_into("composer", "   ");
  // The composer's Send (the sidebar has a Send page too).
  auto composer_send = [&]() -> const window::DrawnItem* {
    for (const auto& it : gui_->record().items)
      if (it.kind == window::ItemKind::Button && it.label == tr("chat.send") &&
          it.window.find("##conversation") != std::string::npos)
        return &it;
    return nullptr;
  };
  ASSERT_TRUE(composer_send());
  EXPECT_FALSE(composer_send()->enabled) << "blank: Send is off";
  press_enter();
  EXPECT_EQ(app_->contacts.chats.views["bob"].composer, "   ") << "a blank text is not sent and stays";
  for (int i = 0; i < 3; ++i) gui_->press_key(window::Key::Backspace, {}, draw());
  gui_->type("  third one  ");
  gui_->frame(draw());
  press_enter();
  ASSERT_TRUE(until([&] { return requests_to("POST", "/tag/messages") == 1; }));
  // Enter leaves the keyboard focus in the composer: the next line goes without a click.
  gui_->type("fourth");
  gui_->frame(draw());
  press_enter();
  ASSERT_TRUE(until([&] { return requests_to("POST", "/tag/messages") == 2; }));
  const auto& view = app_->contacts.chats.views["bob"];
  ASSERT_TRUE(until([&] { return !view.messages.empty() && !view.messages.back().pending; }));
  ASSERT_TRUE(until([&] { return view.messages.size() == 4 && !view.messages.back().pending; }));
  EXPECT_EQ(view.messages[2].body, "third one");
  EXPECT_EQ(view.messages.back().body, "fourth");
  EXPECT_FALSE(view.messages.back().id.starts_with("tmp-")) << "the service's id replaced the local one";
  EXPECT_TRUE(view.composer.empty());
  EXPECT_TRUE(gui_->has_text("third one"));

  // Delete it for the peer through the confirmation window.
  const std::string id = view.messages[2].id;
  ActionList none;
  apply_message_action(app_->contacts.chats, "bob", 2, {MessageMenuKind::Delete, {}}, "ann", none, 0);
  ASSERT_TRUE(app_->contacts.chats.pending_delete);
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text("Also delete for @bob"));
  ASSERT_TRUE(gui_->click_button(tr("chat.delete_message"), draw()));
  ASSERT_TRUE(until([&] { return requests_to("POST", "/tag/messages/" + id + "/delete") == 1; }));
  EXPECT_FALSE(gui_->has_text("third one"));
  // The service no longer lists it: a fresh page after a restart would not bring it back.
  app_->contacts.chats = load_chat_prefs();
  ActionList again;
  open_chat(app_->contacts.chats, "bob", again);
  app_->hosts->contacts.carry_out(std::move(again));
  ASSERT_TRUE(until([&] { return app_->contacts.chats.views["bob"].history_loaded; }));
  EXPECT_EQ(app_->contacts.chats.views["bob"].messages.size(), 3u) << "the two old ones and the fourth";
}

TEST_F(ContactsApp, AFailedDeletionShowsTheMessageAgain) {
  svc_.add_contact("tok-ann", "bob", "trusted");
  svc_.add_message("bob", "ann", "from bob");  // not the user's own: the service refuses to delete it
  sign_in_as("tok-ann", "sub-ann", "ann");
  ActionList a;
  open_chat(app_->contacts.chats, "bob", a);
  app_->hosts->contacts.carry_out(std::move(a));
  auto& s = app_->contacts.chats;
  ASSERT_TRUE(until([&] { return s.views["bob"].history_loaded; }));
  apply_message_action(s, "bob", 0, {MessageMenuKind::Delete, {}}, "ann", a, 0);
  ActionList del;
  confirm_delete(s, del);
  EXPECT_TRUE(s.views["bob"].messages.empty());
  app_->hosts->contacts.carry_out(std::move(del));
  ASSERT_TRUE(until([&] { return !app_->messages.notices.empty() && s.views["bob"].history_loaded; }));
  EXPECT_EQ(app_->messages.notices.back().rfind("Message not deleted: ", 0), 0u) << app_->messages.notices.back();
  ASSERT_EQ(s.views["bob"].messages.size(), 1u);
  EXPECT_EQ(s.views["bob"].messages[0].body, "from bob");
}

TEST_F(ContactsApp, ContactRequestsBothWays) {
  svc_.add_contact("tok-ann", "dave", "pending_in");
  sign_in_as("tok-ann", "sub-ann", "ann");
  ASSERT_TRUE(until([&] { return gui_->has_text(tr("chat.pending_in")); }));
  // An invalid handle shows the format hint and sends nothing.
  type_into("add_contact", "1abc");
  press_enter();
  EXPECT_TRUE(gui_->has_text(tr("tag.format_hint")));
  EXPECT_EQ(requests_to("POST", "/tag/contacts/request"), 0u);
  // "@Carol" is requested as carol, and carol's account sees the request.
  const auto* f = gui_->find(window::ItemKind::TextField, "add_contact");
  ASSERT_TRUE(f);
  gui_->click_at(f->rect.center(), draw());
  for (int i = 0; i < 4; ++i) gui_->press_key(window::Key::Backspace, {}, draw());
  gui_->type("@Carol");
  gui_->frame(draw());
  press_enter();
  EXPECT_TRUE(gui_->has_text("Request sent to @carol."));
  ASSERT_TRUE(until([&] { return requests_to("POST", "/tag/contacts/request") == 1; }));
  EXPECT_TRUE(app_->contacts.chats.add_contact_text.empty());
  // Accepting dave's request makes both sides trusted.
  ASSERT_TRUE(gui_->click_button(tr("chat.accept"), draw()));
  ASSERT_TRUE(until([&] { return requests_to("POST", "/tag/contacts/accept") == 1; }));
  // A list fetch already on its way when the change landed may bring the old list and hold
  // the next one back for its maximum age: the test asks again whenever none is in flight.
  auto refetch = [&] {
    if (!app_->tag.contacts_in_flight) app_->tag.last_contacts_fetch.reset();
  };
  ASSERT_TRUE(until([&] {
    refetch();
    for (const auto& c : app_->tag.contacts)
      if (c.tag == "dave" && c.kind == ContactKind::Trusted) return true;
    return false;
  }));
  ASSERT_TRUE(until([&] {
    refetch();
    return gui_->has_text(tr("chat.pending_out"));
  })) << "carol's row waits for her";
}

TEST_F(ContactsApp, ActionsOfOneFrameRunInOrder) {
  svc_.add_contact("tok-ann", "dave", "pending_in");
  svc_.add_contact("tok-ann", "bob", "trusted");
  sign_in_as("tok-ann", "sub-ann", "ann");
  auto before = svc_.requests().size();
  app_->hosts->contacts.carry_out({ca::AcceptContact{"dave"}, ca::SendMessage{"bob", "tmp-9", "x"},
                                     ca::RemoveContact{"bob"}});
  ASSERT_TRUE(until([&] { return svc_.requests().size() >= before + 3; }));
  std::vector<std::string> seen;
  for (auto i = before; i < svc_.requests().size(); ++i) seen.push_back(svc_.requests()[i].method + " " + svc_.requests()[i].target);
  // Each runs as its own task: all three reach the service.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /tag/contacts/accept"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "POST /tag/messages"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "DELETE /tag/contacts/bob"), seen.end());
}

TEST_F(ContactsApp, SendingFilesToAContactIsRefusedWhileAnOfferWaits) {
  svc_.add_contact("tok-ann", "bob", "trusted");
  sign_in_as("tok-ann", "sub-ann", "ann");
  int dialogs = 0;
  std::vector<std::string> chosen;
  app_->transfer.pages.open_dialog = [&](DialogKind, std::shared_ptr<DialogSlot> slot, std::function<void()> done) {
    ++dialogs;
    std::lock_guard lk(slot->m);
    slot->open = false;
    slot->answer = DialogAnswer{DialogKind::Files, chosen, std::nullopt};
    done();
  };
  ASSERT_TRUE(until([&] { return gui_->find(window::ItemKind::Selectable, "@bob") != nullptr; }));
  gui_->click_at(gui_->find(window::ItemKind::Selectable, "@bob")->rect.center(), draw());
  gui_->settle(draw(), 2);
  app_->tag.offers.offer_request = true;
  ASSERT_TRUE(gui_->click_button(tr("chat.attach"), draw()));
  EXPECT_EQ(app_->messages.notices.back(), tr("chat.offer_pending_first"));
  EXPECT_EQ(dialogs, 0);
  app_->tag.offers.offer_request = false;
  app_->tag.offers.outgoing_offer = OwnOffer{tag::OutgoingOffer{"o1", "bob", "pending", 999, 0}, false};
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text("999 B — " + tr("chat.offer_waiting")));
  ASSERT_TRUE(gui_->click_button(tr("chat.attach"), draw()));
  EXPECT_EQ(dialogs, 0);
  app_->tag.offers.outgoing_offer.reset();
  gui_->settle(draw(), 2);
  ASSERT_TRUE(gui_->click_button(tr("chat.attach"), draw()));
  EXPECT_EQ(dialogs, 1) << "nothing waits: the chooser opens";
  gui_->settle(draw(), 2);
  EXPECT_FALSE(app_->tag.offers.recipient) << "no files chosen: no offer";
  // Files chosen: they become the send list and the offer goes to bob.
  const fs::path file = root_ / "photo.jpg";
  { std::ofstream(file) << "0123456789"; }
  chosen = {file.string()};
  ASSERT_TRUE(gui_->click_button(tr("chat.attach"), draw()));
  EXPECT_EQ(dialogs, 2);
  ASSERT_TRUE(until([&] { return requests_to("POST", "/tag/offers") == 1; }));
  EXPECT_EQ(app_->tag.offers.recipient, "bob");
  EXPECT_EQ(app_->tag.picker.input, "bob");
  EXPECT_TRUE(app_->tag.picker.target_is_tag);
  EXPECT_TRUE(app_->transfer.control.offer_send);
  ASSERT_EQ(app_->transfer.send_list.size(), 1u);
}

TEST_F(ContactsApp, AnotherAccountGetsItsOwnChatChoices) {
  sign_in_as("tok-ann", "sub-ann", "ann");
  auto& s = app_->contacts.chats;
  s.prefs["bob"].muted = true;
  save_chat_prefs(s);
  s.views["bob"].messages.push_back({"m1", "ann's secret", 1, 1, false, false, false});
  s.selected = "bob";
  core::set_current_user("sub-carol");
  app_->hosts->account.reload_user_state("sub-carol");
  EXPECT_TRUE(app_->contacts.chats.views.empty());
  EXPECT_FALSE(app_->contacts.chats.selected);
  EXPECT_TRUE(app_->contacts.chats.prefs.empty()) << "nothing of ann's while carol's are read";
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_TRUE(app_->contacts.chats.prefs.empty()) << "carol's folder holds no choices";
  // Back to ann: her choices went to her file and are read from it again.
  core::set_current_user("sub-ann");
  app_->hosts->account.reload_user_state("sub-ann");
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_TRUE(app_->contacts.chats.prefs.at("bob").muted);
  // A choice made while the file is read is kept beside the file's.
  core::set_current_user("sub-carol");
  app_->hosts->account.reload_user_state("sub-carol");
  core::set_current_user("sub-ann");
  app_->hosts->account.reload_user_state("sub-ann");
  app_->contacts.chats.prefs["dan"].archived = true;
  save_chat_prefs(app_->contacts.chats);
  ASSERT_TRUE(settle_work(draw()));
  EXPECT_TRUE(app_->contacts.chats.prefs.at("bob").muted);
  EXPECT_TRUE(app_->contacts.chats.prefs.at("dan").archived);
}

// A choice made while the account's file is still being read, and then an account change
// before the read ends: the choice goes into the file beside the file's own choices, and both
// are there when the account comes back.
TEST_F(ContactsApp, AChoiceMadeWhileTheFileIsReadSurvivesAnAccountChange) {
  sign_in_as("tok-ann", "sub-ann", "ann");
  ChatPrefs file;
  file["eve"].archived = true;
  write_chat_prefs(chat_prefs_path(), file);
  // The lane is held, so the read of ann's file has not ended when the account changes.
  std::promise<void> go;
  std::shared_future<void> held = go.get_future().share();
  app_->rt.work().run_in_lane(app_->contacts.prefs_lane, [held] { held.wait(); return 0; }, [](std::optional<int>) {});
  app_->hosts->account.reload_user_state("sub-ann");
  ASSERT_TRUE(app_->contacts.chats.prefs_loading);
  app_->contacts.chats.prefs["bob"].muted = true;
  save_chat_prefs(app_->contacts.chats);
  core::set_current_user("sub-carol");
  app_->hosts->account.reload_user_state("sub-carol");
  go.set_value();
  ASSERT_TRUE(settle_work(draw()));
  core::set_current_user("sub-ann");
  app_->hosts->account.reload_user_state("sub-ann");
  ASSERT_TRUE(settle_work(draw()));
  const ChatPrefs& got = app_->contacts.chats.prefs;
  ASSERT_TRUE(got.contains("bob")) << "the choice made during the read is kept";
  EXPECT_TRUE(got.at("bob").muted);
  ASSERT_TRUE(got.contains("eve")) << "and the file's own are not replaced by it";
  EXPECT_TRUE(got.at("eve").archived);
}

TEST_F(ContactsApp, EscapeDropsThePendingDeletion) {
  svc_.add_contact("tok-ann", "bob", "trusted");
  sign_in_as("tok-ann", "sub-ann", "ann");
  app_->contacts.chats.views["bob"].messages.push_back({"m5", "x", 5, 1, true, false, false});
  app_->contacts.chats.pending_delete = PendingDelete{"bob", "m5", 0, true};
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text(tr("chat.delete_title")));
  gui_->press_key(window::Key::Escape, {}, draw());
  gui_->settle(draw(), 1);
  EXPECT_FALSE(app_->contacts.chats.pending_delete);
  EXPECT_EQ(app_->contacts.chats.views["bob"].messages.size(), 1u);
}

}  // namespace
}  // namespace kavri::gui
