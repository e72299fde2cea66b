// The tag host over its own parts, with no application object: the "To a @tag" cell and the
// pending offers block draw in a headless frame and only say what they want; the host carries
// it out once the frame is drawn, against the tag service double on loopback.
#include <gtest/gtest.h>

#include <imgui.h>

#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "shell/app.hpp"  // the records the host names; no App is built here
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_receive.hpp"

namespace kavri::gui {
namespace {

class TagHostParts : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve_ui_language("en");
    svc_.add_account("tok-ann", "sub-ann", "ann");
    svc_.add_account("tok-bob", "sub-bob", "bob", "BOBKEY");
    auth::cache_access_token("tok-ann", auth::now_seconds() + 3600);
    rt_.runtime = std::make_unique<runtime::Runtime>(2);
    settings_.signal = svc_.origin();
    settings_.out_dir = "/tmp";
  }
  void TearDown() override {
    rt_.runtime.reset();
    auth::clear_access_token_cache();
  }
  std::size_t count(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : svc_.requests())
      if (r.method == method && r.target.starts_with(prefix)) ++n;
    return n;
  }
  template <class F>
  void in_frame(F body) {
    gui_.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 700));
      ImGui::Begin("##tag_host_test");
      body();
      ImGui::End();
    });
  }
  // Waits for work on the runtime; the bound only guards a hang.
  template <class F>
  bool wait_for(F done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  runtime::Runtime server_rt_{2};
  test::TagService svc_{server_rt_};
  test_gui::HeadlessGui gui_;
  window::RepaintQueue queue_;
  window::RepaintHandle repaint_ = queue_.handle();

  // The parts the host names.
  TagPageState tag_;
  TransferState transfer_;
  Navigation nav_;
  SettingsState settings_;
  std::vector<std::string> notices_;
  RuntimeGroup rt_;
  std::shared_ptr<Guarded<SignInState>> sign_in_ = std::make_shared<Guarded<SignInState>>();
  std::vector<signal::TagEvent> notify_events_;
  SasGroup sas_;
  std::vector<Page> pages_set_;
  SessionHost session_{transfer_, nav_, settings_, notices_, rt_, repaint_, sign_in_};
  TagHost host_{tag_, session_, settings_, notify_events_, sas_, [this](Page p) { pages_set_.push_back(p); }};
};

TEST_F(TagHostParts, TheCellsLookupStartsOnceAfterTheFrameAndItsAnswerChoosesTheRecipient) {
  tag_.picker.input = "bob";
  picker_edited(tag_, TagClock::now() - std::chrono::seconds(1));  // the lookup's pause is over
  const auto generation = tag_.picker.lookup_generation;

  TagCellIntent intent;
  in_frame([&] { intent = tag_target_cell(tag_, repaint_, 400); });
  // Drawing only asked: the lookup is marked running under a new generation, nothing went out.
  ASSERT_TRUE(intent.lookup);
  EXPECT_EQ(intent.lookup->first, "bob");
  EXPECT_EQ(intent.lookup->second, generation + 1);
  EXPECT_TRUE(tag_.picker.lookup_running);
  EXPECT_FALSE(intent.refresh_contacts);  // no tag account yet: no contact list
  EXPECT_FALSE(intent.cancel_offer);
  EXPECT_EQ(count("GET", "/tag/resolve"), 0u);

  apply_tag_cell(host_, intent);
  ASSERT_TRUE(wait_for([&] {
    drain_lookup_answers(tag_);
    return tag_.picker.tag_lookup.has_value();
  }));
  EXPECT_EQ(count("GET", "/tag/resolve/bob"), 1u);

  // The next frame adopts the answer and asks for no second lookup.
  in_frame([&] { intent = tag_target_cell(tag_, repaint_, 400); });
  EXPECT_FALSE(intent.lookup);
  EXPECT_EQ(tag_.offers.recipient, "bob");
  apply_tag_cell(host_, intent);
  EXPECT_EQ(count("GET", "/tag/resolve"), 1u);
}

TEST_F(TagHostParts, APendingOffersDeclineGoesToTheServiceOnlyWhenTheHostCarriesItOut) {
  tag_.tag_account_id = "sub-ann";
  const std::string id = svc_.add_offer("bob", "ann");
  signal::TagEvent offer;
  offer.kind = "offer";
  offer.id = id;
  offer.from = "bob";
  offer.total_bytes = 5;
  tag_.offer_cards.push_back(offer);
  tag_.incoming_offers.push_back(offer);

  auto draw = [&](PendingOffersIntent& out) {
    return [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 700));
      ImGui::Begin("##tag_host_test");
      out = pending_offers_block(tag_);
      ImGui::End();
    };
  };
  PendingOffersIntent intent;
  gui_.settle(draw(intent), 2);
  // The block is due a contact list (the first frame asked for it); the row shows the offer.
  EXPECT_TRUE(tag_.contacts_in_flight);
  ASSERT_TRUE(gui_.has_text("@bob"));
  ASSERT_TRUE(gui_.click_button(tr("offer.decline"), draw(intent)));
  ASSERT_TRUE(intent.answer);
  EXPECT_EQ(intent.answer->first.id, id);
  EXPECT_FALSE(intent.answer->second);
  // Clicking only answered: the offer is still listed and nothing went to the service.
  EXPECT_EQ(tag_.offer_cards.size(), 1u);
  EXPECT_EQ(count("POST", "/tag/offers/"), 0u);
  EXPECT_EQ(svc_.offer_state(id), "pending");

  apply_pending_offers(host_, intent);
  EXPECT_TRUE(tag_.offer_cards.empty());
  EXPECT_TRUE(tag_.incoming_offers.empty());
  EXPECT_TRUE(wait_for([&] { return svc_.offer_state(id) == "declined"; }));
  EXPECT_EQ(count("POST", "/tag/offers/" + id + "/decline"), 1u);
  EXPECT_TRUE(notices_.empty());
}

}  // namespace
}  // namespace kavri::gui
