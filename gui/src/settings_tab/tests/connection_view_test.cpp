// The Connection section drawn from its view alone, with no App: its controls edit the
// view's settings, a picked cipher becomes the process-wide choice only when the intent is
// applied after drawing, the multiconnect list shows the view's interfaces, and while a
// transfer runs the section is drawn locked.
#include <gtest/gtest.h>
#include <imgui.h>

#include <boost/asio/ip/address.hpp>

#include <kavri/test_gui/headless.hpp>
#include <kavri/transport/cipher.hpp>

#include "i18n/i18n.hpp"
#include "settings/settings_state.hpp"
#include "settings_tab/settings_page.hpp"
#include "settings_tab/settings_rules.hpp"

namespace kavri::gui {
namespace {

using window::ItemKind;

nat::NetInterface rec(const char* name, const char* addr) {
  return {name, 1, boost::asio::ip::make_address(addr), true, false};
}

class ConnectionSectionView : public ::testing::Test {
 protected:
  void TearDown() override { transport::set_cipher_choice(transport::CipherChoice::kAuto); }
  test_gui::HeadlessGui::Draw draw() {
    return [this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 1200));
      ImGui::Begin("connection");
      const ConnectionIntent i = connection_settings(ConnectionView{settings_, interfaces_, busy_});
      if (i != ConnectionIntent{}) asked_.push_back(i);
      ImGui::End();
    };
  }
  // A real click on the item, enabled or not.
  bool click(ItemKind kind, std::string_view label) {
    const auto* it = gui_.find(kind, label);
    if (!it) return false;
    gui_.click_at(it->rect.center(), draw());
    gui_.frame(draw());
    return true;
  }
  bool choose(std::string_view closed, std::string_view entry) {
    if (!click(ItemKind::Other, closed)) return false;
    gui_.settle(draw());  // the popup is placed in the frame after it opened
    return click(ItemKind::Selectable, entry);
  }

  test_gui::HeadlessGui gui_;
  SettingsState settings_;
  std::vector<nat::NetInterface> interfaces_;
  bool busy_ = false;
  std::vector<ConnectionIntent> asked_;
};

TEST_F(ConnectionSectionView, APickedCipherFollowsWhenTheIntentIsApplied) {
  transport::set_cipher_choice(transport::CipherChoice::kAuto);
  settings_.relay = true;
  settings_.no_fallback = true;
  gui_.settle(draw());
  EXPECT_FALSE(settings_.no_fallback);  // normalised on drawing
  EXPECT_TRUE(asked_.empty());
  ASSERT_TRUE(choose(cipher_label(transport::CipherChoice::kAuto), "ChaCha20-Poly1305"));
  EXPECT_EQ(settings_.cipher, transport::CipherChoice::kChaCha20);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].cipher, transport::CipherChoice::kChaCha20);
  EXPECT_EQ(transport::cipher_choice(), transport::CipherChoice::kAuto);  // drawing changed nothing else
  apply_connection_intent(asked_[0]);
  EXPECT_EQ(transport::cipher_choice(), transport::CipherChoice::kChaCha20);
  // Choosing the cipher already in use asks for nothing.
  asked_.clear();
  ASSERT_TRUE(choose("ChaCha20-Poly1305", "ChaCha20-Poly1305"));
  EXPECT_TRUE(asked_.empty());
}

TEST_F(ConnectionSectionView, MulticonnectListsTheViewsInterfaces) {
  interfaces_ = {rec("eth0", "192.168.1.20"), rec("wwan0", "10.0.0.7")};
  gui_.settle(draw());
  EXPECT_EQ(gui_.find(ItemKind::Checkbox, "eth0  192.168.1.20"), nullptr);  // hidden while off
  ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.multiconnect")));
  EXPECT_TRUE(settings_.multiconnect);
  EXPECT_EQ(settings_.transport, TransportChoice::Quic);
  gui_.settle(draw());
  EXPECT_NE(gui_.find(ItemKind::Checkbox, "eth0  192.168.1.20"), nullptr);
  EXPECT_NE(gui_.find(ItemKind::Checkbox, "wwan0  10.0.0.7"), nullptr);
  EXPECT_TRUE(asked_.empty());
}

TEST_F(ConnectionSectionView, ABusyViewIsDrawnLocked) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy);
    busy_ = busy;
    settings_.allow_fanout = false;
    gui_.settle(draw());
    EXPECT_EQ(gui_.has_text(tr("settings.locked_during_transfer")), busy);
    const auto* fanout = gui_.find(ItemKind::Checkbox, tr("settings.allow_fanout"));
    ASSERT_NE(fanout, nullptr);
    EXPECT_EQ(fanout->enabled, !busy);
    ASSERT_TRUE(click(ItemKind::Checkbox, tr("settings.allow_fanout")));
    EXPECT_EQ(settings_.allow_fanout, !busy);
  }
}

}  // namespace
}  // namespace kavri::gui
