// The branding section's rules; see branding_rules.hpp.
#include "settings_tab/branding_rules.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include <kavri/dbus/file_chooser.hpp>
#include <kavri/runtime/text.hpp>

namespace kavri::gui {

// A picked file: at most 8192×8192, and at most as many bytes decoded as that in 8-bit RGBA
// (256 MiB; a 16-bit picture may have half as many pixels).
image::Limits logo_limits() { return image::Limits{}; }

namespace {

// The logo the service sends: it holds at most 512 KiB, and this editor uploads at most
// 512×512 (16-bit RGBA at most: 2 MiB decoded); room is left for logos another client placed,
// up to the crop view's 1024×1024 in 16-bit RGBA (8 MiB decoded).
constexpr std::uint64_t kStoredLogoMaxBytes = std::uint64_t(kLogoDisplayMax) * kLogoDisplayMax * 8;

// Only the byte cap is tightened; the limits on sides and pixels stay at the defaults of
// image::Limits.
image::Limits stored_logo_limits() {
  image::Limits l;
  l.max_bytes = kStoredLogoMaxBytes;
  return l;
}

}  // namespace

// ---- the crop square ------------------------------------------------------------------

namespace {

// The floor of 16 keeps the bounds of the side clamp in order even for a thinner picture: 10×400
// gives 16, not 10.
float shorter_side(const CropFields& c) { return float(std::max<std::uint32_t>(std::min(c.width, c.height), 16)); }

}  // namespace

// An 800×600 picture starts with its centre at (400, 300) and a side of 600.
CropFields initial_crop(std::uint32_t width, std::uint32_t height) {
  CropFields c;
  c.width = width;
  c.height = height;
  c.center_x = float(width) / 2;
  c.center_y = float(height) / 2;
  c.side = shorter_side(c);
  c.zoom = 1;
  return c;
}

// The side must be settled first, because the centre's range depends on half of it, and the zoom
// last, because it follows from the side. With 800×600 and a side of 200 the centre is held to
// 100..700 by 100..500 and the zoom becomes 3.
void clamp_crop_fields(CropFields& c) {
  const float m = shorter_side(c);
  c.side = std::clamp(c.side, 16.0f, m);
  const float h = c.side / 2;
  // The inner max keeps the upper bound from falling below the lower one, for which std::clamp is
  // undefined.
  c.center_x = std::clamp(c.center_x, h, std::max(h, float(c.width) - h));
  c.center_y = std::clamp(c.center_y, h, std::max(h, float(c.height) - h));
  c.zoom = m / c.side;
}

// A shorter side of 600 would give 37.5 and is held to 8; 64 gives 4; 16 gives 1, a slider with no
// travel.
float zoom_max(const CropFields& c) { return std::clamp(shorter_side(c) / 16.0f, 1.0f, 8.0f); }

CropGeometry crop_geometry(const CropFields& c, window::Vec2 a) {
  CropGeometry g;
  // The floor of 1 avoids a division by zero for an empty picture.
  g.k = kCropViewSize / float(std::max<std::uint32_t>(std::max(c.width, c.height), 1));
  const float pw = float(c.width) * g.k, ph = float(c.height) * g.k;
  g.picture.min = {a.x + (kCropViewSize - pw) / 2, a.y + (kCropViewSize - ph) / 2};
  g.picture.max = {g.picture.min.x + pw, g.picture.min.y + ph};
  const float h = c.side / 2;
  g.square.min = {g.picture.min.x + (c.center_x - h) * g.k, g.picture.min.y + (c.center_y - h) * g.k};
  g.square.max = {g.picture.min.x + (c.center_x + h) * g.k, g.picture.min.y + (c.center_y + h) * g.k};
  return g;
}

// Odd corners are on the right, 2 and 3 at the bottom. The grip is centred on the corner, so half
// of it reaches outside the square.
window::Rect corner_grip(const CropGeometry& g, int corner) {
  const float x = (corner == 1 || corner == 3) ? g.square.max.x : g.square.min.x;
  const float y = (corner >= 2) ? g.square.max.y : g.square.min.y;
  const float r = kCornerGrip / 2;
  return {{x - r, y - r}, {x + r, y + r}};
}

// Dividing by k turns points into picture pixels: 20 points at k 0.4 are 50 pixels. The centre may
// leave its range here, so clamp_crop has to follow.
void move_square(CropFields& c, float dx, float dy, float k) {
  c.center_x += dx / k;
  c.center_y += dy / k;
}

void pull_corner(CropFields& c, int corner, float dxp, float dyp, float k) {
  const float dx = dxp / k, dy = dyp / k;
  // The growth is the mean of the outward movement on both axes: corner 0 pulled 10 pixels left
  // and 10 up gives 10, pulled only left gives 5.
  float d = 0;
  switch (corner) {
    case 0: d = -(dx + dy) / 2; break;
    case 1: d = (dx - dy) / 2; break;
    case 2: d = (dy - dx) / 2; break;
    default: d = (dx + dy) / 2; break;
  }
  const bool left = corner == 0 || corner == 2;  // the dragged corner is on the left
  const bool top = corner == 0 || corner == 1;
  const float h = c.side / 2;
  // The opposite corner is the anchor. It must be taken from the old centre and side, before
  // either changes.
  const float ax = left ? c.center_x + h : c.center_x - h;
  const float ay = top ? c.center_y + h : c.center_y - h;
  const float room_x = left ? ax : float(c.width) - ax;
  const float room_y = top ? ay : float(c.height) - ay;
  // The square may grow only to the nearer picture edge as seen from the anchor. The floor of 16
  // keeps the clamp's bounds in order when there is less room than that.
  const float r = std::max(std::min(room_x, room_y), 16.0f);
  c.side = std::clamp(c.side + d, 16.0f, r);
  // Rebuilding the centre from the anchor is what keeps the opposite corner still. In 800×600, a
  // side of 200 at (400, 300) with corner 3 pulled by 50 on both axes has its anchor at (300,
  // 200), and ends with side 250 at (425, 325).
  c.center_x = left ? ax - c.side / 2 : ax + c.side / 2;
  c.center_y = top ? ay - c.side / 2 : ay + c.side / 2;
}

// Opposite keys cancel out and count as nothing pressed. The centre is not clamped here.
bool nudge(CropFields& c, bool left, bool right, bool up, bool down, bool shift) {
  const float step = shift ? 10.0f : 1.0f;
  const float dx = (left ? -step : 0) + (right ? step : 0);
  const float dy = (up ? -step : 0) + (down ? step : 0);
  if (dx == 0 && dy == 0) return false;
  c.center_x += dx;
  c.center_y += dy;
  return true;
}

// Sets the side alone; the centre and the stored zoom are brought in line by clamp_crop_fields.
// With a shorter side of 600, zoom 2.5 gives 240, and values below 1 count as 1.
void set_zoom(CropFields& c, float zoom) { c.side = shorter_side(c) / std::max(zoom, 1.0f); }

CropSquare crop_square(const CropFields& c) {
  const double rounded = std::round(double(c.side));
  // Capped before the cast, since converting a double outside the target's range is undefined.
  const std::uint32_t p = rounded <= 0 ? 0 : std::uint32_t(std::min(rounded, 4294967295.0));
  CropSquare s;
  s.edge = p == 0 ? 1 : std::min(std::min(c.width, c.height), p);
  // The corner and the edge are rounded separately and could together pass the picture's end by a
  // pixel. In a width of 101 with side 50.5 and centre 75.75, the edge rounds to 51 and the corner
  // to 51; the clamp brings the corner to 50, so the cut ends exactly at 101.
  auto edge_at = [&](float centre, std::uint32_t extent) {
    const double v = std::round(double(centre) - double(c.side) / 2);
    const double hi = double(extent > s.edge ? extent - s.edge : 0);
    return std::uint32_t(std::clamp(v, 0.0, hi));
  };
  s.x0 = edge_at(c.center_x, c.width);
  s.y0 = edge_at(c.center_y, c.height);
  return s;
}

// The prepared bytes belong to the old crop, so they go at once. The new time restarts the quiet
// period, and the raised generation marks a preparation still running as outdated; `preparing` is
// left as it is.
void clamp_crop(LogoEditor& e, BrandClock::time_point now) {
  clamp_crop_fields(e.crop);
  e.prepared.reset();
  e.changed_at = now;
  ++e.generation;
}

// Changes nothing, so it keeps answering true until the caller sets `preparing` or clears
// `changed_at`.
bool prepare_due(const LogoEditor& e, BrandClock::time_point now) {
  if (!e.changed_at || e.preparing) return false;
  if (now < *e.changed_at) return false;
  return now - *e.changed_at >= kPrepareQuiet;
}

// The picture must not be null. Setting `changed_at` makes the first preparation due without any
// edit; the source texture and the id are left to the caller.
LogoEditor make_editor(std::shared_ptr<const image::Picture> picture, std::uint32_t source_w, std::uint32_t source_h,
                       BrandClock::time_point now) {
  LogoEditor e;
  // Has to come before the move below, which empties `picture`.
  e.crop = initial_crop(picture->width, picture->height);
  e.picture = std::move(picture);
  e.source_width = source_w;
  e.source_height = source_h;
  e.changed_at = now;
  return e;
}

// ---- the logo preparation --------------------------------------------------------------

std::optional<PreparedLogo> prepare_logo(const image::Picture& picture, const CropFields& crop,
                                         std::vector<std::uint32_t>* tried) {
  const CropSquare sq = crop_square(crop);
  const image::Picture square = image::crop(picture, sq.x0, sq.y0, sq.edge, sq.edge);
  if (square.empty()) return std::nullopt;
  // A crop is never enlarged: an edge of 300 starts at 300, one of 2000 at 512.
  std::uint32_t s = std::max<std::uint32_t>(std::min(sq.edge, kLogoOutputMax), 1);
  // Asked of the whole picture, so a fully opaque cut from a picture with alpha still stays on the
  // PNG-only path.
  const bool alpha = picture.has_alpha();
  while (true) {
    if (tried) tried->push_back(s);
    // Each size is scaled from the full cut, not from the previous smaller copy, so losses do not
    // add up.
    const image::Picture scaled = s == square.width ? square : image::resize(square, s, s, image::Filter::kLanczos3);
    auto png = image::encode_png(scaled);
    if (!png) return std::nullopt;
    if (png->size() <= cloud::kMaxLogoBytes) return PreparedLogo{std::move(*png), "image/png", s};
    if (alpha) {
      if (s < 33) return std::nullopt;
      // From 512 the sizes run 256, 128, 64, 32 and then end; from 300 the next is 256 as well,
      // while 200 goes to 100, 50 and 25.
      s = s > 256 ? 256 : s / 2;
      continue;
    }
    // JPEG has no transparency, so only pictures without alpha get here, and only after the PNG of
    // the same size was too large.
    auto jpg = image::encode_jpeg(image::to_rgb8(scaled), 85);
    if (!jpg) return std::nullopt;
    if (jpg->size() <= cloud::kMaxLogoBytes) return PreparedLogo{std::move(*jpg), "image/jpeg", s};
    if (s < 33) return std::nullopt;
    // Unlike the alpha path there is no stop at 256: 300 goes straight to 150.
    s /= 2;
  }
}

std::pair<std::uint32_t, std::uint32_t> display_size(std::uint32_t w, std::uint32_t h) {
  if (std::max(w, h) <= kLogoDisplayMax) return {w, h};
  // The smaller of the two ratios fits both sides: 4000×3000 becomes 1024×768. For 5000×2 the
  // height rounds to 0 and is raised to 1.
  const double f = std::min(double(kLogoDisplayMax) / w, double(kLogoDisplayMax) / h);
  auto side = [f](std::uint32_t v) { return std::max<std::uint32_t>(std::uint32_t(std::lround(v * f)), 1); };
  return {side(w), side(h)};
}

namespace {

window::RgbaImage rgba_image(image::Picture p) {
  // A picture already in 8-bit RGBA is handed on, not copied.
  image::Picture q = p.channels == 4 && p.depth == 8 ? std::move(p) : image::to_rgba8(p);
  window::RgbaImage out;
  out.width = int(q.width);
  out.height = int(q.height);
  out.rgba = std::move(q.data);
  return out;
}

bool over_limits(const image::Info& i) {
  const auto l = logo_limits();
  return i.width > l.max_side || i.height > l.max_side || std::uint64_t(i.width) * i.height > l.max_pixels;
}

}  // namespace

// The checks run from cheap to costly: byte count, the header's size, the full decode, then the
// smallest side.
std::expected<PickedLogo, PickFailure> load_logo_bytes(std::string_view bytes) {
  if (bytes.size() > kLogoFileMaxBytes)
    return std::unexpected(PickFailure{PickRefusal::TooLarge, fmt::format("{} bytes", bytes.size())});
  // A failed probe is no refusal yet; the decode below then supplies the error text.
  if (auto info = image::probe(bytes); info && over_limits(*info))
    return std::unexpected(PickFailure{PickRefusal::TooLarge, fmt::format("{}×{}", info->width, info->height)});
  auto pic = image::decode(bytes, logo_limits());
  if (!pic) {
    // The decoder refuses a layout that would take more memory than the limits allow (known
    // once it has read the header) with its own "image too large" text.
    const bool large = pic.error().message.starts_with("image too large");
    return std::unexpected(PickFailure{large ? PickRefusal::TooLarge : PickRefusal::Unreadable, pic.error().message});
  }
  // The crop square never gets smaller than 16, so a picture must offer at least that on both
  // sides.
  if (pic->width < kLogoMinSide || pic->height < kLogoMinSide)
    return std::unexpected(PickFailure{PickRefusal::Unreadable, fmt::format("{}×{}", pic->width, pic->height)});
  auto [dw, dh] = display_size(pic->width, pic->height);
  PickedLogo out;
  // Must run before the next statement moves the picture away. A picture that already fits is
  // copied here, since the full one is still needed for the crop.
  out.display = rgba_image(dw == pic->width && dh == pic->height ? *pic : image::resize(*pic, dw, dh, image::Filter::kTriangle));
  out.picture = std::make_shared<const image::Picture>(std::move(*pic));
  return out;
}

std::expected<PickedLogo, PickFailure> load_logo_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(PickFailure{PickRefusal::Unreadable, "cannot open the file"});
  std::string bytes;
  // One byte past the cap tells a file that is too large without reading all of it.
  bytes.resize(kLogoFileMaxBytes + 1);
  // A file shorter than the buffer sets the fail and end flags, which is the normal case; only
  // bad() means a read error, and gcount() gives the real length.
  in.read(bytes.data(), std::streamsize(bytes.size()));
  if (in.bad()) return std::unexpected(PickFailure{PickRefusal::Unreadable, "cannot read the file"});
  bytes.resize(std::size_t(in.gcount()));
  return load_logo_bytes(bytes);
}

