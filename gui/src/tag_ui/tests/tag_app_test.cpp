// Headless frames of the App: tag results reach the notice list and the offer records
// through the frame's tag steps.
#include <gtest/gtest.h>

#include <filesystem>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "main/shell/app.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using tag::TagMsg;

class EmptyStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

class TagApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/kavri-tag-app-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    env_.emplace("KAVRI_CONFIG_ROOT", root_.c_str());
    auth::set_session_store(std::make_shared<EmptyStore>());
    gui_.emplace();
    window::CreationContext ctx{gui_->context(), queue_.handle(), 1.0f};
    app_ = app_new(ctx, Nothing{});
    resolve_ui_language("en");
    app_->settings.language = "en";
    app_->settings.security_profile = agent::SecurityLevel::Standard;
    app_->nav.overlays.close_all();
    gui_->settle(draw(), 3);
  }
  void TearDown() override {
    app_.reset();
    gui_.reset();
    fs::remove_all(root_);
  }
  test_gui::HeadlessGui::Draw draw() {
    return [this] {
      window::Frame f(queue_.handle());
      app_->update(f);
    };
  }
  void post(TagMsg::Payload p) { (void)app_->tag.sender.try_send(TagMsg{app_->tag.generation, std::move(p)}); }
  void stale(TagMsg::Payload p) { (void)app_->tag.sender.try_send(TagMsg{app_->tag.generation + 7, std::move(p)}); }
  bool has_notice(std::string_view text) {
    const auto& n = app_->messages.notices;
    return std::find(n.begin(), n.end(), text) != n.end();
  }

  fs::path root_;
  std::optional<test::ScopedEnv> env_;
  std::optional<test_gui::HeadlessGui> gui_;
  window::RepaintQueue queue_;
  std::unique_ptr<App> app_;
};

TEST_F(TagApp, InboxNoticesAndOfferFailuresReachTheNoticeListStaleOnesDoNot) {
  post(TagMsg::Event{{.kind = "offerCanceled", .id = "o1", .from = "bob"}});
  stale(TagMsg::Event{{.kind = "offerDeclined", .id = "o2", .from = "carol"}});
  post(TagMsg::OfferCreated{std::unexpected(tag::TagError::rate_limited())});
  gui_->settle(draw(), 2);
  EXPECT_TRUE(has_notice("@bob canceled their file offer."));
  EXPECT_FALSE(has_notice("@carol declined your file offer."));
  EXPECT_TRUE(has_notice(tag::tag_error_text(tag::TagError::rate_limited())));
  EXPECT_TRUE(app_->tag.pending_notices.empty());
}

TEST_F(TagApp, ClaimToastBecomesTheFlashMessage) {
  app_->tag.availability = AvailClaiming{};
  post(TagMsg::Claimed{"alice", tag::TagProfile{"alice", true, true, true}});
  gui_->settle(draw(), 1);
  ASSERT_TRUE(app_->messages.flash_message);
  EXPECT_EQ(app_->messages.flash_message->text, "You are @alice now");
  EXPECT_FALSE(app_->tag.claim_toast);
}

TEST_F(TagApp, SignedOutFramesDropTheAcceptedOffer) {
  app_->transfer.control.accepted_offer = AcceptedOffer{"t#room", "bob", "o1", OfferSide::Receive};
  gui_->settle(draw(), 1);
  EXPECT_FALSE(app_->transfer.control.accepted_offer);
}

}  // namespace
}  // namespace kavri::gui
