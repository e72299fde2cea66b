// The App in headless frames, signed in against the tag service double on loopback: the Send
// page's recipient picker looks the typed tag up (answers held back to make one stale, and the
// service's error answers), the Receive page's pending offers are accepted and declined at
// the service, a finished offered transfer is reported complete, the Activity overlay shows and
// withdraws an offer still waiting, and the sidebar's account row names the claimed tag.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "shell/app.hpp"
#include "transfer_tab/pages_state.hpp"
#include "transfer_tab/send_page.hpp"
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_receive.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using tag::TagMsg;

// The service's refusals: the status it answers with (its error text `reason`) and the notice
// each shows.
struct Refusal {
  int status;
  std::string shown;
};
std::vector<Refusal> refusals(const std::string& reason) {
  return {
      {401, tag::tag_error_text(tag::TagError::not_signed_in())},
      {404, tag::tag_error_text(tag::TagError::not_found())},
      {409, tag::tag_error_text(tag::TagError::conflict(reason))},
      {429, tag::tag_error_text(tag::TagError::rate_limited())},
      {503, tag::tag_error_text(tag::TagError::unsupported())},
  };
}

// A keychain holding Ann's stored session, so the App starts (and stays) signed in as her.
class AnnStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view account) override {
    if (account != auth::kSessionAccount) return std::optional<std::string>();
    auth::Stored st;
    st.refresh_token = "refresh-ann";
    st.subject = "sub-ann";
    st.username = "ann";
    st.issuer = "https://id.invalid";
    st.client_id = "kavri";
    return std::optional<std::string>(auth::encode_stored(st));
  }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

void use_token(const std::string& token) { auth::cache_access_token(token, auth::now_seconds() + 3600); }

class TagServiceApp : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("KAVRI_CONFIG_ROOT", root_.c_str());
    ::unsetenv("KAVRI_TAG_URL");
    auth::set_session_store(std::make_shared<AnnStore>());
    svc_.add_account("tok-ann", "sub-ann", "ann");
    svc_.add_account("tok-bob", "sub-bob", "bob", "BOBKEY");
    svc_.add_account("tok-alice", "sub-alice", "alice");
    use_token("tok-ann");
    gui_.emplace();
    window::CreationContext ctx{gui_->context(), queue_.handle(), 1.0f};
    app_ = app_new(ctx, Nothing{});
    resolve_ui_language("en");
    app_->settings.language = "en";
    app_->settings.security_profile = agent::SecurityLevel::Standard;
    app_->settings.signal = svc_.origin();
    app_->settings.out_dir = (root_ / "in").string();
    app_->nav.overlays.close_all();
    bool ok = wait_for([&] { return app_->tag.own_tag == "ann"; });
    if (!ok)
      for (const auto& r : svc_.requests()) std::fprintf(stderr, "seen: %s %s\n", r.method.c_str(), r.target.c_str());
    ASSERT_TRUE(ok) << "the profile never came";
  }
  void TearDown() override {
    app_.reset();
    gui_.reset();
    auth::clear_access_token_cache();
  }
  test_gui::HeadlessGui::Draw draw() {
    return [this] {
      window::Frame f(queue_.handle());
      app_->update(f);
    };
  }
  // Frames until `done` holds; the bound only guards a hang.
  template <class F>
  bool wait_for(F done) {
    for (int i = 0; i < 3000; ++i) {
      gui_->settle(draw(), 1);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  const window::DrawnItem* nth(window::ItemKind kind, std::string_view label, std::size_t n) {
    for (const auto& it : gui_->record().items)
      if (it.kind == kind && it.label == label && n-- == 0) return &it;
    return nullptr;
  }
  std::size_t count(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : svc_.requests())
      if (r.method == method && r.target.starts_with(prefix)) ++n;
    return n;
  }
  // The Send page with the @tag target and the picker's field focused.
  void open_picker() {
    app_->set_page(Page::Send);
    gui_->settle(draw(), 2);
    const auto* to_tag = gui_->find(window::ItemKind::Selectable, tr("offer.target_tag"));
    ASSERT_TRUE(to_tag) << "no target choice row";
    gui_->click_at(to_tag->rect.center(), draw());
    gui_->settle(draw(), 2);
    ASSERT_TRUE(app_->tag.picker.target_is_tag);
    const auto* field = gui_->find(window::ItemKind::TextField, "recipient_input");
    ASSERT_TRUE(field) << "no recipient field";
    gui_->click_at(field->rect.center(), draw());
  }
  // Types into the focused field and lets the lookup pause pass at once.
  void type_and_settle(std::string_view text) {
    gui_->type(text);
    gui_->settle(draw(), 2);
    ASSERT_TRUE(app_->tag.picker.lookup_started_at);
    *app_->tag.picker.lookup_started_at -= std::chrono::seconds(1);
  }
  // notes.txt to send, the picker in tag mode and bob typed and found as the recipient.
  void notes_to_bob() {
    const fs::path file = root_ / "notes.txt";
    std::ofstream(file) << "hello";
    add_send_items(app_->transfer, {file.string()});
    open_picker();
    type_and_settle("bob");
    ASSERT_TRUE(wait_for([&] { return app_->tag.offers.recipient == "bob"; }));
  }
  // The Send page's start button (there once a file is listed), or none.
  const window::DrawnItem* send_button() const {
    for (const auto& it : gui_->record().items)
      if (it.kind == window::ItemKind::Button && it.label == tr("lan.send") && it.window == "##central") return &it;
    return nullptr;
  }
  void erase(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) gui_->press_key(window::Key::Backspace, {}, draw());
  }

  runtime::Runtime rt_{2};
  test::TagService svc_{rt_};
  test::TempDir tmp_{"tag-svc"};
  fs::path root_ = tmp_.path;
  std::optional<test::ScopedEnv> env_;
  std::optional<test_gui::HeadlessGui> gui_;
  window::RepaintQueue queue_;
  std::unique_ptr<App> app_;
};

