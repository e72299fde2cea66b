// Headless frames of the App: tag results reach the notice list and the offer records
// through the frame's tag steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "i18n/i18n.hpp"
#include "shell/app.hpp"
#include "tag_ui/tag_claim_window.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_offer_window.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using tag::TagMsg;

// Tests post results as the tag tasks would and then draw frames; a posted result changes nothing
// until a frame's tag steps drain the channel. The state is then read straight from the app or
// from what was drawn.
class TagApp : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("tag-app");
    make_app();
    gui_->settle(draw(), 3);
  }
  test_gui::HeadlessGui::Draw draw() { return app_draw(); }
  // Stamps the payload with the generation current at the time of the call, so anything that
  // resets the tag state must happen before posting. The send's own result is ignored; a lost
  // message shows as a missing effect.
  void post(TagMsg::Payload p) { (void)app_->tag.sender.try_send(TagMsg{app_->tag.generation, std::move(p)}); }
  // Seven ahead of the current generation: a result is dropped for any mismatch, not just for
  // being older.
  void stale(TagMsg::Payload p) { (void)app_->tag.sender.try_send(TagMsg{app_->tag.generation + 7, std::move(p)}); }
  // Compares whole notices, so the expected text must be complete, not a part of it.
  bool has_notice(std::string_view text) {
    const auto& n = app_->messages.notices;
    return std::find(n.begin(), n.end(), text) != n.end();
  }

};

TEST_F(TagApp, InboxNoticesAndOfferFailuresReachTheNoticeListStaleOnesDoNot) {
  post(TagMsg::Event{{.kind = "offerCanceled", .id = "o1", .from = "bob"}});
  stale(TagMsg::Event{{.kind = "offerDeclined", .id = "o2", .from = "carol"}});
  // A failed offer carries its error in place of a result, and the notice list gets that error's
  // text.
  post(TagMsg::OfferCreated{std::unexpected(tag::TagError::rate_limited())});
  gui_->settle(draw(), 2);
  EXPECT_TRUE(has_notice("@bob canceled their file offer."));
  EXPECT_FALSE(has_notice("@carol declined your file offer."));
  EXPECT_TRUE(has_notice(tag::tag_error_text(tag::TagError::rate_limited())));
  // The tag state only holds notices until the frame hands them over; leftovers here would be
  // shown again by the next frame.
  EXPECT_TRUE(app_->tag.pending_notices.empty());
}

TEST_F(TagApp, ClaimToastBecomesTheFlashMessage) {
  // Puts the state where a pressed Claim button would leave it, so the posted result is taken as
  // the answer to a claim under way.
  app_->tag.availability = AvailClaiming{};
  post(TagMsg::Claimed{"alice", tag::TagProfile{"alice", true, true, true}});
  // A single frame both applies the result and moves the toast to the flash message.
  gui_->settle(draw(), 1);
  ASSERT_TRUE(app_->messages.flash_message);
  EXPECT_EQ(app_->messages.flash_message->text, "You are @alice now");
  EXPECT_FALSE(app_->tag.claim_toast);
}

TEST_F(TagApp, SignedOutFramesDropTheAcceptedOffer) {
  // This fixture signs nobody in, so one drawn frame is enough to clear an offer set by hand.
  // Tests that need an accepted offer to last must keep their own copy.
  app_->transfer.control.accepted_offer = AcceptedOffer{"t#room", "bob", "o1", OfferSide::Receive};
  gui_->settle(draw(), 1);
  EXPECT_FALSE(app_->transfer.control.accepted_offer);
}

}  // namespace
}  // namespace kavri::gui