// Held to the same byte cap as an upload. No value makes apply_logo_decoded keep the logo shown so
// far.
std::optional<window::RgbaImage> decode_brand_logo(std::string_view bytes) {
  if (bytes.size() > cloud::kMaxLogoBytes) return std::nullopt;
  auto pic = image::decode(bytes, stored_logo_limits());
  if (!pic) return std::nullopt;
  return rgba_image(std::move(*pic));
}

// ---- the state ------------------------------------------------------------------------

BrandingState::BrandingState() : BrandingState(runtime::unbounded_channel<cloud::BrandingMsg>()) {}

// Takes both ends as one pair, so that `tx` and `rx` come from the same channel.
BrandingState::BrandingState(std::pair<cloud::BrandingSender, runtime::Receiver<cloud::BrandingMsg>> ends)
    : tx(std::move(ends.first)), rx(std::move(ends.second)) {
  make_client = [](std::string_view signal) { return cloud::cloud_client_new(signal); };
  pick_path = [](std::shared_ptr<const std::atomic<bool>> stop) {
    dbus::OpenDialog d;
    d.filters.push_back({"PNG / JPEG / WebP", {"png", "jpg", "jpeg", "webp"}});
    dbus::DialogOptions options;
    options.cancel = std::move(stop);
    return dbus::choose_file(d, options);
  };
  make_texture = [](const window::RgbaImage& img) -> std::optional<window::Texture> {
    auto t = window::Texture::from_rgba(img);
    if (!t) return std::nullopt;
    return std::move(*t);
  };
}

