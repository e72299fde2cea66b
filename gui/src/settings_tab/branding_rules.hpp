// The branding section's model: its state in the App, the logo editor's crop square and its
// rules, the logo preparation (crop, Lanczos-3 scale, PNG at the picture's own depth, else
// JPEG at quality 85, at falling sizes), the name field's rules and how a branding result
// changes the state. All plain functions over plain structs; the draw code only calls them.
//
// Untrusted pictures (a file from disk, the logo the service sends) are capped in bytes and in
// declared pixels before they are decoded, and every decode, resize and encode runs off the
// GUI thread; only the textures are made on it.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/cloud/branding.hpp>
#include <kavri/cloud/client.hpp>
#include <kavri/image/image.hpp>
#include <kavri/runtime/channel.hpp>

#include "kavri/window/texture.hpp"
#include "kavri/window/window.hpp"

namespace kavri::gui {

using BrandClock = std::chrono::steady_clock;

inline constexpr std::size_t kBrandNameMaxChars = 60;
inline constexpr std::uint64_t kLogoFileMaxBytes = 8ull << 20;  // a picture picked from disk
inline constexpr std::uint32_t kLogoMinSide = 16;
inline constexpr std::uint32_t kLogoDisplayMax = 1024;          // the crop view's texture
inline constexpr std::uint32_t kLogoOutputMax = 512;
inline constexpr float kCropViewSize = 320;                     // points
inline constexpr float kCornerGrip = 14;                        // points, centred on a corner
inline constexpr auto kPrepareQuiet = std::chrono::milliseconds(250);
inline constexpr auto kBusyRepaint = std::chrono::milliseconds(120);
// Pictures larger than this are refused before decoding, from disk and from the service.
image::Limits logo_limits();

// ---- the crop square ------------------------------------------------------------------

// In picture pixels of the full decoded picture.
struct CropFields {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float center_x = 0;
  float center_y = 0;
  float side = 0;
  float zoom = 1;
  bool operator==(const CropFields&) const = default;
};

// The largest square, centred; zoom 1.
CropFields initial_crop(std::uint32_t width, std::uint32_t height);
// 16 ≤ side ≤ m, the square inside the picture, zoom = m / side (m = max(min(w, h), 16)).
void clamp_crop_fields(CropFields& c);
// The slider's end: m / 16 held to 1..8.
float zoom_max(const CropFields& c);

// The view's mapping of the 320×320 area at `area_min`.
struct CropGeometry {
  float k = 1;           // points per picture pixel
  window::Rect picture;  // the picture, centred in the area
  window::Rect square;   // the crop square
};
CropGeometry crop_geometry(const CropFields& c, window::Vec2 area_min);
// The 14×14 grip of corner i (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right).
window::Rect corner_grip(const CropGeometry& g, int corner);

// A drag of the square by a pointer movement in points.
void move_square(CropFields& c, float dx_points, float dy_points, float k);
// A drag of corner i: the opposite corner stays, the side grows by the outward movement,
// limited by the room to the picture's edge and at least 16.
void pull_corner(CropFields& c, int corner, float dx_points, float dy_points, float k);
// Arrow keys of one frame: one picture pixel, ten with Shift. False when nothing was pressed.
bool nudge(CropFields& c, bool left, bool right, bool up, bool down, bool shift);
// A zoom slider change: the side follows, the centre stays (clamped).
void set_zoom(CropFields& c, float zoom);

// The e×e square that is cut out of the picture.
struct CropSquare {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t edge = 1;
  bool operator==(const CropSquare&) const = default;
};
CropSquare crop_square(const CropFields& c);

// ---- the logo preparation --------------------------------------------------------------

struct PreparedLogo {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  std::uint32_t px = 0;
  bool operator==(const PreparedLogo&) const = default;
};

// The upload candidate for the crop: PNG at s = min(edge, 512) when it fits in 512 KiB; with
// alpha 256, then halves, while s ≥ 33; without alpha the JPEG (quality 85) at each size
// before halving. None when nothing fits or an encoder fails. `tried` gets each size tried.
std::optional<PreparedLogo> prepare_logo(const image::Picture& picture, const CropFields& crop,
                                         std::vector<std::uint32_t>* tried = nullptr);

// The display copy's size: fits inside 1024×1024, aspect kept, each side rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> display_size(std::uint32_t width, std::uint32_t height);

// A picked file, read and decoded off the GUI thread.
struct PickedLogo {
  std::shared_ptr<const image::Picture> picture;
  window::RgbaImage display;  // the display copy in 8-bit RGBA
};
enum class PickRefusal : std::uint8_t { Unreadable, TooLarge };
struct PickFailure {
  PickRefusal why = PickRefusal::Unreadable;
  std::string detail;  // the reader's or decoder's text, for the log
};
// Reads at most 8 MiB, decodes by content within the pixel limits, refuses a side below 16,
// makes the display copy with the triangle filter.
std::expected<PickedLogo, PickFailure> load_logo_file(const std::filesystem::path& path);
std::expected<PickedLogo, PickFailure> load_logo_bytes(std::string_view bytes);

// The logo bytes decoded for the "brand-logo" texture; none when they do not decode.
std::optional<window::RgbaImage> decode_brand_logo(std::string_view bytes);

// ---- the state ------------------------------------------------------------------------

struct LogoEditor {
  std::optional<window::Texture> source;  // "brand-logo-source" (none where no GL context)
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::shared_ptr<const image::Picture> picture;  // as decoded, full size and layout
  std::optional<PreparedLogo> prepared;
  std::optional<BrandClock::time_point> changed_at;
  CropFields crop;
  // Raised at every crop change: a preparation finished for an older crop is dropped.
  std::uint64_t generation = 0;
  bool preparing = false;
  std::uint64_t id = 0;  // which pick made it: a result for an older editor is dropped
};

// Every change of the crop ends here: the invariants, and the editor marked changed.
void clamp_crop(LogoEditor& e, BrandClock::time_point now);
// The preparation runs once the crop has been still for 250 ms (a clock gone back skips).
bool prepare_due(const LogoEditor& e, BrandClock::time_point now);
LogoEditor make_editor(std::shared_ptr<const image::Picture> picture, std::uint32_t source_w,
                       std::uint32_t source_h, BrandClock::time_point now);

// The stored logo's texture, with the picture's size (the texture is absent where no GL
// context exists; the logo still counts as shown).
struct BrandLogo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<window::Texture> texture;
};

