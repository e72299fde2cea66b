// The contacts page in the real window under Xvfb, captured as PNG artefacts: the chat list
// with every kind of row, and an open conversation with quotes, a failed and an unconfirmed
// message, a pinned message, an offer card and the composer.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "main/shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

// Signed in as ann, who has no tag service to reach (a closed loopback port).
void sign_in(App& app) {
  app.settings.signal = "ws://127.0.0.1:9/ws";
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_id = "acct-1";
  app.shared.sign_in->value.account_line = "ann@example.org";
}

KAVRI_TESTS_UNDER_XVFB()

class ContactsXvfb : public test_gui::PageShots {
 protected:
  ContactsXvfb() : PageShots("contacts_xvfb", fs::path(KAVRI_ARTEFACTS) / "contacts") {}
  // The sign-in of the first frame reloads the per-user state: the scene is set after it.
  void run(const std::string& name, std::function<void(App&)> setup) {
    test_gui::Scene s{name, sign_in};
    s.before = [setup = std::move(setup)](App& app, int frame) {
      if (frame == 3) setup(app);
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

TEST_F(ContactsXvfb, ChatList) {
  run("contacts_page", [](App& app) { scene(app, false); });
}

TEST_F(ContactsXvfb, Conversation) {
  run("conversation", [](App& app) { scene(app, true); });
}

}  // namespace
