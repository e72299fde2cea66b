// The Branding section's rules without a window: the crop square with the numbers of its
// design, the logo preparation on generated pictures, the file checks, the name field and how
// each branding result changes the state.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include <kavri/test/temp_dir.hpp>

#include "png_fixture.hpp"
#include "settings_tab/branding_rules.hpp"

namespace kavri::gui {
namespace {

image::Picture noise(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth, unsigned seed = 1) {
  auto p = image::make_picture(w, h, channels, depth);
  std::mt19937 rng(seed);
  for (auto& b : p->data) b = static_cast<std::uint8_t>(rng());
  return *p;
}

// A photo-like picture: smooth colour fields with a little grain, opaque.
image::Picture photo(std::uint32_t w, std::uint32_t h) {
  auto p = image::make_picture(w, h, 3, 8);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p->data[(std::size_t(y) * w + x) * 3];
      px[0] = std::uint8_t(128 + 100 * std::sin(x * 0.01) + rng() % 9);
      px[1] = std::uint8_t(128 + 100 * std::cos(y * 0.013) + rng() % 9);
      px[2] = std::uint8_t((x + y) / 30 % 256);
    }
  return *p;
}

std::string png_of(const image::Picture& p) { return image::encode_png(p).value(); }

// ---- the crop square ------------------------------------------------------------------

TEST(BrandingCrop, AWidePictureOpensWithTheLargestCentredSquare) {
  CropFields c = initial_crop(1000, 500);
  EXPECT_EQ(c.side, 500);
  EXPECT_EQ(c.center_x, 500);
  EXPECT_EQ(c.center_y, 250);
  EXPECT_EQ(c.zoom, 1);
  EXPECT_EQ(zoom_max(c), 8);
  const CropGeometry g = crop_geometry(c, {100, 50});
  EXPECT_FLOAT_EQ(g.k, 0.32f);
  EXPECT_EQ(g.picture.size(), (window::Vec2{320, 160}));
  EXPECT_EQ(g.picture.min, (window::Vec2{100, 130}));  // centred in the 320×320 area
  EXPECT_EQ(g.square.min, (window::Vec2{180, 130}));
}

TEST(BrandingCrop, DraggingTheSquareMovesItInPicturePixelsUpToTheEdge) {
  CropFields c = initial_crop(1000, 500);
  const float k = crop_geometry(c, {}).k;
  move_square(c, 32, 0, k);
  clamp_crop_fields(c);
  EXPECT_FLOAT_EQ(c.center_x, 600);
  for (int i = 0; i < 5; ++i) move_square(c, 32, 0, k), clamp_crop_fields(c);
  EXPECT_FLOAT_EQ(c.center_x, 750);  // the right edge
}

TEST(BrandingCrop, PullingACornerKeepsTheOppositeCorner) {
  CropFields c = initial_crop(1000, 1000);
  c.side = 400;
  clamp_crop_fields(c);
  const float k = crop_geometry(c, {}).k;  // 0.32
  pull_corner(c, 3, 16, 16, k);
  clamp_crop_fields(c);
  EXPECT_FLOAT_EQ(c.side, 450);
  EXPECT_FLOAT_EQ(c.center_x, 525);
  EXPECT_FLOAT_EQ(c.center_y, 525);
  EXPECT_FLOAT_EQ(c.zoom, 1000.0f / 450);

  // Outward past the picture's edge: the room between the fixed corner and the border.
  CropFields d = initial_crop(1000, 1000);
  d.side = 400;
  clamp_crop_fields(d);
  pull_corner(d, 0, -1000, -1000, k);  // top-left outward; bottom-right stays at (700, 700)
  clamp_crop_fields(d);
  EXPECT_FLOAT_EQ(d.side, 700);
  EXPECT_FLOAT_EQ(d.center_x + d.side / 2, 700);
  // Inward: a 16-px square at the fixed corner.
  pull_corner(d, 0, 5000, 5000, k);
  clamp_crop_fields(d);
  EXPECT_FLOAT_EQ(d.side, 16);
  EXPECT_FLOAT_EQ(d.center_x + 8, 700);
  EXPECT_FLOAT_EQ(d.center_y + 8, 700);
  // Every corner grows outward the same way.
  for (int corner = 0; corner < 4; ++corner) {
    CropFields e = initial_crop(1000, 1000);
    e.side = 400;
    clamp_crop_fields(e);
    const float sx = corner == 1 || corner == 3 ? 1 : -1, sy = corner >= 2 ? 1 : -1;
    pull_corner(e, corner, 16 * sx, 16 * sy, k);
    EXPECT_FLOAT_EQ(e.side, 450) << corner;
  }
}

TEST(BrandingCrop, ArrowKeysNudgeByAPixelOrTenAndStopAtTheEdge) {
  CropFields c = initial_crop(1000, 500);
  EXPECT_FALSE(nudge(c, false, false, false, false, false));
  EXPECT_TRUE(nudge(c, false, true, false, false, false));
  clamp_crop_fields(c);
  EXPECT_FLOAT_EQ(c.center_x, 501);
  EXPECT_TRUE(nudge(c, true, false, false, true, true));
  clamp_crop_fields(c);
  EXPECT_FLOAT_EQ(c.center_x, 491);
  EXPECT_FLOAT_EQ(c.center_y, 250);  // clamped: the square fills the height
}

TEST(BrandingCrop, TheZoomSliderEndsAtAnEighthOrSixteenPixels) {
  CropFields c = initial_crop(40, 40);
  EXPECT_FLOAT_EQ(zoom_max(c), 2.5f);
  set_zoom(c, 2.5f);
  clamp_crop_fields(c);
  EXPECT_FLOAT_EQ(c.side, 16);
  CropFields tiny = initial_crop(16, 16);
  EXPECT_FLOAT_EQ(zoom_max(tiny), 1);
  set_zoom(tiny, 1);
  clamp_crop_fields(tiny);
  EXPECT_FLOAT_EQ(tiny.side, 16);
  CropFields big = initial_crop(4000, 3000);
  EXPECT_FLOAT_EQ(zoom_max(big), 8);
}

TEST(BrandingCrop, EveryChangeKeepsTheInvariants) {
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    CropFields c = initial_crop(16 + rng() % 3000, 16 + rng() % 3000);
    for (int step = 0; step < 6; ++step) {
      const float dx = float(int(rng() % 400) - 200), dy = float(int(rng() % 400) - 200);
      switch (rng() % 4) {
        case 0: move_square(c, dx, dy, crop_geometry(c, {}).k); break;
        case 1: pull_corner(c, int(rng() % 4), dx, dy, crop_geometry(c, {}).k); break;
        case 2: nudge(c, rng() % 2, rng() % 2, rng() % 2, rng() % 2, rng() % 2); break;
        default: set_zoom(c, 1 + float(rng() % 800) / 100); break;
      }
      clamp_crop_fields(c);
      const float m = float(std::max<std::uint32_t>(std::min(c.width, c.height), 16));
      ASSERT_GE(c.side, 16);
      ASSERT_LE(c.side, m);
      ASSERT_GE(c.center_x, c.side / 2 - 1e-3f);
      ASSERT_LE(c.center_x, float(c.width) - c.side / 2 + 1e-3f);
      ASSERT_GE(c.center_y, c.side / 2 - 1e-3f);
      ASSERT_LE(c.center_y, float(c.height) - c.side / 2 + 1e-3f);
      ASSERT_FLOAT_EQ(c.zoom, m / c.side);
      const CropSquare sq = crop_square(c);
      ASSERT_LE(sq.x0 + sq.edge, c.width);
      ASSERT_LE(sq.y0 + sq.edge, c.height);
    }
  }
}