namespace kavri::gui {
namespace {

class TagOfferWindow : public TagApp {
 protected:
  // Delivers an offer of one 2048-byte file the way the inbox would, then draws until its window
  // is up. Since it draws frames, it also applies whatever those frames do to the rest of the
  // app's state.
  void offer(std::string id, std::string from) {
    signal::TagEvent e{.kind = "offer", .id = id, .from = from, .files = {{"report.pdf", 2048}}, .total_bytes = 2048};
    post(TagMsg::Event{e});
    gui_->settle(draw(), 3);
  }
};

TEST_F(TagOfferWindow, TrustIsAVisibleChoiceThatStartsOffAndAcceptAloneAddsNone) {
  app_->settings.signal = "ws://127.0.0.1:9/ws";  // not signed in: the accept fails without a request
  offer("o1", "bob");
  EXPECT_TRUE(gui_->has_text("@bob wants to send you “report.pdf” (2.0 KB)."));
  EXPECT_TRUE(gui_->has_text("⚠ " + tr("offer.unknown_sender")));
  ASSERT_TRUE(gui_->find(window::ItemKind::Checkbox, tr("contacts.add_trusted")));
  // This record keeps the tick for the sender on show; it exists once the window has been drawn
  // and goes away with the answer.
  ASSERT_TRUE(app_->tag.offer_sender_seen);
  EXPECT_FALSE(app_->tag.offer_sender_seen->trust);
  // Accepting without ticking the box sends alsoTrust false.
  ASSERT_TRUE(gui_->click_button(tr("offer.accept"), draw()));
  // Answering takes the offer out of the window's queue, the unseen count and the pages' cards
  // straight away, even though the request itself can't succeed here.
  EXPECT_TRUE(app_->tag.incoming_offers.empty());
  EXPECT_FALSE(app_->tag.offer_sender_seen);
  EXPECT_EQ(app_->tag.unseen_offer_count, 0u);
  EXPECT_TRUE(app_->tag.offer_cards.empty());
}

// The answer buttons on their line stand as high as each other with their tops in line (the
// prominent Accept at least 110 x 32 was shorter than Later and Decline beside it).
TEST_F(TagOfferWindow, ItsAnswerButtonsShareTheirTopAndHeight) {
  offer("o1", "bob");
  // No frame is drawn between these finds and the checks, so the three rectangles belong to the
  // same layout.
  const auto* later = gui_->find(window::ItemKind::Button, tr("offer.later"));
  const auto* decline = gui_->find(window::ItemKind::Button, tr("offer.decline"));
  const auto* accept = gui_->find(window::ItemKind::Button, tr("offer.accept"));
  ASSERT_TRUE(later && decline && accept);
  for (const auto* b : {decline, accept}) {
    EXPECT_EQ(b->rect.min.y, later->rect.min.y) << b->label;
    EXPECT_EQ(b->rect.size().y, later->rect.size().y) << b->label;
  }
  EXPECT_GE(accept->rect.size().x, 110);
}

TEST_F(TagOfferWindow, FileLinesFollowForTwoOrThreeFilesAndFoldForMore) {
  auto many = [](std::string id, int n) {
    signal::TagEvent e{.kind = "offer", .id = std::move(id), .from = "bob"};
    for (int i = 0; i < n; ++i) e.files.push_back({"f" + std::to_string(i) + ".txt", 1000});
    // The total is a field of its own in the event and is not summed from the files, so it is set
    // to match: 3 files give 3000.
    e.total_bytes = 1000u * static_cast<std::uint64_t>(n);
    return e;
  };
  post(TagMsg::Event{many("o3", 3)});
  gui_->settle(draw(), 3);
  // Sizes count 1000 bytes to the KB: 3000 bytes read "3.0 KB", where 1024 would give 2.9.
  EXPECT_TRUE(gui_->has_text("@bob wants to send you 3 files (3.0 KB)."));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(gui_->has_text("• f" + std::to_string(i) + ".txt  (1.0 KB)")) << i;
  // Puts the first offer away so that the next one posted is the one on show.
  ASSERT_TRUE(gui_->click_button(tr("offer.later"), draw()));
  post(TagMsg::Event{many("o4", 4)});
  gui_->settle(draw(), 3);
  EXPECT_TRUE(gui_->has_text("@bob wants to send you 4 files (4.0 KB)."));
  EXPECT_TRUE(gui_->has_text("4 file(s)"));
  EXPECT_FALSE(gui_->has_text("• f0.txt  (1.0 KB)"));  // the section starts closed
  ASSERT_TRUE(gui_->click_button(tr("offer.later"), draw()));
  post(TagMsg::Event{many("o0", 0)});
  gui_->settle(draw(), 3);
  // Just a single file is named in the sentence; no files at all takes the counted form, like
  // several.
  EXPECT_TRUE(gui_->has_text("@bob wants to send you 0 files (0 B)."));
}

TEST_F(TagOfferWindow, AnOfferFromAContactStartsUntickedToo) {
  // The box is the only way to trust: a sender already in the contact list (of either kind)
  // starts unticked like any other.
  int n = 0;
  for (auto kind : {tag::ContactKind::Trusted, tag::ContactKind::Incoming}) {
    app_->tag.contacts = {tag::Contact{.tag = "bob", .kind = kind}};
    // The queue and the sender record are emptied so that the second round is a first showing
    // again; otherwise the earlier offer would stay in front with its tick state.
    app_->tag.incoming_offers.clear();
    app_->tag.offer_sender_seen.reset();
    offer("o" + std::to_string(++n), "bob");
    ASSERT_TRUE(app_->tag.offer_sender_seen);
    EXPECT_FALSE(app_->tag.offer_sender_seen->trust);
    EXPECT_TRUE(gui_->find(window::ItemKind::Checkbox, tr("contacts.add_trusted")));
  }
}

TEST_F(TagOfferWindow, TickingTheBoxIsWhatTrusts) {
  offer("o1", "bob");
  auto* box = gui_->find(window::ItemKind::Checkbox, tr("contacts.add_trusted"));
  ASSERT_TRUE(box);
  // The box is clicked through its drawn position, read before the click draws new frames.
  gui_->click_at(box->rect.center(), draw());
  gui_->settle(draw());
  ASSERT_TRUE(app_->tag.offer_sender_seen);
  EXPECT_TRUE(app_->tag.offer_sender_seen->trust);
  std::vector<std::string> notices;
  // Answers through the rule instead of the button, because the returned work shows the trust flag
  // that would go to the service.
  auto work = apply_offer_answer(app_->tag, OfferAnswer::Accept, std::nullopt, false, notices);
  ASSERT_TRUE(work.accept);
  EXPECT_TRUE(work.accept->second);
}

TEST_F(TagOfferWindow, LaterAndEscapeShowTheNextOfferAndTellNobody) {
  // Offers queue in order of arrival and the window shows the front one, so "bob" comes before
  // "carol".
  offer("o1", "bob");
  offer("o2", "carol");
  EXPECT_TRUE(gui_->has_text("@bob wants to send you “report.pdf” (2.0 KB)."));
  ASSERT_TRUE(gui_->click_button(tr("offer.later"), draw()));
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text("@carol wants to send you “report.pdf” (2.0 KB)."));
  gui_->press_key(window::Key::Escape, {}, draw());
  gui_->settle(draw());
  // Putting an offer off empties the window's queue but leaves the cards, unlike an accept or a
  // decline, which removes the offer from both.
  EXPECT_TRUE(app_->tag.incoming_offers.empty());
  EXPECT_EQ(app_->tag.offer_cards.size(), 2u);  // still listed for the pages
  EXPECT_FALSE(gui_->has_text(tr("offer.incoming_title")));
}

TEST_F(TagOfferWindow, AcceptWhileBusyOrWhileOwnOfferWaitsGivesTheNotice) {
  offer("o1", "bob");
  app_->transfer.control.accepted_offer = AcceptedOffer{"t#out", "dave", "x1", OfferSide::Send};
  // Signed out frames clear the accepted offer, so answer through the rules directly.
  std::vector<std::string> notices;
  // Copied before the next call to offer(), whose signed-out frames clear the app's own value.
  auto accepted = app_->transfer.control.accepted_offer;
  auto work = apply_offer_answer(app_->tag, OfferAnswer::Accept, accepted, false, notices);
  EXPECT_FALSE(work.accept);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("@dave"), std::string::npos);
  offer("o2", "bob");
  // No own offer is passed this time, so the refusal can only come from the busy flag.
  work = apply_offer_answer(app_->tag, OfferAnswer::Accept, std::nullopt, true, notices);
  EXPECT_FALSE(work.accept);
  EXPECT_EQ(notices.back(), tr("offer.busy_later"));
  // A refused accept still takes the offer out of the window's queue, so neither "o1" nor "o2" is
  // left to pop up again.
  EXPECT_TRUE(app_->tag.incoming_offers.empty());
}

