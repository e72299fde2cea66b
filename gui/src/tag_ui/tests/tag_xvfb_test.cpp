// The incoming offer window in the real window under Xvfb, captured as PNG artefacts: one
// file from an unknown sender, and several files from a trusted contact.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <kavri/auth/session.hpp>

#include "kavri/test_gui/empty_store.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/record.hpp"
#include "i18n/i18n.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

KAVRI_TESTS_UNDER_XVFB()

constexpr int kCaptureFrame = 40;  // PageShots captures after this frame

// Signed in as "acct-1" by hand, with no tag service to reach (a closed loopback port).
void sign_in(App& app) {
  app.settings.signal = "ws://127.0.0.1:9/ws";
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_id = "acct-1";
  app.shared.sign_in->value.account_line = "ann@example.org";
}

class TagXvfb : public test_gui::PageShots {
 protected:
  // The scenes that sign in do so by hand: the keychain holds nothing at the start-up read and
  // is locked after it, so the account poll, whose first pass lands at any moment, never signs
  // the scene out again.
  TagXvfb() : PageShots("tag_xvfb", fs::path(KAVRI_ARTEFACTS) / "tag") {
    auth::set_session_store(std::make_shared<test_gui::NothingStoredThenLocked>());
  }
  void run(const std::string& name, std::function<void(App&)> setup, std::function<void(App&)> later = {}) {
    test_gui::Scene s{name, std::move(setup)};
    s.before = [later = std::move(later)](App& app, int frame) {
      if (frame == 5 && later) later(app);
    };
    shoot(std::move(s));
  }
  // Signed in at the first frame, whose sign-in reloads the per-user state; the scene is set
  // after that reload, and `later` after it. The captured frame is recorded: it must show the
  // account and every text of `shown` (an item whose label holds it).
  void run_signed_in(const std::string& name, std::function<void(App&)> setup, std::vector<std::string> shown,
                     std::function<void(App&)> later = {}) {
    auto record = std::make_shared<window::DrawRecord>();
    test_gui::Scene s{name, sign_in};
    s.before = [setup = std::move(setup), later = std::move(later), record](App& app, int frame) {
      if (frame == 3) setup(app);
      if (frame == 5 && later) later(app);
      if (frame == kCaptureFrame) window::set_draw_record(record.get());
    };
    s.after = [record, name, shown = std::move(shown)](App&, int frame) {
      if (frame != kCaptureFrame) return true;
      window::set_draw_record(nullptr);
      auto drawn = [&](std::string_view text) {
        return std::ranges::any_of(record->items, [&](const window::DrawnItem& i) { return i.label.find(text) != std::string::npos; });
      };
      EXPECT_FALSE(drawn(tr("settings.not_signed_in"))) << name << ": signed out";
      for (const auto& t : shown) EXPECT_TRUE(drawn(t)) << name << ": " << t;
      return true;
    };
    shoot(std::move(s));
  }
};

void offer(App& app, signal::TagEvent e) {
  (void)app.tag.sender.try_send(tag::TagMsg{app.tag.generation, tag::TagMsg::Event{std::move(e)}});
}

TEST_F(TagXvfb, OfferWindowFromAnUnknownSender) {
  run("offer_unknown", [](App& app) {
    offer(app, {.kind = "offer", .id = "o1", .from = "bob", .files = {{"quarterly-report.pdf", 3'400'000}},
                .total_bytes = 3'400'000});
  });
}

TEST_F(TagXvfb, OfferWindowFromATrustedContact) {
  run("offer_trusted", [](App& app) {
    app.tag.contacts = {{.tag = "carol", .kind = tag::ContactKind::Trusted}};
    offer(app, {.kind = "offer", .id = "o2", .from = "carol",
                .files = {{"a.jpg", 1'000'000}, {"b.jpg", 2'000'000}, {"c.mov", 90'000'000}},
                .total_bytes = 93'000'000});
  });
}

TEST_F(TagXvfb, OfferWindowWithManyFilesFolded) {
  run("offer_many", [](App& app) {
    signal::TagEvent e{.kind = "offer", .id = "o3", .from = "dana"};
    for (int i = 1; i <= 5; ++i) e.files.push_back({"photo-" + std::to_string(i) + ".jpg", 2'000'000});
    e.total_bytes = 10'000'000;
    offer(app, e);
  });
}

// The signed-in account's tag state, just refreshed.
auto& signed_in(App& app) {
  auto& s = app.tag;
  s.tag_account_id = "acct-1";
  s.last_refresh = TagClock::now();
  return s;
}