TEST_F(TagServiceApp, TypedTagIsLookedUpOnceAndAFoundOneBecomesTheRecipient) {
  open_picker();
  type_and_settle("@Bob");
  ASSERT_TRUE(wait_for([&] { return app_->tag.offers.recipient.has_value(); }));
  EXPECT_EQ(app_->tag.offers.recipient, "bob");
  gui_->settle(draw(), 2);
  EXPECT_EQ(count("GET", "/tag/resolve/bob"), 1u);
  EXPECT_EQ(count("GET", "/tag/resolve"), 1u);
  // Bob is no contact of Ann's: the note says so, and the lookup row offers him.
  EXPECT_TRUE(gui_->has_text(tr("contacts.not_contact_note")));
  EXPECT_TRUE(gui_->find(window::ItemKind::Selectable, "@bob"));
}

TEST_F(TagServiceApp, ATooShortTagIsNeverLookedUp) {
  open_picker();
  type_and_settle("al");
  gui_->settle(draw(), 3);
  EXPECT_FALSE(app_->tag.picker.lookup_started_at);
  EXPECT_FALSE(app_->tag.picker.lookup_running);
  EXPECT_EQ(count("GET", "/tag/resolve"), 0u);
  EXPECT_FALSE(app_->tag.offers.recipient);
}

TEST_F(TagServiceApp, AnAnswerHeldBackUntilAfterTheNextLookupIsDropped) {
  open_picker();
  svc_.hold_replies("/tag/resolve/alice");
  type_and_settle("alice");
  ASSERT_TRUE(wait_for([&] { return svc_.held_requests() == 1; }));
  erase(5);
  type_and_settle("bob");
  ASSERT_TRUE(wait_for([&] { return app_->tag.offers.recipient == "bob"; }));
  svc_.release_replies();
  ASSERT_TRUE(wait_for([&] { return app_->tag.picker.stale_answers == 1; }));
  gui_->settle(draw(), 2);
  EXPECT_EQ(app_->tag.offers.recipient, "bob");
  ASSERT_TRUE(app_->tag.picker.tag_lookup);
  EXPECT_EQ(app_->tag.picker.tag_lookup->name, "bob");
  EXPECT_EQ(count("GET", "/tag/resolve/alice"), 1u);
}