TEST(TagOfferRules, KnownSendersAreTrustedContactsOrPinned) {
  TagPageState s;
  // An outgoing contact alone doesn't make a sender known; "carol" has no pin either. "dave" is no
  // contact but is known by his pin.
  s.contacts = {{.tag = "bob", .kind = tag::ContactKind::Trusted}, {.tag = "carol", .kind = tag::ContactKind::Outgoing}};
  s.pins_view["dave"] = tag::PinView{"K", 1, 1, true};
  EXPECT_TRUE(offer_sender_known(s, "bob"));
  EXPECT_FALSE(offer_sender_known(s, "carol"));
  EXPECT_TRUE(offer_sender_known(s, "dave"));
  EXPECT_FALSE(offer_sender_known(s, "erin"));
}

}  // namespace
}  // namespace kavri::gui

namespace kavri::gui {
namespace {

// Brings the app to the one state in which the claim window opens by itself: signed in, profile
// loaded, no tag yet.
class TagClaimWindow : public TagApp {
 protected:
  void SetUp() override {
    TagApp::SetUp();
    app_->settings.signal = "ws://127.0.0.1:9/ws";  // no token: every call fails at once, unsent
    {
      // The sign-in state is shared and guarded by its mutex. The inner scope releases the lock
      // before any frame is drawn, as frames read this state too.
      std::lock_guard lk(app_->shared.sign_in->m);
      app_->shared.sign_in->value.account_id = "acct-1";
    }
    // The account change resets the tag state and reads the account's settings.
    ASSERT_TRUE(settle_work(draw()));
    // Posted after the account change has settled, because that change resets the tag state. The
    // empty first field is the missing tag that makes the window show.
    post(TagMsg::ProfileLoaded{tag::TagProfile{std::nullopt, false, false, true}});
    gui_->settle(draw(), 3);
  }
  // Null when the window is closed, so it also serves as the test for whether it is open. It is
  // looked up anew after each draw instead of being kept across frames.
  const window::DrawnItem* claim_button() { return gui_->find(window::ItemKind::Button, tr("tag.claim_cta")); }
};

TEST_F(TagClaimWindow, ShownWithoutATagAndClaimOnlyForTheAvailableName) {
  EXPECT_TRUE(gui_->has_text(tr("tag.claim_body")));
  ASSERT_TRUE(claim_button());
  EXPECT_FALSE(claim_button()->enabled);
  // The field holds the text as typed while the check and its answer carry "alice"; the button is
  // enabled when the normalised input fits the available name.
  app_->tag.claim_input = "Alice";
  app_->tag.availability = AvailChecking{"alice"};
  post(TagMsg::AvailabilityChecked{"alice", tag::Availability{true, {}}});
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text("✓ " + tr("tag.available")));
  ASSERT_TRUE(claim_button());
  EXPECT_TRUE(claim_button()->enabled);
  ASSERT_TRUE(gui_->click_button(tr("tag.claim_cta"), draw()));
  // The claim is refused without a sign-in token; the window says so and stays (the bound
  // only guards a hang).
  gui_->settle(draw(), 3);
  for (int i = 0; i < 1000 && !std::holds_alternative<AvailError>(app_->tag.availability); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The refusal comes from another thread but is applied by a frame, so each turn has to draw as
    // well as wait. 1000 turns of 20 ms allow about 20 seconds.
    gui_->settle(draw(), 1);
  }
  ASSERT_TRUE(std::holds_alternative<AvailError>(app_->tag.availability));
  EXPECT_TRUE(gui_->has_text(tr("tag.claim_title")) || claim_button());
}

// Later and Claim stand as high as each other with their tops in line (the prominent Claim at
// least 120 x 32 was shorter than Later beside it).
TEST_F(TagClaimWindow, LaterAndClaimShareTheirTopAndHeight) {
  const auto* later = gui_->find(window::ItemKind::Button, tr("tag.later"));
  ASSERT_TRUE(later && claim_button());
  EXPECT_EQ(claim_button()->rect.min.y, later->rect.min.y);
  EXPECT_EQ(claim_button()->rect.size().y, later->rect.size().y);
  EXPECT_GE(claim_button()->rect.size().x, 120);
}

TEST_F(TagClaimWindow, TakenShowsSuggestionsAndPickingOneChecksItAtOnce) {
  app_->tag.claim_input = "bob";
  app_->tag.availability = AvailChecking{"bob"};
  // The "taken" error brings the suggestions with it, and each is drawn as a button with an at
  // sign before the name.
  post(TagMsg::AvailabilityChecked{"bob", std::unexpected(tag::TagError::taken({"bob_2", "bob77"}))});
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text("@bob — " + tr("tag.taken")));
  ASSERT_TRUE(gui_->click_button("@bob77", draw()));
  EXPECT_EQ(app_->tag.claim_input, "bob77");
  // With no typing time set there is no pause to wait out, which is how a picked name differs from
  // a typed one.
  EXPECT_FALSE(app_->tag.claim_marks.typed_at);
}

