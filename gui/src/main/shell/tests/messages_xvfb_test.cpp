// The real window under Xvfb: the App's frame with a modal window in the common form, toasts
// and a flash message, captured to a PNG artefact in the dark theme.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>

#include <kavri/auth/session.hpp>
#include <kavri/core/token_store.hpp>

#include "kavri/test_gui/xvfb.hpp"
#include "main/shell/app.hpp"
#include "main/shell/modal.hpp"
#include "main/shell/text.hpp"
#include "main/shell/widgets.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

class EmptyStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

// The App with a stop confirmation drawn in the modal form over it.
class Shot final : public window::Application {
 public:
  Shot(std::unique_ptr<App> app, std::string png) : app_(std::move(app)), png_(std::move(png)) {}
  void update(window::Frame& frame) override {
    frame.viewport.focused = true;  // toasts only, no desktop notifications
    if (frames_ == 0) {
      app_->messages.notices = {"report.pdf: skipped, the file could not be read"};
      app_->notify(frame, "@alice wants to send you files", "holiday.jpg, notes.txt, 12.4 MB", NotifyTarget::offers());
      app_->notify(frame, "@bob accepted your contact request", "", NotifyTarget::to_chat("bob"));
      set_flash(app_->messages.flash_message, tr("common.copied"), frame.now);
    }
    app_->update(frame);
    modal_window({"stop_confirm", kWindowBackdropAlpha, "activity.stop_title", nullptr, true}, [] {
      label(tr("activity.stop_confirm"));
      (void)button(tr("activity.stop_confirm"));
      ImGui::SameLine();
      (void)button(tr("common.cancel"));
    });
    ++frames_;
    if (frames_ == 10) frame.capture_to_png(png_);
    if (frames_ > 12) frame.close();
    frame.request_repaint_after(std::chrono::milliseconds(20));
  }
  std::array<float, 4> clear_color(const ImGuiStyle& s) const override { return app_->clear_color(s); }

 private:
  std::unique_ptr<App> app_;
  std::string png_;
  int frames_ = 0;
};

}  // namespace

TEST(MessagesXvfb, ModalWindowAndToastsInTheDarkTheme) {
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
  auto root = std::filesystem::temp_directory_path() / ("kavri_msg_xvfb_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
  ::unsetenv("KAVRI_GUI_PAGE");
  auth::set_session_store(std::make_shared<EmptyStore>());
  std::filesystem::path out = std::filesystem::path(KAVRI_ARTEFACTS) / "messages";
  std::filesystem::create_directories(out);
  std::string png = (out / "modal_toasts_dark.png").string();
  std::filesystem::remove(png);
  window::WindowOptions opts;
  opts.app_id = "kavri-test";
  opts.inner_size = {1280, 800};
  auto r = window::run_window("Kavri", opts, [&](window::CreationContext& ctx) -> std::unique_ptr<window::Application> {
    auto app = app_new(ctx, Nothing{});
    app->settings.security_profile = agent::SecurityLevel::Standard;  // chosen before: no chooser
    app->nav.overlays.close_all();
    return std::make_unique<Shot>(std::move(app), png);
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(std::filesystem::exists(png));
  std::filesystem::remove_all(root);
}
