// The real window under Xvfb: the App's frame with a modal window in the common form, toasts
// and a flash message, captured to a PNG artefact in the dark theme.
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "kavri/window/capture.hpp"
#include "shell/app.hpp"
#include "shell/flash.hpp"
#include "kit/theme.hpp"
#include "kit/modal.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

// The App with its stop confirmation open in the modal form, toasts and a flash message.
class Shot final : public test_gui::AppShot {
 public:
  Shot(std::unique_ptr<App> app, std::string png) : AppShot(std::move(app)), png_(std::move(png)) {}
  void update(window::Frame& frame) override {
    frame.viewport.focused = true;  // toasts only, no desktop notifications
    if (frames_ == 0) {
      app_->messages.notices = {"report.pdf: skipped, the file could not be read"};
      app_->notify(frame, "@alice wants to send you files", "holiday.jpg, notes.txt, 12.4 MB", NotifyTarget::offers());
      app_->notify(frame, "@bob accepted your contact request", "", NotifyTarget::to_chat("bob"));
      app_->nav.modals.stop_confirm = true;  // the stop confirmation, drawn by the frame itself
    }
    // The flash message set every frame, so it is at full opacity when captured.
    set_flash(app_->messages.flash_message, tr("common.copied"), frame.now);
    app_frame(frame);
    ++frames_;
    if (frames_ == 10) frame.capture_to_png(png_);
    if (frames_ > 12) frame.close();
  }

 private:
  std::string png_;
  int frames_ = 0;
};

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(MessagesXvfb, ModalWindowAndToastsInTheDarkTheme) {
  test_gui::ShotProfile profile("msg_xvfb");
  const window::Vec2 size{1280, 800};
  std::string png = test_gui::fresh_capture(std::filesystem::path(KAVRI_ARTEFACTS) / "messages", "modal_toasts_dark");
  auto r = test_gui::run_app(size, [](App& app) { app.nav.overlays.close_all(); },
                             [&](std::unique_ptr<App> app) -> std::unique_ptr<window::Application> {
                               return std::make_unique<Shot>(std::move(app), png);
                             });
  ASSERT_TRUE(r) << r.error().message;
  auto shot = test_gui::read_capture(png, size);
  ASSERT_TRUE(shot.has_value());
  const auto& img = *shot;
  const Palette& pal = dark_palette();
  auto rgb = [](Rgba c) { return test_gui::Rgb8{c.r, c.g, c.b}; };
  // The page behind the stop window is dimmed by its backdrop.
  EXPECT_EQ(test_gui::count_near(img, 800, 500, 801, 501, rgb(pal.panel_fill), 0), 0);
  // The toasts (top right) and the flash message (bottom centre) are above the backdrop:
  // the toasts' fill and the flash text in their own colours, not dimmed.
  EXPECT_GT(test_gui::count_near(img, img.width - 322, 46, img.width - 16, 140, rgb(pal.window_fill), 0), 2000);
  const int mid = img.width / 2;
  EXPECT_GT(test_gui::count_near(img, mid - 150, img.height - 110, mid + 150, img.height - 64, rgb(pal.text), 48), 30);
}