// Signed in without a tag: the claim window, once with a taken name and its suggestions,
// once with an available one.
void claim_scene(App& app, bool taken, bool checking = false) {
  auto& s = signed_in(app);
  s.refresh_in_flight = false;
  s.profile_loaded = true;
  s.claim_marks.suggestions_requested = true;
  s.tag_suggestions = {"alice_k", "alice2026"};
  if (checking) {
    s.claim_input = "alice_w";
    s.availability = AvailChecking{"alice_w"};
  } else if (taken) {
    s.claim_input = "alice";
    s.availability = AvailTaken{{"alice_1", "alice_k", "the_alice"}, "alice"};
  } else {
    s.claim_input = "alice_k";
    s.availability = AvailAvailable{"alice_k"};
  }
}

TEST_F(TagXvfb, ClaimWindowWithATakenName) {
  run_signed_in("claim_taken", [](App& app) { claim_scene(app, true); }, {"alice_1", "alice_k"});
}

TEST_F(TagXvfb, ClaimWindowWithAnAvailableName) {
  run_signed_in("claim_available", [](App& app) { claim_scene(app, false); }, {"alice_k"});
}

TEST_F(TagXvfb, ClaimWindowWhileChecking) {
  run_signed_in("claim_checking", [](App& app) { claim_scene(app, false, true); }, {"@alice_k", "Checking"});
}

// Signed in as ann with her tag: the Send page's @tag target and the Receive page's offers.
void tagged_scene(App& app) {
  auto& s = signed_in(app);
  s.profile_loaded = true;
  s.own_tag = "ann";
  app.settings.tag_enabled = true;
  s.last_contacts_fetch = TagClock::now();
  s.contacts = {{.tag = "carol", .kind = tag::ContactKind::Trusted},
                {.tag = "oscar", .kind = tag::ContactKind::Trusted},
                {.tag = "zoe", .kind = tag::ContactKind::Outgoing}};
  s.pins_view["marcus"] = {};
}

// The same on the Send page, sending to a @tag.
void send_to_tag_scene(App& app) {
  tagged_scene(app);
  app.set_page(Page::Send);
  app.tag.picker.target_is_tag = true;
}

TEST_F(TagXvfb, RecipientPickerWithSuggestionsAndALookup) {
  run_signed_in(
      "recipient_picker",
      [](App& app) {
        send_to_tag_scene(app);
        app.tag.picker.input = "@car";
        app.tag.picker.tag_lookup = PickerLookup{"car", ResolvedNotFound{}};
      },
      {"@carol"});
}

TEST_F(TagXvfb, RecipientChosenWhoIsNoContact) {
  run_signed_in(
      "recipient_chosen",
      [](App& app) {
        send_to_tag_scene(app);
        app.tag.picker.input = "dave";
        app.tag.picker.tag_lookup = PickerLookup{"dave", ResolvedFound{{"dave", std::nullopt}}};
      },
      {"Not one of your contacts"});
}

TEST_F(TagXvfb, OfferWaitingForItsAnswer) {
  run_signed_in(
      "offer_waiting", send_to_tag_scene, {"carol"},
      [](App& app) {
        app.tag.offers.recipient = "carol";
        app.tag.offers.outgoing_offer = OwnOffer{{"o7", "carol", "pending", 5'000'000, 0}, false};
      });
}

TEST_F(TagXvfb, ReceivePageWithPendingOffers) {
  run_signed_in("receive_offers", [](App& app) {
    tagged_scene(app);
    app.set_page(Page::Receive);
    app.tag.offer_cards = {
        {.kind = "offer", .id = "o1", .from = "bob", .files = {{"quarterly-report.pdf", 3'400'000}},
         .total_bytes = 3'400'000},
        {.kind = "offer", .id = "o2", .from = "carol",
         .files = {{"a.jpg", 1'000'000}, {"b.jpg", 2'000'000}, {"c.mov", 90'000'000}}, .total_bytes = 93'000'000}};
  }, {"quarterly-report.pdf"});
}

TEST_F(TagXvfb, ReceivePageWithAnAcceptedOffer) {
  run_signed_in(
      "receive_accepted",
      [](App& app) {
        tagged_scene(app);
        app.set_page(Page::Receive);
      },
      {"carol"}, [](App& app) { app.transfer.control.accepted_offer = AcceptedOffer{"t#o1", "carol", "o1", OfferSide::Receive}; });
}

}  // namespace
