// The flash message: one short line shown at the bottom of the window for 1.8 s, fading out
// over its last 0.4 s, and the hand-off of the page states' pending short messages into it.
// The rules are plain functions of the message and the time; draw_flash only draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kavri/window/window.hpp"

namespace kavri::gui {

using FlashClock = std::chrono::steady_clock;

inline constexpr double kFlashLife = 1.8;  // seconds
inline constexpr double kFlashFade = 0.4;  // seconds
inline constexpr std::chrono::milliseconds kFlashRepaint{50};

struct FlashMessage {
  std::string text;
  FlashClock::time_point set_at;
};

// Seconds since the message was set; 0 when the clock reads earlier.
double flash_age(const FlashMessage& m, FlashClock::time_point now);
// Whether the message has lived out its 1.8 s at `now`.
bool flash_expired(const FlashMessage& m, FlashClock::time_point now);
// Full for the first 1.4 s, then linear down to 0 at 1.8 s.
float flash_opacity(const FlashMessage& m, FlashClock::time_point now);
// One 8-bit channel multiplied by opacity (rounded, kept in 0..255).
std::uint8_t fade_channel(std::uint8_t c, float opacity);

// Replaces whatever is shown; the clock starts again.
void set_flash(std::optional<FlashMessage>& slot, std::string text, FlashClock::time_point now);

// The flash hand-off: each pending slot that holds a text is emptied into the flash message,
// in the given order, so the last one wins. Empty pointers are skipped.
void hand_off_flash(std::optional<FlashMessage>& flash, std::span<std::optional<std::string>* const> pending,
                    FlashClock::time_point now);

// The frame's flash step: removes an expired message; otherwise draws it and asks for a
// repaint after 50 ms so that it fades and goes without input.
void flash_step(std::optional<FlashMessage>& flash, window::Frame& frame);

}  // namespace kavri::gui
