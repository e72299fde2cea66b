/*
 * Turns plain numbers and strings into what the widgets show: dial positions, tick labels, badge
 * texts, colours, bar fractions and indents. Nothing here draws, and the one thing kept between
 * calls is the cached advanced-sections setting. The dial functions chain: a rate converted by
 * gauge_value can pick its scale with gauge_auto_scale, become a fraction with gauge_fraction and
 * then an angle with gauge_angle_deg. Value and ticks share the same logarithm, so a tick lines up
 * with the value it names.
 */
#include "kit/widget_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <kavri/runtime/knobs.hpp>

namespace kavri::gui {

bool advanced_sections_held_open() {
  static const bool held = runtime::knob_set(runtime::Knob::gui_advanced);
  return held;
}

double gauge_value(double bps, SpeedUnit unit) {
  return unit == SpeedUnit::BytesPerSecond ? bps / 1e6 : bps * 8 / 1e6;
}

double gauge_fraction(double value, double full_scale) {
  // Written as negated comparisons so that NaN also ends here with 0 instead of reaching the
  // logarithm.
  if (!(full_scale > 0) || !(value > 0)) return 0;
  // The logarithm spreads out slow speeds: 500 on a scale of 1000 gives ln(501) / ln(1001), about
  // 0.90 of the dial.
  double f = std::log1p(1000 * value / full_scale) / std::log(1001.0);
  return std::clamp(f, 0.0, 1.0);
}

double gauge_tick_fraction(double p) { return std::log1p(p) / std::log(1001.0); }

std::string gauge_tick_label(double p, double full_scale) {
  if (p == 0) return "0";
  // Tick 250 under a full scale of 10,000 stands for 2500 and is labelled "2.5k".
  double v = p * full_scale / 1000;
  if (v < 1000) return fmt::format("{:.0f}", v);
  double k = v / 1000;
  if (k == std::floor(k)) return fmt::format("{:.0f}k", k);
  return fmt::format("{:.1f}k", k);
}

double gauge_auto_scale(double v) {
  if (v > 98000) return 1000000;
  if (v > 9800) return 100000;
  if (v > 980) return 10000;
  return 1000;
}

double gauge_angle_deg(double f) { return 210.0 - 240.0 * std::clamp(f, 0.0, 1.0); }

std::string nav_badge_text(std::uint64_t count) {
  if (count >= 10) return "9+";
  return std::to_string(count);
}

Rgb avatar_colour(std::string_view text) {
  static constexpr Rgb kPalette[8] = {{219, 68, 55},  {60, 145, 230}, {15, 157, 88},  {244, 160, 0},
                                      {171, 71, 188}, {0, 172, 193},  {255, 112, 67}, {92, 107, 192}};
  std::uint8_t h = 0;
  // The hash wraps at 8 bits by design of its type; going through unsigned char gives the same
  // colour whether or not plain char is signed. "A" is 65, and 65 % 8 picks entry 1.
  for (char c : text) h = static_cast<std::uint8_t>(h * 131 + static_cast<unsigned char>(c));
  return kPalette[h % 8];
}

float usage_fraction(std::uint64_t used, std::uint64_t total) {
  if (used == 0) return 0;
  if (total == 0) return 1;
  double f = std::min(1.0, static_cast<double>(used) / static_cast<double>(total));
  return static_cast<float>(std::max(f, 0.008));
}

std::string usage_text(std::uint64_t used, std::uint64_t total, std::string_view caption, bool show_bytes) {
  // A zero total with some use reads as full; with nothing used it reads 0%.
  std::string pct = total == 0 ? (used == 0 ? format_percent(0, 1) : format_percent(1, 1)) : format_percent(used, total);
  if (!show_bytes) return pct;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Capped before the signed conversion, since a larger count would come out negative.
  auto n = static_cast<std::int64_t>(std::min(used, kMax));
  return fmt::format("{} {} \u00b7 {}", caption, format_bytes(n), pct);
}

std::optional<std::string_view> path_dir_part(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::nullopt;
  return path.substr(0, pos + 1);
}

float path_dir_indent(std::string_view dir) {
  auto n = std::count(dir.begin(), dir.end(), '/');
  return 12.0f * static_cast<float>(std::min<std::ptrdiff_t>(n, 6));
}

}  // namespace kavri::gui
