// The rules behind the common widgets, as plain functions: the gauge's dial fraction, its
// tick points and labels and the scale the speed-test views pick, the badge text, the avatar
// colour, the usage bar's fraction and text, and the folder label's indent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/format.hpp"

namespace kavri::gui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Status colours shared by the status dots and the route and firewall indicators.
inline constexpr Rgb kGreen{60, 180, 75};    // good or active
inline constexpr Rgb kAmber{220, 170, 30};   // in progress or degraded
inline constexpr Rgb kGrey{160, 160, 160};   // idle or unknown
inline constexpr Rgb kRed{210, 70, 70};      // error or relayed

// The rate in the gauge's unit: megabits per second, or megabytes per second.
double gauge_value(double bytes_per_second, SpeedUnit unit);
// ln(1 + 1000 v / F) / ln(1001), clamped to 0..1; 0 for a scale that is not positive.
double gauge_fraction(double value, double full_scale);
// The nine tick points, in thousandths of the full scale.
inline constexpr std::array<double, 9> kGaugeTicks{0, 1, 5, 10, 50, 100, 250, 500, 1000};
// Where a tick point sits on the dial: ln(1 + p) / ln(1001).
double gauge_tick_fraction(double thousandths);
// The tick's label under full scale F: "0", "{:.0}" below 1000, else "{:.0}k" / "{:.1}k".
std::string gauge_tick_label(double thousandths, double full_scale);
// The full scale the speed-test views pick from the current value: 1000 up to 980 units,
// then 10,000, 100,000 or 1,000,000 above 980, 9800 and 98,000.
double gauge_auto_scale(double value);
// The angle in degrees (counter-clockwise from +x, y up) of a dial fraction: 210 down to -30.
double gauge_angle_deg(double fraction);
// Whether the value arc is drawn at all.
inline bool gauge_draws_value_arc(double fraction) { return fraction > 0.005; }

// KAVRI_GUI_ADVANCED: while it is set, the window's collapsible "Advanced" sections are held
// open; unset, they open and close as the user clicks. Read once, on first use.
bool advanced_sections_held_open();

// The count on a navigation badge: digits for 0-9, "9+" from 10 up.
std::string nav_badge_text(std::uint64_t count);

// The disc colour of an account or contact: a byte hash h = h * 131 + b over the UTF-8
// bytes picks one of eight colours.
Rgb avatar_colour(std::string_view text);

// The usage bar: used / total capped at 1, 0 for nothing used, at least 0.008 otherwise,
// full for a zero total with some use.
float usage_fraction(std::uint64_t used, std::uint64_t total);
// "{caption} {bytes} · {percent}" with the bytes, else only the percent.
std::string usage_text(std::uint64_t used, std::uint64_t total, std::string_view caption, bool show_bytes);

// The folder part of a relative path (up to and including its last "/"), or nothing for a
// bare name; its indent is 12 px per "/" in it, at most 72 px.
std::optional<std::string_view> path_dir_part(std::string_view path);
float path_dir_indent(std::string_view dir_part);

}  // namespace kavri::gui
