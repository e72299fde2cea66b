// The Branding section in the real window under Xvfb, captured to PNG artefacts: signed out,
// loading, a failed fetch, the locked notice, the loaded section with a stored logo, and the
// logo editor with its crop view and a prepared logo, in both themes. Each capture is checked
// to hold the theme's panel fill.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "kavri/test_gui/session_status.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "i18n/i18n.hpp"
#include "settings_tab/branding_section.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

namespace fs = std::filesystem;

// A round badge with a soft edge on a transparent ground, as logos are.
std::string badge_png(std::uint32_t n) {
  // Four channels of 8 bits, so each pixel takes 4 bytes and the alpha channel can carry the soft
  // edge.
  auto p = image::make_picture(n, n, 4, 8);
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      std::uint8_t* px = &p->data[(std::size_t(y) * n + x) * 4];
      // r is the distance from the centre as a fraction of the radius, so 1.0 falls on the circle
      // that touches the picture's sides.
      const double dx = x - n / 2.0, dy = y - n / 2.0, r = std::sqrt(dx * dx + dy * dy) / (n / 2.0);
      px[0] = std::uint8_t(40 + 180 * x / n);
      px[1] = std::uint8_t(90 + 100 * y / n);
      px[2] = 200;
      // The alpha stays full up to r = 11/12 and falls to 0 at r = 1. With n = 256 that is a fade
      // of about 11 pixels. The clamp is needed because the corners have r near 1.4, which would
      // give a negative value.
      px[3] = std::uint8_t(std::clamp((1.0 - r) * 12.0, 0.0, 1.0) * 255);
      // A white upright bar replaces the colour but leaves the alpha alone; its corners reach only
      // r = 0.7, well inside the opaque part.
      if (std::abs(dx) < n / 10.0 && std::abs(dy) < n / 3.0) px[0] = px[1] = px[2] = 255;
    }
  return image::encode_png(*p).value();
}

// A wide picture with a horizon and a sun, for the crop view.
std::string landscape_jpeg(std::uint32_t w, std::uint32_t h) {
  auto p = image::make_picture(w, h, 3, 8);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p->data[(std::size_t(y) * w + x) * 3];
      // The horizon is a wave around 60% of the height: for h = 900 it runs between y = 500 and y
      // = 580.
      const bool sky = y < h * 0.6 + 40 * std::sin(x * 0.01);
      const double sx = x - w * 0.7, sy = y - h * 0.3;
      const bool sun = sx * sx + sy * sy < (h * 0.12) * (h * 0.12);
      // The sun is tested before the sky so that it paints over it. For 1500 by 900 it is a disc
      // of radius 108 around (1050, 270), wholly above the horizon.
      px[0] = sun ? 250 : sky ? std::uint8_t(90 + 100 * y / h) : 40;
      px[1] = sun ? 200 : sky ? std::uint8_t(140 + 80 * y / h) : std::uint8_t(110 + 60 * x / w);
      px[2] = sun ? 60 : sky ? 230 : 50;
    }
  return image::encode_jpeg(*p, 90).value();
}

// Puts the section back to an empty state so that nothing set by one scene shows in the next.
// logo_generation is left as it is, and the loaded scene reads its current value.
void reset_branding(App& a) {
  BrandingState& s = a.branding;
  s.branding.reset();
  s.brand_logo_texture.reset();
  s.brand_logo_version.reset();
  s.logo_editor.reset();
  s.brand_error.reset();
  s.brand_notice.reset();
  s.pending_toast.reset();
  s.brand_name_edit.clear();
  s.brand_loading = false;
  s.brand_saving = false;
  s.picking = false;
  s.brand_fetch_requested = true;  // the scenes set the state; nothing is fetched
}

// The account line decides the signed-in state: a value means signed in, an empty optional means
// signed out. It is written under the mutex that sits beside it.
void sign_in(App& a, bool yes) {
  std::lock_guard lk(a.shared.sign_in->m);
  if (yes) a.shared.sign_in->value.account_line = "ada@example.org";
  else a.shared.sign_in->value.account_line.reset();
}

// The logo's type and size are set exactly when has_logo is true. The 12 in updated_at is the
// number the loaded scene passes along with the decoded logo, so the two agree.
cloud::Branding record(bool allowed, bool has_logo) {
  cloud::Branding b;
  b.allowed = allowed;
  b.name = "Acme Studio";
  b.has_logo = has_logo;
  b.logo_mime = has_logo ? std::optional<std::string>("image/png") : std::nullopt;
  b.logo_bytes = has_logo ? std::optional<std::uint64_t>(86'220) : std::nullopt;
  b.updated_at = 12;
  return b;
}

// Goes through ImGui's internal window list and matches part of the name, because a child window's
// full name also holds its parent's. ImGui limits the target to the real scroll range, so 1e6
// simply means the end.
void scroll_page(bool to_end) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (std::string_view(w->Name).find("##settings_body") != std::string_view::npos) {
      w->ScrollTarget.y = to_end ? 1e6f : 0.0f;
      w->ScrollTargetCenterRatio.y = 0;
    }
}

