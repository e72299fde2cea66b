#include "kavri/test_gui/headless_app.hpp"

#include <stdlib.h>

#include <kavri/auth/session.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/empty_store.hpp"

namespace kavri::test_gui {

namespace fs = std::filesystem;

void HeadlessAppTest::SetUp() {
  set_up_profile();
  make_app();
}

void HeadlessAppTest::TearDown() {
  app_.reset();
  gui_.reset();
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

void HeadlessAppTest::set_up_profile(const std::string& name) {
  std::string tmpl = (fs::temp_directory_path() / ("kavri-" + name + "-XXXXXX")).string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
  root_ = tmpl;
  env_.emplace("KAVRI_CONFIG_ROOT", root_.c_str());
  auth::set_session_store(std::make_shared<EmptyTokenStore>());
}

gui::App& HeadlessAppTest::make_app() {
  app_.reset();
  gui_.emplace();
  window::CreationContext ctx{gui_->context(), queue_.handle(), 1.0f};
  app_ = gui::app_new(ctx, gui::Nothing{});
  gui::resolve_ui_language("en");
  app_->settings.language = "en";
  app_->settings.security_profile = agent::SecurityLevel::Standard;
  app_->nav.overlays.close_all();
  return *app_;
}

HeadlessGui::Draw HeadlessAppTest::app_draw() {
  return [this] {
    window::Frame f(queue_.handle());
    app_->update(f);
  };
}

}  // namespace kavri::test_gui