TEST_F(TagServiceApp, LookupErrorsAreShownAndChooseNobody) {
  struct Case {
    int status;
    std::string body;
    std::string shown;
  } cases[] = {
      {404, R"({"error":"no such tag"})", tr("contacts.not_found")},
      {401, R"({"error":"who are you"})", tag::tag_error_text(tag::TagError::not_signed_in())},
      {409, R"({"error":"busy"})", tag::tag_error_text(tag::TagError::conflict("busy"))},
      {429, R"({"error":"slow down"})", tag::tag_error_text(tag::TagError::rate_limited())},
      {503, R"({"error":"maintenance"})", tag::tag_error_text(tag::TagError::unsupported())},
  };
  open_picker();
  std::string typed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    svc_.script_reply("/tag/resolve/bob", c.status, c.body);
    erase(typed.size());
    typed = "bob";
    type_and_settle(typed);
    ASSERT_TRUE(wait_for([&] { return app_->tag.picker.tag_lookup.has_value(); }));
    gui_->settle(draw(), 2);
    EXPECT_TRUE(gui_->has_text(c.shown));
    EXPECT_FALSE(app_->tag.offers.recipient);
  }
}

TEST_F(TagServiceApp, SendInTagModeOffersTheFilesAndCancelWithdrawsTheOffer) {
  svc_.set_offer_expiry(4102444800);  // 2100: the offer does not expire during the test
  ASSERT_NO_FATAL_FAILURE(notes_to_bob());
  // The shortcut that sends with a code is not offered in tag mode.
  EXPECT_FALSE(gui_->find(window::ItemKind::Button, tr("host.send_copy")));
  ASSERT_TRUE(wait_for([&] { return send_button() && send_button()->enabled; }));
  gui_->click_at(send_button()->rect.center(), draw());
  ASSERT_TRUE(wait_for([&] { return app_->tag.offers.outgoing_offer.has_value(); }));
  gui_->settle(draw(), 2);
  EXPECT_FALSE(app_->tag.offers.offer_request);
  const std::string id = app_->tag.offers.outgoing_offer->offer.id;
  EXPECT_EQ(svc_.offer_state(id), "pending");
  std::string body;
  for (const auto& r : svc_.requests())
    if (r.method == "POST" && r.target == "/tag/offers") body = r.body;
  EXPECT_EQ(body, R"({"files":[{"n":"notes.txt","s":5}],"to":"bob","totalBytes":5})");
  EXPECT_TRUE(gui_->has_text("Offer sent to @bob — waiting for them to accept…"));
  // A second offer cannot start while this one waits.
  ASSERT_TRUE(send_button());
  EXPECT_FALSE(send_button()->enabled);
  ASSERT_TRUE(gui_->click_button(tr("offer.cancel"), draw()));
  ASSERT_TRUE(wait_for([&] { return svc_.offer_state(id) == "cancelled"; }));
  gui_->settle(draw(), 2);
  EXPECT_FALSE(app_->tag.offers.outgoing_offer);
  EXPECT_TRUE(gui_->find(window::ItemKind::TextField, "recipient_input"));
}

// The Activity overlay shows the offer while Bob has not answered, instead of its empty card;
// its Cancel withdraws the offer at the service, and the empty card comes back.
TEST_F(TagServiceApp, TheActivityOverlayShowsTheWaitingOfferAndItsCancelWithdrawsIt) {
  svc_.set_offer_expiry(4102444800);  // 2100: the offer does not expire during the test
  ASSERT_NO_FATAL_FAILURE(notes_to_bob());
  ASSERT_TRUE(wait_for([&] { return send_button() && send_button()->enabled; }));
  gui_->click_at(send_button()->rect.center(), draw());
  ASSERT_TRUE(wait_for([&] { return app_->tag.offers.outgoing_offer.has_value(); }));
  const std::string id = app_->tag.offers.outgoing_offer->offer.id;
  const std::string waiting = "Offer sent to @bob \u2014 waiting for them to accept\u2026";
  app_->nav.overlays.open_only(Overlay::Activity);
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text(waiting));
  EXPECT_TRUE(gui_->has_text(tr("offer.keep_open_note")));
  EXPECT_FALSE(gui_->has_text(tr("activity.empty_title")));
  // Once Bob has accepted, the offer no longer waits: the card goes.
  app_->tag.offers.outgoing_offer->answered = true;
  gui_->settle(draw(), 2);
  EXPECT_FALSE(gui_->has_text(waiting));
  EXPECT_TRUE(gui_->has_text(tr("activity.empty_title")));
  app_->tag.offers.outgoing_offer->answered = false;
  gui_->settle(draw(), 2);
  ASSERT_TRUE(gui_->click_button_in(tr("offer.cancel"), "##central", draw()));
  EXPECT_FALSE(app_->tag.offers.outgoing_offer);  // at once, before the service answers
  ASSERT_TRUE(wait_for([&] { return svc_.offer_state(id) == "cancelled"; }));
  gui_->settle(draw(), 2);
  EXPECT_FALSE(gui_->has_text(waiting));
  EXPECT_TRUE(gui_->has_text(tr("activity.empty_title")));
  EXPECT_TRUE(app_->nav.overlays.activity);
}

