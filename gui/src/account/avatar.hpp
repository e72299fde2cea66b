// The account picture: downloaded over https only, the body capped at 4 MiB, the image's size
// read from its header and refused above a pixel cap before anything is decoded (PNG, JPEG,
// WebP), converted to RGBA and handed to the GUI thread, which makes the texture. A picture
// that cannot be had gives no avatar (the initials stay), never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/runtime/runtime.hpp>

#include "kavri/window/repaint.hpp"
#include "kavri/window/window.hpp"
#include "offthread/window_work.hpp"
#include "session/session_types.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

inline constexpr std::size_t kAvatarMaxBody = 4 * 1024 * 1024;
inline constexpr std::size_t kAvatarMaxPixels = 2048 * 2048;
inline constexpr std::uint32_t kAvatarMaxSide = 8192;

// True for an https URL (scheme in any letter case).
bool avatar_url_allowed(std::string_view url);

// The image in RGBA, or nothing for a body that is too large, not an image of the three
// formats, or larger than the pixel cap.
std::optional<window::RgbaImage> decode_avatar(std::string_view bytes);

// Downloads and decodes; the result is posted only while `wanted` still holds this URL.
runtime::Task<void> avatar_task(std::string url, std::shared_ptr<SharedTextCell> wanted,
                                std::shared_ptr<Guarded<AvatarSlot>> slot, window::RepaintHandle repaint);

// The GUI side: a new picture address (the session control's hook) drops the texture and
// starts a download on `work`; a posted image for the address still wanted becomes the
// texture (frame, GUI thread).
void install_avatar_hook(AvatarGroup& avatar, SessionControl& control, WindowWork work);
void avatar_pickup(AvatarGroup& avatar, SharedTextCell& wanted);

}  // namespace kavri::gui