// A picked file that is still being read does not count as busy; that is `picking`.
bool branding_busy(const BrandingState& s) { return s.brand_loading || s.brand_saving; }

namespace {

// Raising the generation keeps a decode already under way from bringing the dropped logo back.
void drop_logo(BrandingState& s) {
  s.brand_logo_texture.reset();
  s.brand_logo_version.reset();
  ++s.logo_generation;
}

void succeeded(BrandingState& s, std::string text) {
  s.brand_error.reset();
  s.brand_notice = text;
  s.pending_toast = std::move(text);
}

}  // namespace

// Each result first clears its own in-progress flag, so a failure leaves the section usable, and a
// failure changes nothing else but the error text: record, logo and open editor stay. The caller
// runs a returned decode and hands the outcome to apply_logo_decoded.
std::optional<LogoDecode> apply_branding_msg(BrandingState& s, cloud::BrandingMsg msg,
                                             const std::function<std::string(const char*)>& tr) {
  std::optional<LogoDecode> decode;
  if (auto* m = std::get_if<cloud::BrandingLoaded>(&msg)) {
    s.brand_loading = false;
    if (!m->branding) {
      s.brand_error = m->branding.error().text();
      return std::nullopt;
    }
    s.brand_error.reset();
    s.brand_name_edit = m->branding->name;
    // There are three cases: no logo drops the shown one, logo bytes are decoded, and a logo
    // without bytes leaves the current texture in place.
    if (!m->branding->has_logo) drop_logo(s);
    else if (m->logo) decode = LogoDecode{std::move(*m->logo), m->branding->updated_at, s.logo_generation};
    // Moved last, because the name and the stamp are read from the record above.
    s.branding = std::move(*m->branding);
  } else if (auto* n = std::get_if<cloud::BrandingNameSaved>(&msg)) {
    s.brand_saving = false;
    if (!n->branding) {
      s.brand_error = n->branding.error().text();
      return std::nullopt;
    }
    // The logo is the same: its stamp moves on with the record, so the next fetch keeps it.
    if (s.brand_logo_texture) s.brand_logo_version = n->branding->updated_at;
    s.brand_name_edit = n->branding->name;
    s.branding = std::move(*n->branding);
    succeeded(s, tr("brand.name_saved"));
  } else if (auto* l = std::get_if<cloud::BrandingLogoSaved>(&msg)) {
    s.brand_saving = false;
    if (!l->branding) {
      s.brand_error = l->branding.error().text();
      return std::nullopt;
    }
    // An upload outdates every earlier decode, so the generation rises first and this decode
    // carries the new number. The old texture stays visible until it arrives.
    decode = LogoDecode{std::move(l->bytes), l->branding->updated_at, ++s.logo_generation};
    s.branding = std::move(*l->branding);
    // Closed only on success; after a failed upload the crop is still there to try again.
    s.logo_editor.reset();
    succeeded(s, tr("brand.logo_saved"));
  } else if (auto* r = std::get_if<cloud::BrandingLogoRemoved>(&msg)) {
    s.brand_saving = false;
    if (!r->branding) {
      s.brand_error = r->branding.error().text();
      return std::nullopt;
    }
    s.branding = std::move(*r->branding);
    drop_logo(s);
    succeeded(s, tr("brand.logo_removed"));
  }
  return decode;
}