// Signed in with a claimed tag, the sidebar's account row names the tag, not the account.
TEST_F(TagServiceApp, TheSidebarAccountRowNamesTheClaimedTag) {
  gui_->settle(draw(), 2);
  bool tag_row = false, account_row = false;
  for (const auto& it : gui_->record().items) {
    if (it.window.find("##sidebar") == std::string::npos) continue;
    tag_row = tag_row || it.label == "@ann";
    account_row = account_row || it.label == "ann";
  }
  EXPECT_TRUE(tag_row);
  EXPECT_FALSE(account_row);
}

// The service's refusals of creating an offer reach the notices; the picker comes back.
TEST_F(TagServiceApp, OfferCreationFailuresAreNoticedAndThePickerComesBack) {
  const auto cases = refusals("busy");
  ASSERT_NO_FATAL_FAILURE(notes_to_bob());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    app_->messages.notices.clear();
    svc_.script_reply("/tag/offers", c.status, R"({"error":"busy"})");
    ASSERT_TRUE(wait_for([&] { return send_button() && send_button()->enabled; }));
    gui_->click_at(send_button()->rect.center(), draw());
    ASSERT_TRUE(wait_for([&] { return !app_->messages.notices.empty(); }));
    EXPECT_EQ(app_->messages.notices.back(), c.shown);
    EXPECT_FALSE(app_->tag.offers.offer_request);
    EXPECT_FALSE(app_->tag.offers.outgoing_offer);
    gui_->settle(draw(), 2);
    EXPECT_TRUE(gui_->find(window::ItemKind::TextField, "recipient_input"));
  }
}

class TagServiceReceive : public TagServiceApp {
 protected:
  // Offers from Bob to Ann, as the inbox replays them (no offer window).
  std::string offer_from_bob() {
    std::string id = svc_.add_offer("bob", "ann");
    signal::TagEvent e{.kind = "offer", .id = id, .from = "bob", .files = {{"notes.txt", 5}}, .total_bytes = 5,
                       .replay = true};
    (void)app_->tag.sender.try_send(TagMsg{app_->tag.generation, TagMsg::Event{e}});
    return id;
  }
  std::string accept_body(const std::string& id) {
    for (const auto& r : svc_.requests())
      if (r.method == "POST" && r.target == "/tag/offers/" + id + "/accept") return r.body;
    return {};
  }
};

TEST_F(TagServiceReceive, RowsShowTheOffersAndAcceptTrustsOnlyWhenTicked) {
  auto o1 = offer_from_bob();
  auto o2 = offer_from_bob();
  app_->set_page(Page::Receive);
  gui_->settle(draw(), 3);
  EXPECT_TRUE(gui_->has_text("2 pending file offer(s)"));
  EXPECT_TRUE(gui_->has_text("@bob"));
  EXPECT_TRUE(gui_->has_text("notes.txt"));
  EXPECT_TRUE(gui_->has_text(tr("offer.unknown_sender")));
  // Decline the first; tick the second row's box and accept it.
  const auto* decline = nth(window::ItemKind::Button, tr("offer.decline"), 0);
  ASSERT_TRUE(decline);
  gui_->click_at(decline->rect.center(), draw());
  ASSERT_TRUE(wait_for([&] { return svc_.offer_state(o1) == "declined"; }));
  gui_->settle(draw(), 2);
  EXPECT_TRUE(gui_->has_text("1 pending file offer(s)"));
  const auto* box = nth(window::ItemKind::Checkbox, tr("contacts.add_trusted"), 0);
  ASSERT_TRUE(box);
  gui_->click_at(box->rect.center(), draw());
  gui_->settle(draw(), 2);
  ASSERT_TRUE(gui_->click_button(tr("offer.accept"), draw()));
  ASSERT_TRUE(wait_for([&] { return svc_.offer_state(o2) == "accepted"; }));
  EXPECT_EQ(accept_body(o2), R"({"alsoTrust":true})");
  gui_->settle(draw(), 2);
  EXPECT_FALSE(gui_->has_text(tr("offer.unknown_sender")));
}