TEST_F(TagClaimWindow, LaterAndEscapeCloseItUntilAskedFor) {
  ASSERT_TRUE(gui_->click_button(tr("tag.later"), draw()));
  gui_->settle(draw());
  EXPECT_FALSE(claim_button());
  // A request to open the window overrides the earlier dismissal by Later; without it the window
  // would stay closed.
  app_->tag.claim_marks.claim_requested = true;
  gui_->settle(draw());
  ASSERT_TRUE(claim_button());
  gui_->press_key(window::Key::Escape, {}, draw());
  gui_->settle(draw());
  EXPECT_FALSE(claim_button());
  // Escape records the same dismissal as Later, so the window doesn't return on the next frame.
  EXPECT_TRUE(app_->tag.claim_marks.claim_dismissed);
}

}  // namespace
}  // namespace kavri::gui

namespace kavri::gui {
namespace {

TEST_F(TagApp, SendTagOfferNeedsARecipientAndFiles) {
  app_->settings.signal = "ws://127.0.0.1:9/ws";
  send_tag_offer(app_->tag_host);
  EXPECT_FALSE(app_->tag.offers.offer_request);  // no recipient
  // With the recipient in place, the missing files are the one thing left to stop the offer.
  app_->tag.offers.recipient = "bob";
  send_tag_offer(app_->tag_host);
  EXPECT_FALSE(app_->tag.offers.offer_request);  // empty live catalog
  // A file of 0 bytes is offered like any other, so both entries remain.
  EXPECT_EQ(offer_files({{.name = "a.txt", .size = 5}, {.name = "b.bin", .size = 0}}).size(), 2u);
}

}  // namespace
}  // namespace kavri::gui