TEST(BrandingCrop, AChangeMarksTheEditorForAPreparationAQuarterSecondLater) {
  auto pic = std::make_shared<const image::Picture>(noise(100, 80, 3, 8));
  const auto t0 = BrandClock::time_point{} + std::chrono::hours(1);
  LogoEditor e = make_editor(pic, 100, 80, t0);
  EXPECT_FALSE(prepare_due(e, t0 + std::chrono::milliseconds(249)));
  EXPECT_TRUE(prepare_due(e, t0 + std::chrono::milliseconds(250)));
  EXPECT_FALSE(prepare_due(e, t0 - std::chrono::milliseconds(1)));  // a clock gone back
  e.prepared = PreparedLogo{"x", "image/png", 1};
  const auto gen = e.generation;
  clamp_crop(e, t0 + std::chrono::seconds(1));  // also when nothing moved
  EXPECT_FALSE(e.prepared);
  EXPECT_EQ(e.generation, gen + 1);
  EXPECT_FALSE(prepare_due(e, t0 + std::chrono::milliseconds(1200)));
  e.preparing = true;
  EXPECT_FALSE(prepare_due(e, t0 + std::chrono::seconds(5)));
}

// ---- the preparation ------------------------------------------------------------------

TEST(BrandingPrepare, ASmallPngStaysAsItIs) {
  auto picked = load_logo_bytes(png_of(noise(20, 20, 4, 8)));
  ASSERT_TRUE(picked);
  const CropFields c = initial_crop(20, 20);
  EXPECT_EQ(c.side, 20);
  auto out = prepare_logo(*picked->picture, c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/png");
  EXPECT_EQ(out->px, 20u);
  EXPECT_EQ(image::decode(out->bytes)->width, 20u);
}

TEST(BrandingPrepare, APhotoIsShownReducedAndPreparedAt512) {
  const image::Picture p = photo(4000, 3000);
  auto picked = load_logo_bytes(*image::encode_jpeg(p, 90));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->display.width, 1024);
  EXPECT_EQ(picked->display.height, 768);
  const CropFields c = initial_crop(4000, 3000);
  EXPECT_EQ(c.side, 3000);
  EXPECT_EQ(c.center_x, 2000);
  EXPECT_EQ(c.center_y, 1500);
  EXPECT_EQ(crop_geometry(c, {}).picture.size(), (window::Vec2{320, 240}));
  auto out = prepare_logo(*picked->picture, c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->px, 512u);
  EXPECT_LE(out->bytes.size(), cloud::kMaxLogoBytes);
  auto back = image::decode(out->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 512u);
  EXPECT_EQ(back->height, 512u);
}