TEST_F(TagServiceReceive, AcceptingAloneAddsNoTrust) {
  auto o1 = offer_from_bob();
  app_->set_page(Page::Receive);
  gui_->settle(draw(), 3);
  const auto* box = nth(window::ItemKind::Checkbox, tr("contacts.add_trusted"), 0);
  ASSERT_TRUE(box);
  ASSERT_TRUE(gui_->click_button(tr("offer.accept"), draw()));
  ASSERT_TRUE(wait_for([&] { return svc_.offer_state(o1) == "accepted"; }));
  EXPECT_EQ(accept_body(o1), R"({"alsoTrust":false})");
}

TEST_F(TagServiceReceive, WithoutADownloadFolderAcceptAsksForOneFirst) {
  // The chooser answers as the test says: cancelled first, then a folder.
  std::vector<std::string> answers = {"", (root_ / "chosen").string()};
  std::size_t asked = 0;
  app_->transfer.pages.open_dialog = [&](DialogKind kind, std::shared_ptr<DialogSlot> slot, std::function<void()> done) {
    EXPECT_EQ(kind, DialogKind::OutDir);
    DialogAnswer a{kind, {}, std::nullopt};
    if (!answers.at(asked).empty()) a.paths.push_back(answers[asked]);
    ++asked;
    std::lock_guard lk(slot->m);
    slot->open = false;
    slot->answer = std::move(a);
    if (done) done();
  };
  app_->settings.out_dir.clear();
  auto o1 = offer_from_bob();
  app_->set_page(Page::Receive);
  gui_->settle(draw(), 3);
  ASSERT_TRUE(gui_->click_button(tr("offer.accept"), draw()));
  gui_->settle(draw(), 3);
  EXPECT_EQ(asked, 1u);
  EXPECT_FALSE(app_->tag.accept_after_folder);
  EXPECT_TRUE(gui_->has_text("1 pending file offer(s)"));  // cancelled: the offer stays
  EXPECT_EQ(count("POST", "/tag/offers/"), 0u);
  ASSERT_TRUE(gui_->click_button(tr("offer.accept"), draw()));
  ASSERT_TRUE(wait_for([&] { return svc_.offer_state(o1) == "accepted"; }));
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(app_->settings.out_dir, (root_ / "chosen").string());
}

TEST_F(TagServiceReceive, AnAcceptTheServiceRefusesIsNoticed) {
  const auto cases = refusals("offer is not pending for you");
  app_->set_page(Page::Receive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    app_->messages.notices.clear();
    auto id = offer_from_bob();
    svc_.script_reply("/tag/offers/" + id + "/accept", c.status, R"({"error":"offer is not pending for you"})");
    gui_->settle(draw(), 3);
    ASSERT_TRUE(gui_->click_button(tr("offer.accept"), draw()));
    ASSERT_TRUE(wait_for([&] { return !app_->messages.notices.empty(); }));
    EXPECT_EQ(app_->messages.notices.back(), c.shown);
    EXPECT_EQ(svc_.offer_state(id), "pending");
    EXPECT_FALSE(app_->transfer.control.accepted_offer);
  }
}

TEST_F(TagServiceReceive, AcceptedOfferCardWaitsForReceive) {
  app_->transfer.control.accepted_offer = AcceptedOffer{"t#o1", "bob", "o1", OfferSide::Receive};
  app_->set_page(Page::Receive);
  gui_->settle(draw(), 3);
  EXPECT_TRUE(gui_->has_text("Ready to receive from @bob — press Receive to start."));
}

TEST_F(TagServiceApp, AFinishedOfferIsReportedComplete) {
  std::string id = svc_.add_offer("ann", "bob");
  use_token("tok-bob");
  auto [tx, rx] = runtime::unbounded_channel<TagMsg>();
  (void)rt_.spawn(tag::accept_offer_task(tag::tag_client_new(svc_.origin()), tag::TagPost{tx, {}, 0}, id, "ann",
                                         false))
      .wait();
  ASSERT_EQ(svc_.offer_state(id), "accepted");
  use_token("tok-ann");
  offer_completion_hook(rt_.executor())(id, svc_.origin());
  ASSERT_TRUE(wait_for([&] { return svc_.offer_state(id) == "completed"; }));
}

}  // namespace
}  // namespace kavri::gui
