// The Branding section in headless frames of the App against the cloud service double: a
// signed-in user names the brand, picks a logo (the file dialog's answer given by the test),
// drags the crop square, saves and removes it; the fetch's status line, Retry, the locked
// notice, a refused file and Escape. The verdicts wait on what the App shows, never on time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <kavri/core/base64.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "i18n/i18n.hpp"
#include "settings_tab/branding_section.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"

namespace kavri::gui {
namespace {

using test::CloudReply;
using test::CloudRule;
using test::CloudService;
using window::ItemKind;

std::string noise_png(std::uint32_t w, std::uint32_t h) {
  auto p = image::make_picture(w, h, 4, 8);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < p->data.size(); ++i) p->data[i] = i % 4 == 3 ? 255 : std::uint8_t(rng() % 64 + (i % 4) * 60);
  return image::encode_png(*p).value();
}

class BrandingFrames : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    set_up_profile("branding");
    make_app();
    gui_->set_display({1400, 1900});
    {
      std::lock_guard lk(app_->shared.sign_in->m);
      app_->shared.sign_in->value.account_line = "ada@example.org";
    }
    CloudService* svc = service_.get();
    app_->branding.make_client = [svc](std::string_view) {
      cloud::CloudClient c;
      c.base_url = svc->base_url();
      c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, svc->root_pem());
      c.token_source = [svc]() -> runtime::Task<Result<std::string>> { co_return svc->token(); };
      return c;
    };
    app_->branding.make_texture = [](const window::RgbaImage&) { return std::nullopt; };
    app_->branding.pick_path = [this](std::shared_ptr<const std::atomic<bool>>) -> Result<std::optional<std::filesystem::path>> {
      return picked_;
    };
    app_->settings_page.section = static_cast<std::uint8_t>(SettingsSection::Branding);
    app_->nav.overlays.settings = true;
  }

  // Frames until `done` holds; false after the hang guard.
  bool until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      gui_->frame(app_draw());
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool until_text(const std::string& t) {
    return until([&] { return gui_->has_text(t); });
  }
  nlohmann::json stored() { return service_->command({{"op", "branding"}}).value(); }
  int branding_reads() {
    int n = 0;
    for (const auto& r : service_->requests())
      if (r.method == "GET" && r.path == "/storage/branding") ++n;
    return n;
  }
  void drag(window::Vec2 from, window::Vec2 by) {
    gui_->move_to(from);
    gui_->frame(app_draw());
    gui_->mouse_button(true);
    gui_->frame(app_draw());
    for (int i = 1; i <= 4; ++i) {
      gui_->move_to({from.x + by.x * i / 4, from.y + by.y * i / 4});
      gui_->frame(app_draw());
    }
    gui_->mouse_button(false);
    gui_->frame(app_draw());
  }

  std::unique_ptr<CloudService> service_;
  test::TempDir files_{"brand-files"};
  Result<std::optional<std::filesystem::path>> picked_ = std::optional<std::filesystem::path>();
};

TEST_F(BrandingFrames, NameLogoCropSaveAndRemove) {
  ASSERT_TRUE(until_text(tr("brand.save_name")));
  EXPECT_TRUE(gui_->has_text(tr("brand.no_logo")));
  const auto* save_name = gui_->find(ItemKind::Button, tr("brand.save_name"));
  ASSERT_TRUE(save_name);
  EXPECT_FALSE(save_name->enabled);  // nothing changed yet

  // The name: typed, saved, held by the service.
  const auto* field = gui_->find(ItemKind::TextField, "brand_name");
  ASSERT_TRUE(field);
  gui_->click_at(field->rect.center(), app_draw());
  gui_->type("Acme Studio");
  gui_->frame(app_draw());
  gui_->frame(app_draw());
  EXPECT_TRUE(gui_->has_text("Acme Studio"));  // the preview follows the field
  EXPECT_TRUE(gui_->has_text("11 / 60"));
  ASSERT_TRUE(gui_->click_button(tr("brand.save_name"), app_draw()));
  ASSERT_TRUE(until_text("\u2713 " + tr("brand.name_saved")));
  EXPECT_EQ(stored()["branding"]["name"], "Acme Studio");

  // The logo: picked, cropped by a drag, prepared, saved.
  const auto path = files_.path / "logo.png";
  std::ofstream(path, std::ios::binary) << noise_png(900, 600);
  picked_ = std::optional<std::filesystem::path>(path);
  ASSERT_TRUE(gui_->click_button(tr("brand.choose_logo"), app_draw()));
  ASSERT_TRUE(until_text(tr("brand.crop_title")));
  ASSERT_TRUE(app_->branding.logo_editor);
  EXPECT_EQ(app_->branding.logo_editor->crop.side, 600);
  const auto* view = gui_->find(ItemKind::Other, "crop_view");
  ASSERT_TRUE(view);
  // 900 px across 320 points: 32 points to the left move the centre 90 px.
  drag(view->rect.center(), {-32, 0});
  EXPECT_NEAR(app_->branding.logo_editor->crop.center_x, 360, 0.5);
  ASSERT_TRUE(until([&] { return app_->branding.logo_editor && app_->branding.logo_editor->prepared; }));
  const PreparedLogo prepared = *app_->branding.logo_editor->prepared;
  // A 600-px square of noisy RGBA: PNG only, at the largest size that fits in 512 KiB.
  EXPECT_EQ(prepared.mime, "image/png");
  EXPECT_EQ(prepared.px, 256u);
  gui_->frame(app_draw());
  ASSERT_TRUE(gui_->click_button(tr("brand.save_logo"), app_draw()));
  ASSERT_TRUE(until_text("\u2713 " + tr("brand.logo_saved")));
  EXPECT_FALSE(app_->branding.logo_editor);
  auto held = stored();
  ASSERT_FALSE(held["logo_base64"].is_null());
  const auto bytes = core::base64_decode_canonical(held["logo_base64"].get<std::string>());
  ASSERT_TRUE(bytes);
  const std::string logo(bytes->begin(), bytes->end());
  EXPECT_EQ(logo, prepared.bytes);
  auto info = image::probe(logo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, prepared.px);
  EXPECT_EQ(info->height, prepared.px);
  EXPECT_EQ(held["branding"]["logoMime"], prepared.mime);
  ASSERT_TRUE(until([&] { return app_->branding.brand_logo_texture.has_value(); }));
  EXPECT_EQ(app_->branding.brand_logo_version, held["branding"]["updatedAt"].get<std::int64_t>());

  // Removed: the service has none, the preview has none.
  ASSERT_TRUE(until_text(tr("brand.remove_logo")));
  ASSERT_TRUE(gui_->click_button(tr("brand.remove_logo"), app_draw()));
  ASSERT_TRUE(until_text("\u2713 " + tr("brand.logo_removed")));
  EXPECT_TRUE(stored()["logo_base64"].is_null());
  EXPECT_FALSE(app_->branding.brand_logo_texture);
  EXPECT_TRUE(gui_->has_text(tr("brand.no_logo")));
}