TEST(BrandingPrepare, AlphaKeepsPngAtFallingSizesAndOpaqueTakesTheJpegRoad) {
  struct Case {
    std::uint8_t channels, depth;
    const char* mime;
    std::vector<std::uint32_t> tried;
  } cases[] = {
      // Noise does not compress: a 512-px 8-bit RGBA PNG is 1 MiB, the 256-px one fits.
      {4, 8, "image/png", {512, 256}},
      // 16-bit RGBA keeps its depth (the Lanczos-3 scale smooths the noise enough at 256).
      {4, 16, "image/png", {512, 256}},
      {2, 16, "image/png", {512, 256}},
      // Opaque: the PNG is too large, the JPEG fits at the same size.
      {3, 8, "image/jpeg", {512}},
  };
  for (const auto& c : cases) {
    const image::Picture p = noise(600, 600, c.channels, c.depth);
    std::vector<std::uint32_t> tried;
    auto out = prepare_logo(p, initial_crop(600, 600), &tried);
    ASSERT_TRUE(out) << int(c.channels) << "/" << int(c.depth);
    EXPECT_EQ(out->mime, c.mime);
    EXPECT_EQ(tried, c.tried) << int(c.channels) << "/" << int(c.depth);
    EXPECT_LE(out->bytes.size(), cloud::kMaxLogoBytes);
    auto back = image::decode(out->bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, tried.back());
    if (std::string(c.mime) == "image/png") {
      EXPECT_EQ(back->depth, c.depth);
      EXPECT_EQ(back->channels, c.channels);
    }
  }
  // A 300-px square with alpha falls 300 → 256 → 128; a 16-bit opaque one takes the JPEG at 300.
  std::vector<std::uint32_t> tried;
  auto out = prepare_logo(noise(300, 300, 4, 16), initial_crop(300, 300), &tried);
  ASSERT_TRUE(out);
  EXPECT_EQ(tried, (std::vector<std::uint32_t>{300, 256, 128}));
  tried.clear();
  out = prepare_logo(noise(300, 300, 3, 16), initial_crop(300, 300), &tried);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mime, "image/jpeg");
  EXPECT_EQ(tried, (std::vector<std::uint32_t>{300}));
}

