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
#include "main/shell/app.hpp"
#include "main/shell/flash.hpp"
#include "main/shell/theme.hpp"
#include "main/shell/modal.hpp"
#include "main/shell/text.hpp"
#include "main/shell/widgets.hpp"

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

}  // namespace

TEST(MessagesXvfb, ModalWindowAndToastsInTheDarkTheme) {
  if (auto status = test_gui::rerun_under_xvfb()) {
    EXPECT_EQ(*status, 0) << "the test under its own Xvfb server";
    return;
  }
  test_gui::ShotProfile profile("msg_xvfb");
  std::filesystem::path out = std::filesystem::path(KAVRI_ARTEFACTS) / "messages";
  std::filesystem::create_directories(out);
  std::string png = (out / "modal_toasts_dark.png").string();
  std::filesystem::remove(png);
  auto r = test_gui::run_app({1280, 800}, [](App& app) { app.nav.overlays.close_all(); },
                             [&](std::unique_ptr<App> app) -> std::unique_ptr<window::Application> {
                               return std::make_unique<Shot>(std::move(app), png);
                             });
  ASSERT_TRUE(r) << r.error().message;
  auto shot = window::read_png(png);
  ASSERT_TRUE(shot.has_value()) << shot.error().message;
  const auto& img = *shot;
  auto count = [&](int x0, int y0, int x1, int y1, std::array<int, 3> want, int tol) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
        n += std::abs(p[0] - want[0]) <= tol && std::abs(p[1] - want[1]) <= tol && std::abs(p[2] - want[2]) <= tol;
      }
    return n;
  };
  const Palette& pal = dark_palette();
  auto rgb = [](Rgba c) { return std::array<int, 3>{c.r, c.g, c.b}; };
  // The page behind the stop window is dimmed by its backdrop.
  EXPECT_EQ(count(800, 500, 801, 501, rgb(pal.panel_fill), 0), 0);
  // The toasts (top right) and the flash message (bottom centre) are above the backdrop:
  // the toasts' fill and the flash text in their own colours, not dimmed.
  EXPECT_GT(count(img.width - 322, 46, img.width - 16, 140, rgb(pal.window_fill), 0), 2000);
  EXPECT_GT(count(img.width / 2 - 150, img.height - 110, img.width / 2 + 150, img.height - 64, rgb(pal.text), 48), 30);
}
