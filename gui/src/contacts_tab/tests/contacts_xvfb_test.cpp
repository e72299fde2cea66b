// The contacts page in the real window under Xvfb, captured as PNG artefacts: the chat list
// with every kind of row, and an open conversation with quotes, a failed and an unconfirmed
// message, a pinned message, an offer card and the composer.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>
#include <algorithm>

#include <kavri/auth/session.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/empty_store.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/record.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

// Signed in as ann by hand, who has no tag service to reach (a closed loopback port). The
// keychain holds nothing at the start-up read and is locked after it, so the account poll,
// whose first pass lands at any moment, never signs her out again.
void sign_in(App& app) {
  app.settings.signal = "ws://127.0.0.1:9/ws";
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_id = "acct-1";
  app.shared.sign_in->value.account_line = "ann@example.org";
}

KAVRI_TESTS_UNDER_XVFB()

constexpr int kCaptureFrame = 40;  // PageShots captures after this frame

class ContactsXvfb : public test_gui::PageShots {
 protected:
  ContactsXvfb() : PageShots("contacts_xvfb", fs::path(KAVRI_ARTEFACTS) / "contacts") {
    auth::set_session_store(std::make_shared<test_gui::NothingStoredThenLocked>());
  }
  // The sign-in of the first frame reloads the per-user state: the scene is set after it.
  // The captured frame is recorded: it must show every text of `shown` (an item whose label
  // holds it) and not the sign-in gate.
  void run(const std::string& name, std::function<void(App&)> setup, std::vector<std::string> shown) {
    auto record = std::make_shared<window::DrawRecord>();
    test_gui::Scene s{name, sign_in};
    s.before = [setup = std::move(setup), record](App& app, int frame) {
      if (frame == 3) setup(app);
      if (frame == kCaptureFrame) window::set_draw_record(record.get());
    };
    s.after = [record, name, shown = std::move(shown)](App&, int frame) {
      if (frame != kCaptureFrame) return true;
      window::set_draw_record(nullptr);
      auto drawn = [&](std::string_view text) {
        return std::ranges::any_of(record->items, [&](const window::DrawnItem& i) { return i.label.find(text) != std::string::npos; });
      };
      EXPECT_FALSE(drawn(tr("chat.signin"))) << name << ": the sign-in gate instead of the chat";
      for (const auto& t : shown) EXPECT_TRUE(drawn(t)) << name << ": " << t;
      return true;
    };
    shoot(std::move(s));
  }
};

ChatMsg in(std::string id, std::string body, std::int64_t ts) { return {std::move(id), std::move(body), 1, ts, false, false, false}; }
ChatMsg out(std::string id, std::string body, std::int64_t ts) { return {std::move(id), std::move(body), 1, ts, true, false, false}; }

void scene(App& app, bool open) {
  auto& t = app.tag;
  t.tag_account_id = "acct-1";
  t.last_refresh = TagClock::now();
  t.last_contacts_fetch = TagClock::now();
  t.refresh_in_flight = false;
  t.profile_loaded = true;
  t.own_tag = "ann";
  t.server_capabilities = std::vector<std::string>{"tag", "chat"};
  t.inbox_connected = true;
  t.contacts = {{.tag = "dave", .kind = tag::ContactKind::Incoming},
                {.tag = "bob", .online = true, .kind = tag::ContactKind::Trusted},
                {.tag = "carol", .kind = tag::ContactKind::Trusted},
                {.tag = "erin", .kind = tag::ContactKind::Outgoing},
                {.tag = "frank_old", .kind = tag::ContactKind::Trusted}};
  auto& s = app.contacts.chats;
  const std::int64_t now = chat_clock_now();
  s.prefs["bob"].pinned = true;
  s.prefs["carol"].muted = true;
  s.prefs["frank_old"].archived = true;
  s.views["carol"].unread = 3;
  s.views["carol"].last_activity = now - 60;
  auto& v = s.views["bob"];
  v.history_loaded = true;
  v.more_older = true;
  v.messages = {
      in("m1", "Hi Ann! Did the photos from Saturday come through?", now - 7200),
      out("m2", "Not yet — could you send them again? <b>no markup</b> [link](http://example.org)", now - 7000),
      in("m3", "> Not yet — could you send them again?\nSure, sending the whole folder now. It is about 2 GB, so it "
               "may take a few minutes over your connection.",
         now - 6900),
      out("m4", "Thanks, I'll keep the window open. Здравствуй, ünïcödé 👍", now - 600),
  };
  v.messages.push_back({"tmp-1", "This one did not go through", 0, now - 300, true, false, true});
  v.messages.push_back({"tmp-2", "Sending…", 0, now - 5, true, true, false});
  s.prefs["bob"].pinned_msg_id = "m3";
  s.prefs["bob"].pinned_msg_body = "Sure, sending the whole folder now.";
  v.composer = "See you tomorrow";
  t.offer_cards.push_back({.kind = "offer", .id = "o1", .from = "bob",
                           .files = {{"IMG_2041.jpg", 4'100'000}, {"IMG_2042.jpg", 3'900'000}, {"IMG_2043.jpg", 4'000'000},
                                     {"IMG_2044.jpg", 4'200'000}},
                           .total_bytes = 16'200'000});
  if (open) s.selected = "bob";
  app.nav.overlays.open_only(Overlay::Contacts);
}

// What a contact may send: line breaks of every kind, letters with their accents apart,
// a message of 20,000 characters (the list scrolled to its end), and an offer whose file
// names hold a line break or run to 255 bytes.
void hostile_scene(App& app, bool long_message) {
  scene(app, true);
  auto& v = app.contacts.chats.views["bob"];
  const std::int64_t now = chat_clock_now();
  std::string words;
  while (words.size() < 20'000) words += "twenty thousand characters from a contact ";
  v.messages = {
      in("h1", "carriage return\r\nline feed\r\nand a lone\rreturn\u2028line separator", now - 900),
      in("h2", "Zoe\u0308 cafe\u0301 Ame\u0301lie q\u0323\u0301 \u05D0\u05B0 Z\u0335\u0336\u0337\u0338\u0339\u033A\u033Ba\u0300", now - 800),
      out("h3", "next bubble", now - 700),
  };
  if (long_message) v.messages.push_back(in("h4", words, now - 600));
  v.messages.push_back(out("h5", "after the long one", now - 500));
  app.contacts.chats.scroll_to_bottom = true;
  app.tag.offer_cards.clear();
  std::string name255;
  while (name255.size() < 251) name255 += "long-name-";
  name255.resize(251);
  name255 += ".bin";
  app.tag.offer_cards.push_back({.kind = "offer", .id = "o2", .from = "bob",
                                 .files = {{"first line\nsecond line.txt", 12}, {name255, 3}},
                                 .total_bytes = 15});
}

TEST_F(ContactsXvfb, PeerTextStaysInItsPlace) {
  run("hostile_text_short", [](App& app) { hostile_scene(app, false); }, {"next bubble", "after the long one", "@bob"});
}

TEST_F(ContactsXvfb, ATwentyThousandCharacterMessage) {
  run("hostile_text_long", [](App& app) { hostile_scene(app, true); }, {"after the long one", "@bob"});
}

TEST_F(ContactsXvfb, ChatList) {
  run("contacts_page", [](App& app) { scene(app, false); }, {"@bob", "@carol", "@dave"});
}

TEST_F(ContactsXvfb, Conversation) {
  run("conversation", [](App& app) { scene(app, true); },
      {"Hi Ann! Did the photos from Saturday come through?", "This one did not go through", "IMG_2041.jpg"});
}

}  // namespace