TEST(BrandingPrepare, TheCropIsCutAtFullResolution) {
  // Left half black, right half white: a 100-px square over the right half is all white.
  auto p = image::make_picture(400, 100, 1, 8);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 200; x < 400; ++x) p->data[y * 400 + x] = 255;
  CropFields c = initial_crop(400, 100);
  c.center_x = 300;
  clamp_crop_fields(c);
  auto out = prepare_logo(*p, c);
  ASSERT_TRUE(out);
  auto back = image::decode(out->bytes);
  EXPECT_EQ(back->channels, 1);
  for (auto b : back->data) ASSERT_EQ(b, 255);
}

// ---- the file checks ------------------------------------------------------------------

TEST(BrandingPick, SmallBrokenOrHugeFilesAreRefused) {
  EXPECT_EQ(load_logo_bytes(png_of(noise(15, 400, 3, 8))).error().why, PickRefusal::Unreadable);
  EXPECT_EQ(load_logo_bytes(png_of(noise(400, 15, 3, 8))).error().why, PickRefusal::Unreadable);
  EXPECT_TRUE(load_logo_bytes(png_of(noise(16, 16, 3, 8))));
  EXPECT_EQ(load_logo_bytes("just some text").error().why, PickRefusal::Unreadable);
  const std::string png = png_of(noise(40, 40, 3, 8));
  EXPECT_EQ(load_logo_bytes(png.substr(0, png.size() / 2)).error().why, PickRefusal::Unreadable);
  // A header declaring 9000 × 9000 pixels is refused by its size before decoding.
  std::string bomb = png;
  for (int at : {16, 20}) bomb[at] = 0, bomb[at + 1] = 0, bomb[at + 2] = char(0x23), bomb[at + 3] = char(0x28);
  EXPECT_EQ(load_logo_bytes(bomb).error().why, PickRefusal::TooLarge);
  EXPECT_EQ(load_logo_bytes(std::string(kLogoFileMaxBytes + 1, 'x')).error().why, PickRefusal::TooLarge);
}

TEST(BrandingPick, PicturesThatWouldDecodeTooLargeAreRefusedByTheirHeader) {
  using image::fixture::png_file;
  // 8192 × 8192 passes the pixel limit, but in 16-bit RGBA it would take 512 MiB: refused as
  // too large from its header, the file cut to 334 bytes.
  auto big = load_logo_bytes(png_file(8192, 8192, 16, 6, 8, 334));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().why, PickRefusal::TooLarge);
  EXPECT_EQ(big.error().detail, "image too large (8192×8192, 512 MiB decoded; at most 256 MiB)");
  // The same size in 8 bits, cut short, cannot hold its rows: unreadable.
  EXPECT_EQ(load_logo_bytes(png_file(8192, 8192, 8, 6, 8, 334)).error().why, PickRefusal::Unreadable);
  // An 8-bit picture within the limits opens, its display copy reduced.
  auto ok = load_logo_bytes(png_file(2048, 1536, 8, 6));
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(ok->picture->width, 2048u);
  EXPECT_EQ(ok->display.width, 1024);
}

TEST(BrandingResults, AStoredLogoIsCappedInDecodedBytes) {
  using image::fixture::png_file;
  // The largest logo this editor uploads (512 × 512, 16-bit RGBA) and one as large as the crop
  // view shows decode; a 2048 × 2048 RGBA logo (16 MiB decoded, 16 KB on the wire) does not.
  for (auto [side, depth] : {std::pair<std::uint32_t, std::uint8_t>{512, 16}, {1024, 16}, {1024, 8}}) {
    auto logo = decode_brand_logo(png_file(side, side, depth, 6));
    ASSERT_TRUE(logo) << side << " px, " << int(depth) << " bits";
    EXPECT_EQ(logo->width, int(side));
    EXPECT_EQ(logo->rgba.size(), std::size_t(side) * side * 4);
  }
  const std::string big = png_file(2048, 2048, 8, 6);
  ASSERT_LE(big.size(), cloud::kMaxLogoBytes);
  EXPECT_FALSE(decode_brand_logo(big));
  EXPECT_FALSE(decode_brand_logo(png_file(8192, 8192, 16, 6, 8, 334)));
}