TEST_F(BrandingFrames, AFailedFetchOffersRetryAndReopeningFetchesAgain) {
  service_->script(CloudRule{"GET", "/branding", false, "", 1, CloudReply::json(503, {{"error", "maintenance"}})});
  ASSERT_TRUE(until_text("\u2715 503: maintenance"));
  ASSERT_TRUE(gui_->click_button(tr("request.retry"), app_draw()));
  ASSERT_TRUE(until_text(tr("brand.save_name")));
  EXPECT_EQ(branding_reads(), 2);
  // Another section and back: no fetch. Closing and reopening the settings: one.
  app_->settings_page.section = static_cast<std::uint8_t>(SettingsSection::General);
  gui_->settle(app_draw(), 2);
  app_->settings_page.section = static_cast<std::uint8_t>(SettingsSection::Branding);
  gui_->settle(app_draw(), 2);
  EXPECT_EQ(branding_reads(), 2);
  app_->nav.overlays.settings = false;
  gui_->settle(app_draw(), 2);
  app_->nav.overlays.settings = true;
  ASSERT_TRUE(until([&] { return branding_reads() == 3 && !app_->branding.brand_loading; }));
}

TEST_F(BrandingFrames, APlanWithoutBrandingShowsOnlyTheLockedNotice) {
  ASSERT_TRUE(service_->command({{"op", "set_branding"}, {"allowed", false}}));
  ASSERT_TRUE(until_text(tr("brand.locked_title")));
  EXPECT_TRUE(gui_->has_text(tr("brand.pricing_link")));
  EXPECT_FALSE(gui_->find(ItemKind::Button, tr("brand.save_name")));
  EXPECT_FALSE(gui_->find(ItemKind::Button, tr("brand.choose_logo")));
}

TEST_F(BrandingFrames, RefusedFilesAndEscape) {
  ASSERT_TRUE(until_text(tr("brand.choose_logo")));
  const auto text = files_.path / "notes.png";
  std::ofstream(text, std::ios::binary) << "not a picture";
  picked_ = std::optional<std::filesystem::path>(text);
  ASSERT_TRUE(gui_->click_button(tr("brand.choose_logo"), app_draw()));
  ASSERT_TRUE(until_text("\u2715 " + tr("brand.unreadable")));

  const auto small = files_.path / "small.png";
  std::ofstream(small, std::ios::binary) << noise_png(128, 64);
  picked_ = std::optional<std::filesystem::path>(small);
  ASSERT_TRUE(gui_->click_button(tr("brand.choose_logo"), app_draw()));
  ASSERT_TRUE(until_text(tr("brand.crop_title")));
  EXPECT_FALSE(gui_->has_text("\u2715 " + tr("brand.unreadable")));  // a good pick clears it
  // Arrow keys move the square only while the pointer is over the view: one pixel, ten with Shift.
  const auto* view = gui_->find(ItemKind::Other, "crop_view");
  ASSERT_TRUE(view);
  gui_->move_to({view->rect.min.x - 200, view->rect.min.y});
  gui_->press_key(window::Key::Right, {}, app_draw());
  EXPECT_EQ(app_->branding.logo_editor->crop.center_x, 64);
  gui_->move_to({view->rect.min.x + 5, view->rect.min.y + 5});
  gui_->frame(app_draw());
  gui_->press_key(window::Key::Right, {}, app_draw());
  EXPECT_EQ(app_->branding.logo_editor->crop.center_x, 65);
  gui_->press_key(window::Key::Left, {.shift = true}, app_draw());
  EXPECT_EQ(app_->branding.logo_editor->crop.center_x, 55);
  gui_->press_key(window::Key::Up, {}, app_draw());
  EXPECT_EQ(app_->branding.logo_editor->crop.center_y, 32);  // the square fills the height
  // Escape closes the editor, not the settings.
  gui_->press_key(window::Key::Escape, {}, app_draw());
  gui_->frame(app_draw());
  EXPECT_FALSE(app_->branding.logo_editor);
  EXPECT_TRUE(app_->nav.overlays.settings);
  // A cancelled dialog changes nothing.
  picked_ = std::optional<std::filesystem::path>();
  ASSERT_TRUE(gui_->click_button(tr("brand.choose_logo"), app_draw()));
  ASSERT_TRUE(until([&] { return !app_->branding.picking; }));
  EXPECT_FALSE(app_->branding.logo_editor);
  EXPECT_FALSE(app_->branding.brand_error);
}

}  // namespace
}  // namespace kavri::gui