struct BrandingState {
  BrandingState();
  std::optional<std::int64_t> brand_logo_version;
  std::optional<cloud::Branding> branding;
  std::optional<BrandLogo> brand_logo_texture;
  std::optional<LogoEditor> logo_editor;
  cloud::BrandingSender tx;
  runtime::Receiver<cloud::BrandingMsg> rx;
  std::string brand_name_edit;
  std::optional<std::string> brand_error;
  std::optional<std::string> brand_notice;
  std::optional<std::string> pending_toast;
  bool brand_fetch_requested = false;
  bool brand_loading = false;
  bool brand_saving = false;
  bool picking = false;  // a picked file is being read and decoded
  // Raised whenever the logo texture is dropped or replaced: a decode for an older logo is
  // dropped.
  std::uint64_t logo_generation = 0;
  std::uint64_t editors_made = 0;

  // Seams, the real thing unless a test sets them: the client for a signalling URL, the
  // file dialog (one file, no value when cancelled), and the texture upload.
  std::function<cloud::CloudClient(std::string_view)> make_client;
  std::function<Result<std::optional<std::filesystem::path>>(std::shared_ptr<const std::atomic<bool>> stop)> pick_path;
  std::function<std::optional<window::Texture>(const window::RgbaImage&)> make_texture;

 private:
  explicit BrandingState(std::pair<cloud::BrandingSender, runtime::Receiver<cloud::BrandingMsg>> ends);
};

bool branding_busy(const BrandingState& s);

// A logo to decode off the GUI thread and then show as "brand-logo".
struct LogoDecode {
  std::string bytes;
  std::optional<std::int64_t> version;  // becomes brand_logo_version once it decoded
  std::uint64_t generation = 0;
};
// Applies one result (texts already translated by `tr`). A returned decode is to be run.
std::optional<LogoDecode> apply_branding_msg(BrandingState& s, cloud::BrandingMsg msg,
                                             const std::function<std::string(const char*)>& tr);
// The decoded logo arrives: taken only while no newer logo change happened.
void apply_logo_decoded(BrandingState& s, std::uint64_t generation, std::optional<std::int64_t> version,
                        std::optional<window::RgbaImage> rgba);

// ---- the name field -------------------------------------------------------------------

std::size_t scalar_count(std::string_view utf8);
// The first n Unicode scalar values.
std::string first_scalars(std::string_view utf8, std::size_t n);
std::string trim_name(std::string_view s);
// The field differs from the stored name, both trimmed.
bool name_changed(std::string_view edit, const std::optional<cloud::Branding>& b);
std::string name_counter(std::string_view edit);

// "PNG", "WEBP": the type without any leading "image/", ASCII letters upper-cased.
std::string mime_label(const std::optional<std::string>& mime);
// "86.2 KB · PNG 512×512" with `bytes_text` the size as the settings write it.
std::string prepared_line(const PreparedLogo& p, std::string_view bytes_text);

}  // namespace kavri::gui