TEST(BrandingPick, TheContentDecidesNotTheName) {
  test::TempDir dir("brand");
  const auto as_jpg = dir.path / "logo.jpg";
  const auto text_png = dir.path / "notes.png";
  std::ofstream(as_jpg, std::ios::binary) << png_of(noise(64, 32, 4, 8));
  std::ofstream(text_png, std::ios::binary) << "not a picture at all";
  auto ok = load_logo_file(as_jpg);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->picture->width, 64u);
  EXPECT_EQ(ok->display.width, 64);
  EXPECT_EQ(load_logo_file(text_png).error().why, PickRefusal::Unreadable);
  EXPECT_EQ(load_logo_file(dir.path / "missing.png").error().why, PickRefusal::Unreadable);
}

TEST(BrandingPick, TheDisplayCopyFitsInside1024) {
  EXPECT_EQ(display_size(4000, 3000), (std::pair<std::uint32_t, std::uint32_t>{1024, 768}));
  EXPECT_EQ(display_size(1024, 10), (std::pair<std::uint32_t, std::uint32_t>{1024, 10}));
  EXPECT_EQ(display_size(8000, 1), (std::pair<std::uint32_t, std::uint32_t>{1024, 1}));
  EXPECT_EQ(display_size(300, 5000), (std::pair<std::uint32_t, std::uint32_t>{61, 1024}));
}

// ---- the name field and texts ---------------------------------------------------------

TEST(BrandingName, TrimmedTextsDecideWhetherTheNameChanged) {
  std::optional<cloud::Branding> none;
  cloud::Branding empty;
  cloud::Branding acme;
  acme.name = "Acme";
  EXPECT_FALSE(name_changed("   ", empty));
  EXPECT_FALSE(name_changed("", none));
  EXPECT_FALSE(name_changed(" Acme\t", acme));
  EXPECT_TRUE(name_changed("Acme Ltd", acme));
  const std::string sixty_one(61, 'a');
  EXPECT_EQ(first_scalars(sixty_one, kBrandNameMaxChars).size(), 60u);
  EXPECT_EQ(first_scalars("żółw", 2), "żó");
  EXPECT_EQ(name_counter("żółw "), "5 / 60");
}

TEST(BrandingTexts, TypesAndPreparedLines) {
  EXPECT_EQ(mime_label(std::string("image/png")), "PNG");
  EXPECT_EQ(mime_label(std::string("image/webp")), "WEBP");
  EXPECT_EQ(mime_label(std::nullopt), "");
  EXPECT_EQ(prepared_line(PreparedLogo{std::string(86220, 'x'), "image/png", 512}, "86.2 KB"), "86.2 KB · PNG 512×512");
}

// ---- the results ----------------------------------------------------------------------

std::string en(const char* key) { return std::string("T:") + key; }

cloud::Branding record(std::string name, bool has_logo, std::optional<std::int64_t> at) {
  cloud::Branding b;
  b.allowed = true;
  b.name = std::move(name);
  b.has_logo = has_logo;
  b.updated_at = at;
  return b;
}