// A decode started at generation 3 is ignored once the logo has moved on to 4. Calls the texture
// upload, so it belongs on the GUI thread.
void apply_logo_decoded(BrandingState& s, std::uint64_t generation, std::optional<std::int64_t> version,
                        std::optional<window::RgbaImage> rgba) {
  if (generation != s.logo_generation || !rgba) return;  // a newer change came, or it did not decode
  BrandLogo logo;
  logo.width = std::uint32_t(rgba->width);
  logo.height = std::uint32_t(rgba->height);
  // Without a texture the logo and its version are still recorded.
  logo.texture = s.make_texture ? s.make_texture(*rgba) : std::nullopt;
  s.brand_logo_texture = std::move(logo);
  s.brand_logo_version = version;
}

// ---- the name field -------------------------------------------------------------------

std::size_t scalar_count(std::string_view s) {
  // Counts the bytes that do not continue a UTF-8 sequence: "żół" has six bytes and gives 3. The
  // text is not validated.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Cuts just before the first byte of scalar n + 1, so no sequence is split: one scalar of "żó" is
// two bytes. Shorter text comes back whole.
std::string first_scalars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

std::string trim_name(std::string_view s) { return std::string(runtime::trim_unicode_space(s)); }

// With no record loaded the stored name counts as empty, so a field of only spaces is no change.
bool name_changed(std::string_view edit, const std::optional<cloud::Branding>& b) {
  return trim_name(edit) != trim_name(b ? std::string_view(b->name) : std::string_view());
}

// Counts the field as typed, untrimmed: "abc " shows 4 / 60.
std::string name_counter(std::string_view edit) { return fmt::format("{} / {}", scalar_count(edit), kBrandNameMaxChars); }

std::string mime_label(const std::optional<std::string>& mime) {
  if (!mime) return {};
  std::string_view t = *mime;
  while (t.starts_with("image/")) t.remove_prefix(6);
  std::string out(t);
  // Done by hand for ASCII, so the result does not depend on the locale; "image/svg+xml" gives
  // "SVG+XML".
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string prepared_line(const PreparedLogo& p, std::string_view bytes_text) {
  return fmt::format("{} · {} {}×{}", bytes_text, mime_label(p.mime), p.px, p.px);
}

}  // namespace kavri::gui