struct Scene {
  std::string name;
  std::function<void(App&)> set_up;
  bool bottom = false;
  bool wait_prepared = false;
};

// Wraps a scene's own set-up with the settings common to all of them. The reset has to come before
// s.set_up, or it would wipe what the scene has just set.
test_gui::Scene shot(Scene s, const char* theme) {
  test_gui::Scene t{s.name, [s, theme](App& a) {
                      test_gui::set_session_status(a, agent::SessionStatus::Idle);
                      a.settings.language = "en";
                      a.settings.theme = theme;
                      a.settings_page.section = static_cast<std::uint8_t>(SettingsSection::Branding);
                      reset_branding(a);
                      s.set_up(a);
                      resolve_ui_language(a.settings.language);
                    }};
  // The scroll target is set again in frames 1 to 5, since ImGui limits it by the content height
  // measured so far. Scenes without bottom are sent to the top, so an earlier scroll position does
  // not carry over.
  t.before = [bottom = s.bottom](App&, int frame) {
    if (frame >= 1 && frame < 6) scroll_page(bottom);
  };
  if (s.wait_prepared) {
    // The editor is tested before it is dereferenced; the condition holds once its prepared logo
    // exists.
    t.after = [](App& a, int) { return a.branding.logo_editor && a.branding.logo_editor->prepared.has_value(); };
    t.waits_for = "the logo editor's prepared logo";
  }
  return t;
}

KAVRI_TESTS_UNDER_XVFB()

}  // namespace

TEST(BrandingXvfb, TheSectionInItsStatesAndTheLogoEditor) {
  test_gui::ShotProfile profile("branding_xvfb");
  test_gui::ShotRun run{.out = fs::path(KAVRI_ARTEFACTS) / "branding"};
  run.start = [](App& a) {
    test_gui::ShotRun::clear_windows(a);
    a.nav.overlays.settings = true;
  };
  const std::string logo = badge_png(256);
  const std::string photo = landscape_jpeg(1500, 900);
  auto loaded = [logo](App& a) {
    sign_in(a, true);
    a.branding.branding = record(true, true);
    // The edited name equals the record's name, so no rename is pending.
    a.branding.brand_name_edit = "Acme Studio";
    apply_logo_decoded(a.branding, a.branding.logo_generation, 12, decode_brand_logo(logo));
  };
  // Builds on the loaded state and opens the editor on the photo. The 520 square around (1000,
  // 330) covers x 740 to 1260 and y 70 to 590, so it lies inside the photo and holds the whole
  // sun.
  auto editing = [loaded, photo](App& a) {
    loaded(a);
    auto picked = load_logo_bytes(photo);
    ASSERT_TRUE(picked);
    open_logo_editor(a.branding, std::move(*picked));
    LogoEditor& e = *a.branding.logo_editor;
    e.crop.side = 520;
    e.crop.center_x = 1000;
    e.crop.center_y = 330;
    clamp_crop(e, BrandClock::now());
  };
  std::vector<Scene> scenes = {
      {"signed_out", [](App& a) { sign_in(a, false); }},
      {"loading", [](App& a) {
         sign_in(a, true);
         a.branding.brand_loading = true;
       }},
      {"error", [](App& a) {
         sign_in(a, true);
         a.branding.brand_error = "503: the service is down for maintenance";
       }},
      {"locked", [](App& a) {
         sign_in(a, true);
         a.branding.branding = record(false, false);
       }},
      {"loaded", loaded},
      {"loaded_notice", [loaded](App& a) {
         loaded(a);
         a.branding.brand_notice = tr("brand.name_saved");
       }},
      {"no_logo", [](App& a) {
         sign_in(a, true);
         a.branding.branding = record(true, false);
         a.branding.branding->name.clear();
       }},
      {"editor", editing, false, true},
      {"editor_end", editing, true, true},
  };
  std::vector<test_gui::Scene> shots;
  for (const char* theme : {"light", "dark"})
    for (auto s : scenes) {
      s.name = "branding_" + s.name + "_" + theme;
      shots.push_back(shot(s, theme));
    }
  auto captures = test_gui::shoot_all(run, shots);
  // Without this count a missing capture would go unnoticed, as the loop below checks only those
  // that came back.
  EXPECT_EQ(captures.size(), shots.size());
  // The theme is read back from the capture's name, so no scene may have "dark" in its own name.
  for (const auto& [name, img] : captures)
    test_gui::expect_panel_fill(img, name.find("dark") != std::string::npos, false, name);
}