TEST(BrandingResults, EachResultChangesTheStateAsItShould) {
  BrandingState s;
  s.make_texture = [](const window::RgbaImage&) { return std::nullopt; };
  s.brand_loading = true;
  auto d = apply_branding_msg(s, cloud::BrandingLoaded{std::string("logo"), record("Acme", true, 7)}, en);
  EXPECT_FALSE(s.brand_loading);
  EXPECT_EQ(s.brand_name_edit, "Acme");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->version, 7);
  EXPECT_FALSE(s.brand_logo_version);  // only once the logo decoded
  const auto rgba = decode_brand_logo(png_of(noise(20, 20, 4, 8)));
  ASSERT_TRUE(rgba);
  apply_logo_decoded(s, d->generation, d->version, rgba);
  ASSERT_TRUE(s.brand_logo_texture);
  EXPECT_EQ(s.brand_logo_texture->width, 20u);
  EXPECT_EQ(s.brand_logo_version, 7);

  // A failed name save: the error, no notice, no toast; the record stays.
  s.brand_saving = true;
  apply_branding_msg(s, cloud::BrandingNameSaved{cloud::cloud_fail_other("500: boom")}, en);
  EXPECT_FALSE(s.brand_saving);
  EXPECT_EQ(s.brand_error, "500: boom");
  EXPECT_FALSE(s.pending_toast);
  EXPECT_EQ(s.branding->name, "Acme");
  // A good one moves the logo's stamp on with the record, so the next fetch keeps the logo.
  apply_branding_msg(s, cloud::BrandingNameSaved{record("Acme Ltd", true, 8)}, en);
  EXPECT_FALSE(s.brand_error);
  EXPECT_EQ(s.brand_notice, "T:brand.name_saved");
  EXPECT_EQ(s.pending_toast, "T:brand.name_saved");
  EXPECT_EQ(s.brand_logo_version, 8);
  EXPECT_EQ(s.brand_name_edit, "Acme Ltd");

  // The removal drops the logo at once; a decode still under way for the old one is dropped.
  auto late = apply_branding_msg(s, cloud::BrandingLoaded{std::string("logo"), record("Acme Ltd", true, 9)}, en);
  ASSERT_TRUE(late);
  apply_branding_msg(s, cloud::BrandingLogoRemoved{record("Acme Ltd", false, 10)}, en);
  EXPECT_FALSE(s.brand_logo_texture);
  EXPECT_FALSE(s.brand_logo_version);
  EXPECT_EQ(s.brand_notice, "T:brand.logo_removed");
  apply_logo_decoded(s, late->generation, late->version, rgba);
  EXPECT_FALSE(s.brand_logo_texture);

  // A saved logo closes the editor and shows the bytes given back.
  s.logo_editor = make_editor(std::make_shared<const image::Picture>(noise(20, 20, 3, 8)), 20, 20, BrandClock::now());
  auto saved = apply_branding_msg(s, cloud::BrandingLogoSaved{"new-logo", record("Acme Ltd", true, 11)}, en);
  EXPECT_FALSE(s.logo_editor);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->bytes, "new-logo");
  EXPECT_EQ(s.pending_toast, "T:brand.logo_saved");
  // A failed upload keeps the editor.
  s.logo_editor = make_editor(std::make_shared<const image::Picture>(noise(20, 20, 3, 8)), 20, 20, BrandClock::now());
  apply_branding_msg(s, cloud::BrandingLogoSaved{"x", cloud::cloud_fail(cloud::CloudError::not_signed_in("expired"))}, en);
  EXPECT_TRUE(s.logo_editor);
  EXPECT_EQ(s.brand_error, "not signed in: expired");

  // A record without a logo drops it; a fetch failure keeps the record.
  apply_branding_msg(s, cloud::BrandingLoaded{std::nullopt, cloud::cloud_fail_other("network: refused")}, en);
  EXPECT_EQ(s.brand_error, "network: refused");
  EXPECT_TRUE(s.branding);
}

TEST(BrandingResults, UndecodableLogosGiveNoTexture) {
  EXPECT_FALSE(decode_brand_logo("garbage"));
  EXPECT_FALSE(decode_brand_logo(std::string(cloud::kMaxLogoBytes + 1, '\x89')));
  BrandingState s;
  s.make_texture = [](const window::RgbaImage&) { return std::nullopt; };
  auto d = apply_branding_msg(s, cloud::BrandingLoaded{std::string("garbage"), record("", true, 3)}, en);
  ASSERT_TRUE(d);
  apply_logo_decoded(s, d->generation, d->version, decode_brand_logo(d->bytes));
  EXPECT_FALSE(s.brand_logo_texture);
  EXPECT_FALSE(s.brand_logo_version);
}

}  // namespace
}  // namespace kavri::gui
